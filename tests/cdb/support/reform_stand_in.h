// A recording stand-in of what the replication's reformation reaches
// outside itself: remote sends, the step barrier, the hang timer on a fake
// clock, the status database's hand-back, node kills, and the transaction
// side's requests (senders that move the node table as the coordinator
// would, the request timer, member and proxy). Tests drive the module
// through cdb_event_handler with events they build here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_reform.h"

struct cl_event;

namespace reformtest {

struct Sent {
    std::vector<uint32_t> to;
    uint32_t msgtype;
    uint32_t incarnation;
    uint32_t key;
    uint32_t timeout_usec;
};

struct Kill {
    uint32_t node;
    int core;
    std::string reason;
    bool operator==(const Kill &) const = default;
};

// What the module did, in order of kind.
struct Record {
    uint64_t now_usec = 1000000000ull;             // fake clock
    std::map<std::string, uint64_t> timers;        // running: name -> due
    std::vector<Sent> sent;
    int send_result = 0;                           // what send_e returns
    std::vector<int32_t> syncs;                    // steps asked
    int sync_result = 0;
    std::vector<uint32_t> released;                // incarnations handed back
    std::vector<Kill> kills;
    uint32_t local_id = 1;
    // Transaction side.
    std::vector<std::string> requests;             // "begin", "begin required", ...
    std::map<std::string, int> request_result;     // name -> result of its send
    std::vector<uint32_t> request_timers;          // node states
    int halts = 0;
    std::vector<std::string> calls;                // member/proxy/adopt/drop
    cl_event_queue *wait_queue = nullptr;          // of the last required send
    void *wait_context = nullptr;
    std::vector<uint8_t> pending_request;          // handed over at barrier 0
    uint32_t pending_from = 0;
    std::vector<std::vector<uint8_t>> direct_replies;
};
extern Record *rec;

// Installs the stand-ins (env, hooks, kill hook, direct replies) and resets
// the module to idle; uninstalls on destruction.
class StandIn {
  public:
    StandIn();
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    Record r;
};

// A cluster status of `incarnation` with `members` active (first is the
// coordinator unless given), as a CL_STATUS_EVENT.
cl_event *status_event(uint32_t incarnation, const std::vector<uint32_t> &members, uint32_t coordinator = 0);

// One node's reply: bytes and transport status.
struct Reply {
    uint32_t node;
    std::vector<uint8_t> data;
    uint32_t status = 0;
};
// A CL_REMOTE_REPLY_EVENT with key `incarnation` and overall status.
cl_event *reply_event(uint32_t incarnation, const std::vector<Reply> &replies, uint32_t status = 0);
// A barrier result.
cl_event *sync_event(uint32_t incarnation, int32_t step, int32_t result = 0);
// A CL_PRIVATE_EVENT ending a required send.
cl_event *completion_event(void *context, int result);

// The 68-byte version reply and an in-flight reply, field by field.
std::vector<uint8_t> version_reply(uint32_t incarnation);
struct Inflight {
    uint32_t version = 5;
    uint32_t mcv = 1;
    uint32_t msgtype = CDB_INFLIGHT_REP;
    uint32_t incarnation = 0;
    uint32_t id = 0;              // word 0 of the transaction id; 0 none
    uint32_t state = CDB_DB_NO_TRANS;
    uint32_t data_version = 10;
    bool completing = false;
    bool committed = false;
    uint32_t originating = 0;
    uint32_t last_status = 0;
    std::vector<uint8_t> descriptor;
    std::vector<uint8_t> encode() const;
};
cdb_trans_id trans_id(uint32_t word0);
// A version 5 in-flight reply at `state` for transaction `id` (none at
// NO_TRANS) with data version dv.
Inflight at(uint32_t state, uint32_t id = 5, uint32_t dv = 10);

// Moves the fake clock and delivers every timer that falls due.
void advance(uint64_t usec);

} // namespace reformtest
