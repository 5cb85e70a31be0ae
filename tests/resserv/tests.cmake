# The disk monitoring agent's classes are not in libhmbase: its tests link
# the agent's own library. The program's test runs hxdiskmon against a loop
# device of its own: it holds the machine's loop devices (lock "loopdev")
# while it sets one up.
foreach(t rm_support hxdiskmon)
  if(TARGET resserv_agents_disk_${t}_test)
    target_link_libraries(resserv_agents_disk_${t}_test PRIVATE hxdiskmon_agent)
  endif()
endforeach()
if(TARGET resserv_agents_disk_hxdiskmon_test)
  set_tests_properties(resserv_agents_disk_hxdiskmon_test PROPERTIES RESOURCE_LOCK loopdev TIMEOUT 600)
  add_dependencies(resserv_agents_disk_hxdiskmon_test hxdiskmon)
endif()
