// The package commands: hxpkgstart, hxpkgstop, hxpkgset. Each main runs
// cmd_init, the command's parser and its run function. The parsers print
// their refusals and the usage text and never exit, so tests and the fuzz
// target call them directly; the checks on the cluster record are
// functions of their own for the same reason.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

// Room for -n names in each command's options.
#define CMD_NODE_NAMES_MAX 65

struct pkgstart_opts {
    int verbose = 0, any = 0, preview = 0;
    bool has_module = false, has_exclude = false;
    std::string module, exclude;
    std::vector<std::string> nodes, pkgs;
};
struct pkgstop_opts {
    int verbose = 0, preview = 0, symmetric = 0, force = 0;
    std::vector<std::string> nodes, pkgs;
};
struct pkgset_opts {
    int verbose = 0, enable = 0, disable = 0, reset = 0, preview = 0;
    int maint = 0, maint_mode = 0, clear = 0;
    bool has_service = false, rehearsal_skip = false;
    std::string service;
    std::vector<std::string> nodes, pkgs;
};

// 0, or 1 after the refusal and the usage text. Reset getopt first.
int hxpkgstart_parse(int argc, char **argv, pkgstart_opts *o);
int hxpkgstop_parse(int argc, char **argv, pkgstop_opts *o);
int hxpkgset_parse(int argc, char **argv, pkgset_opts *o);

// "Request from <user> on node <host> to <verb>" and " p" or "s: p, q",
// cut to 255 characters.
std::string pkg_request_text(const char *user, const char *host, const char *verb,
                             const std::vector<std::string> &pkgs);

// A module of the package's operation sequence as -m / -e name it.
struct pkg_module_ref {
    std::string name;    // as given
    std::string script;  // its module script, before expansion
    int position;        // in the operation sequence, -1 when absent
};
// The attachment of -m (module, or null) and -e (exclude, or null):
// 0 with *env set (the caller deletes it), or 1 after the refusal on
// standard output. with_index: every node runs A.12.00.00 or later.
int pkgstart_module_env(const pkg_module_ref *module, const pkg_module_ref *exclude, bool with_index, yo **env);

// hxpkgstop's halt attachment for all named packages: per package, "yes"
// when it is not in maintenance, not detached, a failover package was met
// so far, it is modular, neither -f nor -s, and every node runs
// A.11.20.10 or later; the attachment sent says "yes" only when every
// package's says so. *failover_met: whether a failover package was named.
yo *pkgstop_env(cl *c, const std::vector<pkg *> &pkgs, const pkgstop_opts &o, bool *failover_met);

// hxpkgset's checks before maintenance mode changes: -1 after the
// refusal, else 0.
int validate_package_for_maintenance(cl *c, pkg *p, const char *name, int mode);

// The commands' work after cmd_init and the parser: the exit status.
int hxpkgstart_run(const pkgstart_opts &o, cl_clogh *log);
int hxpkgstop_run(const pkgstop_opts &o, cl_clogh *log);
int hxpkgset_run(const pkgset_opts &o, cl_clogh *log);
