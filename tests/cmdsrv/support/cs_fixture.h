// In-process command server for tests: a recording table of its outward
// calls (sends, replies, timers, lookups, status callbacks, safety timer,
// shutdown), requests built from a cs_data record, and the events the
// server receives (remote replies, timer pops, status changes), built as
// the daemon's services build them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmdsrv/cmdsrv.h"

struct cl_event;
struct st_request;

namespace hmtest {

struct CsSent {
    uint32_t port;
    uint32_t node;
    std::vector<uint8_t> data;
    uint32_t flags;
    void *key;
};

struct CsTimer {
    std::string name;
    int32_t index;
    uint32_t secs;
    void *key;
};

// The world around the server. Set the fields, then run requests.
struct CsWorld {
    // Privilege by user name (others 0); the host each lookup was asked for.
    std::map<std::string, int> privileges;
    std::map<std::string, int> pkg_privileges;  // by package, before the user's
    std::vector<std::string> privilege_hosts;
    std::string hostname = "node1.example.com";
    std::map<std::string, uint32_t> nodes;      // names -> ids
    int summary_error = 0;                      // non-zero: the summary cannot be read
    std::map<std::string, uint32_t> packages;
    uint32_t local_id = 1;
    // Member states for the cluster status entry (id -> 1 member, 0 not).
    std::map<uint32_t, int> members;
    // Status entries by (node, type, name).
    std::map<std::string, std::vector<uint8_t>> entries;
    // Results of the sends, in order; empty: 0.
    std::vector<int> send_results;
    int reply_result = 0;
    int safety_on_result = 0, safety_off_result = 0, reboot_result = 0, panic_result = 0;

    // What the server did.
    std::vector<CsSent> sent;
    std::vector<std::vector<uint8_t>> remote_replies;
    std::vector<CsTimer> timers;
    std::vector<std::string> timers_stopped;
    int callbacks_set = 0, callbacks_deleted = 0, status_done = 0;
    std::vector<std::string> safety_calls;
    std::vector<std::pair<int, int>> shutdowns;     // force, detach
    void (*shutdown_complete)(int) = nullptr;
    int links_done = 0;
};

// Installs a fresh world as the server's environment and starts the
// server's queue (no remote binding); the destructor stops both.
class CsHarness {
  public:
    // setup_events false: the test set the event module up itself (once
    // per process, e.g. with the daemon's select loop).
    explicit CsHarness(bool setup_events = true);
    ~CsHarness();
    CsWorld &w;

    // Runs one command's request from user@host; returns the replies it
    // got so far (an answer may come later: see answers()).
    std::vector<std::vector<uint8_t>> local(const std::vector<uint8_t> &msg, const std::string &user = "root",
                                            const std::string &host = "localhost");
    // Every reply any command got, in order.
    std::vector<std::vector<uint8_t>> &answers();
    // Commands freed (answered or dropped).
    int released() const;

    // A request of another command server from node.
    void remote(const std::vector<uint8_t> &msg, uint32_t from);
    // The reply event of a send: status of the set, one reply from node.
    void reply_to(const CsSent &s, const std::vector<uint8_t> &bytes, uint32_t status = 0,
                  uint32_t reply_status = 0);
    void pop_timer(const CsTimer &t);
    // A status event for the cluster status entry with the members' states.
    void status_event(void *key, const std::map<uint32_t, int> &states);
};

// A request: header (op, version, min version, flag) and the items of d.
std::vector<uint8_t> cs_request_bytes(uint32_t op, const cs_data &d, uint32_t version = 4,
                                      uint32_t min_version = 1, uint32_t flag = 0);
// A yo-form request: the text, its NUL and one more zero byte.
std::vector<uint8_t> cs_yo_request_bytes(uint32_t op, const std::string &text);
// A cluster status value with one item per (id, state).
std::vector<uint8_t> cluster_status_value(const std::map<uint32_t, int> &states);
// A package-manager reply.
std::vector<uint8_t> pm_reply_bytes(uint32_t status, uint32_t detail = 0, const std::string &yo = "");

uint32_t word(const std::vector<uint8_t> &msg, int i);
// The recording table (for tests that keep some of the daemon's calls).
const cs_env &cs_recording_env();
std::string entry_key(uint32_t node, uint32_t type, const std::string &name);

} // namespace hmtest
