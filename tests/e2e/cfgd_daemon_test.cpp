// The real configuration daemon on harness nodes: run modes, the token
// exchange with and without ident across nodes, privileges from the
// trusted-host file, and datagram checks.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "config/model/cf_acp.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "hxrelay/hxrelayd.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"
#include "utils/core/crc.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_token.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;
using hmtest::cfgd_datagram;
using hmtest::cfgd_query;
using hmtest::cfgd_request;
using hmtest::reply_text_at;
using hmtest::reply_text_of;
using hmtest::reply_word;
using namespace hmtest::cfgd_client;

namespace {

constexpr int kPort = TestCluster::kCfgPort;

std::string bin(const std::string &name)
{
    return hmtest::program_path(name);
}

// ---- client side, run inside a node: e2e/support/cfgd_session.h

// One request after authentication: its reply's op and, for a
// GENERIC_ACK, the error (else 0).
std::pair<uint32_t, long> call(const std::string &addr, const std::string &host,
                               const std::string &user, uint32_t op, uint32_t fixed)
{
    std::vector<uint8_t> r = exchange(addr, host, user, cfgd_request(op, fixed, host, user));
    if (r.size() < 8)
        return {0, -1};
    return {reply_word(r, 4), reply_word(r, 4) == GENERIC_ACK ? ack_error(r, op) : 0};
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// ---- modes

TEST(CfgdDaemon, RunModes)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");

    // Usage errors.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-c", "-d"}, {"-p", "-i"}, {"-d", "x"}}) {
        std::vector<std::string> argv{bin("hxcfgd")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = c.run(0, argv, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Doing usage"), std::string::npos) << r.output;
    }

    // Without the service entry the standalone mode cannot start.
    c.set_cfg_services(0, false);
    auto r = c.run(0, {bin("hxcfgd"), "-d"}, 15s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Failed to find \"hacl-cfg\" (tcp) in /etc/services"),
              std::string::npos)
        << r.output;
    c.set_cfg_services(0, true);

    // -d listens on TCP and UDP, IPv6 and IPv4; a low soft limit is raised.
    pid_t d = c.spawn(0, {"prlimit", "--nofile=256:4096", bin("hxcfgd"), "-d"}, "hxcfgd");
    std::string limits;
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        limits = hmtest::slurp("/proc/" + std::to_string(d) + "/limits");
        size_t at = limits.find("Max open files");
        if (at == std::string::npos)
            return false;
        std::istringstream line(limits.substr(at + 14, limits.find('\n', at) - at - 14));
        std::string soft, hard;
        line >> soft >> hard;
        return soft == "1024" && hard == "4096";
    })) << limits;
    std::string listening;
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        listening = c.run(0, {"ss", "-Hlntu"}, 5s).output;
        return hmtest::count_of(listening, ":5302") >= 4;
    })) << listening;
    EXPECT_NE(listening.find("0.0.0.0:5302"), std::string::npos);
    EXPECT_NE(listening.find("[::]:5302"), std::string::npos);
    c.stop(d);

    // -c serves one connection and ends with it.
    std::string cfgd = bin("hxcfgd");
    pid_t stub = c.spawn(0, {bin("tests/inetd_stub"), "--tcp", std::to_string(kPort), "--", cfgd, "-c"},
                         "inetd_tcp");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        return c.run_in_node(0, [&] {
            int fd = tcp_connect("127.0.0.1");
            if (fd < 0)
                return 1;
            char junk[27] = {};
            bool ok = send_body(fd, junk, sizeof junk) && closes_without_reply(fd);
            close(fd);
            return ok ? 0 : 2;
        }) == 0;
    }));
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        return c.output_of(0, "inetd_tcp").find("exit ") != std::string::npos;
    }));
    std::string out = c.output_of(0, "inetd_tcp");
    EXPECT_NE(out.find(" 0 "), std::string::npos) << out; // status 0
    c.stop(stub);

    // -p ends after its idle time-out, counted from the last datagram.
    c.set_platform_var(0, "HXCFGD_UDP_IDLE_TIMEOUT", "2");
    stub = c.spawn(0, {bin("tests/inetd_stub"), "--udp", std::to_string(kPort), "--", cfgd, "-p"},
                   "inetd_udp");
    ASSERT_TRUE(hmtest::wait_until(5s, [&] {
        return c.run(0, {"ss", "-Hlnu"}, 5s).output.find(":5302") != std::string::npos;
    }));
    std::string host = c.hostname(0);
    long long last = 0;
    int rc = c.run_in_node(0, [&] {
        // Two datagrams a second apart; the second must be answered by
        // the same process.
        auto q = cfgd_request(IP_MODE_REQ, 36, host, "root");
        if (cfgd_datagram("127.0.0.1", q, 5000).empty())
            return 1;
        struct timespec pause = {1, 500000000};
        nanosleep(&pause, nullptr);
        if (cfgd_datagram("127.0.0.1", q, 5000).empty())
            return 2;
        return 0;
    });
    last = now_ms();
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return c.output_of(0, "inetd_udp").find("exit ") != std::string::npos;
    }));
    out = c.output_of(0, "inetd_udp");
    EXPECT_EQ(hmtest::count_of(out, "start "), 1u) << out;
    long long ended = atoll(out.substr(out.rfind(' ') + 1).c_str());
    // Counted from the first datagram it would end 0.5 s after the last.
    EXPECT_GE(ended - last, 1000) << "ended 2 s after the last datagram, not the first";
    c.stop(stub);
}

TEST(CfgdDaemon, WeakSecurityLineOnceUntilTheClusterDaemonRestarts)
{
    TestCluster c(1);
    std::string log = c.logdir(0) + "/cfgd.log";
    c.set_platform_var(0, "HXCFGD_LOG_FILE", log);
    const std::string line = "hxcfgd running with weak security (identd disabled)";
    auto start = [&] { return c.run(0, {bin("hxcfgd"), "-c", "-i"}, 10s); };
    start();
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(log), line), 1u);
    start();
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(log), line), 1u) << "not on the next start";
    std::string record = c.hmrun(0) + "/.hx_start_time";
    { std::ofstream(record) << "x"; }
    timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 30;
    later[1] = later[0];
    ASSERT_EQ(utimes(record.c_str(), later), 0);
    start();
    EXPECT_EQ(hmtest::count_of(hmtest::slurp(log), line), 2u) << hmtest::slurp(log);
    // A strong start removes the stamp and says so.
    c.run(0, {bin("hxcfgd"), "-c"}, 10s);
    EXPECT_NE(hmtest::slurp(log).find("strong security (identd enabled)"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((c.hmrun(0) + "/.hx_config_security").c_str(), &st), 0);
}

// ---- authentication across nodes

