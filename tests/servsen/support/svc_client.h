// Talking to a node's hxprocd from a test: service requests through its
// root socket ($HMRUN/.hxprocd.root.socket, one framed yo text each way)
// and the node's service status entries, read with the program svc_status
// on the node. Every wait is bounded.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

// A request or reply: its keys in order; "env_vars" and "service_list"
// are not kept here (see the builders).
using SvcMap = std::vector<std::pair<std::string, std::string>>;

// A connection to hxprocd's root socket in run_dir.
class SvcConn {
public:
    explicit SvcConn(const std::string &run_dir);
    ~SvcConn();
    SvcConn(const SvcConn &) = delete;
    SvcConn &operator=(const SvcConn &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends the yo text (the whole frame, or its first `cut` bytes).
    bool send_text(const std::string &text, size_t cut = std::string::npos);
    // The next reply's text, "" when none came within limit or the
    // connection ended. What has already arrived is read even at a limit
    // of 0 (no wait).
    std::string receive(std::chrono::milliseconds limit);
    // Whether hxprocd closed the connection within limit (0: by now).
    bool closed_within(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    std::string buf_;
};

// yo text of a request: keys in order, then an "env_vars" list (when
// env is not empty) and a "service_list" of maps (when given).
std::string svc_text(const SvcMap &keys, const std::vector<std::string> &env = {},
                     const std::vector<SvcMap> &service_list = {});
// One request and its reply on a new connection: the reply's "result"
// (-1 when none came within limit); *reply gets the reply's text.
int svc_call(const std::string &run_dir, const std::string &text, std::string *reply = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(30));
// The value of key in a reply's text ("" when absent).
std::string svc_value(const std::string &reply, const std::string &key);

// A status entry of a service as svc_status reads it on the node.
struct SvcStatus {
    bool found = false;
    int rc = 0;              // the status database's result when not found
    std::vector<int32_t> w;  // the twelve words
    int32_t pid() const { return w.at(6); }
    int32_t status() const { return w.at(7); }
    int32_t limit() const { return w.at(8); }
    int32_t count() const { return w.at(9); }
    int32_t exit_value() const { return w.at(11); }
};
SvcStatus svc_status(TestCluster &c, int node, uint32_t type, const std::string &name);
// Parses the twelve words of a line of svc_status ("" -> not found).
SvcStatus svc_parse_words(const std::string &words);

// svc_status watching every entry of a type on a node: each change is a
// line "<name> <w0> ... <w11>" of its output.
class SvcWatch {
public:
    SvcWatch(TestCluster &c, int node, uint32_t type, const std::string &tag);
    // The values seen for name, in order.
    std::vector<SvcStatus> values(const std::string &name) const;
    // Waits until pred holds on the values of name.
    bool wait(const std::string &name, const std::function<bool(const std::vector<SvcStatus> &)> &pred,
              std::chrono::milliseconds limit);

private:
    TestCluster &c_;
    int node_;
    std::string tag_;
};

// /proc facts of a process: its session id and command line (arguments
// joined by blanks); false when it is gone.
bool proc_session(pid_t pid, pid_t *sid);
std::string proc_cmdline(pid_t pid);
bool proc_alive(pid_t pid);
// SIGKILL to the process group pid leads and to pid itself; nothing for a
// pid below 2 (a status value of -1 or 0 must never become "every
// process" or "this test's group").
void kill_group(pid_t pid);

} // namespace hmtest
