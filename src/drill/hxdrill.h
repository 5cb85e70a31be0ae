// The rehearsal commands' bodies (their record operations, report and daemon
// client are in drill.h):
//
//   hxdrillstart INPUT-FILE   prepares a rehearsal with hxdrillprep and
//                             applies its packages and record with
//                             hxdeploy -r (or records it with its packages
//                             failed); 0 or 1
//   hxdrillshow -a | -n | -r PATH
//                             the report of every rehearsal; this node's
//                             hxdrilld record (-n); a file of the rehearsal
//                             directory (-r, for the report on other nodes)
//   hxdrillclear -r ID        halts or cleans up the rehearsal packages and
//                             deletes them with the record (hxpurge -r);
//                             0, 1, or 2 when the clean-up tool failed;
//                             reports to syslog
//
// Each runs after the command frame (cmd_init); argv is what the frame
// left. Every tool runs by fork/exec with an argument vector; every
// rehearsal id is checked (drill_id_valid) before it names a path or
// reaches a tool.
#pragma once

#include "drill/drill.h"

int hxdrillstart_run(int argc, char **argv, cl_clogh *log);
// io null: the node handle and the configuration daemons of the cluster.
int hxdrillshow_run(int argc, char **argv, cl_clogh *log, const rhl_report_io *io);
int hxdrillclear_run(int argc, char **argv, cl_clogh *log);
