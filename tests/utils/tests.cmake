# Test-only allocation-tracking library, loaded by the tracker tests through
# hmMallocInit. Its path reaches the tests as HM_TEST_TRACKER_LIB.
add_library(hm_test_tracker SHARED ${CMAKE_CURRENT_LIST_DIR}/tracker/hm_test_tracker.cpp)
set_target_properties(hm_test_tracker PROPERTIES
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testlib)
if(TARGET utils_core_hm_tracker_test)
  add_dependencies(utils_core_hm_tracker_test hm_test_tracker)
  set_property(TEST utils_core_hm_tracker_test APPEND PROPERTY ENVIRONMENT
               "HM_TEST_TRACKER_LIB=$<TARGET_FILE:hm_test_tracker>")
endif()
