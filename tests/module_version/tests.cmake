# Three harness nodes run the module-version node program.
if(TARGET module_version_module_version_cluster_test)
  set_tests_properties(module_version_module_version_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 300)
  add_dependencies(module_version_module_version_cluster_test modver_node)
endif()