TEST(CfgdDaemon, IdentAndTokenExchangeAcrossNodes)
{
    TestCluster c(3);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "6");
    c.write_peerallow(0, {{c.hostname(1), "root"}, {c.hostname(2), "root"}});
    c.start_cfgd(0);
    pid_t ident1 = c.start_ident(1, {"--user", "root"});
    std::string addr = c.addr4(0), h1 = c.hostname(1), h2 = c.hostname(2);
    std::string token_file = c.node_dir(1) + "/token";

    // The full exchange, then a release query.
    int rc = c.run_in_node(1, [&] {
        int fd = tcp_connect(addr);
        if (fd < 0)
            return 1;
        std::string token;
        long error = 0;
        if (ask_token(fd, h1, "root", &token, &error) != 0)
            return 2;
        if (token.size() != 64)
            return 3;
        for (char ch : token)
            if (!isalnum((unsigned char)ch))
                return 4;
        std::ofstream(token_file) << token;
        if (echo_token(fd, h1, "root", token) != 0)
            return 5;
        auto req = cfgd_request(RELEASE_REQ, 76, h1, "root");
        std::vector<uint8_t> r;
        if (!send_body(fd, req.data(), req.size()) || recv_body(fd, &r, 5000) != 1)
            return 6;
        utsname u;
        uname(&u);
        float f;
        uint32_t bits = reply_word(r, 72);
        memcpy(&f, &bits, sizeof f);
        if (r.size() != req.size() || reply_word(r, 4) != RELEASE_ACK ||
            std::string(reinterpret_cast<char *>(r.data() + 32)) !=
                ("Linux " + std::string(u.release)).substr(0, 39) ||
            f != 12.2f)
            return 7;
        close(fd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::string token = hmtest::slurp(token_file);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(c.output_of(0, "hxcfgd").find(token), std::string::npos) << "a token was logged";
    EXPECT_NE(c.output_of(0, "hxcfgd").find("Successfully matched user 'root'"), std::string::npos);

    // The same over IPv6: the name is confirmed by getnameinfo and the
    // ident query goes out over IPv6.
    std::string addr6 = c.addr6(0);
    rc = c.run_in_node(1, [&] {
        int fd = tcp_connect(addr6);
        int r = fd < 0 ? 1 : authenticate(fd, h1, "root");
        close(fd);
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(c.output_of(0, "hxcfgd").find("Successfully matched user 'root' on [" + c.addr6(1)),
              std::string::npos);

    // The library's own client exchange.
    rc = c.run_in_node(1, [&] {
        cf_msg_init(nullptr);
        cl_msg_init(1, nullptr);
        cl_com_am_generic_client("cfgd_daemon_test", nullptr);
        int fd = -1;
        timeval t{5, 0};
        if (cl_msg_tcp_connect(&fd, htons(kPort), addr.c_str(), 0, nullptr, PROTO_IPV4, &t,
                               nullptr) != 0)
            return 1;
        int r = cl_com_p_security_token_exchange(fd, &t, nullptr);
        cl_msg_close(fd);
        return r == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);

    // Faults of the exchange: each closes the connection.
    rc = c.run_in_node(1, [&] {
        for (int k = 0; k < 2; k++) {
            int fd = tcp_connect(addr);
            std::string token;
            long error = 0;
            if (fd < 0 || ask_token(fd, h1, "root", &token, &error) != 0)
                return 10 + k;
            std::string echo = k == 0 ? std::string(64, 'A') : token.substr(0, 63);
            if (echo_token(fd, h1, "root", echo) != EINVAL || !closes_without_reply(fd))
                return 20 + k;
            close(fd);
        }
        // A request before authentication, or op 65 first: closed, no reply.
        for (uint32_t op : {(uint32_t)RELEASE_REQ, (uint32_t)SECURITY_TOKEN_VALIDATE_REQ}) {
            int fd = tcp_connect(addr);
            auto req = cfgd_request(op, 76, h1, "root");
            if (fd < 0 || !send_body(fd, req.data(), req.size()) || !closes_without_reply(fd))
                return 30 + (int)op;
            close(fd);
        }
        // A claim the address does not confirm: GENERIC_ACK op 0, 22.
        int fd = tcp_connect(addr);
        std::string token;
        long error = 0;
        ask_token(fd, h2, "root", &token, &error);
        close(fd);
        return error == 1000 + EINVAL ? 0 : 40;
    });
    EXPECT_EQ(rc, 0);

    // Three replies naming another user: 13 after three queries.
    c.start_ident(2, {"--user", "someone"});
    rc = c.run_in_node(2, [&] {
        int fd = tcp_connect(addr);
        std::string token;
        long error = 0;
        int r = ask_token(fd, h2, "root", &token, &error, 15000);
        close(fd);
        return r == -4 && error == EACCES ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hmtest::count_of(c.output_of(2, "ident"), "query "), 3u);

    // No ident service: 13 at once.
    c.stop(ident1);
    rc = c.run_in_node(1, [&] {
        int fd = tcp_connect(addr);
        std::string token;
        long error = 0;
        int r = ask_token(fd, h1, "root", &token, &error, 5000);
        close(fd);
        return r == -4 && error == EACCES ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(CfgdDaemon, ASilentIdentServiceDelaysNoOtherClient)
{
    TestCluster c(3);
    c.write_peerallow(0, {{c.hostname(1), "root"}, {c.hostname(2), "root"}});
    c.start_cfgd(0);
    c.start_ident(1, {"--user", "root"});
    c.start_ident(2, {"--silent"});
    std::string addr = c.addr4(0), h1 = c.hostname(1), h2 = c.hostname(2);
    std::string done = c.node_dir(0) + "/other-done";
    int waiting_rc = -1;
    std::thread waiting([&] {
        waiting_rc = c.run_in_node(
            2,
            [&] {
                int fd = tcp_connect(addr);
                void *msg = nullptr;
                uint32_t len = 0;
                cl_com_token_build_req(h2.c_str(), "root", 1, "silent", &msg, &len);
                send_body(fd, msg, len);
                free(msg);
                // Nothing arrives while the other client is served.
                for (int i = 0; i < 400 && access(done.c_str(), F_OK) != 0; i++) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) == 1)
                        return 1;
                }
                if (access(done.c_str(), F_OK) != 0)
                    return 2;
                // The ident query is bounded: refused once its time is up.
                std::vector<uint8_t> r;
                if (recv_body(fd, &r, 30000) != 1)
                    return 3;
                return ack_error(r, SECURITY_TOKEN_REQ) == EACCES ? 0 : 4;
            },
            60s);
    });
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        return c.output_of(2, "ident").find("query ") != std::string::npos;
    }));
    int rc = c.run_in_node(1, [&] {
        int fd = tcp_connect(addr);
        int r = fd < 0 ? 1 : authenticate(fd, h1, "root");
        close(fd);
        return r;
    });
    { std::ofstream(done) << "1"; }
    waiting.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(waiting_rc, 0);
}

TEST(CfgdDaemon, WeakModePrivilegesAndDatagrams)
{
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    c.write_peerallow(0, {{c.hostname(1), "root"}, {c.hostname(1), "watcher"}});
    c.start_cfgd(0, {"-d", "-i"});
    std::string addr = c.addr4(0), h0 = c.hostname(0), h1 = c.hostname(1);
    EXPECT_NE(c.output_of(0, "hxcfgd").find("weak security (identd disabled)"), std::string::npos);

    // No ident service on node 1: -i needs none. Privileges by user.
    c.stop_identd(1);
    struct Row {
        const char *user;
        uint32_t op, fixed;
        uint32_t reply_op;
        long error;
    } rows[] = {
        {"root", RELEASE_REQ, 76, RELEASE_ACK, 0},
        {"watcher", RELEASE_REQ, 76, RELEASE_ACK, 0},
        {"watcher", LOG_REQ, 48, GENERIC_ACK, EACCES},
        {"root", SERVICE_QUERY_REQ, 40, GENERIC_ACK, ENOSYS},
        {"stranger", SERVICE_QUERY_REQ, 40, GENERIC_ACK, EACCES},
        {"stranger", RELEASE_REQ, 76, GENERIC_ACK, EACCES},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.user) + " op " + std::to_string(row.op));
        int rc = c.run_in_node(1, [&] {
            auto r = call(addr, h1, row.user, row.op, row.fixed);
            return r.first == row.reply_op && r.second == row.error ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
    EXPECT_NE(c.output_of(0, "hxcfgd").find("WARNING: User stranger from ip address"),
              std::string::npos);

    // Datagrams: a query naming another node is dropped; one naming this
    // node is answered.
    int rc = c.run_in_node(1, [&] {
        if (!cfgd_datagram(addr, cfgd_query(h1, "some-other-node"), 2000).empty())
            return 1;
        auto r = cfgd_datagram(addr, cfgd_query(h1, h0), 5000);
        if (r.size() < 240 || reply_word(r, 4) != CL_QUERY_ACK)
            return 2;
        // A claimed name the address does not confirm gets nothing.
        if (!cfgd_datagram(addr, cfgd_query(h0, h0), 2000).empty())
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---- cluster status query

TEST(CfgdQuery, AnUnconfiguredNodeAnswersFromItsCacheAndRebuildsWhenTheDatabaseChanges)
{
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    std::string addr = c.addr4(0), h0 = c.hostname(0), h1 = c.hostname(1);
    c.write_peerallow(0, {{h1, "root"}});
    ASSERT_EQ(c.run_in_node(0, [] {
        FILE *f = fopen("/etc/redhat-release", "w");
        if (f == nullptr)
            return 1;
        fputs("A\nB\nC\nD\n", f);
        return fclose(f) == 0 ? 0 : 1;
    }), 0);
    c.start_cfgd(0, {"-d"});

    int rc = c.run_in_node(1, [&] {
        auto r = cfgd_datagram(addr, cfgd_query(h1, h0, "search-1"), 5000);
        if (r.size() < 240 || reply_word(r, 4) != CL_QUERY_ACK || reply_word(r, 0) != 33)
            return 1;
        if (reply_text_at(r, 44) != "UNUSED" || reply_word(r, 32) != 0 || reply_word(r, 36) != 0 ||
            reply_word(r, 172) != 0 || reply_word(r, 168) != 0)
            return 2;
        if (reply_word(r, 40) != (0x1 | 0x200))
            return 3;
        if (reply_text_at(r, 84) != h0 || reply_text_of(r, 188) != "A.12.20.00" ||
            reply_text_of(r, 196) != "x86_64" || reply_text_of(r, 204) != "RedHat")
            return 4;
        if (reply_text_of(r, 220) != "A; B; C" || reply_word(r, 224) != 8)
            return 5;
        // The length: 240 and the seven rounded texts, nothing more.
        size_t want = 240;
        for (size_t w : {180u, 192u, 200u, 208u, 216u, 224u, 236u})
            want += (reply_word(r, w) + 3) & ~3u;
        if (r.size() != want || reply_word(r, 236) != 1)
            return 6;
        // Within the minute: the identical bytes.
        if (cfgd_datagram(addr, cfgd_query(h1, h0, "search-2"), 5000) != r)
            return 7;
        // One probe identifier is answered twice, the third is dropped.
        if (cfgd_datagram(addr, cfgd_query(h1, h0, "search-1"), 5000) != r)
            return 8;
        if (!cfgd_datagram(addr, cfgd_query(h1, h0, "search-1"), 2000).empty())
            return 9;
        return 0;
    }, 40s);
    EXPECT_EQ(rc, 0);
    std::string log = c.output_of(0, "hxcfgd");
    EXPECT_NE(log.find("Dropping duplicate query request"), std::string::npos);
    EXPECT_EQ(log.find("Configuration file has been modified"), std::string::npos);

    // A database that names this node: the next query rebuilds.
    {
        cdbfx::Builder b(c.hmconf(0) + "/hxclconfig");
        b.cluster(9, "qclu");
        b.node(h0, 1);
        b.node(h1, 2);
        ASSERT_EQ(b.commit(), 0);
        unlink((c.hmconf(0) + "/hxclconfig.tmp").c_str());
    }
    rc = c.run_in_node(1, [&] {
        auto r = cfgd_datagram(addr, cfgd_query(h1, h0, "search-3"), 5000);
        if (r.size() < 240 || reply_word(r, 4) != CL_QUERY_ACK)
            return 1;
        if (reply_text_at(r, 44) != "qclu" || reply_word(r, 32) != 9 || reply_word(r, 36) == 0)
            return 2;
        if (reply_word(r, 168) != 1 || reply_word(r, 40) != (0x1 | 0x200))
            return 3;
        uint32_t e = reply_word(r, 172);
        std::vector<std::pair<std::string, uint32_t>> seen;
        for (int i = 0; e != 0 && i < 4; i++) {
            if (e + 20 > r.size())
                return 4;
            seen.push_back({reply_text_of(r, e + 4), reply_word(r, e + 12)});
            if (reply_word(r, e + 12) == 1 && reply_word(r, e + 16) != (0x1 | 0x200))
                return 5;
            if (reply_word(r, e + 12) == 2 && reply_word(r, e + 16) != 0)
                return 6;
            e = reply_word(r, e);
        }
        std::vector<std::pair<std::string, uint32_t>> want{{h0, 1}, {h1, 2}};
        return seen == want ? 0 : 7;
    }, 30s);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(c.output_of(0, "hxcfgd").find("Configuration file has been modified"),
              std::string::npos);
}

// The cached reply lives a set time: within it a changed platform text
// does not show and the bytes stay identical (node 1's daemon, the full
// life of a minute, far beyond the test's few seconds); the first query
// after it is answered from a rebuilt reply (node 2's daemon, its life
// shortened by the daemon's test switch).
TEST(CfgdQuery, TheCachedReplyIsRebuiltOnceItsLifeIsOver)
{
    const int life_s = 3;
    TestCluster c(2);
    c.set_platform_var_all("HXCFGD_LOG_LEVEL", "3");
    c.set_platform_var(1, "HXCFGD_TEST_QUERY_CACHE_LIFE", std::to_string(life_s));
    const std::string h[2] = {c.hostname(0), c.hostname(1)};
    c.write_peerallow(0, {{h[1], "root"}});
    c.write_peerallow(1, {{h[0], "root"}});
    auto release_file = [&](int node, const char *text) {
        return c.run_in_node(node, [text] {
            FILE *f = fopen("/etc/redhat-release", "w");
            if (f == nullptr)
                return 1;
            fputs(text, f);
            return fclose(f) == 0 ? 0 : 1;
        });
    };
    // Node `from` queries the daemon of node `to`; the reply's bytes.
    auto query = [&](int from, int to, const std::string &tag) {
        const std::string out = c.node_dir(from) + "/reply";
        unlink(out.c_str());
        int rc = c.run_in_node(from, [&] {
            auto r = cfgd_datagram(c.addr4(to), cfgd_query(h[from], h[to], tag), 5000);
            if (r.size() < 240 || reply_word(r, 4) != CL_QUERY_ACK)
                return 1;
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(r.data()), r.size());
            return 0;
        });
        std::string t = rc == 0 ? hmtest::slurp(out) : std::string();
        return std::vector<uint8_t>(t.begin(), t.end());
    };
    for (int n : {0, 1}) {
        ASSERT_EQ(release_file(n, "A\nB\nC\nD\n"), 0);
        c.start_cfgd(n, {"-d"});
    }

    // Within the life: the identical bytes, the change unseen.
    std::vector<uint8_t> cached = query(1, 0, "life-0");
    ASSERT_FALSE(cached.empty());
    EXPECT_EQ(reply_text_of(cached, 220), "A; B; C");
    ASSERT_EQ(release_file(0, "X\nY\nZ\n"), 0);
    EXPECT_EQ(query(1, 0, "life-1"), cached);

    // After it: the first reply that differs carries the new text, and every
    // reply before it is the cached one.
    auto start = std::chrono::steady_clock::now();
    cached = query(0, 1, "life-0");
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(release_file(1, "X\nY\nZ\n"), 0);
    std::vector<uint8_t> r;
    int n = 0;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        r = query(0, 1, "life-" + std::to_string(++n));
        return r.empty() || r != cached;
    }, 250ms));
    auto changed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(reply_text_of(r, 220), "X; Y; Z");
    // A rebuild for age comes only once the life has passed since the first.
    EXPECT_GE(changed, std::chrono::seconds(life_s));
    std::string log = c.output_of(1, "hxcfgd");
    EXPECT_NE(log.find("Test switch HXCFGD_TEST_QUERY_CACHE_LIFE is set: the cached status query reply lives 3 seconds"),
              std::string::npos) << log;
    EXPECT_EQ(hmtest::count_of(log, "Getting initial configuration information"), 1u);
    EXPECT_NE(log.find("Renewing configuration information"), std::string::npos);
    EXPECT_EQ(c.output_of(0, "hxcfgd").find("Test switch HXCFGD_TEST_QUERY_CACHE_LIFE"), std::string::npos);
}

// A cluster daemon on a node that takes every connection on its local
// socket and holds it, never reading from it. Put in place once the
// configuration daemon runs, so that only the queries meet it. A process
// of its own (no thread of the test), so that the forks of run_in_node copy
// no lock held elsewhere. It counts its connections in a file.
struct SilentClusterDaemon {
    SilentClusterDaemon(TestCluster &c, int node, std::string count_file)
        : path(c.hmrun(node) + "/.hxcored_local_socket"), count_file(std::move(count_file))
    {
    }
    ~SilentClusterDaemon() { stop(); }
    bool start()
    {
        int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lfd < 0)
            return false;
        sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
        if (bind(lfd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 || listen(lfd, 64) != 0) {
            close(lfd);
            return false;
        }
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            // The alarm ends it should the test not.
            alarm(120);
            std::vector<int> held;
            for (int n = 0;;) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                held.push_back(fd);
                std::ofstream(count_file) << ++n;
            }
        }
        close(lfd);
        return pid > 0;
    }
    // Ends it: its connections close and its socket is gone, as when a
    // cluster daemon exits.
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            unlink(path.c_str());
        }
    }
    int accepted() const
    {
        std::string t = hmtest::slurp(count_file);
        return t.empty() ? 0 : atoi(t.c_str());
    }
    std::string path, count_file;
    pid_t pid = -1;
};

