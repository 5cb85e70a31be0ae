# The stand-in of the persistent-reservation script, found by the tests as
# $HM_TEST_BIN_DIR/tests/pr_util.sh.
configure_file(${CMAKE_CURRENT_LIST_DIR}/pr_util.sh ${CMAKE_BINARY_DIR}/tests/pr_util.sh COPYONLY)
