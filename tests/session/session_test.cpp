// Session server, request checks, host-name rules, source validation and
// socket authentication, in one process over loopback connections.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "session/cl_req.h"
#include "session/cl_session.h"
#include "session/support/session_fixture.h"
#include "support/text.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/hm_alloc.h"

using namespace std::chrono_literals;
using hmtest::be32_at;
using hmtest::make_request;

namespace {

// Requests that reached the handler: op and length.
std::vector<std::pair<uint32_t, uint32_t>> delivered;

void record_handler(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    delivered.push_back({op, len});
    if (s->type == CL_SESSION_DGRAM)
        cl_session_drop_session(s);
    cl_msg_free(&msg);
}

// Answers every request with GENERIC_ACK for its op and the error number
// found at byte 32.
void ack_handler(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0, error = 0;
    cl_req_u32(&r, 4, &op);
    cl_req_u32(&r, 32, &error);
    cl_cproto_generic_ack(s, op, error);
    cl_msg_free(&msg);
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hmtest::session_env_start();
        delivered.clear();
        cl_auth_set_resolver(nullptr);
    }
};

bool peer_closed(int fd)
{
    return hmtest::pump_until([fd] {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN);
    });
}

TEST_F(SessionTest, ValidationDropsShortAndOldAndAnswersTooNewWithVersionAck)
{
    struct Row {
        const char *what;
        size_t len;
        uint32_t version, min_version;
        enum { dropped, version_ack, passes } outcome;
    } rows[] = {
        {"27 bytes", 27, 33, 5, Row::dropped},
        {"28 bytes", 28, 33, 5, Row::passes},
        {"version 4", 40, 4, 4, Row::dropped},
        {"version 5", 40, 5, 5, Row::passes},
        {"minimum 34", 34, 33, 34, Row::version_ack},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        delivered.clear();
        int fd = hmtest::session_connect(record_handler, CL_AUTH_NONE, CL_PROTO_CONFIG);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> req(row.len, 0);
        if (row.len >= 8) {
            hmtest::put_be32_at(req, 0, row.version);
            hmtest::put_be32_at(req, 4, 0x4242);
        }
        if (row.len >= 28)
            hmtest::put_be32_at(req, 24, row.min_version);
        ASSERT_TRUE(hmtest::client_send(fd, req));
        if (row.outcome == Row::passes) {
            ASSERT_TRUE(hmtest::pump_until([] { return !delivered.empty(); }));
            EXPECT_EQ(delivered[0].second, row.len);
        } else if (row.outcome == Row::version_ack) {
            std::vector<uint8_t> ack;
            ASSERT_TRUE(hmtest::client_recv(fd, &ack));
            ASSERT_EQ(ack.size(), 40u);
            EXPECT_EQ(be32_at(ack, 4), 1u);
            EXPECT_EQ(be32_at(ack, 32), row.version);
            EXPECT_EQ(be32_at(ack, 36), 0x4242u);
            EXPECT_TRUE(peer_closed(fd));
        } else {
            EXPECT_TRUE(peer_closed(fd)) << "no reply, connection closed";
            EXPECT_TRUE(delivered.empty());
        }
        close(fd);
    }
}

