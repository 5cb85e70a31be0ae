// A recording stand-in for the local IPC server around the status database
// server: requests go in as CL_LOCAL_MSG_EVENTs on the server's own
// (independent) queue, every event there is handed to the server's handler
// at once, and replies, sends, port binds, disconnects and halts are
// recorded. Peer pids of ports are whatever the test says. One at a time.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "lcomm/cl_local_srv.h"
#include "statdb/support/st_consumer.h"

struct cl_event_queue;

namespace sdbtest {

using Bytes = std::vector<uint8_t>;

struct Sent {
    uint32_t port;
    Bytes data;
    uint32_t flags;   // CL_LOCAL_SEND_MSG or CL_LOCAL_SEND_REQ
    long timeout_sec; // -1 without a time-out
    void *key;
};

class SdbStandIn {
  public:
    SdbStandIn();
    ~SdbStandIn();
    SdbStandIn(const SdbStandIn &) = delete;
    SdbStandIn &operator=(const SdbStandIn &) = delete;

    // Serves one request from port as user; the reply (empty when none).
    Bytes request(uint32_t port, const Bytes &data, const char *user = "root");
    // Hands every queued event to the server.
    void pump();
    // The port closed.
    void close_port(uint32_t port);
    // Answers a synchronous notification: status 0 (with a reply), 103, 110.
    void answer(void *key, int status);

    std::vector<Sent> sent;           // in order; take with take_sent()
    std::vector<Sent> take_sent();
    std::vector<uint32_t> port_binds;
    std::vector<uint32_t> disconnects;
    std::vector<std::string> halts;
    std::map<uint32_t, uint32_t> peer_pids;
    int fail_sends_to = -1; // a port whose sends fail with ECONNRESET

    cl_event_queue *queue() const { return queue_; }

    // Recording calls (used through the server's ops).
    static SdbStandIn *current;
    Bytes last_reply;
    bool replied = false;

  private:
    // The status test consumers set the event module up once per process;
    // this one is only for that.
    sttest::Consumer events_{"sdb stand-in"};
    cl_event_queue *queue_;
};

} // namespace sdbtest
