// Group messaging configuration and the local paths that need no peer:
// the local-connection limit, online reconfiguration, port binding,
// shutdown, and requests whose only destination is the local member
// (directly and through the remote communication API).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmsg/support/gmsg_fixture.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using namespace hmtest;

namespace {

std::vector<GmsgAddr> local_addrs(int n, int first = 1)
{
    std::vector<GmsgAddr> v;
    for (int i = 0; i < n; i++)
        v.push_back({"127.0.2." + std::to_string(first + i) + "/8", "0", i + 1});
    return v;
}

// count members, the local one (id count, highest) with local addresses.
std::vector<GmsgMember> cluster(int count, int local)
{
    std::vector<GmsgMember> v;
    for (int i = 1; i < count; i++)
        v.push_back({"peer" + std::to_string(i), uint32_t(i), {{"127.3.0." + std::to_string(i) + "/8", "5300", 1}}});
    v.push_back({"", uint32_t(count), local_addrs(local)});
    return v;
}

class GmsgConfig : public ::testing::Test {
  protected:
    void SetUp() override { gmsg_process_setup(); }
    void TearDown() override
    {
        for (int fd : peers)
            close(fd);
        gmsg_stop();
    }
    void reconfigure(const std::vector<GmsgMember> &members, uint32_t local)
    {
        yo *cfg = gmsg_config_yo(members);
        cl_gmsg_configure(cfg, local, nullptr);
        yo_delete(&cfg);
    }
    std::vector<int> peers;
};

TEST_F(GmsgConfig, LocalConnectionLimitFollowsMembersAndAddresses)
{
    struct Row {
        int members, local_addresses, limit;
    } rows[] = {{5, 2, 944}, {64, 16, 32}, {1, 1, 952}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.members);
        LogCapture cap;
        gmsg_start(cluster(row.members, row.local_addresses), uint32_t(row.members));
        EXPECT_EQ(cl_comm_max_local_fds.load(), row.limit);
        EXPECT_EQ(cap.count("The cl_comm_max_local_fds is reset to " + std::to_string(row.limit)), 1);
        ASSERT_NE(gmsg_local_member, nullptr);
        for (auto &r : gmsg_local_member->routes) {
            EXPECT_EQ(r->s.socket_state, GMSG_SOCKET_READY);
            EXPECT_GE(r->s.fd, 0);
        }
        gmsg_stop();
    }
}

TEST_F(GmsgConfig, ReconfigurationKeepsConnectionsAndIdsAndDropsRemovedMembers)
{
    auto members = cluster(4, 2);
    gmsg_start(members, 4);
    gmsg_route *kept = gmsg_tcp_route(1);
    gmsg_route *gone = gmsg_tcp_route(2);
    peers.push_back(gmsg_make_ready(kept));
    peers.push_back(gmsg_make_ready(gone));
    int kept_fd = kept->s.fd, gone_fd = gone->s.fd;
    gmsg_member_of(1)->tcp_send_id = 7;
    gmsg_member_of(1)->tcp_received_id = 9;
    int local_listen_fd = gmsg_tcp_route(4, 0)->s.fd;

    // Member 2 goes; the local node trades its second address for a third.
    auto next = members;
    next.erase(next.begin() + 1);
    next.back().addrs = {local_addrs(1)[0], local_addrs(1, 3)[0]};
    LogCapture cap;
    reconfigure(next, 4);

    EXPECT_EQ(gmsg_member_of(2), nullptr);
    EXPECT_EQ(cl_msg_get_state(gone_fd), -1) << "the removed member's connection is closed";
    gmsg_route *now = gmsg_tcp_route(1);
    EXPECT_EQ(now->s.fd, kept_fd);
    EXPECT_EQ(now->s.socket_state, GMSG_SOCKET_READY);
    EXPECT_EQ(gmsg_member_of(1)->s.state, GMSG_MEMBER_READY);
    EXPECT_EQ(gmsg_member_of(1)->tcp_send_id, 7u);
    EXPECT_EQ(gmsg_member_of(1)->tcp_received_id, 9u);
    EXPECT_EQ(gmsg_tcp_route(4, 0)->s.fd, local_listen_fd);
    EXPECT_EQ(cap.count("Online Config - Successfully added IP route 127.0.2.3"), 1);
    EXPECT_EQ(cap.count("Online Config - Successfully deleted IP route 127.0.2.2"), 1);
    EXPECT_EQ(cap.count("Online Config"), 2);

    // The same configuration again changes nothing and logs no route.
    cap.clear();
    reconfigure(next, 4);
    EXPECT_EQ(gmsg_tcp_route(1)->s.fd, kept_fd);
    EXPECT_EQ(cap.count("Online Config"), 0);
}

