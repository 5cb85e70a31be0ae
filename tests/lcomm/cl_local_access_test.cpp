// Access requests, to the daemon's local IPC server with its real access
// service (the program lcomm_srv): requests of either address family come
// back as connections carrying their names, a root program's own
// connect-back, the requests the service refuses without connecting, and
// the order of reply and connection.  The scripted stand-in of the daemon
// plays the faults: answers other than an acceptance, a missing or silent
// service, a refused IPv4 request with the fall-back to ::1, a stranger
// connecting first, and no connect-back at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lcomm/cl_local.h"
#include "lcomm/cl_local_access.h"
#include "lcomm/support/lcomm_srv_process.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/wait.h"

using hmtest::AccessPlay;
using hmtest::LcommAnswer;
using hmtest::LcommFrame;

namespace {

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

// The decoded data of an access request.
struct Request {
    uint32_t op, version, min_version, ip4, port, privilege;
    std::string ip6, host, user, program;
};

bool decode(const std::string &d, Request *r)
{
    if (d.size() < 64)
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data());
    r->op = hm_get_be32(p);
    r->version = hm_get_be32(p + 4);
    r->min_version = hm_get_be32(p + 8);
    r->ip4 = hm_get_be32(p + 12);
    r->port = hm_get_be32(p + 16);
    r->privilege = hm_get_be32(p + 20);
    r->ip6 = d.substr(48, 16);
    std::string *names[] = {&r->host, &r->user, &r->program};
    for (int i = 0; i < 3; ++i) {
        uint32_t off = hm_get_be32(p + 24 + 8 * i), len = hm_get_be32(p + 28 + 8 * i);
        if (off > d.size() || len > d.size() - off)
            return false;
        *names[i] = d.substr(off, len);
    }
    return true;
}

std::vector<Request> access_requests(hmtest::LcommTestServer &s)
{
    std::vector<Request> out;
    for (const LcommFrame &f : s.frames())
        if (f.hdr.op == LCOMM_OP_REQUEST && f.hdr.service_id == LCOMM_SERVICE_ACCESS) {
            Request r{};
            if (decode(f.data, &r))
                out.push_back(r);
        }
    return out;
}

std::string v6_bytes(const char *text)
{
    uint8_t a[16] = {};
    inet_pton(AF_INET6, text, a);
    return std::string(reinterpret_cast<char *>(a), 16);
}

class Access : public ::testing::Test {
  protected:
    hmtest::LcommTestServer server;
    hmtest::LogCapture logs;

    void SetUp() override
    {
        ASSERT_TRUE(server.scratch().platform("HMRUN=" + server.dir() + "\n"));
        cl_local_access_set_waits_for_test(2, 2);
    }
    void TearDown() override { cl_local_access_set_waits_for_test(0, 0); }
    // The connection serves a request (the stand-in answers "reply").
    void expect_usable(int fd)
    {
        ASSERT_TRUE(cl_local_has_conn(fd));
        lcomm_msg *reply = nullptr;
        timeval t = {5, 0};
        ASSERT_EQ(0, cl_local_cl_send(fd, 46, "x", 1, LCOMM_OP_REQUEST, &reply, &t, nullptr))
            << strerror(errno);
        EXPECT_EQ(std::string(static_cast<char *>(reply->data), reply->data_length), "reply");
        cl_local_cl_free(&reply);
        cl_local_cl_disconnect(fd, nullptr);
    }
};

TEST_F(Access, DaemonAnswersOtherThanAcceptanceFail)
{
    struct Case {
        AccessPlay play;
        int err;
        const char *line;
    };
    AccessPlay refused, other, shortened;
    refused.error = EACCES;
    other.status = 5;
    shortened.short_reply = true;
    Case cases[] = {
        {refused, EACCES, "Error sending the lcomm_access_request to hxcored: 13 (Permission denied)"},
        {other, EPROTO, "Error: unknown reply type from hxcored."},
        {shortened, EPROTO, "Error: unknown reply type from hxcored."},
    };
    for (Case &c : cases) {
        c.play.connect_back = false;
        server.play_access(c.play);
        logs.clear();
        errno = 0;
        EXPECT_EQ(-1, cl_local_request_access(0x7f000001, nullptr, 4000, "h", "root", "p",
                                              LCOMM_PRIV_ROOT));
        EXPECT_EQ(errno, c.err) << c.line;
        EXPECT_EQ(logs.count(c.line), 1) << c.line;
    }
    EXPECT_EQ(server.connect_backs(), 0);
}

