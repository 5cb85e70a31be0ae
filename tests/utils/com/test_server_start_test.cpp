// How the tests start a server of their own: cfgd_test_server given port 0
// holds one the kernel gives, on all its sockets, and says which; one
// given a port another program holds says so and ends, and the wait for
// its ready line ends with it at once, on that line - never taking the
// error text for readiness.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/ready_line.h"
#include "support/test_process.h"
#include "utils/com/support/frame_io.h"

namespace {

using namespace std::chrono_literals;

TEST(ReadyLine, OnlyAWholeLineThatIsExactlyTheReadyLineCounts)
{
    struct Row {
        const char *text;
        bool ready;
        int port;
    } rows[] = {
        {"ready\n", true, -1},
        {"starting\nready\nserving\n", true, -1},
        {"ready", false, -1}, // still being written
        {"cfgd_test_server: bind IPv4 TCP port 51913: Address already in use\n", false, -1},
        {"already\n", false, -1},
        {"ready \n", false, -1},
        {"ready port=40123\n", false, 40123},
        {"x\nready port=5302\n", false, 5302},
        {"ready port=4012", false, -1}, // the number may go on
        {"ready port=\n", false, -1},
        {"ready port=70000\n", false, -1},
        {"ready port=40123 more\n", false, -1},
        {"not ready port=40123\n", false, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(hmtest::has_line(r.text, "ready"), r.ready);
        EXPECT_EQ(hmtest::ready_port_in(r.text), r.port);
    }
    // Lines before the offset (an earlier start's) do not count.
    std::string two = "ready port=1000\nready port=2000\n";
    EXPECT_EQ(hmtest::ready_port_in(two, two.find("ready port=2000")), 2000);
    EXPECT_FALSE(hmtest::has_line("ready\n", "ready", 1));
}

TEST(ReadyLine, ALogLineCountsOnlyWhenItsWholeMessageIsTheReadyMessage)
{
    struct Row {
        const char *text;
        size_t ready; // lines whose message is "Ready"
    } rows[] = {
        {"Jan 01 16:00:03.846 [14528] Ready\n", 1},
        {"Jan 01 16:00:03.846 [14528] Starting\nJan 01 16:00:04.002 [14528] Ready\n", 1},
        {"Ready\n", 1}, // a log without the prefix
        {"Starting\nReady\nReady\n", 2},
        {"Jan 01 16:00:03.846 [14528] Ready\nJan 01 16:00:09.120 [14600] Ready\n", 2}, // a restart
        {"Jan 01 16:00:03.846 [14528] Ready", 0},                                       // still being written
        {"Jan 01 16:00:03.846 [14528] Rea", 0},
        {"Ready", 0},
        {"Jan 01 16:00:03.846 [14528] Ready to accept local connection requests\n", 0},
        {"Jan 01 16:00:03.846 [14528] Not Ready\n", 0},
        {"Jan 01 16:00:03.846 [14528] Ready \n", 0},
        {"Jan 01 16:00:03.846 [14528] \n", 0},
        {"Jan 01 16:00:03.846 [14528]Ready\n", 0},
        {"Jan 01 16:00:03.846 [] Ready\n", 0},
        {"Jan 01 16:00:03.846 [14528] [14528] Ready\n", 0}, // one prefix only
        {"node[3] Ready\n", 0},                             // not a prefix: the whole line
        {"Jan 01 16:00:03.846 [14528] Retrying\nReady to go\n", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(hmtest::count_log_lines(r.text, "Ready"), r.ready);
        EXPECT_EQ(hmtest::has_log_line(r.text, "Ready"), r.ready > 0);
    }
    // Lines before the offset (an earlier start's) do not count.
    std::string two = "Jan 01 16:00:03.846 [14528] Ready\nJan 01 16:00:09.120 [14600] Ready\n";
    EXPECT_EQ(hmtest::count_log_lines(two, "Ready", two.find("Jan 01 16:00:09")), 1u);
}

TEST(TestServerStart, PortZeroServersEachHoldOneTheyTell)
{
    hmtest::CfgdProcess a({}), b({});
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    EXPECT_NE(a.port(), b.port());
    // Each accepts on the port it told (the TCP listener on the UDP
    // socket's number).
    for (int port : {a.port(), b.port()}) {
        int s = hmtest::connect_loopback(port);
        EXPECT_GE(s, 0) << port;
        if (s >= 0)
            close(s);
    }
}

TEST(TestServerStart, AServerOnAHeldPortFailsAtOnceWithItsBindError)
{
    // The port held for TCP by this test, as by another test of the run.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(held, 1));
    ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr *>(&a), &len));
    const int port = ntohs(a.sin_port);

    hmtest::TestProcess server("cfgd_test_server", {"--port", std::to_string(port)});
    auto start = std::chrono::steady_clock::now();
    hmtest::Ready r = hmtest::wait_ready_port(server.pid(), [&] { return server.output(); }, 30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    close(held);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.port, -1);
    // Ended by the server's exit, not by the time-out, with its line.
    std::string line = "cfgd_test_server: bind IPv4 TCP port " + std::to_string(port) + ": Address already in use";
    EXPECT_EQ(r.why, "ended before its line \"ready port=N\" (exit status 1), last line \"" + line + "\"")
        << "after " << took.count() << " ms";
    RecordProperty("wait_ms", std::to_string(took.count()));
}

} // namespace
