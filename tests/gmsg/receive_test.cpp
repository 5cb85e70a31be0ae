// The receive path of group messaging fed crafted frames: the receiver
// checks, the sender and source checks (which must run before any state
// changes), the sequence rules (duplicates, restarted senders, order
// with pausing of a route), a burst of datagrams read by the select
// loop, and a segment of many messages on a route read ahead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmsg/support/gmsg_fixture.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/msg/cl_msg.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"
#include "utils/support/msg_test_util.h"

using namespace hmtest;
using namespace std::chrono_literals;

namespace {

// Local member 3 (highest id: it only waits for connections, so nothing
// here connects anywhere). Member 1 has two heartbeat addresses.
const std::vector<GmsgMember> kMembers = {
    {"peer1", 1, {{"127.0.0.2/8", "5300", 1}, {"127.1.0.2/8", "5300", 2}}},
    {"peer2", 2, {{"127.0.0.3/8", "5300", 1}}},
    {"", 3, {{"127.0.0.1/8", "0", 1}}},
};

class GmsgReceive : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gmsg_process_setup();
        queue = cl_create_event_queue("test port", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
        gmsg_start(kMembers, 3);
        cl_gmsg_bind(20, "test", queue, nullptr, nullptr);
        local_udp = gmsg_udp_route(3);
        m1 = gmsg_member_of(1);
    }
    void TearDown() override
    {
        for (int fd : peers)
            close(fd);
        gmsg_stop();
        cl_delete_event_queue(queue);
    }
    void datagram(const std::vector<uint8_t> &f, const std::string &from = "127.0.0.2")
    {
        gmsg_inject(local_udp, f, from);
    }

    cl_event_queue *queue = nullptr;
    gmsg_route *local_udp = nullptr;
    gmsg_member *m1 = nullptr;
    std::vector<int> peers;
};

struct CheckRow {
    const char *what;
    std::vector<uint8_t> frame;
    std::string from;
    bool taken;           // the message id advances and the request is queued
    const char *logged;   // a line that must appear, or "" for a silent drop
};

