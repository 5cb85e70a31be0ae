// Replication in one process: a recording stand-in of the remote
// communication calls (sends, direct replies) and of node killing, and a
// fixture that gives each test a daemon-like replication state (the "cdb"
// and "CDB_PROXY" queues, the request timer service, an empty database).
//
// What this node sends to itself is delivered to its own message layer as
// group messaging would (with loopback on), and direct replies to requests
// it sent itself come back to the reply queue; everything addressed to
// other nodes is only recorded, and the test injects their messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cdb/cdb_trans_id.h"
#include "cdb/cld_repl_msg.h"

struct cl_comm_msg_t;
struct cl_event_queue;

namespace cdbtest {

using bytes = std::vector<uint8_t>;

struct sent_msg {
    std::vector<uint32_t> to;
    bytes data;
    uint32_t flags;
    void *key;
    cl_event_queue *reply_queue;
    uint32_t type() const;
};

struct direct_reply {
    uint32_t to;
    bytes data;
    uint32_t type() const;
};

struct kill_rec {
    uint32_t node;
    int core;
    std::string reason;
};

class ReplRecorder {
  public:
    ReplRecorder();
    ~ReplRecorder();
    ReplRecorder(const ReplRecorder &) = delete;
    ReplRecorder &operator=(const ReplRecorder &) = delete;

    std::vector<sent_msg> sent;
    std::vector<direct_reply> replies;
    std::vector<kill_rec> kills;
    bool loopback = true;  // deliver what goes to the local node
    int send_result = 0;   // what sends return (nothing is delivered unless 0)
    // Other nodes answer every begin, prepare, commit, rollback and clear
    // request at once with status 0.
    bool answer_remote = false;

    // Messages of one type sent, and the direct replies of one type.
    std::vector<sent_msg> sent_of(uint32_t type) const;
    std::vector<direct_reply> replies_of(uint32_t type) const;
    void clear();

    // A received message record as group messaging hands it over; a
    // request_id other than 0 gives it a reply path to the recorder.
    static cl_comm_msg_t *received(const bytes &m, uint32_t from, uint32_t request_id = 0);
    // Puts a message from `from` on the "cdb" queue.
    void inject(const bytes &m, uint32_t from);
    // A request from `from` that wants a direct reply; returns its request id.
    uint32_t inject_request(const bytes &m, uint32_t from);

    static ReplRecorder *current;
    uint32_t next_request_id = 1;
    struct pending {
        void *key;
        cl_event_queue *queue;
    };
    std::map<uint32_t, pending> waiting; // request id -> where its reply goes
};

// Runs every queued event until none is left (bounded).
void pump();

// A daemon's replication state in this process: the "cdb" and
// "CDB_PROXY" queues, the timer service, an empty database, this node 1
// the coordinator of incarnation 7 at data version 10, past its first
// reformation, and the database file in a new directory (returned).
std::string repl_env_up();
void repl_env_down(const std::string &dir);
// Sets the node table: these ids at message version 5, NO_TRANS.
void repl_nodes(const std::vector<uint32_t> &ids);

// The flat descriptor of a transaction of creates (value "v").
bytes descriptor_for(const cdb_trans_id &id, const std::vector<std::string> &creates);

// A member's transaction reply as bytes.
bytes trans_reply(uint32_t type, const cdb_trans_id &id, uint32_t status, uint32_t incarnation,
                  uint32_t data_version = 0, const char *text = nullptr, uint32_t version = CDB_MSG_VERSION);
cdb_trans_id make_id(uint32_t first);
cdb_trans_reply_msg decode_reply(const bytes &b);

class ReplTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A cluster of these node ids at message version 5, this node first.
    void nodes(const std::vector<uint32_t> &ids);
    ReplRecorder rec;
    std::string dir;
};

} // namespace cdbtest