TEST_F(SessionTest, GenericAckStatusFollowsTheErrorNumber)
{
    int fd = hmtest::session_connect(ack_handler, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_GE(fd, 0);
    for (auto [error, status] : {std::pair<uint32_t, uint32_t>{126, 0}, {22, 1}, {0, 0}}) {
        auto req = make_request(77, 36, "h", "u");
        hmtest::put_be32_at(req, 32, error);
        ASSERT_TRUE(hmtest::client_send(fd, req));
        std::vector<uint8_t> ack;
        ASSERT_TRUE(hmtest::client_recv(fd, &ack));
        ASSERT_EQ(ack.size(), 44u);
        EXPECT_EQ(be32_at(ack, 4), 12u);
        EXPECT_EQ(be32_at(ack, 32), 77u);
        EXPECT_EQ(be32_at(ack, 36), status) << "error " << error;
        EXPECT_EQ(be32_at(ack, 40), error);
    }
    close(fd);
}

// A status query of version v with hints {flags, text}.
std::vector<uint8_t> hinted_query(uint32_t version,
                                  const std::vector<std::pair<uint16_t, std::string>> &hints)
{
    auto req = make_request(2, 56, "h", "u", version);
    uint16_t first = hints.empty() ? 0 : (uint16_t)req.size();
    req[52] = (uint8_t)(first >> 8);
    req[53] = (uint8_t)first;
    for (size_t i = 0; i < hints.size(); i++) {
        size_t at = req.size();
        const std::string &t = hints[i].second;
        req.resize(at + 8 + ((t.size() + 1 + 3) & ~size_t(3)), 0);
        uint16_t next = i + 1 < hints.size() ? (uint16_t)req.size() : 0;
        uint16_t words[4] = {next, hints[i].first, (uint16_t)(at + 8), (uint16_t)(t.size() + 1)};
        for (int w = 0; w < 4; w++) {
            req[at + 2 * w] = (uint8_t)(words[w] >> 8);
            req[at + 2 * w + 1] = (uint8_t)words[w];
        }
        memcpy(req.data() + at + 8, t.c_str(), t.size() + 1);
    }
    return req;
}

TEST_F(SessionTest, DatagramQueryHintingAnotherHostIsDroppedButPassesOverTcpAndAtVersion7)
{
    // The listener on a port of the loopback the kernel gives.
    in_port_t lport = 0;
    int lfd = -1;
    ASSERT_EQ(cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &lport, &lfd, nullptr), 0);
    ASSERT_EQ(cl_session_ip_dgram_listen_fd(lfd, record_handler, CL_AUTH_NONE, CL_PROTO_CONFIG), 0);
    int port = ntohs(lport);
    in_port_t cport = 0;
    int cfd = -1;
    ASSERT_EQ(cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 0, &cport, &cfd, nullptr), 0);
    std::string local = cl_auth_get_local_hostname();
    struct Row {
        const char *what;
        uint32_t version;
        std::vector<std::pair<uint16_t, std::string>> hints;
        bool answered;
    } rows[] = {
        {"other host", 8, {{CL_HINT_NODE, "some-other-host"}}, false},
        {"this host among others", 8, {{CL_HINT_NODE, "x"}, {CL_HINT_NODE, local}}, true},
        {"cluster hint", 8, {{CL_HINT_CLUSTER, "c1"}, {CL_HINT_NODE, "x"}}, true},
        {"version 7", 7, {{CL_HINT_NODE, "some-other-host"}}, true},
        {"no hints", 8, {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        delivered.clear();
        auto q = hinted_query(row.version, row.hints);
        ASSERT_EQ(cl_msg_udp_send(cfd, htons((in_port_t)port), htonl(INADDR_LOOPBACK), q.data(),
                                  q.size(), nullptr),
                  0);
        // A marker datagram behind it shows the first was handled.
        auto marker = make_request(99, 32, "h", "u");
        ASSERT_EQ(cl_msg_udp_send(cfd, htons((in_port_t)port), htonl(INADDR_LOOPBACK),
                                  marker.data(), marker.size(), nullptr),
                  0);
        ASSERT_TRUE(hmtest::pump_until([] {
            return !delivered.empty() && delivered.back().first == 99;
        }));
        EXPECT_EQ(delivered.size(), row.answered ? 2u : 1u);
    }
    cl_msg_close(cfd);

    // Over TCP the same query reaches the handler.
    delivered.clear();
    int fd = hmtest::session_connect(record_handler, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_TRUE(hmtest::client_send(fd, hinted_query(8, {{CL_HINT_NODE, "some-other-host"}})));
    EXPECT_TRUE(hmtest::pump_until([] { return delivered.size() == 1; }));
    close(fd);
}

TEST_F(SessionTest, HintChainsThatLoopOrLeaveTheMessageAreCorrupted)
{
    std::string local = cl_auth_get_local_hostname();
    auto good = hinted_query(8, {{CL_HINT_NODE, local}});
    EXPECT_EQ(hints_match(good.data(), good.size(), CL_HINT_NODE, local.c_str(), 40), 1);

    std::string long_name(40, 'n'); // 41 bytes with its NUL
    auto too_long = hinted_query(8, {{CL_HINT_NODE, long_name}});
    EXPECT_EQ(hints_match(too_long.data(), too_long.size(), CL_HINT_NODE, long_name.c_str(), 40), 0);

    auto loop = hinted_query(8, {{CL_HINT_NODE, "a"}, {CL_HINT_NODE, "b"}});
    size_t second = (size_t(loop[52]) << 8) | loop[53];
    size_t third = (size_t(loop[second]) << 8) | loop[second + 1];
    loop[third] = loop[52]; // the second hint points back at the first
    loop[third + 1] = loop[53];
    EXPECT_EQ(hints_match(loop.data(), loop.size(), CL_HINT_NODE, "zz", 40), 0);
    EXPECT_NE(hmtest::captured_log().find("Hint is corrupted."), std::string::npos);

    auto outside = hinted_query(8, {{CL_HINT_NODE, "abc"}});
    size_t h = (size_t(outside[52]) << 8) | outside[53];
    outside[h + 4] = 0xff; // text offset beyond the end
    EXPECT_EQ(hints_match(outside.data(), outside.size(), CL_HINT_NODE, "abc", 40), 0);
    EXPECT_EQ(drop_due_to_hints(outside.data(), "abc", nullptr, outside.size()), 1);
}

TEST_F(SessionTest, HostNamesFromTheHeader)
{
    cl_auth_set_local_names_for_test("alpha", "alpha.lab.example");
    cl_session_listener l = {CL_SESSION_IP_STREAM, 0, CL_AUTH_NONE, CL_PROTO_CONFIG, nullptr};
    char local[64] = "";
    ASSERT_EQ(gethostname(local, sizeof local), 0);
    std::string local_short = std::string(local).substr(0, std::string(local).find('.'));
    struct Row {
        std::string claimed;
        int rc;
        std::string stored;
    } rows[] = {
        {"localhost", 0, local_short},
        {"beta.lab.example", 0, "beta"},
        {"beta.elsewhere.example", 0, "beta.elsewhere.example"},
        {std::string(45, 'b'), -1, ""},
        {std::string(39, 'b'), 0, std::string(39, 'b')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.claimed);
        cl_session s = {};
        s.listener = &l;
        auto req = make_request(63, 44, row.claimed, "root");
        EXPECT_EQ(cl_cproto_process_hostname(&s, req.data(), req.size()), row.rc);
        EXPECT_EQ(s.hostname, row.stored);
    }
    // Names whose offset or length leave the message are refused.
    cl_session s = {};
    s.listener = &l;
    auto req = make_request(63, 44, "beta", "root");
    hmtest::put_be32_at(req, 8, (uint32_t)req.size() - 2);
    EXPECT_EQ(cl_cproto_process_hostname(&s, req.data(), req.size()), -1);
    hmtest::put_be32_at(req, 16, 0xfffffff0u);
    EXPECT_EQ(cl_cproto_process_username(&s, req.data(), req.size()), -1);
    cl_auth_set_local_names_for_test(local_short.c_str(), local_short.c_str());
}

// ---- source validation against a scripted resolver

struct FakeDns {
    std::map<std::string, cl_auth_hostent> reverse; // address text -> entry
    std::map<std::string, int> reverse_error;        // address text -> code
    std::map<std::string, std::set<std::string>> forward; // name -> address texts
    int calls = 0;
} dns;

std::string addr_text(const sockaddr *sa)
{
    char buf[64] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

const cl_auth_resolver fake_resolver = {
    [](const sockaddr *sa, cl_auth_hostent *out) {
        dns.calls++;
        std::string a = addr_text(sa);
        if (dns.reverse_error.count(a))
            return dns.reverse_error[a];
        if (!dns.reverse.count(a))
            return 1;
        *out = dns.reverse[a];
        return 0;
    },
    [](const char *name, cl_auth_hostent *out) {
        dns.calls++;
        for (auto &[a, e] : dns.reverse)
            if (e.name == name) {
                *out = e;
                return 0;
            }
        return -1;
    },
    [](const char *name, const sockaddr *sa) {
        dns.calls++;
        return dns.forward.count(name) && dns.forward[name].count(addr_text(sa)) ? 1 : 0;
    },
};

TEST_F(SessionTest, SourceValidationBelievesOnlyNamesTheAddressConfirms)
{
    cl_auth_set_local_names_for_test("alpha", "alpha.lab.example");
    dns = FakeDns{};
    dns.reverse["10.1.1.2"] = {"beta.lab.example", {"web"}};
    dns.reverse["10.1.1.3"] = {"gamma.lab.example", {}};
    dns.reverse["10.1.1.5"] = {"delta.lab.example", {}};
    dns.reverse_error["10.1.1.4"] = -1;
    dns.forward["beta"] = {"10.1.1.2"};
    dns.forward["beta.lab.example"] = {"10.1.1.2"};
    dns.forward["web"] = {"10.1.1.2"};
    dns.forward["gamma"] = {"10.1.1.3"};
    dns.forward["delta"] = {"10.9.9.9"}; // the reverse name leads elsewhere
    dns.forward["delta.lab.example"] = {"10.9.9.9"};
    cl_auth_set_resolver(&fake_resolver);

    struct Row {
        const char *what;
        const char *addr;
        const char *claimed;
        int rc;
        bool resolver_used;
        const char *log;
    } rows[] = {
        {"loopback, local short name", "127.0.0.1", "alpha", 0, false, nullptr},
        {"v6 loopback, local short name", "::1", "alpha", 0, false, nullptr},
        {"loopback, another name", "127.0.0.1", "beta", -1, true, "Local loopback interface"},
        {"reverse name matches", "10.1.1.2", "beta", 0, true, nullptr},
        {"alias matches", "10.1.1.2", "web", 0, true, nullptr},
        {"name differs", "10.1.1.2", "gamma", -1, true, "does not match resolved name"},
        {"link-local v6", "fe80::1", "beta", -1, false, "expected to fail"},
        {"no reverse entry", "10.1.1.9", "beta", -1, true, "gethostbyaddr() lookup failed"},
        {"resolver failure", "10.1.1.4", "beta", -1, true, "gethostbyaddr() failed on"},
        {"reverse name not resolving back", "10.1.1.5", "delta", -1, true, "whose address is not"},
    };
    cl_session_listener l = {CL_SESSION_IP_STREAM, 0, CL_AUTH_IDENT, CL_PROTO_CONFIG, nullptr};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::clear_log();
        dns.calls = 0;
        cl_session s = {};
        s.listener = &l;
        snprintf(s.hostname, sizeof s.hostname, "%s", row.claimed);
        if (strchr(row.addr, ':')) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&s.remote_addr);
            a6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, row.addr, &a6->sin6_addr);
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&s.remote_addr);
            a4->sin_family = AF_INET;
            inet_pton(AF_INET, row.addr, &a4->sin_addr);
        }
        EXPECT_EQ(cl_auth_validate_source(&s), row.rc);
        EXPECT_EQ(dns.calls > 0, row.resolver_used);
        if (row.log) {
            EXPECT_NE(hmtest::captured_log().find(row.log), std::string::npos)
                << hmtest::captured_log();
        }
    }
    cl_auth_set_resolver(nullptr);
    char local[64] = "";
    gethostname(local, sizeof local);
    cl_auth_set_local_names_for_test(local, local);
}

