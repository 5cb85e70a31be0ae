// hxexport: writes the stored configuration back out as text - the
// cluster as an ASCII cluster file, one or all packages as package files -
// read from the named cluster or the local node's cluster through the node
// access layer, the nodes' volume-group information refreshed unless -K.
// Changes nothing. The parser prints its refusals and the usage text and
// never exits.
#pragma once

#include <string>

#include "utils/core/cl_log.h"

// The room of one -P output path ("<dir>/<package>.ascii").
#define CMD_EXPORT_PATH_MAX 4096

struct export_opts {
    bool verbose = false;
    int level = 2;  // the package files' comment level
    bool has_cluster = false;
    std::string cluster;
    bool has_pkg = false;
    std::string pkg;
    bool all_pkgs = false;  // -P
    bool no_vgs = false;    // -K
    bool has_output = false;
    std::string output;
};

int hxexport_usage(void);
// 0, or 1 after the refusal and the usage text. Resets getopt first.
int hxexport_parse(int argc, char **argv, export_opts *o);
// The command after cmd_init and the parser (argv0 as typed, for the
// messages that name the program path): the exit status.
int hxexport_run(const export_opts &o, const char *argv0, cl_clogh *log);
// The output path of a package in directory dir: 0 with *path, or -1 when
// it does not fit CMD_EXPORT_PATH_MAX bytes.
int hxexport_pkg_path(const std::string &dir, const char *pkg, std::string *path);
