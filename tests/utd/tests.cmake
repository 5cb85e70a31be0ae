# The channel tests start the stand-in agent program.
if(TARGET utd_cl_utd2_test AND TARGET agent)
  add_dependencies(utd_cl_utd2_test agent)
endif()
# The supervisor tests start the toy utility daemon and, on a harness
# node, hxfiled.
if(TARGET utd_cld_utd_srv_test AND TARGET toy_utd)
  add_dependencies(utd_cld_utd_srv_test toy_utd hxfiled)
  set_tests_properties(utd_cld_utd_srv_test PROPERTIES RESOURCE_LOCK timing)
endif()
