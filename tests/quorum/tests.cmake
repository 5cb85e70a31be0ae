# The quorum-server tests start the test server and run in their own
# network namespace; their waits are timing-dependent, so they run apart.
# The lock-disk test runs the lock daemon on a loop device.
foreach(t quorum_qs_connection_test quorum_qs_resolve_test quorum_quorum_disklock_test)
  if(TARGET ${t} AND TARGET qs_test_server)
    add_dependencies(${t} qs_test_server)
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK quorum_server)
  endif()
endforeach()
if(TARGET quorum_quorum_disklock_test)
  add_dependencies(quorum_quorum_disklock_test hxlockvold)
  set_tests_properties(quorum_quorum_disklock_test PROPERTIES RESOURCE_LOCK "quorum_server;loopdev")
endif()
