# libhxgres.so: the generic-resource client functions for applications and
# package scripts. Built from the same sources as libhmbase (the client and
# the parts of the runtime it uses: yo objects and text, message framing,
# logging, socket paths), with the C++ runtime linked in statically so that
# it needs only the C library at run time, and exporting exactly
# hm_hxgresset_state, hm_hxgresset_value and hm_hxgresget.
set(hm_hxgres_sources
    genres/hxgres_client.cpp
    cl_uds/cl_uds_client.cpp
    utils/core/cl_list.cpp utils/core/cl_list2.cpp utils/core/cl_log.cpp
    utils/msg/cl_msg_frame.cpp utils/msg/cl_msg_recv.cpp utils/msg/cl_msg_send.cpp
    utils/msg/cl_msg_stream.cpp utils/msg/cl_msg_table.cpp
    utils/core/cl_sched.cpp utils/core/cl_thread.cpp utils/core/hm_alloc.cpp utils/core/hm_exit_hook.cpp
    utils/core/node_clock.cpp
    utils/core/hm_addr.cpp utils/msg/hm_net_names.cpp utils/linux/hm_net_retry.cpp
    utils/linux/deadman.cpp utils/linux/deadman_group.cpp utils/linux/deadman_soft.cpp
    utils/linux/hm_nameservice.cpp utils/linux/hm_sys.cpp
    utils/core/platform_paths.cpp utils/core/platform_vars.cpp
    utils/core/yo.cpp utils/core/yo_text.cpp)
list(TRANSFORM hm_hxgres_sources PREPEND ${PROJECT_SOURCE_DIR}/src/)
add_library(hxgres SHARED ${hm_hxgres_sources})
target_include_directories(hxgres PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(hxgres PROPERTIES OUTPUT_NAME hxgres
                      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/genres/libhxgres.map)
target_compile_options(hxgres PRIVATE -ffunction-sections -fdata-sections)
target_link_options(hxgres PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/genres/libhxgres.map
    -Wl,--gc-sections -Wl,--as-needed)
if(NOT HM_SANITIZE AND NOT HM_TSAN)
  # The sanitizer runtime comes with the executable in the sanitized trees.
  target_link_options(hxgres PRIVATE -static-libstdc++ -static-libgcc -Wl,--no-undefined)
endif()
