# The program tests run the hxcored binary on test nodes.
if(TARGET daemon_hxcored_test AND TARGET hxcored)
  add_dependencies(daemon_hxcored_test hxcored agent)
endif()
