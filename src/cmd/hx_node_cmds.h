// The cluster and node start and halt commands: hxclusterup, hxnodeup,
// hxclusterdown, hxnodedown. Each main runs cmd_init, the command's
// parser and its run function; the parsers print their refusals and the
// usage text themselves and never exit, so tests and the fuzz target call
// them directly.
#pragma once
#include <string>
#include <vector>

#include "utils/core/cl_log.h"

struct node_cmd_opts {
    int force = 0;
    int verbose = 0;
    int detach = 0;
    int preview = 0;
    int skip_netval = 0;  // -w none
    int trace = 0;
    bool has_trace_file = false;
    std::string trace_file;
    std::vector<std::string> nodes;  // -n, or the operands
};

// 0, or 1 after the refusal and (where the command says so) the usage
// text on standard error. Resets getopt first.
int hxclusterup_parse(int argc, char **argv, node_cmd_opts *o);
int hxnodeup_parse(int argc, char **argv, node_cmd_opts *o);
int hxclusterdown_parse(int argc, char **argv, node_cmd_opts *o);
int hxnodedown_parse(int argc, char **argv, node_cmd_opts *o);

// The audit text of each command (cut as it travels).
std::string node_cmd_audit(int cmd_id, const node_cmd_opts &o, const char *user, const char *host);

// The commands' work after cmd_init and the parser: the exit status.
int hxclusterup_run(const node_cmd_opts &o, cl_clogh *log);
int hxnodeup_run(node_cmd_opts o, cl_clogh *log);
int hxclusterdown_run(const node_cmd_opts &o, cl_clogh *log);
int hxnodedown_run(node_cmd_opts o, cl_clogh *log);
