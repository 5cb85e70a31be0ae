// The common start of the administration commands: the command table,
// the scan of the logging options every command accepts (-T, -D, -O, -v),
// the command log, the root check of the commands that need it, the
// node's IP mode, the configuration library and the syslog line of the
// commands that change the cluster.
//
// Every command but hxcopy, hxdo, hxtracedump and hxlockvol calls cmd_init
// first in its main. Failures end the process with their text on standard
// error; nothing has been changed by then.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/core/tool_log.h"

struct hx_cmd {
    int id;
    const char *name;
    int log_flag;  // 1: the command line goes to syslog (log_cmd)
};

// Command ids (the table's first column).
enum {
    HX_CMD_DISCOVER = 2,
    HX_CMD_VERIFY = 4,
    HX_CMD_DEPLOY = 5,
    HX_CMD_EXPORT = 6,
    HX_CMD_PURGE = 8,
    HX_CMD_SHOW = 9,
    HX_CMD_CLUSTERUP = 10,
    HX_CMD_CLUSTERDOWN = 11,
    HX_CMD_NODEUP = 12,
    HX_CMD_NODEDOWN = 13,
    HX_CMD_PKGSTART = 14,
    HX_CMD_PKGSTOP = 15,
    HX_CMD_PKGSET = 16,
    HX_CMD_SVCSTART = 18,
    HX_CMD_SVCSTOP = 19,
    HX_CMD_NETSET = 22,
    HX_CMD_STORSCAN = 24,
};

// Ended by a row whose name is null; the lookups take the first match.
extern const hx_cmd hx_cmds[];

// Set by cmd_init (the command's own globals).
extern const char *Cmd_Name;  // base name of argv[0]
extern int Cmd;               // id of the command's row
extern char mynode_name[4096];
extern const char *login_name;
// The command log's level and file as finally chosen: tool_log_level and
// tool_log_file (utils/core/tool_log.h).
// The vector cmd_init returned and its count (kept here, so it stays
// reachable for the whole run).
extern char **cmd_argv;
extern int cmd_argc;

// What the option scan makes of an argument vector. error_option is 'T',
// 'D' or 'O' when that option came last without its value (the vector is
// then not complete), else 0.
struct cmd_scan_result {
    std::vector<std::string> argv;
    int level = 0;
    bool has_file = false;
    std::string file;
    bool verbose = false;
    char error_option = 0;
};

// Scans argv (argc words) for the frame's options as cmd_init does, for
// the command id: level and file start from the given defaults. Nothing is
// printed; no exit.
cmd_scan_result cmd_scan_args(int id, int argc, const char *const *argv, int level, const char *file);

// The row whose name equals the base name of path; sets Cmd_Name and Cmd.
// No row: "<name>: Unable to determine which command to run." and exit 1.
const hx_cmd *get_cmd_from_path(const char *path);
// The first row with that id, or null.
const hx_cmd *get_cmd_from_op(int id);
// The base name of path (a pointer into it).
const char *cmd_base_name(const char *path);
// The words joined, each followed by one blank (caller frees with free()).
char *construct_cmd_line(int argc, const char *const *argv);
// Writes the joined words to syslog at LOG_INFO, as data.
void log_cmd(int argc, const char *const *argv);

// The frame; see the file's top. Returns the new vector (never freed) and
// updates *argc.
char **cmd_init(int *argc, char **argv, cl_clogh *log, flogh *out);

// The audit text of the node and package commands: text of 256 characters
// or more is cut to 251 and "....".
std::string cmd_cut_audit(const std::string &text);
// Reads one answer to a confirmation question from in: the first
// character of the line ('\n' or EOF for an empty answer); the rest of
// the line is consumed.
int cmd_read_answer(FILE *in);
