# A process's own record for the software safety timer
# (deadman_record.cpp): objects without GoogleTest, which the tests'
# shared library and the fuzz targets both link. tests/ and fuzz/ include
# this file; the first defines the library.
if(NOT TARGET hmtest_deadman_record)
  add_library(hmtest_deadman_record OBJECT ${CMAKE_CURRENT_LIST_DIR}/deadman_record.cpp)
  set_target_properties(hmtest_deadman_record PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(hmtest_deadman_record PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(hmtest_deadman_record PUBLIC hmbase)
endif()
