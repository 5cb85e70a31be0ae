// hxverify: checks a new cluster file (-C), package files (-P, or a list of
// them with -p) or, with no file, the whole stored configuration against
// the nodes as they are now, without applying anything; with -V it runs
// the verification driver (cmd_verification_util.h). The parser prints its
// refusals and the usage text and never exits, so tests and the fuzz
// target call it directly.
// With -V and the platform variable COMMAND_PHASE_LOG, the driver logs its
// phase times to that file (cmd_verification_util.h).
#pragma once

#include "cmd/cmd_config_common.h"
#include "utils/core/cl_log.h"

// The usage text on standard error; 1.
int hxverify_usage(void);
// 0, or 1 after the refusal and the usage text. Resets getopt first.
int hxverify_parse(int argc, char **argv, cfg_opts *o);
// The command after cmd_init and the parser (argc and argv: the vector
// the parser saw, for -V's word check): the exit status.
int hxverify_run(const cfg_opts &o, int argc, char **argv, cl_clogh *log);
