# The multi-node group-messaging tests depend on timers of a few seconds:
# they run alone, never beside other timing-dependent tests.
if(TARGET gmsg_cluster_test)
  set_tests_properties(gmsg_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(gmsg_cluster_test gmsg_node)
endif()
