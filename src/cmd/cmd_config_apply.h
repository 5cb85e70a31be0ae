// hxdeploy: applies a configuration - a new or changed cluster from a
// cluster file (-C), new or changed packages from package files (-P, or a
// list of them with -p) - after checking it as hxverify does, in one
// configuration transaction (cf_configure_cluster, cf_configure_packages);
// or, before any cluster exists, the node networks through the network
// apply tool (-N: "$HMSBIN/hxnetdeploy [-t] FILE", run as an argument
// vector, no shell). The parser prints its refusals and the usage text and
// never exits.
//
// Phase times, for measurements only: with the platform variable
// COMMAND_PHASE_LOG naming a file, the run appends its marks there
// (cmd_phase.h): "start"; "loaded" (the stored configuration); "gathered"
// (the nodes' current state); "read" (the package files, each validated on
// its nodes); "verified" (the checks against the stored configuration and
// the nodes, an answer to the unreachable-nodes question included);
// "applied" (the configuration transaction, failed or not). Nothing is
// printed for them.
#pragma once

#include "cmd/cmd_config_common.h"
#include "utils/core/cl_log.h"

#define CMD_NET_TOOL "hxnetdeploy"

int hxdeploy_usage(void);
// 0, or 1 after the refusal and the usage text. Resets getopt first.
int hxdeploy_parse(int argc, char **argv, cfg_opts *o);
// The command after cmd_init and the parser: the exit status.
int hxdeploy_run(const cfg_opts &o, cl_clogh *log);

// Test seam: called once, right before the apply looks again at the state
// of the changed packages that were down when it read the configuration
// (null: nothing).
void cmd_set_deploy_state_hook_for_test(void (*hook)(void));
