# The stand-ins of the rehearsal tools outside this system (preparation,
# all-nodes runner, clean-up, storage script) and of a failing hxdeploy,
# found by the tests in $HM_TEST_BIN_DIR/tests/drill/. Each records its
# arguments beside itself, so a test links them into a folder of its own.
foreach(t hxdrillprep hxonall hxdrillpurge hxdrillstorage hxdeploy)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/standins/${t} ${CMAKE_BINARY_DIR}/tests/drill/${t} COPYONLY)
endforeach()
