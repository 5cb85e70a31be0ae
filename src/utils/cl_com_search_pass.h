// One pass of the node search (cl_com_search.h): the queries of the pass,
// the names it looks for, its legs (UDP interface probe, UDP named-node
// probe, TCP probe) and the test that tells when every name has answered.
// Internal to the search; everything here runs under com_lock.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "utils/cl_com_query.h"
#include "utils/cl_log.h"

struct cl_com_pass {
    uint32_t flags;     // probe flags (CL_COM_SEARCH_UDP ...)
    int timeout_s;      // bounds each wait of the pass
    char **nodes;
    int node_count;
    char **clusters;
    int cluster_count;
    int level;          // log level of answer processing: 0 or 3
    struct probe_msgs msgs;
    cl_clogh *log;
};

// Runs one pass. 0, or -1 with errno (EACCES: a local pass was refused).
int cl_com_p_search_pass(uint32_t flags, int timeout_s, char **nodes, int node_count,
                         char **clusters, int cluster_count, cl_clogh *log);

// The legs; each ends the pass it was given. 0, or -1 with errno.
int cl_com_p_udp_interface_probe(struct cl_com_pass *p);
int cl_com_p_udp_named_probe(struct cl_com_pass *p);
int cl_com_p_tcp_probe(struct cl_com_pass *p);

// 1 when every node and cluster name of the pass has its answer (with
// STOP_AT_RUNNING: once a running node answered).
int cl_com_p_pass_complete(const struct cl_com_pass *p);
// 1 when the named pnode has answered this search (exists, neither AGING
// nor EXPIRED).
int cl_com_p_answered(const char *name);
// The pnode a name of a pass stands for: its own, the local pnode for the
// local host's names, else the pnode of the name's first label; or NULL.
struct pnode *cl_com_p_pass_pnode(const char *name);
// 1 for "localhost", "loopback", "ipv6-loopback", "ipv6-localhost", "::1"
// and names beginning with "127.".
int cl_com_p_is_loopback_name(const char *name);

// Logs a line of the search (module of the configuration library) and,
// with cmd 1 (error) or 2 (warning) while structured command output is
// on, adds the same text to the command's list.
#define CL_COM_CMD_NONE 0
#define CL_COM_CMD_ERROR 1
#define CL_COM_CMD_WARNING 2
void cl_com_p_search_log(cl_clogh *log, int category, int level, int cmd, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
