// The client side of the token exchange against the configuration-daemon
// stand-in: a validated exchange, old daemons, refused and malformed
// acknowledgements, a silent daemon, and no token in any log line.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "utils/core/cf_cmd_errors.h"
#include "e2e/support/harness.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_token.h"
#include "utils/msg/cl_msg.h"
#include "utils/com/cl_com_wire.h"
#include "utils/support/log_capture.h"

using hmtest::CfgdProcess;

namespace {

const cl_com_token_sender who = {"alpha", "root", "cl_com_token_test"};

struct Outcome {
    int rc;
    int err;
    std::string server_out;
};

Outcome run_exchange(const std::vector<std::string> &knobs, const timeval *timeout)
{
    CfgdProcess server(knobs);
    EXPECT_TRUE(server.ready()) << server.output();
    int fd = hmtest::connect_loopback(server.port());
    EXPECT_GE(fd, 0);
    errno = 0;
    int rc = cl_com_token_exchange_io(&hmtest::frame_io, fd, &who, timeout, nullptr);
    int err = errno;
    // Let the server log what it received before it is stopped.
    if (rc == 0)
        hmtest::wait_until(std::chrono::seconds(2),
                           [&] { return server.output().find("req op=63") != std::string::npos; });
    close(fd);
    return {rc, err, server.output()};
}

} // namespace

TEST(TokenExchange, ValidatedExchangeEchoesTheTokenAndNeverLogsIt)
{
    hmtest::LogCapture logs;
    hmtest::received_bodies().clear();
    timeval tv{5, 0};
    Outcome o = run_exchange({}, &tv);
    ASSERT_EQ(o.rc, 0) << strerror(o.err) << o.server_out;
    EXPECT_NE(o.server_out.find("validate ok"), std::string::npos) << o.server_out;
    // 104 bytes plus the names ("alpha" 8, "root" 8) for a 64-character token.
    EXPECT_NE(o.server_out.find("req op=65 version=33 len=120 "), std::string::npos)
        << o.server_out;
    ASSERT_FALSE(hmtest::received_bodies().empty());
    const std::vector<uint8_t> &ack = hmtest::received_bodies()[0];
    ASSERT_EQ(ack.size(), 108u);
    std::string token(reinterpret_cast<const char *>(ack.data()) + 44, 64);
    EXPECT_GT(logs.lines().size(), 0u);
    for (const auto &l : logs.lines())
        EXPECT_EQ(l.text.find(token), std::string::npos) << l.text;
    EXPECT_EQ(logs.count("Successfully performed the SECURITY_TOKEN_VALIDATE_REQ"), 1);
}

TEST(TokenExchange, DaemonAnswersTable)
{
    struct {
        const char *what;
        std::vector<std::string> knobs;
        int rc, err;
        bool validate_sent;
        const char *log;
    } rows[] = {
        {"down-rev ENOSYS", {"--token-generic", "38"}, 0, 0, false, "must be a down-rev node"},
        {"down-rev 251", {"--token-generic", "251"}, 0, 0, false, "must be a down-rev node"},
        {"refused", {"--token-generic", "13"}, -1, 13, false, "Unknown error in generic_ack"},
        {"bad status", {"--token-status", "1"}, -1, EPROTO, false,
         "Improper status (1) received in the security_token_ack"},
        {"version ack", {"--token-version-ack"}, -2, EINVAL, false, "Got a VERSION_ACK"},
        {"generic ack without error", {"--op-error", "63:0"}, -1, EPROTO, false,
         "Unknown error in generic_ack"},
    };
    for (auto &r : rows) {
        hmtest::LogCapture logs;
        timeval tv{5, 0};
        Outcome o = run_exchange(r.knobs, &tv);
        EXPECT_EQ(o.rc, r.rc) << r.what << "\n" << o.server_out;
        if (r.rc != 0) {
            EXPECT_EQ(o.err, r.err) << r.what;
        }
        EXPECT_EQ(o.server_out.find("req op=65") != std::string::npos, r.validate_sent) << r.what;
        EXPECT_EQ(logs.count(r.log), 1) << r.what;
    }
}

