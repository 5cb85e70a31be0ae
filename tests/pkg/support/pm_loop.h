// Both sides of the package protocol in one process, scripts for real:
// node 1 (this node) is coordinator and owner. A send to node 1 comes back
// through the package manager's own handler (its reply collected); other
// nodes' answers are given by the test (an answer function, or none: the
// request waits until the test answers it). Scripts run through a service
// link that forks the command line with /bin/sh in its own process group;
// the test posts the type-19 entry's "up" and "down" with drive().
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/pm_coord.h"

namespace hmtest {

struct PmLoopSent {
    std::vector<uint8_t> data;
    std::vector<uint32_t> nodes;
    uint32_t flags = 0;
    void *key = nullptr;
};

class PmLoop {
  public:
    // Installs its table over the one installed now (kept for the rest).
    PmLoop();
    ~PmLoop();
    PmLoop(const PmLoop &) = delete;
    PmLoop &operator=(const PmLoop &) = delete;

    // Every send, in order (data copied).
    std::vector<PmLoopSent> sent;
    // Answer of a remote node to a request: status (a 92-byte reply is
    // made), or none (no entry): the request waits in `waiting`.
    std::map<uint32_t, std::function<int64_t(uint32_t op)>> answer;
    // Requests sent to remote nodes not answered yet.
    std::deque<PmLoopSent> waiting;
    // Delivers every queued send to node 1 and the answers, until quiet.
    void pump();
    // Answers the oldest waiting request from node with status.
    void reply_waiting(uint32_t node, uint32_t status);

    // The script link.
    pid_t pid = -1;
    int refuse = 0;
    int start_error = 0;
    std::string command, path, action;
    std::vector<std::string> env;
    uint32_t script_pkg = 0;
    // Posts up, waits for the script, posts down (or the start error);
    // then pumps.
    void drive(const std::function<void()> &while_up = {});

    static PmLoop *current;
    std::deque<PmLoopSent> queue;
    std::vector<uint8_t> last_reply;
    bool have_reply = false;
};

// The command line run by /bin/sh in a process group of its own, in
// directory, with env, as the script link runs it: the child's pid (the
// child exits 127 when it cannot change to directory or run the shell).
pid_t pm_fork_script(const char *directory, const char *command, char *const *env);

// Status events of a type-19 entry, the link's "run" answer and a timer pop.
struct cl_event *pm_script_entry(uint32_t pkg_id, int32_t pid, uint32_t status, uint32_t start_error,
                                 uint32_t wait_status);
struct cl_event *pm_service_answer(uint32_t pkg_id, int32_t result);
struct cl_event *pm_timer_pop(const char *name, int32_t index);

// Ops of the requests sent so far (to any node).
std::vector<uint32_t> pm_loop_ops(const PmLoop &loop);

} // namespace hmtest
