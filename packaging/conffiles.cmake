# Run by CPack once the package's files are staged: lists every regular
# file under etc/ as a conffile (symbolic links, such as a module's
# unversioned name, are not conffiles).
file(GLOB_RECURSE hm_etc LIST_DIRECTORIES false RELATIVE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
     ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/*)
set(text "")
list(SORT hm_etc)
foreach(f ${hm_etc})
  if(NOT IS_SYMLINK ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${f})
    string(APPEND text "/${f}\n")
  endif()
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "No files under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc")
endif()
file(WRITE ${CPACK_HM_CONFFILES_OUT} "${text}")