// Node 0's configuration daemon, with a silent cluster daemon put in place
// once it runs; node 1 sends the queries.
class CfgdSilentQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
        c.write_peerallow(0, {{h1, "root"}});
        c.start_cfgd(0, {"-d"});
        ASSERT_TRUE(silent.start());
    }
    TestCluster c{2};
    std::string addr = c.addr4(0), h0 = c.hostname(0), h1 = c.hostname(1);
    SilentClusterDaemon silent{c, 0, c.node_dir(1) + "/accepted"};
};

// The query that has to ask the silent daemon waits a bounded time and
// reports the daemon busy, and a query of another session sent meanwhile
// is answered without waiting on that daemon again: once the first wait
// has run out, the daemon is not asked (its socket not opened) until its
// quiet time has passed.
TEST_F(CfgdSilentQuery, ASilentClusterDaemonDelaysNoOtherSession)
{
    auto accepted_now = [&] { return silent.accepted(); };

    int rc = c.run_in_node(1, [&] {
        // The first query has no cached reply: it asks the silent daemon.
        int before = accepted_now();
        std::vector<uint8_t> slow;
        std::thread first([&] { slow = cfgd_datagram(addr, cfgd_query(h1, h0, "first"), 10000); });
        bool waiting = false;
        for (int i = 0; i < 400 && !(waiting = accepted_now() > before); i++)
            usleep(10000);
        auto other = waiting ? cfgd_datagram(addr, cfgd_query(h1, h0, "other"), 5000)
                             : std::vector<uint8_t>();
        first.join();
        if (!waiting)
            return 1;
        if (other.size() < 240 || reply_word(other, 4) != CL_QUERY_ACK)
            return 2;
        if (slow.size() < 240 || reply_word(slow, 4) != CL_QUERY_ACK)
            return 3;
        // Up, busy: the daemon took the connection but gave no status.
        if (reply_word(slow, 40) != (0x2 | 0x4 | 0x200))
            return 4;
        return 0;
    }, 40s);
    EXPECT_EQ(rc, 0) << "1 the first query never reached the cluster daemon, 2 no answer to the other query, 3 none "
                        "to the first, 4 the first not answered busy";
    const std::string out = c.output_of(0, "hxcfgd");
    const size_t gave_up = out.find("The local cluster daemon did not answer within");
    ASSERT_NE(gave_up, std::string::npos) << out;
    EXPECT_EQ(hmtest::count_of(out, "The local cluster daemon did not answer within"), 1u) << out;
    EXPECT_EQ(out.find(".hxcored_local_socket", gave_up), std::string::npos)
        << "the other session's query waited on the silent daemon again:\n" << out.substr(gave_up);
}

