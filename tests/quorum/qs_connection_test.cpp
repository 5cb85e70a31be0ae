// Quorum-server connections against the test server on loopback: the
// paths to READY, every failure path with its wait (read from the timer the
// client started) and report reason, reports once per identification and
// per distinct reason, two addresses, and the timing keys.
#include "quorum/support/qs_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qtest;

class QsConnection : public QsClientTest {};

const char *const LO = "127.0.0.1";

TEST_F(QsConnection, ReadyThenPingsWithOneUsableReport)
{
    TestServer server({"--addr", LO});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(CL_QUORUM_UNKNOWN, configure(LO, {{"quorum_polling_interval", "0.2"}, {"quorum_timeout", "1"}}));
    ASSERT_TRUE(run_until([&] { return server.count("RECV", "op=ping") >= 3; }));
    EXPECT_EQ(1, count_reports(CL_QUORUM_USABLE, QS_REASON_NONE));
    EXPECT_EQ(0, count_reports(CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION));
    EXPECT_EQ(1, resolve_view().device_ready);
    EXPECT_EQ(2u, resolve_view().msg_version);
    // One address: version 2, identify without "clientID"; numbers in order.
    EXPECT_EQ(1, server.count("RECV", "op=versn|;\\nreqN="));
    EXPECT_EQ(1, server.count("RECV", "versn=2|;\\n"));
    EXPECT_EQ(1, server.count("RECV", "op=appID|;\\n"));
    EXPECT_EQ(1, server.count("RECV", "appID=n1|;\\noldID=1|;\\nlid=/hm/alpha|;\\nlkTyp=immdLk|;\\n"));
    EXPECT_EQ(0, server.count("RECV", "clientID"));
    // Still READY, pinging at the configured interval.
    EXPECT_EQ(QS_READY, conn(0).state);
    EXPECT_EQ(200000u, conn(0).last_timer_usec);
}

