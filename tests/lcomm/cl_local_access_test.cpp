// Access requests to the cluster daemon's stand-in on a Unix socket: the
// request's bytes for each address family, the daemon's answers, and a
// root program's own connect-back on 127.0.0.1 with the fall-back to ::1,
// a stranger connecting first, and a daemon that never connects back.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lcomm/cl_local.h"
#include "lcomm/cl_local_access.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/hm_be.h"
#include "utils/platform_vars.h"
#include "utils/support/log_capture.h"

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
    std::string conf = server.dir() + "/hxcluster.conf";
    hmtest::LogCapture logs;

    void SetUp() override
    {
        FILE *f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "HMRUN=%s\n", server.dir().c_str());
        fclose(f);
        platform_vars_set_file_for_test(conf.c_str());
        cl_local_access_set_waits_for_test(2, 2);
    }
    void TearDown() override
    {
        cl_local_access_set_waits_for_test(0, 0);
        platform_vars_set_file_for_test(nullptr);
        unlink(conf.c_str());
    }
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

TEST_F(Access, RequestCarriesTheAddressOfItsFamilyAndTheNames)
{
    AccessPlay play;
    play.connect_back = false;
    server.play_access(play);
    uint8_t six[16];
    inet_pton(AF_INET6, "2001:db8::5", six);
    struct Case {
        uint32_t ip4;
        const uint8_t *ip6;
        const char *program;
        std::string want_ip6;
    } cases[] = {
        {0x0a000105, nullptr, "hxshow", std::string(16, '\0')},
        {0, six, "hxshow", v6_bytes("2001:db8::5")},
        {0x7f000001, nullptr, "", std::string(16, '\0')},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, cl_local_request_access(c.ip4, c.ip6, 4000, "nodeA", "alice", c.program,
                                             LCOMM_PRIV_PACKAGE_ADMIN))
            << strerror(errno);
    }
    std::vector<Request> got = access_requests(server);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Request &r = got[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.op, 3u);
        EXPECT_EQ(r.version, 3u);
        EXPECT_EQ(r.min_version, 3u);
        EXPECT_EQ(r.ip4, cases[i].ip4);
        EXPECT_EQ(r.ip6, cases[i].want_ip6);
        EXPECT_EQ(r.port, 4000u);
        EXPECT_EQ(r.privilege, 20u);
        EXPECT_EQ(r.host, "nodeA");
        EXPECT_EQ(r.user, "alice");
        EXPECT_EQ(r.program, cases[i].program);
    }
    // The names follow the fixed part without terminators.
    EXPECT_EQ(server.frames().back().data.size(), 64u + 5 + 5);
    EXPECT_EQ(logs.count("Successfully sent the lcomm_access_request to hxcored"), 3);
}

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

TEST_F(Access, OwnConnectBackOnIpv4Loopback)
{
    server.play_access(AccessPlay{});
    int fd = -1;
    ASSERT_EQ(0, cl_local_listen_and_request_access("hxprocd", &fd)) << strerror(errno);
    std::vector<Request> got = access_requests(server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ip4, 0x7f000001u);
    EXPECT_EQ(got[0].ip6, std::string(16, '\0'));
    EXPECT_EQ(got[0].host, "localhost");
    EXPECT_EQ(got[0].user, "root");
    EXPECT_EQ(got[0].program, "hxprocd");
    EXPECT_EQ(got[0].privilege, 40u);
    EXPECT_EQ(logs.count("IPv4 used for local listen and access request"), 1);
    expect_usable(fd);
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
