# The configuration client's online cases on a real cluster daemon wait on
# its reformation: they run apart from the other timing-dependent tests.
if(TARGET e2e_cl_config_online_test)
  set_tests_properties(e2e_cl_config_online_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_cl_config_online_test hxcored hxcfgd cl_config_online cdb_client)
endif()
# The local proxy's in-process cases wait on whole transactions: room for
# a loaded, sanitized run.
if(TARGET cdb_local_proxy_test)
  set_tests_properties(cdb_local_proxy_test PROPERTIES TIMEOUT 300)
endif()