bool loopback6_usable()
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

TEST_F(GmsgConfig, Ipv6AndMulticastAddressesMakeTheirRoutes)
{
    if (!loopback6_usable())
        GTEST_SKIP() << "no IPv6 loopback";
    yo *cfg = gmsg_config_yo({{"peer1", 1, {{"fd00::5/64", "5300", 1}, {"239.1.2.3/24", "5300", 0}, {"10.9.9.9/24", ""}}},
                              {"", 2, {{"::1/128", "0", 1}}}});
    yo_set_string(yo_get_yo(cfg, "members/0/ip_addresses/1"), "multicast", "true");
    gmsg_start({{"", 2, {{"::1/128", "0", 1}}}}, 2);
    cl_gmsg_configure(cfg, 2, nullptr);
    yo_delete(&cfg);
    gmsg_member *m = gmsg_member_of(1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->routes.size(), 3u) << "IPv6 datagram and TCP routes, one multicast route, nothing for no port";
    EXPECT_EQ(m->routes[0]->type, GMSG_UDP);
    EXPECT_EQ(m->routes[0]->address.ss_family, AF_INET6);
    EXPECT_EQ(m->routes[1]->type, GMSG_TCP);
    EXPECT_EQ(m->routes[0]->twin, m->routes[1].get());
    EXPECT_TRUE(m->routes[2]->has_group);
    EXPECT_EQ(m->routes[2]->twin, nullptr);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&m->routes[2]->address)->sin_addr.s_addr, htonl(INADDR_ANY));
    // A datagram to it leaves from the local IPv6 route; the multicast
    // route takes no unicast. Nothing here can be reached: only logged.
    LogCapture cap;
    const char hb[] = "hb";
    uint32_t peer[] = {1};
    EXPECT_EQ(cl_gmsg_send_udp(2, peer, 1, hb, sizeof hb, nullptr), 0);
    EXPECT_EQ(cap.count("Unable to find matching local IPv6 route"), 0);
    EXPECT_EQ(cap.count("skipping this route"), 2);
}