TEST_F(Access, ServiceMissingOrSilentDaemonFails)
{
    // Without the access service the daemon answers error 2.
    LcommAnswer missing;
    missing.kind = LcommAnswer::ERROR_ACK;
    missing.error = 2;
    server.answer(LCOMM_SERVICE_ACCESS, missing);
    errno = 0;
    EXPECT_EQ(-1, cl_local_request_access(0x7f000001, nullptr, 4000, "h", "root", "p", 40));
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(logs.count("Error with cl_local_cl_send"), 1);

    // A daemon that never answers: the wait ends (2 s here).
    LcommAnswer silent;
    silent.kind = LcommAnswer::SILENT;
    server.answer(LCOMM_SERVICE_ACCESS, silent);
    errno = 0;
    EXPECT_EQ(-1, cl_local_request_access(0x7f000001, nullptr, 4000, "h", "root", "p", 40));
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Access, BadArgumentsSendNothing)
{
    struct Case {
        const char *user, *program;
        int privilege;
    } cases[] = {{"root", "p", 0}, {"", "p", 40}, {nullptr, "p", 40}, {"root", nullptr, 40}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, cl_local_request_access(0x7f000001, nullptr, 4000, "h", c.user, c.program,
                                              c.privilege));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(server.frames().empty());
}

TEST_F(Access, RefusedIpv4FallsBackToIpv6Loopback)
{
    AccessPlay play;
    play.refuse_ipv4 = true;
    server.play_access(play);
    int fd = -1;
    ASSERT_EQ(0, cl_local_listen_and_request_access("hxprocd", &fd)) << strerror(errno);
    std::vector<Request> got = access_requests(server);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ip4, 0x7f000001u);
    EXPECT_EQ(got[1].ip4, 0u);
    EXPECT_EQ(got[1].ip6, v6_bytes("::1"));
    EXPECT_EQ(logs.count("Unable to send connect request to cluster daemon(IPv4): Permission denied"),
              1);
    EXPECT_EQ(logs.count("IPv6 used for local listen and access request"), 1);
    expect_usable(fd);
}

TEST_F(Access, StrangerConnectingFirstIsRefused)
{
    AccessPlay play;
    play.stranger_first = true;
    server.play_access(play);
    int fd = -1;
    ASSERT_EQ(0, cl_local_listen_and_request_access("hxprocd", &fd)) << strerror(errno);
    EXPECT_EQ(server.connect_backs(), 2);
    EXPECT_EQ(logs.count("Refused a connection that is not the local daemon's"), 1);
    expect_usable(fd);
}

TEST_F(Access, NoConnectBackFailsAndClosesTheListener)
{
    AccessPlay play;
    play.connect_back = false;
    server.play_access(play);
    int before = open_fds();
    int fd = -1;
    errno = 0;
    EXPECT_EQ(-1, cl_local_listen_and_request_access("hxprocd", &fd));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(logs.count("Gave up attempting to receive a connection from local daemon"), 1);
    EXPECT_EQ(open_fds(), before);
}

// The real access service in a server process of its own.
class RealAccess : public ::testing::Test {
  protected:
    hmtest::LcommSrvProcess srv;
    void SetUp() override
    {
        ASSERT_TRUE(srv.ready()) << srv.why_not_ready() << "\n" << srv.log();
        platform_vars_set_file_for_test(srv.conf().c_str());
        cl_local_access_set_waits_for_test(5, 5);
    }
    void TearDown() override
    {
        cl_local_access_set_waits_for_test(0, 0);
        platform_vars_set_file_for_test(nullptr);
    }
    // The 16-byte answer of service 9 to raw request data, as four words.
    static std::vector<uint32_t> raw_request(const std::string &data)
    {
        int fd = -1;
        std::vector<uint32_t> words;
        if (cl_local_cl_connect(&fd, nullptr) != 0)
            return words;
        lcomm_msg *reply = nullptr;
        timeval t = {5, 0};
        if (cl_local_cl_send(fd, LCOMM_SERVICE_ACCESS, data.data(), (uint32_t)data.size(), LCOMM_OP_REQUEST,
                             &reply, &t, nullptr) == 0) {
            for (uint32_t i = 0; i + 4 <= reply->data_length && i < 16; i += 4)
                words.push_back(hm_get_be32(static_cast<const uint8_t *>(reply->data) + i));
            cl_local_cl_free(&reply);
        }
        cl_local_cl_disconnect(fd, nullptr);
        return words;
    }
};

