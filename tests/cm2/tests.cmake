# The three-node membership test depends on timers of a few seconds: it runs
# alone, never beside other timing-dependent tests.
if(TARGET cm2_cluster_test)
  set_tests_properties(cm2_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(cm2_cluster_test cm2_node)
endif()
