// A scripted status-database service (local service 11) on the
// local-communication test server: keeps entries in memory, answers in the
// current or the A.11.12 layout, replies with canned bytes when a test
// queues them, sends chosen callback messages, and records every request
// it got.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lcomm/support/lcomm_test_server.h"
#include "lcomm/sdbapi_msg.h"

namespace hmtest {

class SdbTestPeer {
  public:
    explicit SdbTestPeer(LcommTestServer &server);

    struct Entry {
        std::string token, value;
        uint32_t flags = 0;
    };
    // Answer in the A.11.12 layout (requests must come in it too).
    void set_old_layout(bool on);
    // The next answers, verbatim, before the stored entries are consulted.
    void queue_reply(const std::string &bytes);
    // Requests received (their SDBAPI bytes), in order.
    std::vector<std::string> requests();
    int count_op(uint32_t op);
    std::map<std::pair<uint32_t, std::string>, Entry> entries();
    void put(uint32_t type, const std::string &name, const std::string &value);
    // Sends a callback message as a daemon request on service 11.
    void send_callback(const sdbapi_cb_fields &f, const std::string &name, const std::string &value);

  private:
    std::string serve(const std::string &req);
    std::string serve_old(const std::string &req);

    LcommTestServer &server_;
    std::mutex mu_;
    bool old_ = false;
    uint32_t seq_ = 5000;
    std::deque<std::string> canned_;
    std::vector<std::string> got_;
    std::map<std::pair<uint32_t, std::string>, Entry> entries_;
};

// Bytes of a vector, as the server's strings carry them.
std::string sdb_bytes(const std::vector<uint8_t> &v);

} // namespace hmtest