// An access request's data as a client might (mis)build it.
struct RawRequest {
    uint32_t op = 3, version = 3, min_version = 3, ip4 = 0x7f000001, port = 0, privilege = 10;
    std::string ip6 = std::string(16, '\0');
    std::string host = "nodeA", user = "alice", program = "hxshow";
    int64_t host_offset = -1;
    size_t truncate_to = 0; // 0: whole
    std::string encode() const
    {
        std::string d(64, '\0');
        uint8_t *p = reinterpret_cast<uint8_t *>(d.data());
        uint32_t words[6] = {op, version, min_version, ip4, port, privilege};
        for (int i = 0; i < 6; ++i)
            hm_put_be32(p + 4 * i, words[i]);
        uint32_t off = 64;
        const std::string *names[] = {&host, &user, &program};
        for (int i = 0; i < 3; ++i) {
            hm_put_be32(p + 24 + 8 * i, i == 0 && host_offset >= 0 ? (uint32_t)host_offset : off);
            hm_put_be32(p + 28 + 8 * i, (uint32_t)names[i]->size());
            off += (uint32_t)names[i]->size();
        }
        memcpy(p + 48, ip6.data(), 16);
        d += host + user + program;
        return truncate_to != 0 ? d.substr(0, truncate_to) : d;
    }
};

TEST_F(RealAccess, RequestsOfEitherFamilyComeBackWithTheirNames)
{
    struct Case {
        int family;
        const char *program;
    } cases[] = {{PROTO_IPV4, "hxshow"}, {PROTO_IPV6, "hxshow"}, {PROTO_IPV4, ""}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.family);
        int lfd = -1;
        in_port_t port = 0;
        in_addr_t ip4 = htonl(INADDR_LOOPBACK);
        uint8_t ip6[16] = {};
        ip6[15] = 1;
        bool v6 = k.family == PROTO_IPV6;
        ASSERT_EQ(0, cl_local_cl_listen(&lfd, nullptr, &port, v6 ? nullptr : &ip4, v6 ? ip6 : nullptr, k.family,
                                        nullptr))
            << strerror(errno);
        ASSERT_EQ(0, cl_local_request_access(v6 ? 0 : INADDR_LOOPBACK, v6 ? ip6 : nullptr, ntohs(port), "nodeA",
                                             "alice", k.program, LCOMM_PRIV_PACKAGE_ADMIN))
            << strerror(errno);
        int fd = hmtest::lcomm_accept_within(lfd, 5);
        cl_local_cl_close_listen(lfd, nullptr);
        ASSERT_GE(fd, 0);
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        ASSERT_EQ(0, getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len));
        EXPECT_EQ(peer.ss_family, v6 ? AF_INET6 : AF_INET);
        // The custom service sees the names; the default one refuses a
        // user other than root.
        std::string who = hmtest::lcomm_ask(fd, 40);
        EXPECT_EQ(who.rfind("user=alice host=nodeA port=", 0), 0u) << who;
        EXPECT_EQ(hmtest::lcomm_ask(fd, 41), "error 1");
        cl_local_cl_disconnect(fd, nullptr);
    }
}

TEST_F(RealAccess, OwnConnectBackServesRootOnIpv4Loopback)
{
    hmtest::LogCapture logs;
    int fd = -1;
    ASSERT_EQ(0, cl_local_listen_and_request_access("hxprocd", &fd)) << strerror(errno);
    EXPECT_EQ(logs.count("IPv4 used for local listen and access request"), 1);
    EXPECT_EQ(hmtest::lcomm_ask(fd, 41), "ok:x");
    std::string who = hmtest::lcomm_ask(fd, 40);
    EXPECT_EQ(who.rfind("user=root host=localhost port=", 0), 0u) << who;
    cl_local_cl_disconnect(fd, nullptr);
}

