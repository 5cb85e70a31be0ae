# hm_e2e_timed(<test> <locks> <time-out> [<target>...]): a test of this
# tree that holds the resource locks, has the time-out (seconds) and is
# built after the programs it starts, if any.
function(hm_e2e_timed test lock timeout)
  if(TARGET ${test})
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${lock}" TIMEOUT ${timeout})
    add_dependencies(${test} hm_stage)
    if(ARGC GREATER 3)
      add_dependencies(${test} ${ARGN})
    endif()
  endif()
endfunction()

# The configuration daemon tests wait on the daemon's own timers (relay
# retries, idle time-outs, ident time-outs), and the file-agreement and
# node-halt tests on several nodes' locks and waits: they run apart from
# the other timing-dependent tests.
hm_e2e_timed(e2e_cfgd_daemon_test timing 600)
hm_e2e_timed(e2e_check_cdb_test timing 900)
# The offline configuration client waits on three nodes' daemons and locks.
if(TARGET e2e_cl_config_nodes_test)
  set_tests_properties(e2e_cl_config_nodes_test PROPERTIES RESOURCE_LOCK timing)
endif()
hm_e2e_timed(e2e_halt_nodes_test timing 900 hxcored hxprocd hxcfgd cf_lock)
if(TARGET e2e_cf_lock_test)
  add_dependencies(e2e_cf_lock_test hxcfgd cfgd_test_server cf_lock)
endif()
# Real cluster daemons forming, losing and regaining members on three nodes.
hm_e2e_timed(e2e_hxcored_membership_test timing 900 hxcored hxcfgd cfgd_test_server)
# Real cluster daemons settling a tie with the test quorum server or a lock
# LUN (a loop device) through the lock daemon.
hm_e2e_timed(e2e_quorum_devices_test "timing;loopdev" 900 hxcored hxcfgd qs_test_server hxlockvol hxlockvold)
# The demonstration: its program holds three nodes with hxcfgd and a
# client; the script configures and starts the cluster and its package
# (address and service) on them with the commands.
if(TARGET e2e_demo_cluster_test)
  set_tests_properties(e2e_demo_cluster_test PROPERTIES RESOURCE_LOCK timing TIMEOUT 900)
  add_dependencies(e2e_demo_cluster_test hm_stage demo_cluster hxcored hxcfgd hxprocd hxlinkd hxfiled hxnetset hxsvcstart
                   hxsvcstop hxgresget hxpkgenv hxverify hxdeploy hxclusterup hxnodeup hxshow hxexport pkg_service
                   pkg_client)
  set_property(TEST e2e_demo_cluster_test APPEND PROPERTY ENVIRONMENT
               "HM_DEMO_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/demo")
endif()
# The fault suite: real hxcfgd and hxcored on harness nodes, member
# timeout 2 s. Each scenario builds its own nodes.
foreach(t form crash hang partition tie default_timing)
  hm_e2e_timed(e2e_fault_${t}_test timing 600 hxcored hxcfgd cdb_client)
endforeach()
if(TARGET e2e_fault_tie_test)
  add_dependencies(e2e_fault_tie_test qs_test_server)
endif()
# Smart quorum at two sites: hxgresd's site-controller resource reaches the
# quorum server's lock requests.
hm_e2e_timed(e2e_smart_quorum_test timing 600 hxcored hxcfgd qs_test_server hxgresset)
# The default timing (member timeout 14 s), and the crash, coordinator
# crash, hang and package failover scenarios at the product's own ratios
# (member timeout 3 s), run in the gcc tree only: the sanitized trees would
# spend the same time on nothing new.
if(TARGET e2e_fault_default_timing_test)
  set_tests_properties(e2e_fault_default_timing_test PROPERTIES TIMEOUT 900)
  add_dependencies(e2e_fault_default_timing_test hxprocd hxlinkd hxfiled hxsvcstart hxsvcstop hxnetset hxnodeup
                   pkg_service pkg_client)
endif()
if(TARGET e2e_fault_default_timing_test AND NOT HM_SANITIZE AND NOT HM_TSAN)
  set_property(TEST e2e_fault_default_timing_test APPEND PROPERTY ENVIRONMENT "HM_SLOW_E2E=1")
