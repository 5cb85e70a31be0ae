# The configuration daemon tests wait on the daemon's own timers (relay
# retries, idle time-outs, ident time-outs), and the file-agreement and
# node-halt tests on several nodes' locks and waits: they run apart from
# the other timing-dependent tests.
if(TARGET e2e_cfgd_daemon_test)
  set_tests_properties(e2e_cfgd_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
endif()
if(TARGET e2e_check_cdb_test)
  set_tests_properties(e2e_check_cdb_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
endif()
# The offline configuration client waits on three nodes' daemons and locks.
if(TARGET e2e_cl_config_nodes_test)
  set_tests_properties(e2e_cl_config_nodes_test PROPERTIES RESOURCE_LOCK timing)
endif()
if(TARGET e2e_halt_nodes_test)
  set_tests_properties(e2e_halt_nodes_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_halt_nodes_test hxcored hxprocd hxcfgd cf_lock)
endif()
if(TARGET e2e_cf_lock_test)
  add_dependencies(e2e_cf_lock_test hxcfgd cfgd_test_server cf_lock)
endif()
# Real cluster daemons forming, losing and regaining members on three nodes.
if(TARGET e2e_hxcored_membership_test)
  set_tests_properties(e2e_hxcored_membership_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxcored_membership_test hxcored hxcfgd cfgd_test_server)
endif()
# Real cluster daemons settling a tie with the test quorum server or a lock
# LUN (a loop device) through the lock daemon.
if(TARGET e2e_quorum_devices_test)
  set_tests_properties(e2e_quorum_devices_test PROPERTIES RESOURCE_LOCK "timing;loopdev" TIMEOUT 900)
  add_dependencies(e2e_quorum_devices_test hxcored hxcfgd qs_test_server hxlockvol hxlockvold)
endif()
# The demonstration: its program holds three nodes with hxcfgd and a
# client; the script configures and starts the cluster and its package
# (address and service) on them with the commands.
if(TARGET e2e_demo_cluster_test)
  set_tests_properties(e2e_demo_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_demo_cluster_test demo_cluster hxcored hxcfgd hxprocd hxlinkd hxfiled hxnetset hxsvcstart
                   hxsvcstop hxverify hxdeploy hxclusterup hxnodeup hxshow hxexport pkg_service pkg_client pkg_env)
  set_property(TEST e2e_demo_cluster_test APPEND PROPERTY ENVIRONMENT
               "HM_DEMO_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/demo")
endif()
# The fault suite: real hxcfgd and hxcored on harness nodes, member
# timeout 2 s. Each scenario builds its own nodes.
foreach(t form crash hang partition tie default_timing)
  if(TARGET e2e_fault_${t}_test)
    set_tests_properties(e2e_fault_${t}_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
    add_dependencies(e2e_fault_${t}_test hxcored hxcfgd cdb_client)
  endif()
endforeach()
if(TARGET e2e_fault_tie_test)
  add_dependencies(e2e_fault_tie_test qs_test_server)
endif()
# The default timing (member timeout 14 s) runs in the gcc tree only: the
# sanitized tree would spend the same time on nothing new.
if(TARGET e2e_fault_default_timing_test AND NOT HM_SANITIZE)
  set_property(TEST e2e_fault_default_timing_test APPEND PROPERTY ENVIRONMENT "HM_SLOW_E2E=1")
endif()
# A node reset ends what the node's daemon started, a detached service of
# the agents' stand-in included.
if(TARGET e2e_node_reset_test)
  set_tests_properties(e2e_node_reset_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_node_reset_test hxcored hxcfgd agent)
endif()
# The local services of real cluster daemons on three nodes, down to a halt.
if(TARGET e2e_hxcored_services_test)
  set_tests_properties(e2e_hxcored_services_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxcored_services_test hxcored hxcfgd)
endif()
if(TARGET e2e_cdb_reform_test)
  set_tests_properties(e2e_cdb_reform_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cdb_reform_test hxcored hxcfgd)
endif()
if(TARGET e2e_cdb_online_commit_test)
  set_tests_properties(e2e_cdb_online_commit_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cdb_online_commit_test hxcored hxcfgd cdb_client)
endif()
# A member whose configuration directory is full fails the commit on every
# node (a loop-mounted file system on one node; lock "loopdev", held by
# every test that takes a loop device).
if(TARGET e2e_cdb_durable_commit_test)
  set_tests_properties(e2e_cdb_durable_commit_test PROPERTIES RESOURCE_LOCK "timing;loopdev" TIMEOUT 900)
  add_dependencies(e2e_cdb_durable_commit_test hxcored hxcfgd cdb_client)
endif()
# Daemons killed in the middle of a configuration transaction.
if(TARGET e2e_cdb_failure_test)
  set_tests_properties(e2e_cdb_failure_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cdb_failure_test hxcored hxcfgd cdb_client)
endif()
# The command relay of real cluster daemons on three nodes with real local
# clients.
if(TARGET e2e_relay_daemon_test)
  set_tests_properties(e2e_relay_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_relay_daemon_test hxcored hxcfgd relay_client)
endif()
# Real configuration and cluster daemons on three nodes: the status query
# follows membership changes.
if(TARGET e2e_cfgd_status_query_test)
  set_tests_properties(e2e_cfgd_status_query_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_cfgd_status_query_test hxcored hxcfgd)
endif()
# The cluster lock by transaction at a real cluster daemon that forms
# alone before each locker comes.
if(TARGET e2e_trans_lock_test)
  set_tests_properties(e2e_trans_lock_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_trans_lock_test hxcored hxcfgd cfgd_test_server cf_trans_lock)
endif()
# Node searches across harness nodes under the configuration daemon or its
# stand-in: their waits are the search's own time-outs.
foreach(t cl_com_search cl_com_search_handle cl_com_search_fallback)
  if(TARGET e2e_${t}_test)
    set_tests_properties(e2e_${t}_test PROPERTIES RESOURCE_LOCK timing)
    add_dependencies(e2e_${t}_test hxcfgd cfgd_test_server cl_com_search)
  endif()
endforeach()
# A file delivered to three nodes' real configuration daemons, then to the
# slow stand-in killed while the file arrives.
if(TARGET e2e_file_delivery_test)
  set_tests_properties(e2e_file_delivery_test PROPERTIES RESOURCE_LOCK timing)
  add_dependencies(e2e_file_delivery_test hxcfgd cfgd_test_server)
endif()
# Module-version agreement and the security module in real cluster daemons
# on three nodes.
if(TARGET e2e_module_version_daemon_test)
  set_tests_properties(e2e_module_version_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_module_version_daemon_test hxcored cfgd_test_server)
endif()
# Remote command execution against the real configuration daemons of three
# nodes (time-outs, detached starts, a stopped daemon).
if(TARGET e2e_cfgd_rexec_test)
  set_tests_properties(e2e_cfgd_rexec_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_cfgd_rexec_test hxcfgd)
endif()
# Network inspection and probes of the real configuration daemon: the
# interface query (beside a running cluster daemon), probing between
# three nodes (a node cut off, a routed topology), polling targets with a
# silent one (15 s per family), the quorum-server probe against the test
# server, the IP mode.
foreach(t net_query net_probe ipmon qs_probe ipmode)
  if(TARGET e2e_cfgd_${t}_test)
    set_tests_properties(e2e_cfgd_${t}_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
    add_dependencies(e2e_cfgd_${t}_test hxcfgd ident_responder)
  endif()
endforeach()
if(TARGET e2e_cfgd_net_query_test)
  add_dependencies(e2e_cfgd_net_query_test hxcored)
endif()
if(TARGET e2e_cfgd_qs_probe_test)
  add_dependencies(e2e_cfgd_qs_probe_test qs_test_server)
endif()
# A package's status refreshed from a real cluster daemon's status
# database on one node.
if(TARGET e2e_pkg_status_test)
  set_tests_properties(e2e_pkg_status_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_pkg_status_test hxcored hxcfgd)
endif()
# Cluster records from the database and the node search on harness nodes
# with the real configuration daemon (and two real cluster daemons).
if(TARGET e2e_discovery_records_test)
  set_tests_properties(e2e_discovery_records_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_discovery_records_test hxcored hxcfgd)
endif()
# Releases, security, the prerequisite scan, Windows services and the
# device-group lock on the real configuration daemon and its stand-in.
if(TARGET e2e_discovery_probe_test)
  set_tests_properties(e2e_discovery_probe_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_discovery_probe_test hxcfgd cfgd_test_server)
endif()
# The network step of discovery against three nodes' real daemons.
if(TARGET e2e_discovery_network_test)
  set_tests_properties(e2e_discovery_network_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_discovery_network_test hxcfgd)
endif()
# The configuration-change callout on three real configuration daemons.
if(TARGET e2e_callout_test)
  set_tests_properties(e2e_callout_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_callout_test hxcfgd)
endif()
# The package manager and the service monitor in real cluster daemons on
# three nodes, with the real hxprocd.
if(TARGET e2e_package_manager_test)
  set_tests_properties(e2e_package_manager_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_package_manager_test hxcored hxcfgd cfgd_test_server hxprocd_standin)
endif()
# The service daemon under a real cluster daemon on one node: runs,
# restarts, suspensions, halts, the read time-out of its socket, and the
# commands hxsvcstart and hxsvcstop against it.
if(TARGET e2e_hxprocd_test)
  set_tests_properties(e2e_hxprocd_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxprocd_test hxcored cfgd_test_server hxsvcstart hxsvcstop)
endif()
# hxprocd_sweep on a harness node with processes standing for detached
# services.
if(TARGET e2e_hxprocd_sweep_test)
  set_tests_properties(e2e_hxprocd_sweep_test PROPERTIES TIMEOUT 300)
  add_dependencies(e2e_hxprocd_sweep_test hxprocd_sweep)
endif()

# The status proxy and the metrics-daemon control on real daemons, hosted
# by proxy_host (with the metrics daemon's stand-in).
foreach(t e2e_hxp_proxy_test e2e_metrics_control_test e2e_load_status_test)
  if(TARGET ${t})
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
    add_dependencies(${t} hxcored hxcfgd proxy_host hxmetricsd load_status)
  endif()
endforeach()

# The stand-alone commands against real daemons on harness nodes: hxcopy
# and hxdo through two nodes' configuration daemons, hxtracedump with a
# real cluster daemon.
foreach(t hxcopy hxdo hxtracedump)
  if(TARGET e2e_${t}_test)
    set_tests_properties(e2e_${t}_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
    add_dependencies(e2e_${t}_test ${t} hxcfgd)
  endif()
endforeach()
if(TARGET e2e_hxtracedump_test)
  add_dependencies(e2e_hxtracedump_test hxcored)
endif()
# Cluster start through the real configuration daemons (new and old
# release paths) and node removal from the running cluster.
if(TARGET e2e_cluster_start_test)
  set_tests_properties(e2e_cluster_start_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cluster_start_test hxcored hxcfgd)
endif()
if(TARGET e2e_online_target_test)
  add_dependencies(e2e_online_target_test hxcored hxcfgd)
endif()
if(TARGET e2e_multicast_test)
  add_dependencies(e2e_multicast_test hxcfgd cfgd_test_server)
endif()
# The cluster file reader asking three nodes' configuration daemons.
if(TARGET e2e_clfile_nodes_test)
  set_tests_properties(e2e_clfile_nodes_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_clfile_nodes_test hxcfgd)
endif()
# Network probing and its evaluation, the polling targets and the
# quorum-server probe (the test quorum server on a fourth node) on three
# nodes' real daemons.
if(TARGET e2e_discovery_netprobe_test)
  set_tests_properties(e2e_discovery_netprobe_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_discovery_netprobe_test hxcfgd qs_test_server)
endif()
# The storage step of discovery against three nodes' real daemons on two
# loop devices.
if(TARGET e2e_discovery_storage_test)
  set_tests_properties(e2e_discovery_storage_test PROPERTIES RESOURCE_LOCK "timing;loopdev" TIMEOUT 600)
  add_dependencies(e2e_discovery_storage_test hxcfgd)
endif()
# The network monitor's IP layer with the real address calls on three
# nodes, and hxlinkd_sweep on a detach file.
if(TARGET e2e_hxlinkd_ip_test)
  set_tests_properties(e2e_hxlinkd_ip_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_hxlinkd_ip_test hxlinkd_sweep)
endif()
if(TARGET e2e_hxlinkd_probe_test)
  set_tests_properties(e2e_hxlinkd_probe_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 300)
endif()
if(TARGET e2e_hxlinkd_link_test)
  set_tests_properties(e2e_hxlinkd_link_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 300)
endif()
if(TARGET e2e_hxnetset_test)
  set_tests_properties(e2e_hxnetset_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 300)
  add_dependencies(e2e_hxnetset_test hxnetset hxlinkd hxcfgd)
endif()
# The node and cluster start and halt commands as programs on three nodes
# with the real hxcfgd starting the real hxcored.
if(TARGET e2e_node_cmds_test)
  set_tests_properties(e2e_node_cmds_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_node_cmds_test hxcored hxcfgd hxprocd hxclusterup hxclusterdown hxnodeup hxnodedown
                   hxpkgstart hxpkgstop hxpkgset)
endif()
# The package commands as programs on three nodes: real hxcfgd, hxcored
# and hxprocd, a package whose control script runs hxsvcstart and
# hxsvcstop.
if(TARGET e2e_pkg_cmds_test)
  set_tests_properties(e2e_pkg_cmds_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_cmds_test hxcored hxcfgd hxprocd hxclusterup hxclusterdown hxpkgstart hxpkgstop
                   hxpkgset hxsvcstart hxsvcstop svc_status)
endif()
# A failover package with real control scripts and a real service moving
# between three nodes' real cluster and service daemons.
if(TARGET e2e_pkg_failover_test)
  set_tests_properties(e2e_pkg_failover_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_failover_test hxcored hxcfgd cfgd_test_server hxprocd hxsvcstart hxsvcstop
                   svc_status)
endif()
# hxlinkd stand-alone next to the configuration daemon, and started by real
# cluster daemons on two nodes through their halt and loss.
if(TARGET e2e_hxlinkd_daemon_test)
  set_tests_properties(e2e_hxlinkd_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxlinkd_daemon_test hxlinkd hxnetset hxcored hxprocd hxcfgd hxnodedown)
endif()
# hxlinkd's monitoring of a second network on three nodes' real daemons
# (unplugged, link lost, a polling target lost) and a polling interval
# changed online.
if(TARGET e2e_hxlinkd_monitor_test)
  set_tests_properties(e2e_hxlinkd_monitor_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxlinkd_monitor_test hxlinkd hxcored hxprocd hxcfgd)
endif()
# A package's control scripts checked on three nodes through their real
# configuration daemons.
if(TARGET e2e_pkg_scripts_test)
  set_tests_properties(e2e_pkg_scripts_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_pkg_scripts_test hxcfgd)
endif()
# A package dependency on three nodes' real cluster and service daemons:
# a halt of the package depended on halts its dependent first.
if(TARGET e2e_pkg_deps_test)
  set_tests_properties(e2e_pkg_deps_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_deps_test hxcored hxcfgd cfgd_test_server hxprocd hxsvcstart hxsvcstop
                   svc_status)
endif()

# A package following its generic resource on three nodes' real cluster and
# service daemons, the resource set by hxgresset through each node's hxgresd.
if(TARGET e2e_pkg_genres_test)
  set_tests_properties(e2e_pkg_genres_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_genres_test hxcored hxcfgd cfgd_test_server hxprocd hxgresd hxgresset)
endif()

# A package file validated by the shipped master control script on three
# nodes through their real configuration daemons; one case waits out a
# run-script time-out.
if(TARGET e2e_pkg_validate_test)
  set_tests_properties(e2e_pkg_validate_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_pkg_validate_test hxcfgd)
endif()

# Package verification against three nodes' real configuration daemons:
# scripts, the reserved packages' inventory, machine identities and the
# vCenter/ESX validation with its port-443 listeners.
if(TARGET e2e_pkg_verify_test)
  set_tests_properties(e2e_pkg_verify_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_pkg_verify_test hxcfgd inetd_stub)
endif()

# The live subnet check of the package verification against the real
# network monitors of a running three-node cluster.
if(TARGET e2e_pkg_verify_live_test)
  set_tests_properties(e2e_pkg_verify_live_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_verify_live_test hxcored hxcfgd hxprocd hxlinkd)
endif()

# A package whose subnet goes down on its node (the real network monitor on
# a second network with IP monitoring) moves to the next node; the node may
# run it again once the subnet is back.
if(TARGET e2e_pkg_subnet_test)
  set_tests_properties(e2e_pkg_subnet_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_subnet_test hxcored hxcfgd hxprocd hxlinkd hxsvcstart hxsvcstop)
endif()

# A node halt with detach leaves a package running on three nodes with the
# real hxcfgd, hxcored and hxprocd; the node's restart takes it back.
if(TARGET e2e_pkg_detach_test)
  set_tests_properties(e2e_pkg_detach_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_detach_test hxcored hxcfgd hxprocd hxclusterup hxnodeup hxnodedown hxsvcstart
                   hxsvcstop svc_status)
endif()

# A node halt on three nodes' real cluster and service daemons: refused
# while a package still starts there, then the node's package halted first
# and started on the next node; refused by the storage package's
# pre-shutdown check.
if(TARGET e2e_pkg_node_halt_test)
  set_tests_properties(e2e_pkg_node_halt_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_node_halt_test hxcored hxcfgd cfgd_test_server hxprocd)
endif()

# hxgresd started by the real hxcored on one node, and restarted by it.
if(TARGET e2e_hxgresd_node_test)
  set_tests_properties(e2e_hxgresd_node_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_hxgresd_node_test hxcored hxcfgd cfgd_test_server cdb_client hxgresd hxgresd_sweep hxgresset
                   hxgresget)
endif()
# The module upgrade asks the real configuration daemons of three nodes
# whether a module file is there.
if(TARGET e2e_pkg_upgrade_test)
  add_dependencies(e2e_pkg_upgrade_test hxcfgd)
endif()

# Detached packages halted through their node's configuration daemon on
# three nodes (real hxcfgd, hxcored, hxprocd and hxgresd): the halt script
# runs on the detached node, the last package with a generic resource
# sweeps it from the detach file.
if(TARGET e2e_pkg_detached_halt_test)
  set_tests_properties(e2e_pkg_detached_halt_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_detached_halt_test hxcored hxcfgd hxprocd hxclusterup hxnodedown hxpkgstop hxgresd
                   hxgresd_sweep)
endif()

# Package changes in configuration transactions on three nodes' real
# hxcfgd, hxcored and hxprocd: a service added to a running modular
# package reconfigures it, a 301st package is refused everywhere, and a
# hanging reconfigure is killed after the run and halt time-outs.
if(TARGET e2e_pkg_online_test)
  set_tests_properties(e2e_pkg_online_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_online_test hxcored hxcfgd hxprocd pkg_online)
endif()

# The package commands for a multi-node and a system multi-node package on
# three nodes' real hxcfgd, hxcored and hxprocd.
if(TARGET e2e_pkg_multi_cmds_test)
  set_tests_properties(e2e_pkg_multi_cmds_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_pkg_multi_cmds_test hxcored hxcfgd hxprocd hxclusterup hxpkgstart hxpkgstop hxpkgset)
endif()

# hxreservd started by the real hxcored on one of three nodes, its script
# the pr_util.sh stand-in.
if(TARGET e2e_hxreservd_node_test)
  set_tests_properties(e2e_hxreservd_node_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_hxreservd_node_test hxcored hxcfgd cfgd_test_server hxprocd hxreservd)
endif()

# hxrelayd -F with the real status proxy on one node with real hxcfgd and
# hxcored, restarted through hxcfgd's relay check by the shipped init
# script (copied here as $HM_TEST_BIN_DIR/tests/hxrelay).
configure_file(${PROJECT_SOURCE_DIR}/data/init.d/hxrelay ${CMAKE_BINARY_DIR}/tests/hxrelay COPYONLY)
if(TARGET e2e_hxrelayd_node_test)
  set_tests_properties(e2e_hxrelayd_node_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_hxrelayd_node_test hxcored hxcfgd hxprocd hxrelayd relay_env)
endif()
# Applying a configuration to three real configuration daemons, cluster down.
if(TARGET e2e_apply_down_test)
  set_tests_properties(e2e_apply_down_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_apply_down_test hxcfgd)
endif()
# Volume groups marked for cluster use on three stand-ins of the
# configuration daemon.
if(TARGET e2e_vg_marking_test)
  set_tests_properties(e2e_vg_marking_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_vg_marking_test cfgd_test_server)
endif()
# Lock-device commands through three real configuration daemons, the real
# hxlockvol on a loop device.
if(TARGET e2e_disklock_cmd_test)
  set_tests_properties(e2e_disklock_cmd_test PROPERTIES RESOURCE_LOCK "timing;loopdev" TIMEOUT 600)
  add_dependencies(e2e_disklock_cmd_test hxcfgd hxlockvol)
endif()
# The start commands' network validation on three real configuration daemons.
if(TARGET e2e_validate_network_test)
  set_tests_properties(e2e_validate_network_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_validate_network_test hxcfgd)
endif()
# Configuration changes of a running cluster of three real cluster daemons.
if(TARGET e2e_apply_up_test)
  set_tests_properties(e2e_apply_up_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_apply_up_test hxcored hxprocd hxcfgd hxclusterup hxnodeup)
endif()
# hxshow as a program on three nodes with the real hxcfgd, hxcored, hxprocd
# and hxlinkd, and a fourth node outside the cluster.
if(TARGET e2e_hxshow_test)
  set_tests_properties(e2e_hxshow_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxshow_test hxcored hxcfgd hxprocd hxlinkd hxsvcstart hxsvcstop hxnetset hxnodedown hxshow)
endif()
# hxdiscover as a program on three nodes with the real hxcfgd and in no
# cluster, the network tool's recording stand-in in node 0's $HMSBIN.
if(TARGET e2e_hxdiscover_test)
  set_tests_properties(e2e_hxdiscover_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_hxdiscover_test hxcfgd hxdiscover)
endif()

# The cluster verification against the real configuration daemons of four
# harness nodes (the probed copy, the group-membership files, the guest
# probe, one case waiting out its 2 s limit), and against a running
# three-node cluster started by hxclusterup.
if(TARGET e2e_cluster_verify_test)
  set_tests_properties(e2e_cluster_verify_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_cluster_verify_test hxcored hxcfgd hxclusterup)
endif()
# The configuration commands' cluster-level checks on two real
# configuration daemons, with stand-ins of the comparison tool and the
# cluster master script.
if(TARGET e2e_cmd_checks_test)
  set_tests_properties(e2e_cmd_checks_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_cmd_checks_test hxcfgd)
endif()
# The configuration commands as programs on harness nodes: real
# configuration daemons, and real cluster daemons started by hxclusterup.
if(TARGET e2e_config_cmds_test)
  set_tests_properties(e2e_config_cmds_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_config_cmds_test hxcored hxprocd hxcfgd hxclusterup hxclusterdown hxnodeup hxpkgstart
                   hxpkgstop hxverify hxdeploy hxexport hxpurge)
endif()
# Their questions and refusals on a cluster of four nodes through its life:
# running (packages, a detached one), halted, one node cut off.
if(TARGET e2e_config_prompts_test)
  set_tests_properties(e2e_config_prompts_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_config_prompts_test hxcored hxprocd hxcfgd hxclusterup hxclusterdown hxnodeup hxnodedown
                   hxpkgstart hxverify hxdeploy hxexport hxpurge qs_test_server)
endif()

# Packages failing over for real: members with the real hxcfgd, hxcored,
# hxprocd, hxlinkd and hxfiled, packages with a relocatable address and the
# scenarios' service, and a client on the package subnet. Each scenario
# builds its own nodes, so they run side by side.
foreach(t crash hang partition loss deps history)
  if(TARGET e2e_failover_${t}_test)
    set_tests_properties(e2e_failover_${t}_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
    add_dependencies(e2e_failover_${t}_test hxcored hxcfgd hxprocd hxlinkd hxfiled hxsvcstart hxsvcstop
                     hxnetset hxnodeup hxclusterup pkg_service pkg_client)
  endif()
endforeach()
if(TARGET e2e_failover_deps_test)
  add_dependencies(e2e_failover_deps_test hxpkgstart hxpkgstop hxpkgset)
endif()
if(TARGET e2e_failover_history_test)
  add_dependencies(e2e_failover_history_test cdb_client)
endif()
# The rehearsal daemon under the real hxcored on a harness node, and
# hxdrillstart there, with the stand-ins of tests/drill/standins.
if(TARGET e2e_drill_daemon_test)
  set_tests_properties(e2e_drill_daemon_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 600)
  add_dependencies(e2e_drill_daemon_test hxcored hxcfgd cfgd_test_server hxprocd hxdrilld hxdrillshow hxdrillstart
                   hxdrillclear)
endif()
# A rehearsal on three harness nodes: real configuration and cluster
# daemons (hxclusterup), hxdrilld on every node, the real hxdeploy and
# hxpurge under hxdrillstart and hxdrillclear.
if(TARGET e2e_drill_cluster_test)
  set_tests_properties(e2e_drill_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_drill_cluster_test hxcored hxprocd hxcfgd hxclusterup hxpkgstart hxpkgstop hxpkgset hxdeploy
                   hxpurge hxdrilld hxdrillshow hxdrillstart hxdrillclear)
endif()
