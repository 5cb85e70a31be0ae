# The configuration daemon tests wait on the daemon's own timers (relay
# retries, idle time-outs, ident time-outs): they run alone.
if(TARGET e2e_cfgd_daemon_test)
  set_tests_properties(e2e_cfgd_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
endif()
