# The program tests run the hxcored binary on test nodes.
if(TARGET daemon_hxcored_test AND TARGET hxcored)
  add_dependencies(daemon_hxcored_test hxcored hxcfgd cfgd_test_server agent hxdrilld)
  # One case runs two nodes.
  set_tests_properties(daemon_hxcored_test PROPERTIES RESOURCE_LOCK timing)
endif()
if(TARGET daemon_cld_agents_test AND TARGET agent)
  add_dependencies(daemon_cld_agents_test agent)
endif()
# Kills between nodes wait for safety timers of a few seconds.
if(TARGET daemon_kill_cluster_test)
  set_tests_properties(daemon_kill_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(daemon_kill_cluster_test gmsg_node)
endif()
if(TARGET daemon_rlog_cluster_test)
  set_tests_properties(daemon_rlog_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(daemon_rlog_cluster_test gmsg_node)
endif()