endif()
# A node reset ends what the node's daemon started, a detached service of
# the agents' stand-in included.
hm_e2e_timed(e2e_node_reset_test timing 600 hxcored hxcfgd agent)
# The local services of real cluster daemons on three nodes, down to a halt.
hm_e2e_timed(e2e_hxcored_services_test timing 900 hxcored hxcfgd)
hm_e2e_timed(e2e_cdb_reform_test timing 900 hxcored hxcfgd)
hm_e2e_timed(e2e_cdb_online_commit_test timing 900 hxcored hxcfgd cdb_client)
# A member whose configuration directory is full fails the commit on every
# node (a loop-mounted file system on one node; lock "loopdev", held by
# every test that takes a loop device).
hm_e2e_timed(e2e_cdb_durable_commit_test "timing;loopdev" 900 hxcored hxcfgd hxprocd hxfiled cdb_client)
# hxfiled under a real hxcored: one node, then a commit on three.
hm_e2e_timed(e2e_hxfiled_hxcored_test timing 900 hxcored hxcfgd hxprocd hxfiled cdb_client)
# Daemons killed in the middle of a configuration transaction.
hm_e2e_timed(e2e_cdb_failure_test timing 900 hxcored hxcfgd cdb_client)
# The command relay of real cluster daemons on three nodes with real local
# clients.
hm_e2e_timed(e2e_relay_daemon_test timing 600 hxcored hxcfgd relay_client)
# Real configuration and cluster daemons on three nodes: the status query
# follows membership changes.
hm_e2e_timed(e2e_cfgd_status_query_test timing 600 hxcored hxcfgd)
# The cluster lock by transaction at a real cluster daemon that forms
# alone before each locker comes.
hm_e2e_timed(e2e_trans_lock_test timing 600 hxcored hxcfgd cfgd_test_server cf_trans_lock)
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
hm_e2e_timed(e2e_module_version_daemon_test timing 600 hxcored cfgd_test_server)
# Remote command execution against the real configuration daemons of three
# nodes (time-outs, detached starts, a stopped daemon).
hm_e2e_timed(e2e_cfgd_rexec_test timing 600 hxcfgd)
# Network inspection and probes of the real configuration daemon: the
# interface query (beside a running cluster daemon), probing between
# three nodes (a node cut off, a routed topology), polling targets with a
# silent one (15 s per family), the quorum-server probe against the test
# server, the IP mode.
foreach(t net_query net_probe ipmon qs_probe ipmode)
  hm_e2e_timed(e2e_cfgd_${t}_test timing 600 hxcfgd ident_responder)
endforeach()
if(TARGET e2e_cfgd_net_query_test)
  add_dependencies(e2e_cfgd_net_query_test hxcored)
endif()
if(TARGET e2e_cfgd_qs_probe_test)
  add_dependencies(e2e_cfgd_qs_probe_test qs_test_server)
endif()
# A package's status refreshed from a real cluster daemon's status
# database on one node.
hm_e2e_timed(e2e_pkg_status_test timing 600 hxcored hxcfgd)
# Cluster records from the database and the node search on harness nodes
# with the real configuration daemon (and two real cluster daemons).
hm_e2e_timed(e2e_discovery_records_test timing 600 hxcored hxcfgd)
# Releases, security, the prerequisite scan, Windows services and the
# device-group lock on the real configuration daemon and its stand-in.
hm_e2e_timed(e2e_discovery_probe_test timing 600 hxcfgd cfgd_test_server)
# The network step of discovery against three nodes' real daemons.
hm_e2e_timed(e2e_discovery_network_test timing 600 hxcfgd)
# The configuration-change callout on three real configuration daemons.
hm_e2e_timed(e2e_callout_test timing 600 hxcfgd)
# The package manager and the service monitor in real cluster daemons on
# three nodes, with the real hxprocd.
hm_e2e_timed(e2e_package_manager_test timing 600 hxcored hxcfgd cfgd_test_server hxprocd_standin)
# The service daemon under a real cluster daemon on one node: runs,
# restarts, suspensions, halts, the read time-out of its socket, and the
# commands hxsvcstart and hxsvcstop against it.
hm_e2e_timed(e2e_hxprocd_test timing 900 hxcored hxcfgd hxprocd cdb_client hxsvcstart hxsvcstop)
# hxprocd_sweep on a harness node with processes standing for detached
# services.
if(TARGET e2e_hxprocd_sweep_test)
  set_tests_properties(e2e_hxprocd_sweep_test PROPERTIES TIMEOUT 300)
  add_dependencies(e2e_hxprocd_sweep_test hxprocd_sweep)
endif()

