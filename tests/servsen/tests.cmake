# hxcored starts $HMLBIN/hxprocd: until the real service daemon is built,
# every test node's $HMLBIN holds the stand-in (tests/hxprocd_standin), so
# every test that depends on hxcored depends on the stand-in too, and so do
# the link test and the benchmark. (This file is read after the other
# folders' additions.)
if(TARGET hxprocd_standin)
  get_directory_property(hm_all_tests DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} TESTS)
  foreach(t ${hm_all_tests} servsen_ss_link_test)
    if(TARGET ${t})
      get_target_property(deps ${t} MANUALLY_ADDED_DEPENDENCIES)
      if(t STREQUAL "servsen_ss_link_test" OR (deps AND "hxcored" IN_LIST deps))
        add_dependencies(${t} hxprocd_standin)
      endif()
    endif()
  endforeach()
endif()
