# The program tests run the hxcored binary on test nodes.
if(TARGET daemon_hxcored_test AND TARGET hxcored)
  add_dependencies(daemon_hxcored_test hxcored agent)
endif()
if(TARGET daemon_cld_agents_test AND TARGET agent)
  add_dependencies(daemon_cld_agents_test agent)
endif()
