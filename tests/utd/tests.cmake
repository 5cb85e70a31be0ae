# The channel tests start the stand-in agent program.
if(TARGET utd_cl_utd2_test AND TARGET agent)
  add_dependencies(utd_cl_utd2_test agent)
endif()