TEST_F(SessionTest, HostNameComparisonInAndOutOfOurDomain)
{
    cl_auth_set_local_names_for_test("alpha", "alpha.lab.example");
    EXPECT_EQ(cl_auth_cmp_hostnames("beta", "beta.lab.example", nullptr), 0);
    EXPECT_EQ(cl_auth_cmp_hostnames("beta.lab.example", "beta", nullptr), 0);
    EXPECT_NE(cl_auth_cmp_hostnames("beta", "beta.other.example", nullptr), 0);
    EXPECT_NE(cl_auth_cmp_hostnames("beta", "betamax", nullptr), 0);
    char local[64] = "";
    gethostname(local, sizeof local);
    cl_auth_set_local_names_for_test(local, local);
}

// ---- socket authentication

struct SockDir {
    std::string root; // private directory under a root-owned chain
    SockDir()
    {
        // /run is root's and closed to others on every Linux system; the
        // build tree is the fallback.
        const char *bin = getenv("HM_TEST_BIN_DIR");
        for (std::string base : {std::string("/run"), std::string(bin ? bin : ".")}) {
            root = base + "/hxsockauth.XXXXXX";
            if (mkdtemp(root.data()) != nullptr && cl_auth_is_safedir(root.c_str(), 0) == 1) {
                chmod(root.c_str(), 0755);
                return;
            }
            if (root.find("XXXXXX") == std::string::npos)
                rmdir(root.c_str());
        }
        root.clear();
    }
    ~SockDir()
    {
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
};

// The reply of a socket authentication by a client bound at path, owned
// by owner with mode, claiming user: "ok <map>", "refused <map>" or
// "closed" (no reply).
std::string sock_auth(const std::string &server, const std::string &path, mode_t mode,
                      uid_t owner, const std::string &user)
{
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ca = {};
    ca.sun_family = AF_UNIX;
    snprintf(ca.sun_path, sizeof ca.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(c, reinterpret_cast<sockaddr *>(&ca), sizeof ca) != 0 ||
        chmod(path.c_str(), mode) != 0 || chown(path.c_str(), owner, (gid_t)-1) != 0) {
        close(c);
        return "setup failed";
    }
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", server.c_str());
    if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(c);
        return "connect failed";
    }
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", "authenticate");
    cl_map_set_value(m, "auth_type", "sock");
    cl_map_set_value(m, "auth_version", "A.1.0.0");
    cl_map_set_value(m, "auth_username", user.c_str());
    cl_map_set_value(m, "auth_hostname", cl_auth_get_local_hostname());
    size_t n = 0;
    char *text = cl_map_serialize(m, &n);
    cl_map_delete(&m);
    std::vector<uint8_t> body(text, text + n);
    free(text);
    std::string reply = "closed";
    std::vector<uint8_t> got;
    bool closed = false;
    if (hmtest::client_send(c, body) && hmtest::client_recv(c, &got, &closed, 5s)) {
        std::string t(got.begin(), got.end());
        t = t.c_str();
        reply = (t.rfind("result=0", 0) == 0 ? "ok " : "refused ") + t;
    }
    close(c);
    unlink(path.c_str());
    return reply;
}

