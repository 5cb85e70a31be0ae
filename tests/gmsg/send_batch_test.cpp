// Batched sends on a member's TCP route: within one send pass the first
// message leaves at once and the ones after it gather into full segments
// until the pass ends; an unbatched send never waits for the pass. The
// route is a real loopback connection, so what the peer can read and how
// many segments the sender put on the wire are the kernel's own figures.
#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "gmsg/support/gmsg_fixture.h"
#include "utils/core/cl_event.h"

using namespace hmtest;

namespace {

const std::vector<GmsgMember> kMembers = {
    {"peer1", 1, {{"127.0.0.2/8", "5300", 1}}},
    {"", 2, {{"127.0.0.1/8", "0", 1}}},
};

constexpr uint32_t kBody = 120;

class GmsgSendBatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gmsg_process_setup();
        gmsg_start(kMembers, 2);
        route = gmsg_tcp_route(1);
        peer = gmsg_make_ready(route);
        // One framed message's size on the wire, from one sent alone.
        send(0);
        kMessage = readable(std::chrono::milliseconds(100));
        ASSERT_GT(kMessage, size_t(GMSG_HEADER_LEN + kBody) - 1);
    }
    void TearDown() override
    {
        cl_gmsg_batch_sends(false);
        close(peer);
        gmsg_stop();
    }
    void send(int k)
    {
        std::vector<uint8_t> hdr(GMSG_HEADER_LEN, 0), body(kBody, uint8_t(k));
        std::lock_guard<gmsg_mutex> g(gmsg_lock);
        ASSERT_EQ(gmsg_tcp_send_on_route(route, hdr.data(), body.data(), kBody, nullptr), 0);
    }
    uint32_t segments_out()
    {
        tcp_info info{};
        socklen_t len = sizeof info;
        EXPECT_EQ(getsockopt(route->s.fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        return info.tcpi_segs_out;
    }
    // What the peer can read within wait: a send that is not held reaches
    // the loopback peer before it returns, so a short wait sees it.
    size_t readable(std::chrono::milliseconds wait)
    {
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + wait;
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{peer, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0)
                return got;
            const ssize_t n = read(peer, buf.data(), buf.size());
            if (n <= 0)
                return got;
            got += size_t(n);
        }
    }

    gmsg_route *route = nullptr;
    int peer = -1;
    size_t kMessage = 0;
};

// The kernel sends a held part segment on its own 200 ms after it was
// held: what is readable before the pass ends shows the hold only when the
// steps ran within that. A run slower than kHeldFor (a loaded machine, a
// sanitized build) proves nothing either way and is run again, at most
// kAttempts times.
constexpr auto kHeldFor = std::chrono::milliseconds(150);
constexpr int kAttempts = 10;

TEST_F(GmsgSendBatch, ARunOfBatchedMessagesGathersUntilThePassEnds)
{
    constexpr int kRun = 40;
    size_t at_once = 0, at_end = 0;
    uint32_t batched = 0;
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, kAttempts) << "no run within " << kHeldFor.count() << " ms of the first held message";
        cl_gmsg_end_send_pass(); // a fresh pass
        readable(std::chrono::milliseconds(20));
        const uint32_t before = segments_out();
        const auto t0 = std::chrono::steady_clock::now();
        cl_gmsg_batch_sends(true);
        for (int k = 0; k < kRun; k++)
            send(k);
        cl_gmsg_batch_sends(false);
        at_once = readable(std::chrono::milliseconds(20));
        const bool timely = std::chrono::steady_clock::now() - t0 < kHeldFor;
        cl_gmsg_end_send_pass();
        at_end = readable(std::chrono::milliseconds(20));
        batched = segments_out() - before;
        if (timely)
            break;
    }
    EXPECT_EQ(at_once, kMessage) << "only the pass's first message left at once";
    EXPECT_EQ(at_end, (kRun - 1) * kMessage) << "the rest leaves when the pass ends";
    EXPECT_LE(batched, 4u) << "40 messages of " << kMessage << " bytes fit in two or three segments";

    // The same run unbatched: a segment each (the route sends without
    // delay), and every byte readable at once.
    const uint32_t again = segments_out();
    for (int k = 0; k < kRun; k++)
        send(k);
    EXPECT_EQ(readable(std::chrono::milliseconds(60)), kRun * kMessage);
    EXPECT_GT(segments_out() - again, 4 * batched) << "unbatched, the messages leave one by one";
}

TEST_F(GmsgSendBatch, AnUnbatchedSendDoesNotWaitForThePass)
{
    size_t first = 0, with_other = 0, next_first = 0, next_end = 0;
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, kAttempts) << "no run within " << kHeldFor.count() << " ms of the first held message";
        cl_gmsg_end_send_pass();
        readable(std::chrono::milliseconds(20));
        auto t0 = std::chrono::steady_clock::now();
        cl_gmsg_batch_sends(true);
        for (int k = 0; k < 5; k++)
            send(k);
        cl_gmsg_batch_sends(false);
        first = readable(std::chrono::milliseconds(20));
        // Another thread's (or another module's) send on the same route:
        // what gathered goes with it, in order, before the pass ends.
        send(9);
        with_other = readable(std::chrono::milliseconds(20));
        bool timely = std::chrono::steady_clock::now() - t0 < kHeldFor;
        // The next pass starts again with a message that leaves at once.
        cl_gmsg_end_send_pass();
        t0 = std::chrono::steady_clock::now();
        cl_gmsg_batch_sends(true);
        send(1);
        send(2);
        cl_gmsg_batch_sends(false);
        next_first = readable(std::chrono::milliseconds(20));
        timely = timely && std::chrono::steady_clock::now() - t0 < kHeldFor;
        cl_gmsg_end_send_pass();
        next_end = readable(std::chrono::milliseconds(20));
        if (timely)
            break;
    }
    EXPECT_EQ(first, kMessage);
    EXPECT_EQ(with_other, 5 * kMessage);
    EXPECT_EQ(next_first, kMessage);
    EXPECT_EQ(next_end, kMessage);
}

} // namespace
