# Install rules: every deliverable at the place the installed
# /etc/hxcluster.conf (data/hxcluster.conf) names for it. The destinations
# are relative to the root of the machine being installed, so the install
# prefix is that root:
#   cmake --install build --prefix /srv/node1      a staging root
#   DESTDIR=/srv/node1 cmake --install build --prefix /
# The Debian package (packaging/deb.cmake) installs with the prefix /.
# Without a prefix given, the tree goes to build/stage: an install never
# writes to this machine's own /etc or /usr by accident.
#
#   usr/sbin            $HMSBIN: the commands, hxcfgd, the clean-up tools,
#                       hxdiskmon, and the tools of data/sbin
#   usr/lib/hexmoor     $HMLBIN: the daemons hxcfgd and hxcored start;
#                       libhmbase and libhxgres; $HMLIB: data/lib
#   etc/hxcluster.conf  the platform variables
#   etc/hxcluster       $HMCONF: modules/ (data/modules, files 0444),
#                       scripts/ (data/scripts, 0755) and the known
#                       commands hxcfgd runs for other nodes (data/hxknowncmds)
#                       the site's configuration-change callout
#                       (data/callout), which $HMSBIN names through a link
#   etc/init.d          data/init.d (the status relay's init script)
#   etc/logrotate.d     data/logrotate.d (the rotation of the daemons' and the
#                       packages' logs)
#   usr/lib/systemd/system, usr/lib/tmpfiles.d   data/systemd, data/tmpfiles.d
#   var/log/hexmoor     the daemons' logs (0755)
#   usr/share/man       the manual pages (docs/man/man.cmake)
# Each data/ folder is installed whole, so a file added there is installed
# without a change here. Directories are 0755 and nothing in them is group-
# or other-writable: the module reader refuses module files in a writable
# directory or of another mode than read-only, and the script checks refuse
# writable scripts and directories. $HMRUN (/run/hexmoor, 0755) is made at
# boot from the tmpfiles entry, and by the package when it is installed.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/stage CACHE PATH "Root of the install" FORCE)
endif()
# An install copies what the build made (scripts/setup builds the programs):
# it does not build the whole tree, tests and benchmarks included, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(HM_INSTALL_SBIN usr/sbin)
set(HM_INSTALL_LBIN usr/lib/hexmoor)
set(HM_INSTALL_CONF etc/hxcluster)
set(HM_INSTALL_DOC usr/share/doc/hexmoor)

# The daemons started by hxcfgd and hxcored, and hxpkgenv, which the master
# control script runs (from $HMLBIN); every other program is in $HMSBIN.
set(HM_LBIN_PROGRAMS hxcored hxprocd hxgresd hxdrilld hxreservd hxlockvold hxfiled hxlinkd hxjournald hxrelayd
    hxpkgenv)
set(hm_0755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(hm_0644 OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(hm_0444 OWNER_READ GROUP_READ WORLD_READ)

foreach(p ${HM_PROGRAMS})
  if(p IN_LIST HM_LBIN_PROGRAMS)
    set(dest ${HM_INSTALL_LBIN})
    set(rpath "$ORIGIN")
  else()
    set(dest ${HM_INSTALL_SBIN})
    set(rpath "$ORIGIN/../lib/hexmoor")
  endif()
  # The libraries are found beside the program's own place, wherever the
  # root is (a staging root, an unpacked package).
  set_target_properties(${p} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${p} RUNTIME DESTINATION ${dest})
endforeach()
install(TARGETS hmbase hxgres LIBRARY DESTINATION ${HM_INSTALL_LBIN})

install(FILES ${PROJECT_SOURCE_DIR}/data/hxcluster.conf DESTINATION etc
        PERMISSIONS ${hm_0644})
install(FILES ${PROJECT_SOURCE_DIR}/data/hxknowncmds DESTINATION ${HM_INSTALL_CONF}
        PERMISSIONS ${hm_0644})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/modules/ DESTINATION ${HM_INSTALL_CONF}/modules
        FILE_PERMISSIONS ${hm_0444} DIRECTORY_PERMISSIONS ${hm_0755})
# hm/common.sh holds the functions the master control script and the
# module scripts source: a library, not a program (0644).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/scripts/ DESTINATION ${HM_INSTALL_CONF}/scripts
        FILE_PERMISSIONS ${hm_0755} DIRECTORY_PERMISSIONS ${hm_0755}
        PATTERN common.sh PERMISSIONS ${hm_0644})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/lib/ DESTINATION ${HM_INSTALL_LBIN}
        FILE_PERMISSIONS ${hm_0755} DIRECTORY_PERMISSIONS ${hm_0755})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/sbin/ DESTINATION ${HM_INSTALL_SBIN} OPTIONAL
        FILE_PERMISSIONS ${hm_0755} DIRECTORY_PERMISSIONS ${hm_0755})
