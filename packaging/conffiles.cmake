# Run by CPack once the package's files are staged: the callout's link made
# absolute (below); every regular file under etc/ becomes a conffile (symbolic links, such as a module's
# unversioned name, are not conffiles). The list is written beside the
# staged tree, so two packagings of one build tree never share it.
set(hm_stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
# The package is installed at the machine's root: there the link from
# $HMSBIN to the configuration-change callout (a conffile under $HMCONF,
# packaging/install.cmake) is absolute, as Debian wants links between
# top-level directories; the install rules made it relative.
set(hm_callout ${hm_stage}/usr/sbin/hxconfig_change_callout)
if(IS_SYMLINK ${hm_callout})
  file(REMOVE ${hm_callout})
  file(CREATE_LINK /etc/hxcluster/hxconfig_change_callout ${hm_callout} SYMBOLIC)
endif()
file(GLOB_RECURSE hm_etc LIST_DIRECTORIES false RELATIVE ${hm_stage} ${hm_stage}/etc/*)
list(SORT hm_etc)
set(text "")
foreach(f ${hm_etc})
  if(NOT IS_SYMLINK ${hm_stage}/${f})
    string(APPEND text "/${f}\n")
  endif()
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "No files under ${hm_stage}/etc")
endif()
file(WRITE ${hm_stage}.conffiles/conffiles "${text}")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${hm_stage}.conffiles/conffiles)
