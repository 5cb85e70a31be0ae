# hxcored starts $HMLBIN/hxprocd: every test node's $HMLBIN holds the
# service daemon (build/hxprocd), so every test that depends on hxcored
# depends on it too. The link test runs the recording stand-in
# (hxprocd_standin) instead. (This file is read after
# the other folders' additions.)
if(TARGET hxprocd)
  get_directory_property(hm_all_tests DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} TESTS)
  foreach(t ${hm_all_tests} servsen_ss_link_test)
    if(TARGET ${t})
      get_target_property(deps ${t} MANUALLY_ADDED_DEPENDENCIES)
      if(t STREQUAL "servsen_ss_link_test" OR (deps AND "hxcored" IN_LIST deps))
        add_dependencies(${t} hxprocd hxprocd_sweep svc_status)
      endif()
      if(t STREQUAL "servsen_ss_link_test")
        add_dependencies(${t} hxprocd_standin)
      endif()
    endif()
  endforeach()
endif()
