if(TARGET e2e_check_cdb_test)
  set_tests_properties(e2e_check_cdb_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
endif()
