# The barrier tests run nodes with timers of a few seconds.
if(TARGET sync_cl_sync_cluster_test)
  set_tests_properties(sync_cl_sync_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(sync_cl_sync_cluster_test gmsg_node)
endif()
