# The stand-in of the network-configuration tool hxdiscover -N runs, as
# $HM_TEST_BIN_DIR/tests/hxnetscan.
configure_file(${CMAKE_CURRENT_LIST_DIR}/support/hxnetscan ${CMAKE_BINARY_DIR}/tests/hxnetscan COPYONLY)