TEST_F(GmsgReceive, DatagramChecksTakeOnlyWellFormedMessagesFromTheNamedMember)
{
    auto h = [](uint32_t op, uint32_t sender, uint32_t mid) { return gmsg_hdr(op, sender, mid); };
    auto v = [&](uint32_t version, uint32_t mid) {
        gmsg_header x = h(REQUEST_OP, 1, mid);
        x.version = version;
        return gmsg_frame(x, {1, 2, 3, 4});
    };
    gmsg_header short_len = h(REQUEST_OP, 1, 30);
    short_len.data_length = 10; // 8 bytes follow
    gmsg_header off55 = h(REQUEST_OP, 1, 31);
    off55.data_offset = 55;
    gmsg_header dest_gap = h(REQUEST_OP, 1, 32);
    dest_gap.data_length = 4;
    dest_gap.num_destination_ids = 1;
    dest_gap.destination_ids_offset = 56; // inside the data, not after it
    std::vector<uint8_t> forty(40, 0);

    const std::vector<CheckRow> rows = {
        {"version 3", v(3, 10), "127.0.0.2", true, ""},
        {"version 4", v(4, 11), "127.0.0.2", false, "expected 3 but received 4"},
        {"length mismatch", gmsg_frame(short_len, std::vector<uint8_t>(8, 0), {}, true), "127.0.0.2", false,
         "Received an unknown gmsg of length 64 from member 1"},
        {"op 0", gmsg_frame(h(0, 1, 12)), "127.0.0.2", false, "undecipherable gmsg_op 0"},
        {"op 6", gmsg_frame(h(6, 1, 13)), "127.0.0.2", false, "undecipherable gmsg_op 6"},
        {"own id", gmsg_frame(h(REQUEST_OP, 3, 14)), "127.0.0.1", false, ""},
        {"list without us", gmsg_frame(h(REQUEST_OP, 1, 15), {9}, {1, 2}), "127.0.0.2", false, ""},
        {"list naming us", gmsg_frame(h(REQUEST_OP, 1, 16), {9}, {2, 3}), "127.0.0.2", true, ""},
        {"more destinations than members", gmsg_frame(h(REQUEST_OP, 1, 17), {}, {1, 2, 3, 3}), "127.0.0.2", false,
         "invalid destination ids 4"},
        // Not for us: dropped before the count is judged, so without a line.
        {"more destinations than members, without us", gmsg_frame(h(REQUEST_OP, 1, 23), {}, {1, 2, 2, 1}),
         "127.0.0.2", false, ""},
        {"list not after the data", gmsg_frame(dest_gap, {0, 0, 0, 3}, {7}, true), "127.0.0.2", false,
         "Received destination ids at offset 56"},
        {"data_offset 55", gmsg_frame(off55), "127.0.0.2", false, "invalid value of data_offset 55"},
        {"40-byte frame", forty, "127.0.0.2", false, "shorter than its header"},
        {"source of another member", gmsg_frame(h(REQUEST_OP, 1, 18)), "127.0.0.3", false,
         "Unexpected HB from a non-cluster member 127.0.0.3"},
        {"source outside the cluster", gmsg_frame(h(REQUEST_OP, 1, 19)), "10.9.9.9", false,
         "Unexpected HB from a non-cluster member 10.9.9.9"},
        {"unknown sender", gmsg_frame(h(REQUEST_OP, 9, 20)), "127.0.0.2", false,
         "Receving a UDP message from unknown member 9, discarding"},
        {"identity in a datagram", gmsg_frame(h(IDENTITY_OP, 1, 21)), "127.0.0.2", false,
         "Identity message in a datagram"},
        {"second address of the sender", gmsg_frame(h(REQUEST_OP, 1, 22)), "127.1.0.2", true, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t before_id = m1->udp_received_id, before_instance = m1->instance;
        int before_events = cl_event_queue_size(queue);
        LogCapture cap;
        datagram(row.frame, row.from);
        if (row.taken) {
            EXPECT_NE(m1->udp_received_id, before_id);
            EXPECT_EQ(cl_event_queue_size(queue), before_events + 1);
        } else {
            EXPECT_EQ(m1->udp_received_id, before_id);
            EXPECT_EQ(m1->instance, before_instance);
            EXPECT_EQ(cl_event_queue_size(queue), before_events);
        }
        if (*row.logged) {
            EXPECT_EQ(cap.count(row.logged), 1);
        } else if (!row.taken) {
            EXPECT_EQ(cap.count("discarding"), 0);
        }
    }
}

TEST_F(GmsgReceive, ForgedResetAndHeartbeatFromAnotherAddressChangeNothing)
{
    m1->s.state = GMSG_MEMBER_EXPECTED;
    m1->instance = 1000;
    m1->udp_received_id = 5;
    // A reset claiming to come from member 1, sent from member 2's address.
    datagram(gmsg_frame(gmsg_hdr(MEMBER_RESET_OP, 1, 6, 0, 4242)), "127.0.0.3");
    gmsg_header hb = gmsg_hdr(REQUEST_OP, 1, 7, GMSG_PORT_HEARTBEAT, 4242);
    datagram(gmsg_frame(hb, std::vector<uint8_t>(40, 0)), "127.0.0.3");
    EXPECT_EQ(m1->instance, 1000u);
    EXPECT_EQ(m1->udp_received_id, 5u);
    EXPECT_FALSE(m1->heartbeat_seen);
    EXPECT_EQ(m1->s.state, GMSG_MEMBER_EXPECTED);
    // The same heartbeat from member 1's own address counts.
    datagram(gmsg_frame(hb, std::vector<uint8_t>(40, 0)), "127.0.0.2");
    EXPECT_TRUE(m1->heartbeat_seen);
    EXPECT_EQ(m1->instance, 4242u);
}

TEST_F(GmsgReceive, TcpMessageOfAnotherMemberClosesTheRoute)
{
    gmsg_route *r = gmsg_tcp_route(1);
    peers.push_back(gmsg_make_ready(r));
    LogCapture cap;
    gmsg_inject(r, gmsg_frame(gmsg_hdr(PING_OP, 1, 1, 0)));
    EXPECT_EQ(m1->tcp_received_id, 1u);
    EXPECT_EQ(r->s.socket_state, GMSG_SOCKET_READY);
    gmsg_inject(r, gmsg_frame(gmsg_hdr(IDENTITY_OP, 1, 2, 0)));
    EXPECT_EQ(cap.count("Identity message on the established route"), 1);
    EXPECT_EQ(r->s.socket_state, GMSG_SOCKET_READY);
    gmsg_inject(r, gmsg_frame(gmsg_hdr(REQUEST_OP, 2, 2)));
    EXPECT_EQ(cap.count("Message from member 2 on the route of member 1"), 1);
    EXPECT_EQ(r->s.fd, -1);
    EXPECT_EQ(m1->tcp_received_id, 0u) << "member 1 lost its only route and was closed";
    EXPECT_EQ(m1->s.state, GMSG_MEMBER_ERROR);
}

struct SeqRow {
    uint32_t last;
    uint32_t m;
    bool taken;
};

TEST_F(GmsgReceive, DuplicateRuleOnDatagrams)
{
    const SeqRow rows[] = {
        {100, 100, false}, {100, 50, false},     {100, 101, true},
        {100, 10100, true}, {100, 10101, false}, {20000, 10000, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "L " << row.last << " m " << row.m);
        m1->instance = 1000;
        m1->udp_received_id = row.last;
        datagram(gmsg_frame(gmsg_hdr(REQUEST_OP, 1, row.m)));
        EXPECT_EQ(m1->udp_received_id, row.taken ? row.m : row.last);
    }
    // A new instance of the sender starts its ids again.
    m1->udp_received_id = 100;
    datagram(gmsg_frame(gmsg_hdr(REQUEST_OP, 1, 50, 20, 2000)));
    EXPECT_EQ(m1->instance, 2000u);
    EXPECT_EQ(m1->udp_received_id, 50u);
}

TEST_F(GmsgReceive, OutOfOrderPausesARouteUntilTheGapIsFilledElsewhere)
{
    gmsg_route *a = gmsg_tcp_route(1, 0), *b = gmsg_tcp_route(1, 1);
    peers.push_back(gmsg_make_ready(a));
    peers.push_back(gmsg_make_ready(b));
    m1->instance = 1000;
    m1->tcp_received_id = 5;
    LogCapture cap;
    gmsg_inject(a, gmsg_frame(gmsg_hdr(REQUEST_OP, 1, 8)));
    EXPECT_TRUE(a->paused);
    EXPECT_EQ(a->pause_id, 8u);
    EXPECT_EQ(m1->tcp_received_id, 5u);
    EXPECT_EQ(cap.count("Pausing connection on route"), 1);
    for (uint32_t m : {6u, 7u}) {
        gmsg_inject(b, gmsg_frame(gmsg_hdr(REQUEST_OP, 1, m)));
        EXPECT_TRUE(a->paused);
    }
    gmsg_inject(b, gmsg_frame(gmsg_hdr(REQUEST_OP, 1, 8)));
    EXPECT_FALSE(a->paused);
    EXPECT_EQ(m1->tcp_received_id, 8u);
}

TEST_F(GmsgReceive, OutOfOrderOnTheOnlyRouteClosesIt)
{
    gmsg_route *a = gmsg_tcp_route(1, 0);
    peers.push_back(gmsg_make_ready(a));
    m1->instance = 1000;
    m1->tcp_received_id = 5;
    LogCapture cap;
    gmsg_inject(a, gmsg_frame(gmsg_hdr(REQUEST_OP, 1, 8)));
    EXPECT_EQ(cap.count("Unable to process out-of-order message, closing connection on only route"), 1);
    EXPECT_EQ(a->s.fd, -1);
    EXPECT_EQ(a->s.socket_state, GMSG_SOCKET_UNUSED);
}

// ---- a burst of datagrams read by the select loop

std::atomic<bool> loop_held{false}, loop_released{false};
std::mutex sizes_lock;
std::vector<int> sizes_per_turn;      // the test port's queue before each wait
cl_event_queue *burst_queue = nullptr;

// Keeps the loop's thread in its event step until released.
void hold_the_loop(cl_event *ev)
{
    loop_held = true;
    for (int i = 0; i < 10000 && !loop_released; i++)
        std::this_thread::sleep_for(1ms);
    cl_delete_event(ev);
}

void note_queue_size()
{
    std::lock_guard<std::mutex> g(sizes_lock);
    sizes_per_turn.push_back(cl_event_queue_size(burst_queue));
}

// After a formation every member sends its heartbeat at the same moment,
// and all of them wait in the one datagram socket of the local address;
// the loop serves each ready descriptor once a turn, and a turn also reads
// a message from each busy TCP route. The burst must be taken in within
// one turn, not a datagram a turn, or the last of it is read after its
// sender's health time. Here the burst arrives while the loop's thread is
// held in a handler, and the queue of the port is looked at before each
// wait: the first turn that found the datagrams must have queued them all.
TEST_F(GmsgReceive, ABurstOfDatagramsIsTakenInWithinOneTurn)
{
    static bool once = (cl_select_init_threadedness(), true);
    (void)once;
    burst_queue = queue;
    cl_event_queue *hold = cl_create_event_queue("hold", hold_the_loop, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_select_add_pre_select_function(note_queue_size);
    std::thread loop(cl_select_loop);
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(sizes_lock);
        return !sizes_per_turn.empty();
    }));

    cl_enqueue_event(hold, cl_create_event(1, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return loop_held.load(); }));
    {
        std::lock_guard<std::mutex> g(sizes_lock);
        sizes_per_turn.clear();
    }
    sockaddr_in to{};
    socklen_t to_len = sizeof to;
    ASSERT_EQ(0, getsockname(local_udp->s.fd, reinterpret_cast<sockaddr *>(&to), &to_len));
    // Members 1 and 2 from their own addresses, ten datagrams each.
    const int per_member = 10;
    int sent = 0;
    for (uint32_t id : {1u, 2u}) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, id == 1 ? "127.0.0.2" : "127.0.0.3", &from.sin_addr);
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from));
        for (uint32_t mid = 1; mid <= uint32_t(per_member); mid++) {
            std::vector<uint8_t> bytes = gmsg_framed(gmsg_frame(gmsg_hdr(REQUEST_OP, id, mid), {1, 2, 3, 4}));
            if (sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(bytes.size()))
                sent++;
        }
        close(s);
    }
    loop_released = true;
    const bool all_queued = wait_until(10s, [&] { return cl_event_queue_size(queue) >= sent; });
    cl_select_stop(nullptr, nullptr);
    loop.join();
    cl_delete_event_queue(hold);

    ASSERT_EQ(sent, 2 * per_member);
    EXPECT_TRUE(all_queued) << cl_event_queue_size(queue) << " of " << sent;
    std::lock_guard<std::mutex> g(sizes_lock);
    auto first = std::find_if(sizes_per_turn.begin(), sizes_per_turn.end(), [](int n) { return n > 0; });
    ASSERT_NE(first, sizes_per_turn.end());
    EXPECT_EQ(*first, sent) << "datagrams queued by the first turn that read any";
}