// The reply built while the local cluster daemon took the connection (up,
// busy) but no status callback could be set up on it: once that daemon is
// gone, the next query after the daemon's quiet time shows the node down,
// not the cached "up" for the rest of the reply's minute.
TEST_F(CfgdSilentQuery, AClusterDaemonGoneBeforeItsCallbackIsSetUpIsSeenDown)
{
    const uint32_t up_busy = 0x2 | 0x4 | 0x200, down = 0x1 | 0x200;
    int rc = c.run_in_node(1, [&] {
        auto r = cfgd_datagram(addr, cfgd_query(h1, h0, "while-silent"), 10000);
        return r.size() >= 240 && reply_word(r, 40) == up_busy ? 0 : 1;
    }, 20s);
    ASSERT_EQ(rc, 0);
    silent.stop();
    // The daemon leaves a silent cluster daemon alone for 5 s; well within
    // the reply's 60 s the node must be shown down.
    const std::string seen = c.node_dir(1) + "/seen";
    rc = c.run_in_node(1, [&] {
        uint32_t flags = 0;
        for (int i = 0; i < 100 && flags != down; i++) {
            auto r = cfgd_datagram(addr, cfgd_query(h1, h0, "after-" + std::to_string(i)), 5000);
            flags = r.size() >= 240 ? reply_word(r, 40) : 0;
            if (flags != down)
                usleep(200 * 1000);
        }
        std::ofstream(seen) << std::hex << flags;
        return flags == down ? 0 : 1;
    }, 40s);
    EXPECT_EQ(rc, 0) << "last flags 0x" << hmtest::slurp(seen) << "\n" << c.output_of(0, "hxcfgd");
    EXPECT_NE(c.output_of(0, "hxcfgd").find("The hxcored has just gone down"), std::string::npos);
}

// ---- files

// In a process on a node: takes on the identity of the node's user name
// (root stays root), so that the node's ident service vouches for its
// connections. 0, or -1.
int become(const std::string &user)
{
    if (user == "root")
        return 0;
    passwd *pw = getpwnam(user.c_str());
    return pw && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0 ? 0 : -1;
}

// A file request (op 4 or 6) from host as user for path: the 64 fixed
// bytes, the names, then the path; a directory write carries no data.
std::vector<uint8_t> file_request(uint32_t op, const std::string &host, const std::string &user,
                                  const std::string &path, uint32_t mode = 0, uint32_t uid = 0,
                                  uint32_t gid = 0)
{
    std::vector<uint8_t> b = cfgd_request(op, 64, host, user);
    uint32_t at = uint32_t(b.size()), plen = uint32_t(path.size() + 1);
    b.resize(at + ((plen + 3) & ~3u), 0);
    memcpy(b.data() + at, path.c_str(), plen);
    hm_put_be32(b.data() + 32, mode);
    hm_put_be32(b.data() + 36, uid);
    hm_put_be32(b.data() + 40, gid);
    hm_put_be32(b.data() + 44, at);
    hm_put_be32(b.data() + 48, plen);
    if (op == SEND_FILE_REQ)
        hm_put_be32(b.data() + 52, at + plen); // no data: length 0 at 56
    return b;
}

