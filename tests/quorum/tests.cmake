# The quorum-server tests start the test server and run in their own
# network namespace; their waits are timing-dependent, so they run apart.
foreach(t quorum_qs_connection_test quorum_qs_resolve_test quorum_quorum_disklock_test)
  if(TARGET ${t} AND TARGET qs_test_server AND TARGET lock_daemon_test)
    add_dependencies(${t} qs_test_server lock_daemon_test)
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK quorum_server)
  endif()
endforeach()