TEST_F(SessionTest, SocketAuthenticationNeedsAPrivateSocketInASafeDirectory)
{
    SockDir d;
    ASSERT_FALSE(d.root.empty());
    struct stat st;
    ASSERT_EQ(stat(d.root.c_str(), &st), 0);
    ASSERT_EQ(cl_auth_is_safedir(d.root.c_str(), 0), 1);
    std::string sub = d.root + "/grp";
    mkdir(sub.c_str(), 0775);
    chmod(sub.c_str(), 0775);
    EXPECT_EQ(cl_auth_is_safedir(sub.c_str(), 0), 0);

    std::string server = d.root + "/srv";
    ASSERT_EQ(cl_session_uds_stream_listen(server.c_str(), 0, 0, 0777, record_handler,
                                           CL_AUTH_SOCK, CL_PROTO_MAP),
              0);
    EXPECT_EQ(sock_auth(server, d.root + "/c1", 0700, 0, "root").rfind("ok result=0", 0), 0u);
    EXPECT_EQ(sock_auth(server, d.root + "/c2", 0750, 0, "root"), "closed");
    EXPECT_NE(sock_auth(server, sub + "/c3", 0700, 0, "root").find("result=22"), std::string::npos);
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string other = sock_auth(server, d.root + "/c4", 0700, nobody->pw_uid, "root");
    EXPECT_NE(other.find("result=22"), std::string::npos) << other;
    EXPECT_NE(hmtest::captured_log().find("is user nobody not root"), std::string::npos);
}