TEST(TokenExchange, SilentDaemonTimesOutWithoutTheIdentdLine)
{
    hmtest::LogCapture logs;
    timeval tv{1, 0};
    Outcome o = run_exchange({"--silent"}, &tv);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, ETIMEDOUT);
    EXPECT_EQ(logs.count("Timeout is 1 seconds"), 1);
    EXPECT_EQ(logs.count("verify that identd is running"), 0);
}

TEST(TokenExchange, LostConnectionLogsTheIdentdLineAndNoTimeOut)
{
    hmtest::LogCapture logs;
    CfgdProcess server({"--ignore-op", "63"});
    ASSERT_TRUE(server.ready());
    int fd = hmtest::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // The connection stays up; only the receive reports it lost.
    cl_com_token_io io = hmtest::frame_io;
    io.recv = [](int, void **, uint32_t *, const timeval *, cl_clogh *) {
        errno = ECONNRESET;
        return -1;
    };
    errno = 0;
    EXPECT_EQ(cl_com_token_exchange_io(&io, fd, &who, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(logs.count("verify that identd is running"), 1);
    int lines = 0;
    for (const auto &l : logs.lines())
        if (l.text.find("Unable to receive a SECURITY TOKEN ACK") != std::string::npos) {
            lines++;
            std::string tail = ", " + std::to_string(server.port()) + ".  ";
            EXPECT_EQ(l.text.compare(l.text.size() - tail.size(), tail.size(), tail), 0) << l.text;
            EXPECT_NE(l.text.find("127.0.0.1"), std::string::npos) << l.text;
        }
    EXPECT_EQ(lines, 1);
    close(fd);
}

TEST(TokenExchange, FailuresMarkedForCommandsBecomeCommandErrors)
{
    // A failed send, and a failed receive on a socket without a peer.
    cl_com_token_io failing_send = hmtest::frame_io;
    failing_send.send = [](int, const void *, size_t, cl_clogh *) {
        errno = EPIPE;
        return -1;
    };
    cl_com_token_io failing_recv = hmtest::frame_io;
    failing_recv.send = [](int, const void *, size_t, cl_clogh *) { return 0; };
    failing_recv.recv = [](int, void **, uint32_t *, const timeval *, cl_clogh *) {
        errno = ECONNRESET;
        return -1;
    };
    struct Case {
        const cl_com_token_io *io;
        const char *record;
    } cases[] = {
        {&failing_send, "Error sending a SECURITY TOKEN REQ (Broken pipe)+"},
        {&failing_recv, "Error with getpeername (Transport endpoint is not connected)+"},
    };
    for (const Case &c : cases) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        for (int z : {0, 1}) {
            zoption = z;
            EXPECT_EQ(cl_com_token_exchange_io(c.io, fd, &who, nullptr, nullptr), -1);
            zoption = 0;
            if (z == 0) {
                EXPECT_EQ(misc_cmd_err_list, nullptr) << c.record;
                continue;
            }
            ASSERT_NE(misc_cmd_err_list, nullptr) << c.record;
            cl_list2_element *e = cl_list2_first(misc_cmd_err_list);
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(static_cast<char *>(cl_list2_element_get_data(e)), c.record);
            cf_clear_cmd_misc_lists();
        }
        close(fd);
    }
}

TEST(TokenExchange, OverTheFramedTransportAsThisProcess)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    snprintf(cl_com_p_program_name, sizeof cl_com_p_program_name, "%s", "cl_com_token_test");
    CfgdProcess server({});
    ASSERT_TRUE(server.ready());
    int fd = -1;
    timeval tv{5, 0};
    ASSERT_EQ(cl_msg_tcp_connect(&fd, htons((uint16_t)server.port()), nullptr,
                                 htonl(INADDR_LOOPBACK), nullptr, PROTO_IPV4, &tv, nullptr),
              0)
        << strerror(errno);
    EXPECT_EQ(cl_com_p_security_token_exchange(fd, &tv, nullptr), 0) << strerror(errno);
    EXPECT_TRUE(hmtest::wait_until(
        std::chrono::seconds(2),
        [&] { return server.output().find("validate ok") != std::string::npos; }))
        << server.output();
    // The request announced this process's names and program.
    EXPECT_NE(server.output().find("req op=63 version=33 len=" +
                                   std::to_string(44 + cf_local_hdr_length + 17)),
              std::string::npos)
        << server.output();
    cl_msg_close(fd);
}
