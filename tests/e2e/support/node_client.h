// A program's side of a node's running cluster daemon, for tests and
// benchmarks that send requests from processes on harness nodes: the node
// access layer of a local root program with a cluster handle that holds
// the node as a search would leave it, and a client process made ready
// before its request is due.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

struct cl;
struct cl_com_handle;

namespace hmtest {

// In a process on a node: starts the access layer as the local root
// program progname and makes a temporary handle of cluster
// HxcoredNodes::kClusterName holding this node (id node_id, its daemon
// running, the online target valid). The cluster handle, or null on
// failure; *self gets the node's own handle.
cl_com_handle *node_client_start(const char *progname, uint32_t node_id, cl_com_handle **self);

// A client process on a node, forked and set up (node_client_start) when
// made, that sends its request only when released through a pipe: the
// request leaves at a known moment with no process start in between, and
// the process is forked by the caller's thread before any wait.
class HeldClient {
public:
    // request runs in the child after the release (its cluster handle as
    // argument) and gives the exit status; 100 when the set-up failed.
    HeldClient(TestCluster &c, int node, uint32_t node_id, std::function<int(cl_com_handle *)> request);
    ~HeldClient();
    HeldClient(const HeldClient &) = delete;
    HeldClient &operator=(const HeldClient &) = delete;

    void release();
    // The request's result (the child's exit status), or -1 when the child
    // died or did not end within limit (it is killed then).
    int result(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// Runs fn in a forked process on node as a command would run there: the
// configuration library started first (cf_init2 with init_flags, e.g.
// CF_INIT_ONLINE_ROOT), then fn, whose text comes back; "client failed:
// <status>" when the process died, ran over limit or could not start.
std::string run_command_client(TestCluster &c, int node, const char *progname, int init_flags,
                               const std::function<std::string()> &fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(120));

// In a process on a node: the stored configuration of cluster name as a
// command loads it (a named search, cf_get_cluster with the record
// cached), or null.
cl *load_stored_cluster(const char *name);

// Each body sent to the daemon behind the local socket named daemon on
// node, on a connection of its own: the replies' texts (the ending NUL
// taken off, each new line shown as '|'), one a line; "run <status>" when
// a connection or an exchange failed.
std::string uds_replies(TestCluster &c, int node, const char *daemon, const std::vector<std::string> &bodies);

} // namespace hmtest