# The status proxy and the metrics-daemon control on real daemons, hosted
# by proxy_host (with the metrics daemon's stand-in).
foreach(t e2e_hxp_proxy_test e2e_metrics_control_test e2e_load_status_test)
  hm_e2e_timed(${t} timing 600 hxcored hxcfgd proxy_host hxmetricsd load_status)
endforeach()

# The stand-alone commands against real daemons on harness nodes: hxcopy
# and hxdo through two nodes' configuration daemons, hxtracedump with a
# real cluster daemon.
foreach(t hxcopy hxdo hxtracedump)
  hm_e2e_timed(e2e_${t}_test timing 900 ${t} hxcfgd)
endforeach()
if(TARGET e2e_hxtracedump_test)
  add_dependencies(e2e_hxtracedump_test hxcored)
endif()
# Cluster start through the real configuration daemons (new and old
# release paths) and node removal from the running cluster.
hm_e2e_timed(e2e_cluster_start_test timing 900 hxcored hxcfgd)
if(TARGET e2e_online_target_test)
  add_dependencies(e2e_online_target_test hxcored hxcfgd)
endif()
if(TARGET e2e_multicast_test)
  add_dependencies(e2e_multicast_test hxcfgd cfgd_test_server)
endif()
# The cluster file reader asking three nodes' configuration daemons.
hm_e2e_timed(e2e_clfile_nodes_test timing 600 hxcfgd)
# Network probing and its evaluation, the polling targets and the
# quorum-server probe (the test quorum server on a fourth node) on three
# nodes' real daemons.
hm_e2e_timed(e2e_discovery_netprobe_test timing 600 hxcfgd qs_test_server)
# The storage step of discovery against three nodes' real daemons on two
# loop devices.
hm_e2e_timed(e2e_discovery_storage_test "timing;loopdev" 600 hxcfgd)
# The network monitor's IP layer with the real address calls on three
# nodes, and hxlinkd_sweep on a detach file.
hm_e2e_timed(e2e_hxlinkd_ip_test timing 600 hxlinkd_sweep)
hm_e2e_timed(e2e_hxlinkd_probe_test timing 300)
hm_e2e_timed(e2e_hxlinkd_link_test timing 300)
hm_e2e_timed(e2e_hxnetset_test timing 300 hxnetset hxlinkd hxcfgd)
# The address module's undoing of a failed start and reconfiguration with
# the real hxnetset and hxlinkd on one node.
hm_e2e_timed(e2e_pkg_ip_rollback_test timing 300 hxnetset hxlinkd hxcfgd hxpkgenv)
# The node and cluster start and halt commands as programs on three nodes
# with the real hxcfgd starting the real hxcored.
hm_e2e_timed(e2e_node_cmds_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxclusterdown hxnodeup hxnodedown
             hxpkgstart hxpkgstop hxpkgset)
# The package commands as programs on three nodes: real hxcfgd, hxcored
# and hxprocd, a package whose control script runs hxsvcstart and
# hxsvcstop.
hm_e2e_timed(e2e_pkg_cmds_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxclusterdown hxpkgstart hxpkgstop
             hxpkgset hxsvcstart hxsvcstop svc_status)
# A failover package with real control scripts and a real service moving
# between three nodes' real cluster and service daemons.
hm_e2e_timed(e2e_pkg_failover_test timing 900 hxcored hxcfgd hxprocd hxsvcstart hxsvcstop svc_status)
# hxlinkd stand-alone next to the configuration daemon, and started by real
# cluster daemons on two nodes through their halt and loss.
hm_e2e_timed(e2e_hxlinkd_daemon_test timing 900 hxlinkd hxnetset hxcored hxprocd hxcfgd hxnodedown)
# hxlinkd's monitoring of a second network on three nodes' real daemons
# (unplugged, link lost, a polling target lost) and a polling interval
# changed online.
hm_e2e_timed(e2e_hxlinkd_monitor_test timing 900 hxlinkd hxcored hxprocd hxcfgd)
# A package's control scripts checked on three nodes through their real
# configuration daemons.
hm_e2e_timed(e2e_pkg_scripts_test timing 600 hxcfgd)
# A package dependency on three nodes' real cluster and service daemons:
# a halt of the package depended on halts its dependent first.
hm_e2e_timed(e2e_pkg_deps_test timing 900 hxcored hxcfgd hxprocd hxsvcstart hxsvcstop svc_status)

