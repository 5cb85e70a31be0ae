# The package tests read the Debian package of this tree (packaging/
# deb.cmake), which the tests' build brings up to date. The package is a
# release build: the sanitized tree makes none (nor a machine without
# dpkg), and its entries say so.
set(hm_install_tests install_package_contents_test install_package_lint_test install_package_install_test
    install_package_cluster_test install_package_manpages_test)
if(TARGET hm_deb AND NOT HM_SANITIZE)
  add_custom_target(hm_deb_for_tests ALL)
  add_dependencies(hm_deb_for_tests hm_deb)
  set(hm_deb_env "HM_DEB=${HM_DEB}" "HM_CPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake")
else()
  set(hm_deb_env "HM_DEB_NONE=no Debian package in this tree (it is made in the gcc tree, with dpkg)")
endif()
# The machine roots the tests install the package into (tests/install/
# make-roots): a bare Debian 12 (minbase), made once a day and kept in
# /var/tmp, and that root with the package installed by apt, made again
# whenever the package changed; one step of the run, before the tests that
# use them.
set(hm_roots_dir ${CMAKE_BINARY_DIR}/install-roots)
if(TARGET hm_deb_for_tests)
  add_test(NAME install_package_roots
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make-roots installed ${HM_DEB} ${hm_roots_dir})
  set_tests_properties(install_package_roots PROPERTIES FIXTURES_SETUP install_roots TIMEOUT 900)
endif()
foreach(t ${hm_install_tests})
  if(TARGET ${t})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${hm_deb_env} "HM_DATA_DIR=${PROJECT_SOURCE_DIR}/data"
                 "HM_ROOTS=${hm_roots_dir}" "HM_MAKE_ROOTS=${CMAKE_CURRENT_LIST_DIR}/make-roots")
    if(TARGET hm_deb_for_tests)
      add_dependencies(${t} hm_deb)
      set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED install_roots)
    endif()
  endif()
endforeach()
# The harness's own test runs a node from a copy of the installed root.
if(TEST e2e_harness_test)
  set_property(TEST e2e_harness_test APPEND PROPERTY ENVIRONMENT ${hm_deb_env}
               "HM_ROOTS=${hm_roots_dir}" "HM_MAKE_ROOTS=${CMAKE_CURRENT_LIST_DIR}/make-roots")
  if(TARGET hm_deb_for_tests)
    set_tests_properties(e2e_harness_test PROPERTIES FIXTURES_REQUIRED install_roots)
  endif()
endif()
# Three machine roots with the package installed run the README's first
# cluster on harness nodes: a timing-dependent test, its client and the
# package's service test programs (copied into the roots).
if(TARGET install_package_cluster_test)
  set_tests_properties(install_package_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  set_property(TEST install_package_cluster_test APPEND PROPERTY ENVIRONMENT "HM_README=${PROJECT_SOURCE_DIR}/README.md")
  add_dependencies(install_package_cluster_test hm_stage pkg_service pkg_client)
endif()
# The manual pages' synopses are read from the programs on a harness node
# that runs the configuration daemon.
if(TARGET install_package_manpages_test)
  set_tests_properties(install_package_manpages_test PROPERTIES RESOURCE_LOCK timing)
  add_dependencies(install_package_manpages_test hm_stage)
endif()
