// hxpurge: deletes configuration - the whole cluster (on every reachable
// node, or on the local node only when it is no longer part of the
// cluster), or a list of packages (through the same verification and
// transaction as an apply, the packages marked for deletion). The parser
// prints its refusals and the usage text and never exits.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

// The name of the record through which the local node alone is cleared.
#define CMD_PURGE_TEMP_CLUSTER "TeMpOrArY"
#define CMD_PURGE_SC_GENRES "sitecontroller_genres"

struct purge_opts {
    bool has_cluster = false;
    std::string cluster;
    std::vector<std::string> pkgs;
    bool force = false, verbose = false, zopt = false;
    bool has_rehearsal = false;
};

int hxpurge_usage(void);
// 0, or 1 after the refusal and the usage text. Resets getopt first.
int hxpurge_parse(int argc, char **argv, purge_opts *o);
// The command after cmd_init and the parser: the exit status.
int hxpurge_run(const purge_opts &o, cl_clogh *log);

// The packages of c named by names marked for deletion on a copy, checked
// and applied. 0, 1 after the messages (nothing deleted), or the
// package verification's or the smart-quorum check's -1.
int delete_packages(cl *c, const std::vector<std::string> &names, int flags, int force, cl_clogh *log);
// With smart quorum on: 0 when a package that carries the resource
// "sitecontroller_genres" stays; -1 after the message when every carrier
// is among names, or when the cluster has no such resource at all.
int verify_smart_quorum_sc_resource(cl *c, const std::vector<std::string> &names, cl_clogh *log);
// The whole cluster of c deleted, pass after pass until it can no longer
// be seen (at most node count + 1 passes). 0, or 1 after the message.
int delete_cluster(cl *c, const char *host, const char *name, int flags, int force, cl_clogh *log);
// "Delete cluster %s ([y]/n)? " (dflt 1) or "... anyway (y/[n])? " (dflt
// 0) until a valid answer: 1 yes, 0 no.
int delete_confirmation(FILE *in, const char *cluster, int dflt);
// The local node's configuration removed through a one-node record named
// CMD_PURGE_TEMP_CLUSTER. 0 or 1.
int delete_local_only(const char *host, int flags, cl_clogh *log);

// Test seam: what each pass of delete_cluster runs in place of
// cf_unconfigure_cluster (null: cf_unconfigure_cluster again).
void hxpurge_set_unconfigure_for_test(int (*fn)(cl *c, int flags, cl_clogh *log));