// A datagram to every peer names each route's address in level-4 and
// level-5 lines (the route walk here, the send below it). The addresses'
// texts are built only for an output that keeps those levels; one that
// does gets the same lines as before.
TEST_F(GmsgConfig, RouteAndSendLinesOfADatagramAreBuiltOnlyWhenKept)
{
    gmsg_start(cluster(4, 1), 4);
    const char hb[] = "hb";
    uint32_t others[] = {1, 2, 3};
    const struct {
        const char *name;
        cl_clog_keeps_fn keeps;
        int route_lines, send_lines; // kept and written
    } cases[] = {
        {"an output that keeps levels up to 3", +[](int, int level, int) { return level <= 3; }, 0, 0},
        {"an output that keeps level 4", +[](int, int level, int) { return level <= 4; }, 0, 3},
        {"an output without a filter", nullptr, 6, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        cap.keep_only(c.keeps);
        EXPECT_EQ(cl_gmsg_send_udp(2, others, 3, hb, sizeof hb, nullptr), 0);
        // Three peers, each with a datagram and a stream route.
        EXPECT_EQ(c.route_lines, cap.count("5300 is a "));
        EXPECT_EQ(c.send_lines, cap.count("byte message) to 127.3.0."));
        EXPECT_EQ(0, cap.dropped_count("127.3.0."));
    }
}

// A member's stored addresses come from an applied configuration: one
// without its prefix length, not an address, or with a port that is not a
// number is refused with a line, and the member keeps its good routes.
TEST_F(GmsgConfig, MalformedStoredAddressesAreRefusedNotAsserted)
{
    const struct {
        const char *addr, *port;
    } bad[] = {{"10.9.9.9", "5300"}, {"not-an-address/24", "5300"}, {"10.9.9.9/24", "53x"}, {"10.9.9.9/24", "70000"}};
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b.addr) + " port " + b.port);
        gmsg_start({{"", 2, local_addrs(1)}}, 2);
        LogCapture cap;
        yo *cfg = gmsg_config_yo({{"peer1", 1, {{b.addr, b.port, 1}, {"127.3.0.1/8", "5300", 2}}}, {"", 2, local_addrs(1)}});
        cl_gmsg_configure(cfg, 2, nullptr);
        yo_delete(&cfg);
        gmsg_member *m = gmsg_member_of(1);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->routes.size(), 2u) << "the good address's datagram and TCP routes";
        EXPECT_EQ(cap.count("Ignoring address \"" + std::string(b.addr) + "\""), 1);
        gmsg_stop();
    }
}

