// Fixture for the quorum-server client: the whole test process in its own
// network namespace (loopback up, so port 1238 is private), the select
// loop and timers, the quorum module with the built-in server device, the
// reports it sends (CL_QUORUM_EVENT) recorded, and the scriptable test
// server (build/tests/qs_test_server) as a child process.
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorum/qs_client.h"
#include "utils/support/log_capture.h"

namespace qtest {

// The scriptable server; its output lines are collected by a thread.
class TestServer {
  public:
    explicit TestServer(const std::vector<std::string> &args = {});
    ~TestServer();
    bool ok() const { return pid_ > 0 && ready_; }
    // Sends a command and waits (bounded) for its "DONE".
    void cmd(const std::string &line);
    std::vector<std::string> lines() const;
    // Lines starting with `prefix` that contain `needle`.
    int count(const std::string &prefix, const std::string &needle) const;

  private:
    int pid_ = -1, in_ = -1, out_ = -1;
    bool ready_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

struct Report {
    uint32_t state, sequence, reason;
    std::string source, device;
};

class QsClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Configures type server for local member `local` of members 1..3
    // (names n1..n3) with these addresses (comma-separated) and keys.
    int configure(const std::string &addresses, const std::vector<std::pair<std::string, std::string>> &extra = {},
                  uint32_t local = 1);
    // Runs the select loop until `pred` holds (true) or `ms` pass (false).
    bool run_until(const std::function<bool()> &pred, int ms = 10000);
    // Runs the loop for `ms`.
    void run_for(int ms);
    qs_connection_view conn(size_t i) const;
    qs_resolve_view resolve_view() const;
    std::vector<Report> reports() const;
    // Reports of that state and reason from `source` ("": none given).
    int count_reports(uint32_t state, uint32_t reason, const std::string &source = "server") const;
    // Under quorum_lock, as the quorum module calls them.
    uint32_t resolve(std::initializer_list<uint32_t> members, uint32_t coordinator, uint32_t sequence);
    uint32_t reset(std::initializer_list<uint32_t> members, uint32_t coordinator, uint32_t sequence);

    hmtest::LogCapture logs;
};

} // namespace qtest
