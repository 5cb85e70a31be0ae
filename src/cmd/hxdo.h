// hxdo: one command run on one node through that node's configuration
// daemon, its output and exit status passed back: a shell command line
// ($SHELL, or /bin/sh, with "-c" and the words joined by blanks), or with
// -k a command the daemon knows by its label.
//
//   hxdo node_name [-o cmd_outfile] [-t timeout] {cmd [cmd_option...] | -k cmd_label}
//
// The node is the first argument when it does not begin with "-", or the
// value of -n; it is cut at its first ".". Option parsing stops at the
// first word that is not an option, so the command's own options stay
// the command's. The exit status is the remote command's, 1 for every
// local failure. Messages go to standard error, each beginning "hxdo: ".
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "config/model/cf_rexec.h"
#include "utils/core/cl_log.h"

#define HXDO_TIMEOUT_MAX INT_MAX
#define HXDO_USAGE                                                           \
    "usage: hxdo node_name [-o cmd_outfile] [-t timeout]\n"                 \
    "              {cmd [cmd_option...] | -k cmd_label}\n"

struct hxdo_args {
    std::string node;    // cut at its first '.'
    std::string outfile; // empty: the terminal
    std::string label;   // -k
    bool known = false;
    int timeout_s = 0;   // 0: no limit
    std::vector<std::string> words; // the command and its words
};

// Results of hxdo_parse besides 0.
#define HXDO_USAGE_ERROR 1   // print the usage text, exit 1
#define HXDO_BAD_TIMEOUT 2   // the range text was printed, exit 1

// Reads the command line into *a; prints the messages of the refusals
// ("Must specify a node name", "Can not specify -k and a regular command
// as well", the time-out's range) but not the usage text.
int hxdo_parse(int argc, char **argv, hxdo_args *a);

// The words joined with single blanks.
std::string hxdo_join_words(const std::vector<std::string> &words);

// Removes outfile and creates it empty with mode 0644, never through a
// link left in its place. 0, or -1 with errno.
int setup_cmd_output(const char *outfile);

// Runs the command line (exec_cmd) or the known command (exec_known_cmd)
// on node with the time-out, prints the output (print_cmd_output) and
// sets *status to the remote exit status. 0, or -1 with errno (nothing
// printed).
int exec_cmd(const char *node, const std::vector<std::string> &words, const char *outfile,
             int timeout_s, int *status, cl_clogh *log);
int exec_known_cmd(const char *node, const char *label, const char *outfile, int timeout_s,
                   int *status, cl_clogh *log);

// The results of count nodes: with an outfile, "%d\n" with the first
// result's status and then every output into the file; else every output
// to standard error when that status is not 0, to standard output when
// it is. 0, or -1 when the outfile cannot be written (removed, printed).
int print_cmd_output(const cmd_output *out, int count, const char *outfile);
