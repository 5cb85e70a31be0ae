# The relay tests on harness nodes wait for time-outs of a few seconds.
if(TARGET commsrv_relay_cluster_test)
  set_tests_properties(commsrv_relay_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(commsrv_relay_cluster_test gmsg_node)
endif()
