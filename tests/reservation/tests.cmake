# The stand-in of the persistent-reservation script for the script runner's
# own test (a script that hangs or exits as told), found as
# $HM_TEST_BIN_DIR/tests/pr_util.sh; and the stand-in of sg_persist for the
# shipped scripts of hm/pr_cntl, found as
# $HM_TEST_BIN_DIR/tests/reservation/sg_persist.
configure_file(${CMAKE_CURRENT_LIST_DIR}/pr_util.sh ${CMAKE_BINARY_DIR}/tests/pr_util.sh COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sg_persist ${CMAKE_BINARY_DIR}/tests/reservation/sg_persist COPYONLY)
