# Tests that run hxcored on a test node, or the server alone in its own process.
if(TARGET lcomm_hxcored_lcomm_test AND TARGET hxcored)
  add_dependencies(lcomm_hxcored_lcomm_test hxcored hxcfgd cfgd_test_server)
endif()
foreach(t lcomm_cl_local_access_test lcomm_cl_local_test e2e_local_access_test)
  if(TARGET ${t} AND TARGET lcomm_srv)
    add_dependencies(${t} lcomm_srv)
  endif()
endforeach()