TEST_F(GmsgConfig, BindingAPortTwiceIsAnInternalError)
{
    gmsg_start(cluster(2, 1), 2);
    cl_event_queue *q = cl_create_event_queue("twice", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_gmsg_bind(7, "first", q, nullptr, nullptr);
    EXPECT_DEATH((death_log_to_stderr(), cl_gmsg_bind(7, "second", q, nullptr, nullptr)),
                 "NULL == gmsg_lookup_port\\(id\\)");
    cl_gmsg_unbind(7, nullptr);
    cl_delete_event_queue(q);
}

TEST_F(GmsgConfig, AfterShutdownSendsFail)
{
    gmsg_start(cluster(2, 1), 2);
    uint32_t all[] = {1, 2};
    cl_gmsg_set_members(1, all, 2, nullptr);
    cl_gmsg_shutdown(nullptr);
    char data[4] = "abc";
    errno = 0;
    EXPECT_EQ(cl_gmsg_send_request(5, nullptr, 0, CL_GMSG_SEND_INCLUDE_LOCAL, CL_GMSG_NO_REPLIES, 0, data, 4, nullptr,
                                   nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(cl_gmsg_send_udp(5, nullptr, 0, data, 4, nullptr), 0);
    EXPECT_EQ(cl_gmsg_get_state(nullptr), nullptr);
    EXPECT_EQ(cl_gmsg_get_remote_ready_members(), 0);
}

// Delivers queued events as the select loop would, until none is left.
void drain()
{
    for (int i = 0; i < 100 && cl_deliver_events(); i++) {
    }
}

struct Got {
    std::vector<cl_comm_replies *> replies;
    std::vector<cl_comm_msg_t *> requests;
};
Got got;

void module_handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_REMOTE_MSG_EVENT) {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        const char answer[] = "pong";
        cl_comm_reply(m, answer, sizeof answer);
        got.requests.push_back(m);
    } else if (cl_get_event_type(e) == CL_REMOTE_REPLY_EVENT) {
        got.replies.push_back(static_cast<cl_comm_replies *>(cl_get_event(e)));
        cl_set_event(e, nullptr, nullptr);
    }
    cl_delete_event(e);
}

TEST_F(GmsgConfig, LocalOnlySendsThroughTheRemoteApi)
{
    got = {};
    cl_comm_set_version(CL_CM2);
    cl_comm_init(CL_CM2, 0);
    gmsg_start(cluster(2, 1), 2);
    cl_event_queue *q = cl_create_event_queue("module", module_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_comm_bind_e(1, 16, q);
    uint32_t both[] = {1, 2};
    uint32_t local[] = {2};
    cl_gmsg_set_members(1, local, 1, nullptr);
    gmsg_state *st = cl_gmsg_get_state(nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->transport_state, GMSG_TRANSPORT_READY) << "a membership of the local node alone is READY at once";
    cl_gmsg_delete_state(&st);

    const char ping[] = "ping";
    LogCapture cap;
    EXPECT_EQ(cl_comm_send_e(1, 16, local, 1, ping, sizeof ping, 0, 0x02, nullptr, q), EAGAIN);
    EXPECT_EQ(cap.count("caller has specified not to include local node"), 1);
    EXPECT_EQ(cl_comm_send_e(1, 16, nullptr, 0, ping, sizeof ping, 0, 0x02, nullptr, q), EAGAIN)
        << "a send to all other nodes with none READY";

    int key = 42;
    ASSERT_EQ(cl_comm_send_e(1, 16, local, 1, ping, sizeof ping, 0, CL_COMM_INCLUDE_LOCAL, &key, q), 0);
    drain();
    ASSERT_EQ(got.requests.size(), 1u);
    EXPECT_STREQ(static_cast<char *>(got.requests[0]->data), "ping");
    EXPECT_EQ(got.requests[0]->port_id, 16u);
    ASSERT_EQ(got.replies.size(), 1u);
    cl_comm_replies *r = got.replies[0];
    EXPECT_EQ(r->key, &key);
    EXPECT_EQ(r->status, 0u);
    ASSERT_EQ(r->num_replies, 1u);
    EXPECT_EQ(r->replies[0].node_id, 2u);
    EXPECT_EQ(r->replies[0].status, 0u);
    EXPECT_STREQ(static_cast<char *>(r->replies[0].data), "pong");
    EXPECT_EQ(cl_comm_reply(&r->replies[0], ping, sizeof ping), ENOTCONN) << "a reply element is no request";
    cl_comm_free(&got.requests[0], 1);
    cl_comm_free_replies(&r);

    // A port nobody bound locally: refused before anything is sent.
    EXPECT_EQ(cl_comm_send_e(1, 12, local, 1, ping, sizeof ping, 0, CL_COMM_INCLUDE_LOCAL, &key, q), ENOTCONN);
    EXPECT_EQ(cap.count("No binding to port 13 for message from member 2"), 1);

    // A membership without the local node keeps its sockets.
    int listen_fd = gmsg_tcp_route(2)->s.fd;
    cl_gmsg_set_members(2, both, 1, nullptr); // member 1 only
    EXPECT_EQ(gmsg_member_of(2)->s.state, GMSG_MEMBER_CONFIGURED);
    EXPECT_EQ(gmsg_tcp_route(2)->s.fd, listen_fd);
    EXPECT_EQ(cl_msg_get_state(listen_fd), SOCKET_LISTEN);
    EXPECT_EQ(cl_comm_send_e(1, 16, local, 1, ping, sizeof ping, 0, CL_COMM_INCLUDE_LOCAL, &key, q), ENOTCONN)
        << "the local member is not READY";

    cl_comm_shutdown(nullptr, nullptr, nullptr);
    EXPECT_EQ(cl_comm_send_e(1, 16, local, 1, ping, sizeof ping, 0, CL_COMM_INCLUDE_LOCAL, &key, q), ENOTCONN);
    EXPECT_EQ(cl_comm_send_e(1, 16, nullptr, 0, ping, sizeof ping, 0, CL_COMM_DATAGRAM | CL_COMM_NO_REPLY, nullptr,
                             nullptr),
              0);
    drain();
    cl_delete_event_queue(q);
}

} // namespace
