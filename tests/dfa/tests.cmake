# The link's tests run hxfiled on a harness node.
if(TARGET dfa_dfa_test AND TARGET hxfiled)
  add_dependencies(dfa_dfa_test hxfiled)
  set_tests_properties(dfa_dfa_test PROPERTIES RESOURCE_LOCK timing)
endif()
