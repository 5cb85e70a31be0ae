# The Debian package hexmoor_<version>_<arch>.deb, made by CPack from the
# install rules (packaging/install.cmake) into the build tree: the target
# hm_deb, which the tests' build brings up to date (tests/install), so
# scripts/setup makes it. Its version is the project's (project() in the
# top CMakeLists.txt); a package of another version comes from the same
# tree with `cpack --config <build>/CPackConfig.cmake -R <version>`.
#
# What the package does when it is installed, removed and purged is in its
# maintainer scripts (packaging/debian); every regular file it puts under
# /etc is a conffile, so an administrator's changes to the platform file,
# the module files, the scripts and the init script survive upgrades.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE HM_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR HM_DEB_ARCH STREQUAL "")
  message(STATUS "No Debian package: dpkg not found")
  return()
endif()

set(hm_pkg ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${hm_pkg})
set(HM_DEB_MAINTAINER "Hexmoor maintainers <maintainers@users.noreply.c-seed-d6b17a7b.example>")

# The changelog names this version, dated by the last commit (the build
# time without one), and is compressed without a time stamp of its own.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE hm_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR hm_date STREQUAL "")
  string(TIMESTAMP hm_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(CONFIGURE OUTPUT ${hm_pkg}/changelog CONTENT
"hexmoor (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${HM_DEB_MAINTAINER}  ${hm_date}
")
if(${hm_pkg}/changelog IS_NEWER_THAN ${hm_pkg}/changelog.gz)
  execute_process(COMMAND gzip -9nf -k ${hm_pkg}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${hm_pkg}/changelog failed")
  endif()
endif()
install(FILES ${hm_pkg}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${HM_INSTALL_DOC} PERMISSIONS ${hm_0644})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME hexmoor PERMISSIONS ${hm_0644})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hexmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HM_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "high-availability cluster manager")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Hexmoor keeps up to 64 Linux nodes in one cluster: membership by
heartbeats, splits settled through a cluster lock, a replicated
configuration database, and packages (services, relocatable addresses,
file systems, generic resources) that fail over between the nodes.
.
Installing the package starts the configuration daemon (hxcfgd) and the
status relay on the node; no cluster runs until an administrator deploys
a configuration (hxdeploy) and starts it (hxclusterup).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (libnl-3, libnl-route-3, libblkid,
# the C and C++ runtimes) come from dpkg-shlibdeps; the programs the system
# runs are named here: the ident service hxcfgd asks for a connection's
# user, ip (relocatable addresses, interfaces), mount, fuser and the
# ext file-system checks (the file-system module), and dmidecode, through
# which the cluster verification reads every node's identity. The reservation and
# volume-group modules' tools, and python3 for the rehearsals' storage
# script, are only needed where packages use them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "oidentd | ident-server, iproute2, mount, psmisc, procps, e2fsprogs, dmidecode")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sg3-utils, lvm2, python3, gdb")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# The conffiles are listed from what was installed, once it is staged.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/conffiles.cmake)
include(CPack)

set(HM_DEB ${CMAKE_BINARY_DIR}/hexmoor_${PROJECT_VERSION}_${HM_DEB_ARCH}.deb)
file(GLOB_RECURSE hm_deb_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/* ${PROJECT_SOURCE_DIR}/packaging/*)
add_custom_command(OUTPUT ${HM_DEB}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS ${HM_PROGRAMS} hmbase hxgres ${hm_deb_inputs} ${PROJECT_SOURCE_DIR}/README.md ${HM_MAN_PAGES}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Making the Debian package ${HM_DEB}")
add_custom_target(hm_deb DEPENDS ${HM_DEB})
