# The manual pages: docs/man/<name>.<section>.scd, each made into
# <build>/man/<name>.<section>.gz by scdoc (Debian's scdoc, which
# scripts/setup installs) and compressed as Debian wants them (gzip -9n: no
# name and no time stamp inside). The pages carry the date of the last
# commit, so the same tree makes the same pages. scdoc turns hyphenation
# and justification off before the .TH line, which turns them on again:
# they are turned off once more after it, so that no command or page name
# is broken at a line's end. packaging/install.cmake installs the pages
# below usr/share/man; the stage and the package depend on them
# (HM_MAN_PAGES). A machine without scdoc makes no pages, and says so.
file(GLOB hm_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
set(HM_MAN_PAGES "")
find_program(HM_SCDOC scdoc)
if(NOT HM_SCDOC)
  message(STATUS "No manual pages: scdoc not found (scripts/setup installs it)")
  return()
endif()
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                OUTPUT_VARIABLE hm_man_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR hm_man_epoch STREQUAL "")
  string(TIMESTAMP hm_man_epoch "%s" UTC)
endif()
set(hm_man_dir ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${hm_man_dir})
foreach(src ${hm_man_sources})
  get_filename_component(page ${src} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${page})
  string(REGEX REPLACE "^.*\\." "" section ${page})
  set(out ${hm_man_dir}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${hm_man_epoch}
            sh -c "set -e; \"$0\" < \"$1\" > \"$2.roff\"; sed -e '/^\\.TH /a .nh' -e '/^\\.TH /a .ad l' \"$2.roff\" > \"$2\"; rm \"$2.roff\"; gzip -9nf \"$2\""
            ${HM_SCDOC} ${src} ${hm_man_dir}/${page}
    DEPENDS ${src}
    VERBATIM
    COMMENT "Making the manual page ${page}")
  list(APPEND HM_MAN_PAGES ${out})
  install(FILES ${out} DESTINATION usr/share/man/man${section} PERMISSIONS ${hm_0644})
endforeach()
add_custom_target(hm_man ALL DEPENDS ${HM_MAN_PAGES})
