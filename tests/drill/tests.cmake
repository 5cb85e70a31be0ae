# The stand-ins of the rehearsal tools (preparation, all-nodes runner,
# clean-up, storage script) and of a failing hxdeploy, for the tests of what
# the commands and the daemon pass to them and of tools that hang or fail
# on cue, found by the tests in $HM_TEST_BIN_DIR/tests/drill/. Each records
# its arguments beside itself, so a test links them into a folder of its
# own. The three-node rehearsal runs the shipped tools.
foreach(t hxdrillprep hxonall hxdrillpurge hxdrillstorage hxdeploy)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/standins/${t} ${CMAKE_BINARY_DIR}/tests/drill/${t} COPYONLY)
endforeach()