# The configuration-change callout, $HMSBIN/hxconfig_change_callout: the
# file is under $HMCONF, so that it is a conffile and a site's own version
# survives an upgrade; $HMSBIN holds a link to it. Installed as the
# machine's root (prefix /), the link is absolute, as Debian wants it
# between top-level directories (the package's too: packaging/
# conffiles.cmake); into a staging root it is relative, so that it names
# the root's own file wherever the root is.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/callout/ DESTINATION ${HM_INSTALL_CONF}
        FILE_PERMISSIONS ${hm_0755} DIRECTORY_PERMISSIONS ${hm_0755})
install(CODE "
  set(hm_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/\" OR CMAKE_INSTALL_PREFIX STREQUAL \"\")
    set(hm_to /${HM_INSTALL_CONF}/hxconfig_change_callout)
  else()
    set(hm_to ../../${HM_INSTALL_CONF}/hxconfig_change_callout)
  endif()
  file(MAKE_DIRECTORY \"\${hm_root}/${HM_INSTALL_SBIN}\")
  file(REMOVE \"\${hm_root}/${HM_INSTALL_SBIN}/hxconfig_change_callout\")
  file(CREATE_LINK \"\${hm_to}\" \"\${hm_root}/${HM_INSTALL_SBIN}/hxconfig_change_callout\" SYMBOLIC)
  message(STATUS \"Installing: \${hm_root}/${HM_INSTALL_SBIN}/hxconfig_change_callout -> \${hm_to}\")
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/logrotate.d/ DESTINATION etc/logrotate.d
        FILE_PERMISSIONS ${hm_0644} DIRECTORY_PERMISSIONS ${hm_0755})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/init.d/ DESTINATION etc/init.d
        FILE_PERMISSIONS ${hm_0755} DIRECTORY_PERMISSIONS ${hm_0755})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/systemd/ DESTINATION usr/lib/systemd/system
        FILE_PERMISSIONS ${hm_0644} DIRECTORY_PERMISSIONS ${hm_0755})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/tmpfiles.d/ DESTINATION usr/lib/tmpfiles.d
        FILE_PERMISSIONS ${hm_0644} DIRECTORY_PERMISSIONS ${hm_0755})
install(DIRECTORY DESTINATION var/log/hexmoor DIRECTORY_PERMISSIONS ${hm_0755})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${HM_INSTALL_DOC}
        PERMISSIONS ${hm_0644})
include(${PROJECT_SOURCE_DIR}/docs/man/man.cmake)

# hm_stage: the build installed into <build>/stage, made afresh (no file of
# an earlier install left) whenever a program or a data file changes. The
# multi-node tests and the demonstration run their nodes from it
# (tests/e2e/support/harness.h), so a file the install rules miss fails
# them as it would fail a machine.
set(HM_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
file(GLOB_RECURSE hm_stage_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stage.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HM_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${HM_STAGE_DIR} > ${CMAKE_BINARY_DIR}/stage.log
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/stage.stamp
  DEPENDS ${HM_PROGRAMS} hmbase hxgres ${hm_stage_inputs} ${HM_MAN_PAGES}
          ${PROJECT_SOURCE_DIR}/packaging/install.cmake ${PROJECT_SOURCE_DIR}/README.md
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Installing the build into ${HM_STAGE_DIR}")
add_custom_target(hm_stage DEPENDS ${CMAKE_BINARY_DIR}/stage.stamp)
