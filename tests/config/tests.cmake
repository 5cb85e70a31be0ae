# The module-file test support finds the shipped modules in the source tree.
target_compile_definitions(hmtest PRIVATE HM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The control-script template runs over a loop device of its own.
if(TEST config_pkgconf_control_script_test)
  set_tests_properties(config_pkgconf_control_script_test PROPERTIES RESOURCE_LOCK loopdev)
endif()