# A package following its generic resource on three nodes' real cluster and
# service daemons, the resource set by hxgresset through each node's hxgresd.
hm_e2e_timed(e2e_pkg_genres_test timing 900 hxcored hxcfgd hxprocd hxgresd hxgresset)

# A package file validated by the shipped master control script on three
# nodes through their real configuration daemons; one case waits out a
# run-script time-out.
hm_e2e_timed(e2e_pkg_validate_test timing 600 hxcfgd)

# Package verification against three nodes' real configuration daemons:
# scripts, the reserved packages' inventory, machine identities and the
# vCenter/ESX validation with its port-443 listeners.
hm_e2e_timed(e2e_pkg_verify_test timing 600 hxcfgd inetd_stub)

# The live subnet check of the package verification against the real
# network monitors of a running three-node cluster.
hm_e2e_timed(e2e_pkg_verify_live_test timing 900 hxcored hxcfgd hxprocd hxlinkd)

# A package whose subnet goes down on its node (the real network monitor on
# a second network with IP monitoring) moves to the next node; the node may
# run it again once the subnet is back.
hm_e2e_timed(e2e_pkg_subnet_test timing 900 hxcored hxcfgd hxprocd hxlinkd hxsvcstart hxsvcstop)

# The package commands' refusals and module steps that judge the cluster
# record (a rehearsal package, -m/-e in maintenance mode, a site controller
# whose workload is detached) on three nodes' real daemons.
hm_e2e_timed(e2e_pkg_start_halt_checks_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxnodeup hxnodedown
             hxpkgstart hxpkgstop hxpkgset hxsvcstart hxsvcstop svc_status)

# A node halt with detach leaves a package running on three nodes with the
# real hxcfgd, hxcored and hxprocd; the node's restart takes it back.
hm_e2e_timed(e2e_pkg_detach_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxnodeup hxnodedown hxsvcstart hxsvcstop
             svc_status)

# A node halt on three nodes' real cluster and service daemons: refused
# while a package still starts there, then the node's package halted first
# and started on the next node; refused by the storage package's
# pre-shutdown check.
hm_e2e_timed(e2e_pkg_node_halt_test timing 900 hxcored hxcfgd hxprocd)

# hxgresd started by the real hxcored on one node, and restarted by it.
hm_e2e_timed(e2e_hxgresd_node_test timing 600 hxcored hxcfgd cdb_client hxgresd hxgresd_sweep
             hxgresset hxgresget)
# The module upgrade asks the real configuration daemons of three nodes
# whether a module file is there.
if(TARGET e2e_pkg_upgrade_test)
  add_dependencies(e2e_pkg_upgrade_test hxcfgd)
endif()

# Detached packages halted through their node's configuration daemon on
# three nodes (real hxcfgd, hxcored, hxprocd and hxgresd): the halt script
# runs on the detached node, the last package with a generic resource
# sweeps it from the detach file.
hm_e2e_timed(e2e_pkg_detached_halt_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxnodedown hxpkgstop hxgresd
             hxgresd_sweep)

# Package changes in configuration transactions on three nodes' real
# hxcfgd, hxcored and hxprocd: a service added to a running modular
# package reconfigures it, a 301st package is refused everywhere, and a
# hanging reconfigure is killed after the run and halt time-outs.
hm_e2e_timed(e2e_pkg_online_test timing 900 hxcored hxcfgd hxprocd pkg_online)

# The package commands for a multi-node and a system multi-node package on
# three nodes' real hxcfgd, hxcored and hxprocd.
hm_e2e_timed(e2e_pkg_multi_cmds_test timing 900 hxcored hxcfgd hxprocd hxclusterup hxpkgstart hxpkgstop hxpkgset)

# hxreservd started by the real hxcored on one of three nodes, running the
# shipped pr_util.sh on the disks of the sg_persist stand-in.
hm_e2e_timed(e2e_hxreservd_node_test timing 600 hxcored hxcfgd hxprocd hxreservd)