std::vector<int> handled_per_turn;
std::mutex handled_lock;
cl_event_queue *segment_queue;

void note_handled()
{
    std::lock_guard<std::mutex> g(handled_lock);
    handled_per_turn.push_back(cl_event_queue_size(segment_queue));
}

// A peer's batched sends put many messages in one segment, and the route's
// one read takes all of them out of the socket. A turn of the loop handles
// only a few of them (so that the heartbeats and timer pops delivered
// between turns do not wait behind every message of every busy route);
// the rest, which no longer make the socket readable, must still be
// handled on the next turns, in order, by the real loop on its own.
TEST_F(GmsgReceive, MessagesOfOneSegmentAreHandledAFewATurnAndNoneIsLeft)
{
    static bool once = (cl_select_init_threadedness(), true);
    (void)once;
    gmsg_route *r = gmsg_tcp_route(1);
    int peer = gmsg_make_ready(r);
    peers.push_back(peer);
    m1->instance = 1000;
    m1->tcp_received_id = 0;
    const uint32_t count = 40;
    std::string segment;
    for (uint32_t id = 1; id <= count; id++) {
        std::vector<uint8_t> m = gmsg_frame(gmsg_hdr(REQUEST_OP, 1, id), {uint8_t(id)});
        std::vector<uint8_t> f = frame_bytes(std::string(m.begin(), m.end()));
        segment.append(f.begin(), f.end());
    }
    segment_queue = queue;
    handled_per_turn.clear();
    cl_select_add_pre_select_function(note_handled);
    ASSERT_TRUE(write_all(peer, segment.data(), segment.size()));
    std::thread loop(cl_select_loop);
    const bool all = wait_until(10s, [&] { return cl_event_queue_size(queue) >= int(count); });
    cl_select_stop(nullptr, nullptr);
    loop.join();

    EXPECT_TRUE(all) << cl_event_queue_size(queue) << " of " << count << " handled";
    EXPECT_EQ(m1->tcp_received_id, count) << "handled in order";
    EXPECT_EQ(r->s.socket_state, GMSG_SOCKET_READY);
    struct pollfd p = {r->s.fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "the socket is empty";
    EXPECT_EQ(0, cl_msg_tcp_recv_ready(r->s.fd)) << "and nothing is left read ahead";
    std::lock_guard<std::mutex> g(handled_lock);
    int most = 0;
    for (size_t i = 1; i < handled_per_turn.size(); i++)
        most = std::max(most, handled_per_turn[i] - handled_per_turn[i - 1]);
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 8) << "messages of one route handled in one turn";
}

} // namespace