// ---- replies

TEST_F(SessionTest, LargeRepliesToASlowReaderArriveWholeAndInOrder)
{
    cl_session *sess = nullptr;
    // The session is reached through a handler call.
    static cl_session *seen = nullptr;
    seen = nullptr;
    int fd2 = hmtest::session_connect([](cl_session *s, void *m, uint32_t) {
        seen = s;
        cl_msg_free(&m);
    }, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_TRUE(hmtest::client_send(fd2, make_request(5, 32, "h", "u")));
    ASSERT_TRUE(hmtest::pump_until([] { return seen != nullptr; }));
    sess = seen;
    std::vector<uint8_t> a(1 << 20), b(1 << 20);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = (uint8_t)(i * 7);
        b[i] = (uint8_t)(i * 13 + 1);
    }
    ASSERT_EQ(cl_session_send(sess, a.data(), (uint32_t)a.size()), 0);
    ASSERT_EQ(cl_session_send(sess, b.data(), (uint32_t)b.size()), 0);
    std::atomic<int> got{0};
    std::vector<std::vector<uint8_t>> bodies(2);
    std::thread reader([&] {
        for (int i = 0; i < 2; i++) {
            void *data = nullptr;
            uint32_t len = 0;
            timeval t{20, 0};
            std::this_thread::sleep_for(50ms); // a slow reader
            if (hmtest::frame_io.recv(fd2, &data, &len, &t, nullptr) != 0)
                break;
            bodies[i].assign((uint8_t *)data, (uint8_t *)data + len);
            hmtest::frame_io.free(&data);
            got++;
        }
    });
    hmtest::pump_until([&] { return got.load() == 2; }, 30s);
    reader.join();
    ASSERT_EQ(got.load(), 2);
    EXPECT_TRUE(bodies[0] == a);
    EXPECT_TRUE(bodies[1] == b);
    close(fd2);
}