# hxrelayd -F with the real status proxy on one node with real hxcfgd and
# hxcored, restarted through hxcfgd's relay check by the shipped init
# script (copied here as $HM_TEST_BIN_DIR/tests/hxrelay).
configure_file(${PROJECT_SOURCE_DIR}/data/init.d/hxrelay ${CMAKE_BINARY_DIR}/tests/hxrelay COPYONLY)
hm_e2e_timed(e2e_hxrelayd_node_test timing 600 hxcored hxcfgd hxprocd hxrelayd relay_env)
# hxcfgd's log and syslog lines for refused requests (one node, the ident
# late case waits out the 10 s of the ident query).
hm_e2e_timed(e2e_cfgd_refusal_log_test timing 300 hxcfgd hxshow hxverify with_dev_log)
# hxrelayd ending within 1 s of SIGTERM, before hxcfgd is up and after.
hm_e2e_timed(e2e_hxrelayd_stop_test timing 300 hxcfgd hxrelayd)
# Applying a configuration to three real configuration daemons, cluster down.
hm_e2e_timed(e2e_apply_down_test timing 900 hxcfgd)
# Volume groups marked for cluster use on three stand-ins of the
# configuration daemon.
hm_e2e_timed(e2e_vg_marking_test timing 600 cfgd_test_server)
# Lock-device commands through three real configuration daemons, the real
# hxlockvol on a loop device.
hm_e2e_timed(e2e_disklock_cmd_test "timing;loopdev" 600 hxcfgd hxlockvol)
# The start commands' network validation on three real configuration daemons.
hm_e2e_timed(e2e_validate_network_test timing 600 hxcfgd)
# Configuration changes of a running cluster of three real cluster daemons.
hm_e2e_timed(e2e_apply_up_test timing 900 hxcored hxprocd hxcfgd hxclusterup hxnodeup)
# hxshow as a program on three nodes with the real hxcfgd, hxcored, hxprocd
# and hxlinkd, and a fourth node outside the cluster.
hm_e2e_timed(e2e_hxshow_test timing 900 hxcored hxcfgd hxprocd hxlinkd hxsvcstart hxsvcstop hxnetset hxnodedown hxshow)
# hxdiscover as a program on three nodes with the real hxcfgd and in no
# cluster, the network tool's recording stand-in in node 0's $HMSBIN.
hm_e2e_timed(e2e_hxdiscover_test timing 900 hxcfgd hxdiscover)

# The cluster verification against the real configuration daemons of four
# harness nodes (the probed copy, the group-membership files, the guest
# probe, one case waiting out its 2 s limit), and against a running
# three-node cluster started by hxclusterup.
hm_e2e_timed(e2e_cluster_verify_test timing 900 hxcored hxcfgd hxclusterup)
# The configuration commands' cluster-level checks on two real
# configuration daemons, with stand-ins of the comparison tool and the
# cluster master script.
hm_e2e_timed(e2e_cmd_checks_test timing 600 hxcfgd)
# The configuration commands as programs on harness nodes: real
# configuration daemons, and real cluster daemons started by hxclusterup.
hm_e2e_timed(e2e_config_cmds_test timing 900 hxcored hxprocd hxcfgd hxclusterup hxclusterdown hxnodeup hxpkgstart
             hxpkgstop hxverify hxdeploy hxexport hxpurge)
# Cluster files for freshly installed machines (no DMI table, no package
# limit given) through the commands on three real configuration daemons.
hm_e2e_timed(e2e_fresh_nodes_test timing 900 hxcfgd hxverify hxdeploy hxexport)
# Their questions and refusals on a cluster of four nodes through its life:
# running (packages, a detached one), halted, one node cut off.
hm_e2e_timed(e2e_config_prompts_test timing 900 hxcored hxprocd hxcfgd hxclusterup hxclusterdown hxnodeup hxnodedown
             hxpkgstart hxverify hxdeploy hxexport hxpurge qs_test_server)

# Packages failing over for real: members with the real hxcfgd, hxcored,
# hxprocd, hxlinkd and hxfiled, packages with a relocatable address and the
# scenarios' service run by the shipped scripts, and a client on the
# package subnet. Each scenario builds its own nodes, so they run side by
# side.
foreach(t crash hang reset partition loss deps history)
  hm_e2e_timed(e2e_failover_${t}_test timing 900 hxcored hxcfgd hxprocd hxlinkd hxfiled hxsvcstart hxsvcstop hxnetset
               hxgresget hxpkgenv hxnodeup hxclusterup pkg_service pkg_client)
endforeach()
# The same cluster with packages whose file system is on a loop device
# the members share (lock "loopdev").
hm_e2e_timed(e2e_pkg_fs_failover_test "timing;loopdev" 900 hxcored hxcfgd hxprocd hxlinkd hxfiled hxsvcstart
             hxsvcstop hxnetset hxgresget hxpkgenv hxnodeup hxclusterup pkg_service pkg_client)
