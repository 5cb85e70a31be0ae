// The package commands that change a package's flags or modes on the
// package coordinator (pm_flag_cmds.cpp): package switching (op 44),
// switching on one node (op 43), maintenance (op 49) and the clearing of
// the online-reconfiguration-failed flag (op 51).
//
// Each begin resolves the requesting node and the sub-op, runs its checks
// in a fixed order (the first that fails answers the command at once, with
// its line) and otherwise queues one coordinator request, whose reply ends
// the command through pm_end_cmd. The ends answer with status 0 while this
// node is still the active coordinator, or 26 (the cluster is
// reconfiguring) when it no longer is; any other status is answered as it
// came.
//
// Package switching and the reconfiguration-failed clear also come in a
// yo form naming several packages: one copy of the command runs per
// package, each writes its package's "pkg_status" and "pkg_error" into the
// shared yo, and only the copy that brings "reply_expected" to 0 answers.
// A switching command then places every package it named in one placement
// pass; the plain form places its one package.
//
// Maintenance is for failover packages only: the engine assumes that a
// package in maintenance runs on one node. A maintenance command for a
// multi-node or system multi-node package is refused (22), logged.
//
// Statuses (errno values): 2 node not configured for the package, 5 with
// the second word 18 (the last online change failed) or 20 (halt_aborted),
// 6 node not an active member, 11 the package runs on another node, 14
// other packages would go down or move, 16 started up to or excluding a
// module, 17 already so, 22 invalid or not allowed, 26 reconfiguring, 38
// node not in the configuration, 39 node without the capacity.
#pragma once

#include "pkg/pm_private.h"

// The pm_parts members.
void pm_cmd_s_enabled_begin(pm_package *pkg, cl_event *command);
void pm_cmd_s_enabled_end(pm_package *pkg, cl_event *command, int flag);
void pm_cmd_n_enabled_begin(pm_package *pkg, cl_event *command);
void pm_cmd_n_enabled_end(pm_package *pkg, cl_event *command);
void pm_cmd_on_maintenance_begin(pm_package *pkg, cl_event *command);
void pm_cmd_on_maintenance_end(pm_package *pkg, cl_event *command);
void pm_cmd_online_reconfig_failed_clear_begin(pm_package *pkg, cl_event *command);
void pm_cmd_online_reconfig_failed_clear_end(pm_package *pkg, cl_event *command, int flag);