// Requests from another node: a monitor reads this node's database file
// and nothing else; root reads a file only its owner may read; a directory
// sent by root is made with the parents it lacks, only the last one given
// the sender's owner.
TEST(CfgdFiles, ReadsFollowTheFileRuleAndDirectoriesAreMadeAcrossNodes)
{
    TestCluster c(2);
    std::string addr = c.addr4(0), h0 = c.hostname(0), h1 = c.hostname(1);
    c.write_peerallow(0, {{h1, "root"}, {h1, "watcher"}});
    const std::string db = c.hmconf(0) + "/hxclconfig", secret = "/etc/hxsec"; // 10 characters
    ASSERT_EQ(c.run_in_node(0, [&] {
        cdbfx::Builder b(db);
        b.cluster(9, "fclu");
        b.node(h0, 1);
        b.node(h1, 2);
        // Every node of the cluster speaks the strong exchange: users are
        // known by the nodes' ident services.
        b.text("/cluster/security", "A.3.0.0");
        if (b.commit() != 0)
            return 1;
        unlink((db + ".tmp").c_str());
        std::ofstream(secret) << "only root\n";
        return chmod(secret.c_str(), 0600) == 0 ? 0 : 2;
    }), 0);
    const std::string image = hmtest::slurp(db);
    ASSERT_FALSE(image.empty());
    c.add_user(1, "watcher", 2101);
    c.start_cfgd(0, {"-d"});

    struct Row {
        const char *user, *path;
        long error;       // GENERIC_ACK error; -1: the file comes back
        std::string data; // what comes back
    } rows[] = {
        {"watcher", "/etc/hxcluster/hxclconfig", -1, image},
        {"watcher", "/etc/passwd", EACCES, ""},
        {"watcher", "/etc/hxsec", EACCES, ""},
        {"root", "/etc/hxsec", -1, "only root\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + row.path);
        int rc = c.run_in_node(1, [&] {
            if (become(row.user) != 0)
                return 9;
            auto r = exchange(addr, h1, row.user, file_request(GET_FILE_REQ, h1, row.user, row.path));
            if (row.error >= 0)
                return ack_error(r, GET_FILE_REQ) == row.error ? 0 : 1;
            if (r.size() < 64 || reply_word(r, 4) != GET_FILE_ACK)
                return 2;
            uint32_t off = reply_word(r, 52), len = reply_word(r, 56);
            if (off > r.size() || len != r.size() - off)
                return 3;
            // Behind the path, padded to words.
            if (std::string(row.path) == secret && off != 76)
                return 4;
            return std::string(r.begin() + off, r.end()) == row.data ? 0 : 5;
        });
        EXPECT_EQ(rc, 0);
    }
    std::string log = c.output_of(0, "hxcfgd");
    EXPECT_NE(log.find("WARNING: User (watcher) from ip address"), std::string::npos) << log;
    EXPECT_NE(log.find("does not have privileges to retrieve file /etc/passwd."), std::string::npos) << log;
    // The user is the one node 1's ident service names: root claiming to
    // be watcher is refused.
    int refused = c.run_in_node(1, [&] {
        return exchange(addr, h1, "watcher", file_request(GET_FILE_REQ, h1, "watcher", "/etc/hxcluster/hxclconfig"))
                       .empty()
                   ? 0
                   : 1;
    });
    EXPECT_EQ(refused, 0) << c.output_of(0, "hxcfgd");

    // A directory two levels below an existing one.
    const std::string top = c.node_dir(0) + "/a", leaf = top + "/b/c";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    int rc = c.run_in_node(1, [&] {
        auto r = exchange(addr, h1, "root",
                          file_request(SEND_FILE_REQ, h1, "root", leaf, S_IFDIR | 0750, 1234, 2345));
        return ack_error(r, SEND_FILE_REQ) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.output_of(0, "hxcfgd");
    struct stat mid {}, last {};
    ASSERT_EQ(stat((top + "/b").c_str(), &mid), 0);
    ASSERT_EQ(stat(leaf.c_str(), &last), 0);
    EXPECT_TRUE(S_ISDIR(mid.st_mode));
    EXPECT_EQ(mid.st_uid, 0u);
    EXPECT_TRUE(S_ISDIR(last.st_mode));
    EXPECT_EQ(last.st_mode & 07777, 0750u);
    EXPECT_EQ(last.st_uid, 1234u);
    EXPECT_EQ(last.st_gid, 2345u);
}

// Levels from access-control policies in the database: package and full
// administrators read the $HMCONF tree and files every local user may
// read, whatever their owner; a file only its owner may read is refused
// them outside $HMCONF, as it is to a monitor, who reads only the
// database file.
TEST(CfgdFiles, AdministratorsFromPoliciesReadConfigurationAndWorldReadableFilesOnly)
{
    TestCluster c(2);
    std::string addr = c.addr4(0), h0 = c.hostname(0), h1 = c.hostname(1);
    const std::string db = c.hmconf(0) + "/hxclconfig", inside = c.hmconf(0) + "/hxsec.conf";
    const std::string open_file = "/etc/hxopen", secret = "/etc/hxsec";
    ASSERT_EQ(c.run_in_node(0, [&] {
        cdbfx::Builder b(db);
        b.cluster(9, "fclu");
        b.node(h0, 1);
        b.node(h1, 2);
        b.acp_user(h1, "packer", CF_ROLE_PACKAGE_ADMIN);
        b.acp_user(h1, "fuller", CF_ROLE_FULL_ADMIN, 2);
        b.acp_user(h1, "watcher", CF_ROLE_MONITOR, 3);
        b.text("/cluster/security", "A.3.0.0");
        if (b.commit() != 0)
            return 1;
        unlink((db + ".tmp").c_str());
        // Owned by someone else: the rule looks at the mode bits only.
        std::ofstream(open_file) << "everyone\n";
        std::ofstream(secret) << "only its owner\n";
        std::ofstream(inside) << "configuration\n";
        if (chown(open_file.c_str(), 1234, 1234) != 0 || chmod(open_file.c_str(), 0644) != 0)
            return 2;
        return chmod(secret.c_str(), 0600) == 0 && chmod(inside.c_str(), 0600) == 0 ? 0 : 3;
    }), 0);
    const std::string image = hmtest::slurp(db);
    ASSERT_FALSE(image.empty());
    // No trusted-host file: every level below comes from the policies.
    uid_t uid = 2101;
    for (const char *user : {"packer", "fuller", "watcher", "stranger"})
        c.add_user(1, user, uid++);
    c.start_cfgd(0, {"-d"});

    struct Row {
        const char *user;
        std::string path;
        long error;       // GENERIC_ACK error; -1: the file comes back
        std::string data; // what comes back
    } rows[] = {
        {"packer", open_file, -1, "everyone\n"},
        {"packer", inside, -1, "configuration\n"},
        {"packer", "/etc/hxcluster/hxclconfig", -1, image},
        {"packer", secret, EACCES, ""},
        {"fuller", open_file, -1, "everyone\n"},
        {"fuller", inside, -1, "configuration\n"},
        {"fuller", secret, EACCES, ""},
        {"watcher", "/etc/hxcluster/hxclconfig", -1, image},
        {"watcher", open_file, EACCES, ""},
        {"stranger", "/etc/hxcluster/hxclconfig", EACCES, ""}, // no policy
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + row.path);
        int rc = c.run_in_node(1, [&] {
            if (become(row.user) != 0)
                return 9;
            auto r = exchange(addr, h1, row.user, file_request(GET_FILE_REQ, h1, row.user, row.path));
            if (row.error >= 0)
                return ack_error(r, GET_FILE_REQ) == row.error ? 0 : 1;
            if (r.size() < 64 || reply_word(r, 4) != GET_FILE_ACK)
                return 2;
            uint32_t off = reply_word(r, 52), len = reply_word(r, 56);
            if (off > r.size() || len != r.size() - off)
                return 3;
            return std::string(r.begin() + off, r.end()) == row.data ? 0 : 5;
        });
        EXPECT_EQ(rc, 0) << c.output_of(0, "hxcfgd");
    }
    // One WARNING line per refused read, naming the user, the requesting
    // address (with its port) and the file.
    std::string log = c.output_of(0, "hxcfgd");
    auto warned = [&](const std::string &user, const std::string &file) {
        std::istringstream in(log);
        std::string line, who = "WARNING: User (" + user + ") from ip address " + c.addr4(1) + ":";
        while (std::getline(in, line))
            if (line.find(who) != std::string::npos &&
                line.find(" does not have privileges to retrieve file " + file + ".  ") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(warned("packer", secret)) << log;
    EXPECT_TRUE(warned("fuller", secret)) << log;
    EXPECT_TRUE(warned("watcher", open_file)) << log;
    EXPECT_FALSE(warned("packer", open_file)) << log;
}

// ---- relay-daemon check

// Sends one op-74 datagram per socket to the local daemon, then collects
// the answers: the socket index and ack error of each, in arrival order.
std::vector<std::pair<int, long>> relay_checks(const std::string &to, const std::string &host,
                                               int count, int ms)
{
    std::vector<int> socks;
    auto f = hmtest::cfgd_frame(cfgd_request(PROXY_RESTART_REQ, 32, host, "root"));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
    for (int i = 0; i < count; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socks.push_back(s);
    }
    std::vector<std::pair<int, long>> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while ((int)got.size() < count && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> p;
        for (int s : socks)
            p.push_back(pollfd{s, POLLIN, 0});
        if (poll(p.data(), p.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < p.size(); i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            uint8_t buf[2048];
            ssize_t n = recv(socks[i], buf, sizeof buf, 0);
            std::vector<uint8_t> b(buf + (n > 12 ? 12 : 0), buf + (n > 12 ? n : 0));
            got.push_back({(int)i, ack_error(b, PROXY_RESTART_REQ)});
        }
    }
    for (int s : socks)
        close(s);
    return got;
}

// Writes the node's /etc/init.d/hxrelay (the relay daemon's init script).
bool install_relay_init_script(TestCluster &c, int node, const std::string &script)
{
    return c.run_in_node(node, [&] {
        mkdir("/etc/init.d", 0755);
        FILE *f = fopen("/etc/init.d/hxrelay", "w");
        if (f == nullptr)
            return 1;
        fputs(script.c_str(), f);
        fclose(f);
        return chmod("/etc/init.d/hxrelay", 0755);
    }) == 0;
}

TEST(CfgdRelay, ChecksDuringOneRestartShareItAndAreAnsweredInOrder)
{
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    std::string h0 = c.hostname(0), runs = c.node_dir(0) + "/relay_runs";
    std::string sock = c.hmrun(0) + "/.hxrelayd.root.socket";
    // The init script starts a stand-in relay daemon that listens after
    // two seconds, and records each run.
    std::string script = "#!/bin/sh\necho \"$1\" >> " + runs +
                         "\n(sleep 2; exec python3 -c \"import socket,time; s=socket.socket(socket.AF_UNIX); "
                         "s.bind('" + sock + "'); s.listen(8); time.sleep(60)\") >/dev/null 2>&1 &\nexit 0\n";
    ASSERT_TRUE(install_relay_init_script(c, 0, script));
    c.start_cfgd(0, {"-d"});

    std::vector<std::pair<int, long>> got;
    int rc = c.run_in_node(0, [&] {
        got = relay_checks("127.0.0.1", h0, 3, 25000);
        std::vector<std::pair<int, long>> want{{0, 0}, {1, 0}, {2, 0}};
        return got == want ? 0 : 1;
    }, 40s);
    EXPECT_EQ(rc, 0);
    std::ifstream in(runs);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "restart\n") << "one restart for the three checks";
    // Reachable now: answered at once, no restart.
    rc = c.run_in_node(0, [&] {
        auto r = relay_checks("127.0.0.1", h0, 1, 5000);
        return r.size() == 1 && r[0].second == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    std::ifstream in2(runs);
    std::string again((std::istreambuf_iterator<char>(in2)), {});
    EXPECT_EQ(again, "restart\n");

    // From another node: dropped without an answer.
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    rc = c.run_in_node(1, [&] {
        auto r = relay_checks(c.addr4(0), c.hostname(1), 1, 2000);
        return r.empty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(c.output_of(0, "hxcfgd").find("Dropping relay check from"), std::string::npos);
}

TEST(CfgdRelay, ARelayDaemonThatNeverComesBackTimesOut)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    ASSERT_TRUE(install_relay_init_script(c, 0, "#!/bin/sh\nexit 1\n"));
    c.start_cfgd(0, {"-d"});
    std::string h0 = c.hostname(0);
    int rc = c.run_in_node(0, [&] {
        auto r = relay_checks("127.0.0.1", h0, 2, 40000);
        std::vector<std::pair<int, long>> want{{0, ETIMEDOUT}, {1, ETIMEDOUT}};
        return r == want ? 0 : 1;
    }, 60s);
    EXPECT_EQ(rc, 0);
    // The daemon answers the checks, then logs why.
    EXPECT_TRUE(hmtest::wait_until(5s, [&] {
        return c.output_of(0, "hxcfgd").find("Unable to connect to Hexmoor command proxy daemon after 20 seconds.") !=
               std::string::npos;
    })) << c.output_of(0, "hxcfgd");
}

// Started for datagrams (-p) with a 2 s idle time-out, the daemon stays up
// for a relay check whose restarted relay daemon listens only after 6 s,
// answers it, and ends once idle again.
TEST(CfgdRelay, AnIdleDatagramDaemonWaitsForItsPendingCheck)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    c.set_platform_var(0, "HXCFGD_UDP_IDLE_TIMEOUT", "2");
    std::string h0 = c.hostname(0);
    std::string sock = c.hmrun(0) + "/.hxrelayd.root.socket";
    std::string script = "#!/bin/sh\n(sleep 6; exec python3 -c \"import socket,time; s=socket.socket(socket.AF_UNIX); "
                         "s.bind('" + sock + "'); s.listen(8); time.sleep(60)\") >/dev/null 2>&1 &\nexit 0\n";
    ASSERT_TRUE(install_relay_init_script(c, 0, script));
    pid_t stub = c.spawn(0, {bin("tests/inetd_stub"), "--udp", std::to_string(kPort), "--", bin("hxcfgd"), "-p"},
                         "inetd_udp");
    ASSERT_TRUE(hmtest::wait_until(5s, [&] {
        return c.run(0, {"ss", "-Hlnu"}, 5s).output.find(":5302") != std::string::npos;
    }));
    long long sent = now_ms();
    int rc = c.run_in_node(0, [&] {
        auto r = relay_checks("127.0.0.1", h0, 1, 25000);
        return r.size() == 1 && r[0].second == 0 ? 0 : 1;
    }, 40s);
    long long answered = now_ms();
    EXPECT_EQ(rc, 0) << c.output_of(0, "inetd_udp");
    EXPECT_GE(answered - sent, 5000) << "answered before the relay daemon listened";
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return c.output_of(0, "inetd_udp").find("exit ") != std::string::npos;
    }));
    std::string out = c.output_of(0, "inetd_udp");
    EXPECT_EQ(hmtest::count_of(out, "start "), 1u) << out;
    c.stop(stub);
}

// A stand-in relay daemon: answers every framed request on its socket with
// the body kept in a file and appends each request to a log.
const char *kFakeRelayd = R"(import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
body = open(sys.argv[2], 'rb').read()
while True:
    c, _ = s.accept()
    h = b''
    while len(h) < 12:
        d = c.recv(12 - len(h))
        if not d:
            break
        h += d
    if len(h) < 12:
        c.close()
        continue
    n = struct.unpack('>I', h[8:12])[0]
    got = b''
    while len(got) < n:
        d = c.recv(n - len(got))
        if not d:
            break
        got += d
    open(sys.argv[3], 'ab').write(got + b'\n')
    try:
        c.sendall(bytes([0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12]) + struct.pack('>I', len(body)) + body)
    except OSError:
        pass
    c.close()
)";

// Node 0 of c gets an init script that starts the stand-in relay daemon
// after a second (answering a modular package's attributes) and records
// each run, and a running hxcfgd -d.
struct StoppedRelay {
    std::string runs, requests;
};
StoppedRelay stopped_relay_daemon(TestCluster &c)
{
    std::string dir = c.node_dir(0);
    StoppedRelay r{dir + "/relay_runs", dir + "/relay_requests"};
    std::string sock = c.hmrun(0) + "/.hxrelayd.root.socket";
    yo *attrs = yo_map_create();
    yo_set_string(attrs, "attributes/service_name", "db");
    size_t len = 0;
    char *text = yo_serialize(attrs, &len);
    yo_delete(&attrs);
    std::ofstream(dir + "/relay_reply", std::ios::binary) << std::string("0\0UPCC\0", 7) << text;
    hm_free(text);
    std::ofstream(dir + "/fake_hxrelayd.py") << kFakeRelayd;
    std::string script = "#!/bin/sh\necho \"$1\" >> " + r.runs + "\n(sleep 1; exec timeout 60 python3 " + dir +
                         "/fake_hxrelayd.py " + sock + " " + dir + "/relay_reply " + r.requests +
                         ") >/dev/null 2>&1 &\nexit 0\n";
    EXPECT_TRUE(install_relay_init_script(c, 0, script));
    c.start_cfgd(0, {"-d"});
    return r;
}

// In the node: 0 when the client got the stand-in's answer and its
// restart check went out over the given family, else the failed check.
int get_env_through_restart(const char *family)
{
    platform_vars_set_file_for_test("/etc/hxcluster.conf");
    cl_msg_init(1, nullptr);
    hmtest::LogCapture log;
    int kind = -1;
    yo *map = nullptr;
    char *env = nullptr;
    if (hxrelayd_client_get_pkg_env("pkg1", &kind, &map, &env, nullptr) != 0)
        return 10 + errno % 100;
    const char *svc = map != nullptr ? yo_get_string(map, "attributes/service_name") : nullptr;
    int r = kind == HXRELAYD_KIND_UPCC && env == nullptr && svc != nullptr && std::string(svc) == "db" ? 0 : 2;
    yo_delete(&map);
    if (r == 0 && log.count(std::string("Sent a hxrelayd restart request using ") + family + "\n") != 1)
        r = 3;
    return r;
}

// What the stand-in saw: one restart check and one request for pkg1.
void expect_one_restart_and_request(const StoppedRelay &r)
{
    EXPECT_EQ(hmtest::slurp(r.runs), "restart\n") << "one restart check for the request";
    std::string got = hmtest::slurp(r.requests);
    EXPECT_NE(got.find("get_pkg_env_yo"), std::string::npos) << got;
    EXPECT_NE(got.find("pkg1"), std::string::npos) << got;
}

TEST(CfgdRelay, TheClientRestartsAStoppedRelayDaemonOnceAndGetsItsAnswer)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    StoppedRelay r = stopped_relay_daemon(c);
    EXPECT_EQ(c.run_in_node(0, [] { return get_env_through_restart("IPv4"); }, 60s), 0)
        << c.output_of(0, "hxcfgd");
    expect_one_restart_and_request(r);
}

// On a node whose loopback has no 127.0.0.1 the restart check goes to the
// configuration daemon over ::1.
TEST(CfgdRelay, WithoutIpv4LoopbackTheRestartCheckGoesOverIpv6)
{
    TestCluster c(1);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    StoppedRelay r = stopped_relay_daemon(c);
    auto del = c.run(0, {"ip", "addr", "del", "127.0.0.1/8", "dev", "lo"});
    ASSERT_EQ(del.status, 0) << del.output;
    EXPECT_EQ(c.run_in_node(0, [] { return get_env_through_restart("IPv6"); }, 60s), 0)
        << c.output_of(0, "hxcfgd");
    expect_one_restart_and_request(r);
}

// ---- database sync

using cdbfx::set_image_version;

// A database of cluster "sclu" with the given nodes, of data version v.
bool write_sync_db(const std::string &file, const std::vector<std::string> &nodes, uint32_t v)
{
    {
        cdbfx::Builder b(file);
        b.cluster(21, "sclu");
        uint32_t id = 1;
        for (const std::string &n : nodes)
            b.node(n, id++);
        if (b.commit() != 0)
            return false;
    }
    unlink((file + ".tmp").c_str());
    return set_image_version(file, v);
}

// CDB_SYNC_REQ to the daemon at addr naming node with version: the ack's error.
long cdb_sync_on(const std::string &addr, const std::string &me, uint32_t version, const std::string &node)
{
    int fd = tcp_connect(addr);
    if (fd < 0 || authenticate(fd, me, "root") != 0) {
        if (fd >= 0)
            close(fd);
        return -100;
    }
    auto req = cfgd_request(CDB_SYNC_REQ, 44, me, "root");
    uint32_t at = (uint32_t)req.size();
    req.resize(at + ((node.size() + 4) & ~size_t(3)), 0);
    memcpy(req.data() + at, node.c_str(), node.size() + 1);
    hm_put_be32(req.data() + 32, version);
    hm_put_be32(req.data() + 36, at);
    hm_put_be32(req.data() + 40, (uint32_t)node.size() + 1);
    std::vector<uint8_t> r;
    long e = send_body(fd, req.data(), req.size()) && recv_body(fd, &r, 30000) == 1 ? ack_error(r, CDB_SYNC_REQ)
                                                                                   : -200;
    close(fd);
    return e;
}

TEST(CfgdSync, ANodeFetchesTheNewerDatabaseOrPutsItsOwnAsideWhenRemoved)
{
    TestCluster c(2);
    for (int i : {0, 1})
        c.set_platform_var(i, "HXCFGD_LOG_LEVEL", "3");
    std::string h0 = c.hostname(0), h1 = c.hostname(1);
    std::string db0 = c.hmconf(0) + "/hxclconfig", db1 = c.hmconf(1) + "/hxclconfig";
    ASSERT_TRUE(write_sync_db(db0, {h0, h1}, 7));
    ASSERT_TRUE(write_sync_db(db1, {h0, h1}, 5));
    c.write_peerallow(0, {{h1, "root"}});
    c.write_peerallow(1, {{h1, "root"}});
    c.start_ident(1, {"--user", "root"});
    c.start_cfgd(0, {"-d"});
    c.start_cfgd(1, {"-d"});
    // The ack's error (200 when there was none).
    auto sync = [&](uint32_t v) {
        return long(c.run_in_node(1, [&] {
            long e = cdb_sync_on("127.0.0.1", h1, v, h0);
            return e >= 0 && e < 200 ? int(e) : 200;
        }, 60s));
    };
    auto slurp = [](const std::string &f) {
        std::ifstream in(f, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // At 5, told that node 0 has 7: fetched whole.
    EXPECT_EQ(sync(7), 0);
    EXPECT_EQ(slurp(db1), slurp(db0));
    // The same version again: nothing to transfer.
    EXPECT_EQ(sync(7), 0);
    std::string log1 = c.output_of(1, "hxcfgd");
    EXPECT_NE(log1.find("Configuration is already in sync"), std::string::npos);
    size_t syncs = 0;
    for (size_t at = 0; (at = log1.find("Syncing configuration information from node", at)) != std::string::npos; at++)
        syncs++;
    EXPECT_EQ(syncs, 1u);
    // Node 0's file stays older than the version it is said to hold.
    EXPECT_EQ(sync(9), EINVAL);
    EXPECT_NE(c.output_of(1, "hxcfgd").find("on disk configuration's version on that node is 7"), std::string::npos);
    EXPECT_EQ(slurp(db1), slurp(db0));
    // Node 1 removed from node 0's cluster: its database goes aside.
    std::string kept = slurp(db1);
    ASSERT_TRUE(write_sync_db(db0, {h0}, 8));
    EXPECT_EQ(sync(8), ENOENT);
    EXPECT_NE(access(db1.c_str(), F_OK), 0);
    EXPECT_EQ(slurp(db1 + ".removed"), kept);
    if (HasFailure())
        c.dump_logs();
}

// Nodes of two releases: node 0 (N, the one with the latest
// configuration) and node 1 (the one that syncs) each have a fake
// $HMSBIN/convert that records its arguments, fails while a flag file
// exists and otherwise writes a prepared image over the file after "-f".
struct ReleaseSync {
    TestCluster c{2};
    std::string h0 = c.hostname(0), h1 = c.hostname(1);
    std::string db0 = c.hmconf(0) + "/hxclconfig", db1 = c.hmconf(1) + "/hxclconfig";

    std::string args(int n) const { return c.node_dir(n) + "/convert.args"; }
    std::string fail_flag(int n) const { return c.node_dir(n) + "/convert.fail"; }
    std::string image(int n) const { return c.node_dir(n) + "/convert.image"; }

    // release0/release1: the test switch's value on each node ("" for none).
    bool start(const std::string &release0, const std::string &release1)
    {
        const std::string releases[] = {release0, release1};
        for (int n : {0, 1}) {
            c.set_platform_var(n, "HXCFGD_LOG_LEVEL", "3");
            std::string sbin = c.node_dir(n) + "/sbin";
            mkdir(sbin.c_str(), 0755);
            c.set_platform_var(n, "HMSBIN", sbin);
            if (!releases[n].empty())
                c.set_platform_var(n, "HM_TEST_RELEASE", releases[n]);
            std::ofstream(sbin + "/convert") << "#!/bin/sh\n"
                                             << "echo \"$@\" >> " << args(n) << "\n"
                                             << "[ -e " << fail_flag(n) << " ] && exit 1\n"
                                             << "[ \"$1\" = -f ] && /bin/cp " << image(n) << " \"$2\"\n"
                                             << "exit 0\n";
            if (chmod((sbin + "/convert").c_str(), 0755) != 0)
                return false;
        }
        if (!write_sync_db(db0, {h0, h1}, 7) || !write_sync_db(db1, {h0, h1}, 5))
            return false;
        c.write_peerallow(0, {{h1, "root"}});
        c.write_peerallow(1, {{h1, "root"}});
        c.start_ident(1, {"--user", "root"});
        c.start_cfgd(0, {"-d"});
        c.start_cfgd(1, {"-d"});
        return true;
    }
    // Node 1 is told that node 0 holds version v: the ack's error (200
    // when there was none).
    long sync(uint32_t v)
    {
        return long(c.run_in_node(1, [&] {
            long e = cdb_sync_on("127.0.0.1", h1, v, h0);
            return e >= 0 && e < 200 ? int(e) : 200;
        }, 120s));
    }
    // Files in dir whose names begin with prefix.
    static std::vector<std::string> files_like(const std::string &dir, const std::string &prefix)
    {
        std::vector<std::string> out;
        std::string listing = hmtest::run_command({"ls", "-1", dir}).output;
        std::istringstream in(listing);
        for (std::string f; std::getline(in, f);)
            if (f.compare(0, prefix.size(), prefix) == 0)
                out.push_back(f);
        return out;
    }
    // After a sync to 7 that node n (the newer) converted for: node 1's
    // database is node n's prepared image, node n's convert ran once with
    // an argument line that begins with prefix, the other node's never,
    // and no "hxclconfig." file is left in dir. The argument line.
    std::string expect_converted(int n, const std::string &prefix, const std::string &dir)
    {
        EXPECT_EQ(sync(7), 0);
        EXPECT_TRUE(hmtest::slurp(db1) == hmtest::slurp(image(n))) << "the converted image is the database";
        std::string line = hmtest::slurp(args(n));
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        EXPECT_EQ(hmtest::count_of(line, "\n"), 1u) << line;
        EXPECT_TRUE(hmtest::slurp(args(1 - n)).empty()) << "nothing converted on the older node";
        EXPECT_TRUE(files_like(dir, "hxclconfig.").empty());
        return line;
    }
    // A conversion on node n that fails (its flag file) when node 0 holds
    // 9: 22, node 1's database byte for byte as before, node n's convert
    // run a second time, and no "hxclconfig." file left in dir.
    void expect_failed_conversion(int n, const std::string &dir)
    {
        std::string before = hmtest::slurp(db1);
        std::ofstream(fail_flag(n)) << "x";
        ASSERT_TRUE(write_sync_db(db0, {h0, h1}, 9));
        EXPECT_EQ(sync(9), EINVAL);
        EXPECT_TRUE(hmtest::slurp(db1) == before);
        EXPECT_EQ(hmtest::count_of(hmtest::slurp(args(n)), "\n"), 2u);
        EXPECT_TRUE(files_like(dir, "hxclconfig.").empty());
    }
};

// The prepared image a fake conversion writes: a database of the same
// cluster with one more node, so it differs from every other image here.
bool write_converted_image(const ReleaseSync &s, const std::string &file, uint32_t v)
{
    return write_sync_db(file, {s.h0, s.h1, "convertednode"}, v);
}

TEST(CfgdSync, AnOlderNodeTakesTheImageConvertedDownOnTheNewerNode)
{
    ReleaseSync s;
    ASSERT_TRUE(write_converted_image(s, s.image(0), 7));
    ASSERT_TRUE(s.start("", "A.12.10.00"));
    EXPECT_TRUE(hmtest::wait_until(30s, [&] {
        return s.c.output_of(1, "hxcfgd").find("Test switch HM_TEST_RELEASE: reporting product release A.12.10.00") !=
               std::string::npos;
    })) << "the switch is logged";

    // Node 1 (older) at 5, node 0 at 7: converted on node 0 for node 1's
    // release, in a file of node 0's run directory that is gone afterwards.
    std::string args = s.expect_converted(0, "-f " + s.c.hmrun(0) + "/hxclconfig." + s.h1 + ".", s.c.hmrun(0));
    EXPECT_NE(args.find(" -r A.12.10.00\n"), std::string::npos) << args;

    // A conversion that fails on node 0: 22, our database as it was, and
    // node 0's file removed all the same.
    ASSERT_NO_FATAL_FAILURE(s.expect_failed_conversion(0, s.c.hmrun(0)));
    EXPECT_NE(s.c.output_of(1, "hxcfgd").find("Unable to down-convert the configuration on node " + s.h0),
              std::string::npos);
    if (HasFailure())
        s.c.dump_logs();
}

TEST(CfgdSync, ANewerNodeConvertsACopyUpAndKeepsItsDatabaseWhenThatFails)
{
    ReleaseSync s;
    ASSERT_TRUE(write_converted_image(s, s.image(1), 7));
    ASSERT_TRUE(s.start("A.12.10.00", ""));

    // Node 1 (newer) at 5 takes node 0's 7 and converts a copy beside its
    // database, which the converted copy then replaces.
    std::string args = s.expect_converted(1, "-f " + s.db1 + ".convert.", s.c.hmconf(1));
    EXPECT_EQ(args.find(" -r"), std::string::npos) << args;

    // A failing up-conversion: 22 and the database byte for byte as before.
    ASSERT_NO_FATAL_FAILURE(s.expect_failed_conversion(1, s.c.hmconf(1)));
    if (HasFailure())
        s.c.dump_logs();
}

// ---- configuration change lock

// The lock's answer on an authenticated connection: the ack error, or -1.
long lock_on(int fd, uint32_t op, const std::string &host)
{
    auto req = cfgd_request(op, 48, host, "root");
    uint32_t at = (uint32_t)req.size();
    const std::string path = "$HMCONF/config.lck";
    req.resize(at + ((path.size() + 4) & ~size_t(3)), 0);
    memcpy(req.data() + at, path.c_str(), path.size() + 1);
    hm_put_be32(req.data() + 40, at);
    hm_put_be32(req.data() + 44, (uint32_t)path.size() + 1);
    std::vector<uint8_t> r;
    if (!send_body(fd, req.data(), req.size()) || recv_body(fd, &r, 5000) != 1)
        return -1;
    return ack_error(r, op);
}

TEST(CfgdLock, TwoConnectionProcessesExcludeEachOther)
{
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    std::string h1 = c.hostname(1), addr = c.addr4(0);
    c.write_peerallow(0, {{h1, "root"}});
    c.spawn(0, {bin("tests/inetd_stub"), "--tcp", std::to_string(kPort), "--", bin("hxcfgd"), "-c"},
            "inetd_tcp");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        return c.run_in_node(1, [&] {
            int fd = tcp_connect(addr);
            if (fd < 0)
                return 1;
            close(fd);
            return 0;
        }) == 0;
    }));
    int rc = c.run_in_node(1, [&] {
        int a = tcp_connect(addr), b = tcp_connect(addr);
        if (a < 0 || b < 0 || authenticate(a, h1, "root") != 0 || authenticate(b, h1, "root") != 0)
            return 1;
        if (lock_on(b, CONF_UNLOCK_REQ, h1) != ENXIO)
            return 2;
        if (lock_on(a, CONF_LOCK_REQ, h1) != 0)
            return 3;
        long busy = lock_on(b, CONF_LOCK_REQ, h1);
        if (busy != EAGAIN && busy != EACCES)
            return 4;
        close(a); // its process ends and the lock with it
        long again = -1;
        for (int i = 0; i < 50 && again != 0; i++) {
            again = lock_on(b, CONF_LOCK_REQ, h1);
            if (again != 0)
                usleep(100000);
        }
        if (again != 0)
            return 5;
        if (lock_on(b, CONF_UNLOCK_REQ, h1) != 0)
            return 6;
        close(b);
        return 0;
    }, 40s);
    EXPECT_EQ(rc, 0);
}

} // namespace