# The shipped scripts on one node; the file system module with loop
# devices of its own.
if(TARGET e2e_pkg_module_scripts_test)
  add_dependencies(e2e_pkg_module_scripts_test hxpkgenv)
endif()
if(TARGET e2e_pkg_filesystem_module_test)
  set_tests_properties(e2e_pkg_filesystem_module_test PROPERTIES RESOURCE_LOCK loopdev)
  add_dependencies(e2e_pkg_filesystem_module_test hxpkgenv)
endif()
# hxverify -P through the shipped scripts on three nodes.
hm_e2e_timed(e2e_pkg_module_verify_test timing 600 hxcored hxcfgd hxverify hxpkgenv)
if(TARGET e2e_failover_deps_test)
  add_dependencies(e2e_failover_deps_test hxpkgstart hxpkgstop hxpkgset)
endif()
if(TARGET e2e_failover_history_test)
  add_dependencies(e2e_failover_history_test cdb_client)
endif()
# The rehearsal daemon under the real hxcored on a harness node, and
# hxdrillstart there, with the stand-ins of tests/drill/standins.
hm_e2e_timed(e2e_drill_daemon_test timing 600 hxcored hxcfgd hxprocd hxdrilld hxdrillshow hxdrillstart
             hxdrillclear)
# The logging daemon under the real cluster daemons on three harness nodes:
# it writes each node's daemon log, and is back after it is killed.
hm_e2e_timed(e2e_journald_test timing 600 hxcored hxprocd hxcfgd hxjournald hxclusterup hxdeploy)
# Ordinary users under access policies on three harness nodes: the real
# configuration and cluster daemons, the commands run as those users.
hm_e2e_timed(e2e_access_policy_users_test timing 600 hxcored hxprocd hxcfgd hxclusterup hxdeploy hxpkgstart
             hxpkgstop hxshow)
# A rehearsal on three harness nodes: real configuration and cluster
# daemons (hxclusterup), hxdrilld on every node, the real hxdeploy and
# hxpurge under hxdrillstart and hxdrillclear, and the shipped rehearsal
# tools.
hm_e2e_timed(e2e_drill_cluster_test timing 900 hxcored hxprocd hxcfgd hxclusterup hxpkgstart hxpkgstop hxpkgset
             hxdeploy hxpurge hxdrilld hxdrillshow hxdrillstart hxdrillclear hxexport hxonall hxdrillprep
             hxdrillpurge)
# The scripts of hm/pr_cntl as shipped on two of three nodes with the real hxcfgd and
# hxshow, their disks those of the sg_persist stand-in.
if(TARGET e2e_pr_cntl_test)
  add_dependencies(e2e_pr_cntl_test hxcfgd hxshow)
endif()
# hxonall on three nodes with the real hxcfgd.
if(TARGET e2e_hxonall_test)
  add_dependencies(e2e_hxonall_test hxcfgd hxonall)
endif()
# Sixteen members built from their files with the commands, a node lost and
# its packages answering from their next nodes: the gcc tree only (see the
# test's head).
hm_e2e_timed(e2e_scale_cluster_test timing 1200 hxcored hxcfgd hxprocd hxlinkd hxfiled hxnetset hxsvcstart
             hxsvcstop hxgresget hxpkgenv hxdeploy hxclusterup pkg_service qs_test_server)
if(TARGET e2e_scale_cluster_test AND NOT HM_SANITIZE)
  set_property(TEST e2e_scale_cluster_test APPEND PROPERTY ENVIRONMENT "HM_SLOW_E2E=1")
endif()

# A change of a running package (an address and a service added, then taken
# back) applied by the shipped scripts on three nodes built with the
# configuration commands, and the package moving with it.
hm_e2e_timed(e2e_pkg_reconfigure_test timing 900 hxcored hxcfgd hxprocd hxlinkd hxfiled hxnetset hxsvcstart
             hxsvcstop hxgresget hxpkgenv hxdeploy hxclusterup pkg_service qs_test_server)

# The root-disk monitor of three nodes built with the configuration
# commands: a node whose root file system turns read-only leaves and is
# reset, and its package answers from its next node.
hm_e2e_timed(e2e_root_disk_test timing 900 hxcored hxcfgd hxprocd hxlinkd hxfiled hxnetset hxsvcstart
             hxsvcstop hxgresget hxpkgenv hxdeploy hxclusterup pkg_service qs_test_server)