TEST_F(SessionTest, APeerGoneBeforeItsReplyDropsOnlyItsSession)
{
    static cl_session *seen[2] = {nullptr, nullptr};
    static int n = 0;
    n = 0;
    auto grab = [](cl_session *s, void *m, uint32_t) {
        seen[n++ % 2] = s;
        cl_msg_free(&m);
    };
    int gone = hmtest::session_connect(grab, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_TRUE(hmtest::client_send(gone, make_request(5, 32, "h", "u")));
    ASSERT_TRUE(hmtest::pump_until([] { return n == 1; }));
    int stays = hmtest::session_connect(ack_handler, CL_AUTH_NONE, CL_PROTO_CONFIG);
    size_t before = cl_session_count();
    close(gone);
    std::vector<uint8_t> big(1 << 20, 0x5a);
    // The reply fails now or when its rest is written: either way only
    // that session goes.
    if (cl_session_send(seen[0], big.data(), (uint32_t)big.size()) != 0)
        cl_session_drop_session(seen[0]);
    EXPECT_TRUE(hmtest::pump_until([&] { return cl_session_count() == before - 1; }));
    ASSERT_TRUE(hmtest::client_send(stays, make_request(7, 36, "h", "u")));
    std::vector<uint8_t> ack;
    ASSERT_TRUE(hmtest::client_recv(stays, &ack));
    EXPECT_EQ(be32_at(ack, 32), 7u);
    close(stays);
}

TEST_F(SessionTest, ASessionThatNeverAuthenticatesIsDropped)
{
    cl_session_set_auth_timeout_for_test(1);
    int quiet = hmtest::session_connect(record_handler, CL_AUTH_TOKEN, CL_PROTO_CONFIG);
    cl_session_set_auth_timeout_for_test(CL_SESSION_AUTH_TIMEOUT_S);
    int other = hmtest::session_connect(ack_handler, CL_AUTH_NONE, CL_PROTO_CONFIG);
    ASSERT_GE(quiet, 0);
    EXPECT_TRUE(peer_closed(quiet));
    EXPECT_NE(hmtest::captured_log().find("not authenticated within"), std::string::npos)
        << hmtest::captured_log();
    // The other session is untouched.
    ASSERT_TRUE(hmtest::client_send(other, make_request(7, 36, "h", "u")));
    std::vector<uint8_t> ack;
    EXPECT_TRUE(hmtest::client_recv(other, &ack));
    close(quiet);
    close(other);
}

// A map-protocol message: "key=value" pairs, NUL-terminated.
std::vector<uint8_t> map_msg(const std::vector<std::pair<std::string, std::string>> &kv)
{
    cl_map *m = cl_map_create();
    for (auto &[k, v] : kv)
        cl_map_set_value(m, k.c_str(), v.c_str());
    size_t n = 0;
    char *text = cl_map_serialize(m, &n);
    cl_map_delete(&m);
    std::vector<uint8_t> b(text, text + n);
    free(text);
    return b;
}

std::string map_value(const std::vector<uint8_t> &body, const char *key)
{
    std::string text(body.begin(), body.end());
    cl_map *m = cl_map_unserialize(text.c_str(), text.size());
    const char *v = m ? cl_map_get_value(m, key) : nullptr;
    std::string out = v ? v : "<none>";
    cl_map_delete(&m);
    return out;
}

TEST_F(SessionTest, MapProtocolTokenAndSelfAuthentication)
{
    std::string local = cl_auth_get_local_hostname();
    auto hello = [&](const char *type, const char *version) {
        return map_msg({{"op", "authenticate"},
                        {"auth_type", type},
                        {"auth_version", version},
                        {"auth_username", "root"},
                        {"auth_hostname", local}});
    };
    // Token type: the token comes at once; a wrong echo is refused.
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right token" : "wrong token");
        delivered.clear();
        int fd = hmtest::session_connect(record_handler, CL_AUTH_TOKEN, CL_PROTO_MAP);
        ASSERT_TRUE(hmtest::client_send(fd, hello("ident", "A.1.0.0")));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(hmtest::client_recv(fd, &reply));
        std::string token = map_value(reply, "auth_token");
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(hmtest::captured_log().find(token), std::string::npos);
        if (!right)
            token[10] = token[10] == 'A' ? 'B' : 'A';
        ASSERT_TRUE(hmtest::client_send(fd, map_msg({{"op", "auth_token_validate"},
                                                     {"auth_token", token}})));
        ASSERT_TRUE(hmtest::client_recv(fd, &reply));
        EXPECT_EQ(map_value(reply, "result"), right ? "0" : "22");
        if (right) {
            ASSERT_TRUE(hmtest::client_send(fd, map_msg({{"op", "anything"}})));
            EXPECT_TRUE(hmtest::pump_until([] { return delivered.size() == 1; }));
        } else {
            EXPECT_TRUE(peer_closed(fd));
        }
        close(fd);
    }
    // Self authentication on a stream: the version must be A.1.0.0.
    int fd = hmtest::session_connect(record_handler, CL_AUTH_SELF, CL_PROTO_MAP);
    ASSERT_TRUE(hmtest::client_send(fd, hello("null", "A.1.0.0")));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(hmtest::client_recv(fd, &reply));
    EXPECT_EQ(map_value(reply, "result"), "0");
    close(fd);
    fd = hmtest::session_connect(record_handler, CL_AUTH_SELF, CL_PROTO_MAP);
    ASSERT_TRUE(hmtest::client_send(fd, hello("null", "A.2.0.0")));
    ASSERT_TRUE(hmtest::client_recv(fd, &reply));
    EXPECT_EQ(map_value(reply, "result"), "22");
    EXPECT_TRUE(peer_closed(fd));
    close(fd);

    // A map datagram with another version is refused with the version message.
    cl_session_listener l = {CL_SESSION_IP_DGRAM, 0, CL_AUTH_SELF, CL_PROTO_MAP, nullptr};
    cl_session s = {};
    s.listener = &l;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&s.remote_addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto bad = hello("null", "A.0.9.0");
    hmtest::clear_log();
    EXPECT_EQ(cl_auth_udp_msg(&s, bad.data(), bad.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(hmtest::captured_log().find("Incorrect authentication version for UDP auth."),
              std::string::npos);
    auto good = hello("null", "A.1.0.0");
    EXPECT_EQ(cl_auth_udp_msg(&s, good.data(), good.size()), 0);
    EXPECT_EQ(s.authenticated, 1);
}

// ---- tokens and ident replies

TEST_F(SessionTest, TokensAreLettersAndDigitsAndDiffer)
{
    char a[CL_AUTH_TOKEN_LEN + 1], b[CL_AUTH_TOKEN_LEN + 1];
    ASSERT_EQ(cl_auth_fill_random_array(a, CL_AUTH_TOKEN_LEN), CL_AUTH_TOKEN_LEN);
    ASSERT_EQ(cl_auth_fill_random_array(b, CL_AUTH_TOKEN_LEN), CL_AUTH_TOKEN_LEN);
    EXPECT_EQ(strlen(a), 64u);
    for (char c : std::string(a))
        EXPECT_TRUE(isalnum((unsigned char)c)) << c;
    EXPECT_STRNE(a, b);
}

TEST_F(SessionTest, TokenExchangeReaders)
{
    char program[CL_SESSION_PROGRAM_MAX], token[CL_AUTH_TOKEN_LEN + 1];
    auto req = make_request(63, 44, "h", "u");
    size_t at = req.size();
    req.resize(at + 8, 0);
    memcpy(req.data() + at, "hxshow", 6);
    hmtest::put_be32_at(req, 36, (uint32_t)at);
    hmtest::put_be32_at(req, 40, 6);
    EXPECT_EQ(cl_auth_read_token_req(req.data(), req.size(), program, sizeof program), 0);
    EXPECT_STREQ(program, "hxshow");
    hmtest::put_be32_at(req, 40, 9); // past the end
    EXPECT_EQ(cl_auth_read_token_req(req.data(), req.size(), program, sizeof program), -1);
    hmtest::put_be32_at(req, 36, 0xfffffffcu);
    hmtest::put_be32_at(req, 40, 8); // wraps around
    EXPECT_EQ(cl_auth_read_token_req(req.data(), req.size(), program, sizeof program), -1);
    EXPECT_EQ(cl_auth_read_token_req(req.data(), 40, program, sizeof program), -1);

    auto v = make_request(65, 40, "h", "u");
    at = v.size();
    v.resize(at + 70, 'T');
    hmtest::put_be32_at(v, 32, (uint32_t)at);
    hmtest::put_be32_at(v, 36, 70); // longer than a token: its first 64 count
    EXPECT_EQ(cl_auth_read_token_validate(v.data(), v.size(), token), 0);
    EXPECT_EQ(strlen(token), 64u);
    hmtest::put_be32_at(v, 36, 71);
    EXPECT_EQ(cl_auth_read_token_validate(v.data(), v.size(), token), -1);
}

TEST_F(SessionTest, IdentReplies)
{
    struct Row {
        const char *reply;
        const char *user;
        int match;
        const char *error;
    } rows[] = {
        {"6193, 23 : USERID : UNIX : stjohns\r\n", "stjohns", 1, ""},
        {"6193,23:USERID:UNIX:stjohns", "stjohns", 1, ""},
        {"6193, 23 : USERID : UNIX : stjohnsx", "stjohns", 0, ""},
        {"6193, 23 : USERID : UNIX : st", "stjohns", 0, ""},
        {"6193, 23 : ERROR : NO-USER", "stjohns", 0, "NO-USER"},
        {"6193, 23 : error : HIDDEN-USER", "root", 0, "HIDDEN-USER"},
        {"::::", "root", 0, ""},
        {"", "root", 0, ""},
        {"1,2 : USERID : UNIX : root : extra", "root", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reply);
        std::string error;
        EXPECT_EQ(cl_auth_ident_reply_matches(row.reply, row.user, &error), row.match);
        EXPECT_EQ(error, row.error);
    }
}

} // namespace