TEST_F(QsConnection, FailurePathsWaitAndReportTheirReason)
{
    struct Row {
        const char *name;
        const char *script; // server command, or "" / "none" (no server)
        uint32_t reason;
        uint32_t wait_usec; // 0: reconnects at once
    };
    const Row rows[] = {
        {"refused connect", "none", QS_REASON_CONNECTION, 10000000},
        {"refused version", "stat versn no", QS_REASON_VERSION, 60000000},
        {"unsupported version", "stat versn unsupported_version", QS_REASON_UNSUPPORTED_VERSION, 60000000},
        {"unsupported version 2", "stat versn unsupported_version2", QS_REASON_UNSUPPORTED_VERSION, 60000000},
        {"refused identify", "stat appID who", QS_REASON_IDENTIFY, 0},
        {"silent server", "silent 1", QS_REASON_CONNECTION, 0},
        {"refused ping", "stat ping busy", QS_REASON_CONNECTION, 0},
        {"broken framing", "broken", QS_REASON_CONNECTION, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<TestServer> server;
        if (strcmp(r.script, "none") != 0) {
            server = std::make_unique<TestServer>(std::vector<std::string>{"--addr", LO});
            ASSERT_TRUE(server->ok());
            server->cmd(r.script);
        }
        configure(LO, {{"quorum_polling_interval", "0.2"}, {"quorum_timeout", "0.5"}});
        ASSERT_TRUE(run_until([&] { return count_reports(CL_QUORUM_UNUSABLE, r.reason) >= 1; }));
        if (r.wait_usec) {
            ASSERT_TRUE(run_until([&] { return conn(0).state == QS_RECONNECT_WAIT; }, 2000));
            EXPECT_EQ(r.wait_usec, conn(0).last_timer_usec);
            EXPECT_EQ(-1, conn(0).fd);
            run_for(300); // no new attempt during the wait
            EXPECT_EQ(QS_RECONNECT_WAIT, conn(0).state);
            if (server) {
                // Its line may still be on the way through the reader thread.
                run_until([&] { return server->count("ACCEPT", "") >= 1; }, 2000);
                EXPECT_EQ(1, server->count("ACCEPT", ""));
            }
        } else {
            // A new connection follows at once (well within the 10 s wait).
            ASSERT_TRUE(run_until([&] { return server->count("ACCEPT", "") >= 2; }, 3000));
        }
        // A refused ping and one broken reply end one connection only: the next is ready again.
        if (std::string(r.name) != "refused ping" && std::string(r.name) != "broken framing") {
            EXPECT_EQ(0, resolve_view().device_ready);
        }
        if (std::string(r.name) == "silent server") {
            EXPECT_GE(logs.count("Quorum server connection 127.0.0.1 is RECONNECTING"), 1);
        }
        if (std::string(r.name) == "broken framing") {
            EXPECT_GE(logs.count("Broken message from quorum server at 127.0.0.1"), 1);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(QsConnection, OneOfTwoAddressesDown)
{
    TestServer server({"--addr", LO});
    ASSERT_TRUE(server.ok());
    configure("127.0.0.1,127.0.0.2,127.0.0.1", {{"quorum_polling_interval", "0.2"}, {"quorum_timeout", "1"}});
    qs_connection_view unused;
    EXPECT_FALSE(qs_client_connection(2, &unused)); // the repeated address is one connection
    ASSERT_TRUE(run_until([&] { return server.count("RECV", "op=ping") >= 2; }));
    EXPECT_EQ(1, resolve_view().device_ready);
    EXPECT_EQ(4u, resolve_view().msg_version);
    EXPECT_EQ(1, server.count("RECV", "versn=4|;\\n"));
    EXPECT_EQ(1, server.count("RECV", "clientID="));
    EXPECT_EQ(QS_RECONNECT_WAIT, conn(1).state);
    EXPECT_EQ(10000000u, conn(1).last_timer_usec);
    EXPECT_EQ(1, count_reports(CL_QUORUM_USABLE, QS_REASON_NONE));
    EXPECT_EQ(1, count_reports(CL_QUORUM_UNUSABLE, QS_REASON_CONNECTION));
}

TEST_F(QsConnection, TimingKeys)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> keys;
        uint32_t ping_interval, timeout, arbitration;
    };
    const Row rows[] = {
        {{{"quorum_timeout", "2.5"}}, 60000000, 2500000, 3000000},
        {{{"quorum_polling_interval", "0.25"}, {"smart_quorum", "true"}, {"quorum_arbitration_time", "2.5"}},
         250000,
         3000000,
         2000000},
        {{{"smart_quorum", "true"}, {"quorum_arbitration_time", "0.5"}}, 60000000, 3000000, 0},
        {{{"quorum_timeout", "-1"}, {"quorum_polling_interval", "x"}}, 60000000, 3000000, 3000000},
    };
    for (const Row &r : rows) {
        qs_arbitration_time = 3000000;
        configure("127.0.0.1", r.keys);
        EXPECT_EQ(r.ping_interval, cl_quorum_ping_interval);
        EXPECT_EQ(r.timeout, cl_quorum_ping_timeout);
        EXPECT_EQ(r.timeout, cl_quorum_req_timeout);
        EXPECT_EQ(r.arbitration, qs_arbitration_time);
        TearDown();
        SetUp();
    }
}

TEST_F(QsConnection, ServerRestartReconnectsTheOtherConnection)
{
    // Two addresses of one server: a new "qsid" on one path rebuilds the other.
    TestServer server({"--addr", "127.0.0.1", "--addr", "127.0.0.2"});
    ASSERT_TRUE(server.ok());
    configure("127.0.0.1,127.0.0.2", {{"quorum_polling_interval", "0.2"}, {"quorum_timeout", "1"}});
    ASSERT_TRUE(run_until([&] { return conn(0).state >= QS_READY && conn(1).state >= QS_READY; }));
    server.cmd("qsid 2");
    server.cmd("close 1"); // the first path reconnects and learns the new identity
    ASSERT_TRUE(run_until([&] { return logs.count("Quorum server has restarted. Reconnecting to IP address") >= 1; }));
    EXPECT_EQ(1, logs.count("Quorum server may have restarted"));
}

} // namespace