TEST_F(RealAccess, RefusedRequestsGetTheirResultAndNoConnection)
{
    int lfd = -1;
    in_port_t port = 0;
    in_addr_t ip4 = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, cl_local_cl_listen(&lfd, nullptr, &port, &ip4, nullptr, PROTO_IPV4, nullptr));
    RawRequest base;
    base.port = ntohs(port);
    std::string some6(16, '\0');
    some6[15] = 2;
    struct Case {
        const char *what;
        RawRequest r;
        uint32_t result;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, uint32_t result, auto change) {
        RawRequest r = base;
        change(r);
        cases.push_back({what, r, result});
    };
    add("minimum version 4", 2, [](RawRequest &r) { r.min_version = 4; });
    add("version 1", 2, [](RawRequest &r) { r.version = 1; });
    add("both addresses", 1, [&](RawRequest &r) { r.ip6 = some6; });
    add("no address", 1, [](RawRequest &r) { r.ip4 = 0; });
    add("privilege 0", 1, [](RawRequest &r) { r.privilege = 0; });
    add("user name of 65 characters", 1, [](RawRequest &r) { r.user = std::string(65, 'u'); });
    add("host name of 41 characters", 1, [](RawRequest &r) { r.host = std::string(41, 'h'); });
    add("host name outside the data", 1, [](RawRequest &r) { r.host_offset = 4000; });
    add("names cut off", 1, [](RawRequest &r) { r.truncate_to = 66; });
    add("shorter than the fixed part", 1, [](RawRequest &r) { r.truncate_to = 40; });
    add("unknown op", 1, [](RawRequest &r) { r.op = 5; });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint32_t> w = raw_request(k.r.encode());
        ASSERT_EQ(w.size(), 4u);
        EXPECT_EQ(w[0], k.result);
        EXPECT_EQ(w[1], 3u);
        EXPECT_EQ(w[2], 3u);
        EXPECT_EQ(w[3], 0u);
    }
    // A version 2 request may carry both: its IPv6 field does not count.
    // Its connection is the first the listener sees.
    RawRequest v2 = base;
    v2.version = 2;
    v2.min_version = 2;
    v2.ip6 = some6;
    v2.user = "valid";
    std::vector<uint32_t> w = raw_request(v2.encode());
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], 4u);
    EXPECT_EQ(w[3], 0u);
    int fd = hmtest::lcomm_accept_within(lfd, 5);
    cl_local_cl_close_listen(lfd, nullptr);
    ASSERT_GE(fd, 0);
    std::string who = hmtest::lcomm_ask(fd, 40);
    EXPECT_EQ(who.rfind("user=valid host=nodeA", 0), 0u) << who;
    cl_local_cl_disconnect(fd, nullptr);
    // The reply went out before the connection was started.
    std::string log = srv.log();
    size_t handled = log.find("Handling LCOMM Access attempt by valid");
    ASSERT_NE(handled, std::string::npos) << log;
    size_t replied = log.find("Reply from 9", handled), connecting = log.find("Connecting to prog", handled);
    ASSERT_NE(replied, std::string::npos);
    ASSERT_NE(connecting, std::string::npos);
    EXPECT_LT(replied, connecting);
}

TEST_F(RealAccess, AConnectionToNobodyIsOnlyLogged)
{
    // A port where nothing listens: accepted all the same.
    int lfd = -1;
    in_port_t port = 0;
    in_addr_t ip4 = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, cl_local_cl_listen(&lfd, nullptr, &port, &ip4, nullptr, PROTO_IPV4, nullptr));
    cl_local_cl_close_listen(lfd, nullptr);
    EXPECT_EQ(0, cl_local_request_access(INADDR_LOOPBACK, nullptr, ntohs(port), "h", "root", "p", 40));
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(5), [&] {
        return srv.log().find("Failed to connect port") != std::string::npos;
    })) << srv.log();
}

TEST_F(Access, NotRootIsRefused)
{
    EXPECT_EXIT(
        {
            if (seteuid(65534) != 0)
                _exit(2);
            int fd = -1;
            int r = cl_local_listen_and_request_access("p", &fd);
            _exit(r == -1 && errno == EPERM ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
