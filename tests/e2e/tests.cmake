# The configuration daemon tests wait on the daemon's own timers (relay
# retries, idle time-outs, ident time-outs), and the file-agreement and
# node-halt tests on several nodes' locks and waits: they run apart from
# the other timing-dependent tests.
if(TARGET e2e_cfgd_daemon_test)
  set_tests_properties(e2e_cfgd_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
endif()
if(TARGET e2e_check_cdb_test)
  set_tests_properties(e2e_check_cdb_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
endif()
if(TARGET e2e_halt_nodes_test)
  set_tests_properties(e2e_halt_nodes_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
endif()
# Real cluster daemons forming, losing and regaining members on three nodes.
if(TARGET e2e_hxcored_membership_test)
  set_tests_properties(e2e_hxcored_membership_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxcored_membership_test hxcored cfgd_test_server)
endif()
if(TARGET e2e_cdb_reform_test)
  set_tests_properties(e2e_cdb_reform_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cdb_reform_test hxcored cfgd_test_server)
endif()
if(TARGET e2e_cdb_online_commit_test)
  set_tests_properties(e2e_cdb_online_commit_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cdb_online_commit_test hxcored cfgd_test_server cdb_client)
endif()
