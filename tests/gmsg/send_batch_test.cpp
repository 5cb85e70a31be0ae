// Gathered sends on a member's TCP route: within one send pass the first
// batched message leaves at once and the ones after it gather until the
// pass ends; a held burst gathers until its release; what gathered leaves
// in one write, in order, before any send that does not gather. The route
// is a real loopback connection, so what the peer can read and how many
// segments the sender put on the wire are the kernel's own figures.
#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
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
    size_t readable(std::chrono::milliseconds wait, std::vector<uint8_t> *bytes = nullptr)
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
            if (bytes != nullptr)
                bytes->insert(bytes->end(), buf.begin(), buf.begin() + n);
        }
    }

    // The marker (send's k) of each whole message read within wait, in
    // the order read.
    std::vector<int> markers(std::chrono::milliseconds wait)
    {
        std::vector<uint8_t> bytes;
        readable(wait, &bytes);
        std::vector<int> out;
        for (size_t at = 0; at + kMessage <= bytes.size(); at += kMessage)
            out.push_back(bytes[at + kMessage - kBody]);
        EXPECT_EQ(0u, bytes.size() % kMessage) << "whole messages only";
        return out;
    }

    // A fresh pass with five batched messages 0-4: only the first leaves.
    void batch_five()
    {
        cl_gmsg_end_send_pass();
        cl_gmsg_batch_sends(true);
        for (int k = 0; k < 5; k++)
            send(k);
        cl_gmsg_batch_sends(false);
        EXPECT_EQ(std::vector<int>{0}, markers(std::chrono::milliseconds(20)));
    }

    gmsg_route *route = nullptr;
    int peer = -1;
    size_t kMessage = 0;
};

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int k = from; k < to; k++)
        v.push_back(k);
    return v;
}

TEST_F(GmsgSendBatch, ARunOfBatchedMessagesGathersUntilThePassEnds)
{
    constexpr int kRun = 40;
    cl_gmsg_end_send_pass(); // a fresh pass
    const uint32_t before = segments_out();
    cl_gmsg_batch_sends(true);
    for (int k = 0; k < kRun; k++)
        send(k);
    cl_gmsg_batch_sends(false);
    const size_t at_once = readable(std::chrono::milliseconds(250));
    cl_gmsg_end_send_pass();
    const size_t at_end = readable(std::chrono::milliseconds(20));
    const uint32_t batched = segments_out() - before;
    EXPECT_EQ(at_once, kMessage) << "only the pass's first message left at once, however long the pass";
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
    batch_five();
    // Another thread's (or another module's) send on the same route: what
    // gathered goes with it, in order, before the pass ends.
    send(9);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 9}), markers(std::chrono::milliseconds(20)));
    // The next pass starts again with a message that leaves at once.
    cl_gmsg_end_send_pass();
    cl_gmsg_batch_sends(true);
    send(1);
    send(2);
    cl_gmsg_batch_sends(false);
    EXPECT_EQ(std::vector<int>{1}, markers(std::chrono::milliseconds(20)));
    cl_gmsg_end_send_pass();
    EXPECT_EQ(std::vector<int>{2}, markers(std::chrono::milliseconds(20)));
}

// A held burst stays on the route however long it is held, and leaves in
// order in one write on release; another thread's send on the route
// sends what was held before its own message.
TEST_F(GmsgSendBatch, AHeldBurstLeavesInOneWriteOnRelease)
{
    constexpr int kRun = 40;
    const uint32_t before = segments_out();
    cl_gmsg_hold_tcp_sends(true, nullptr);
    for (int k = 0; k < kRun; k++)
        send(k);
    EXPECT_EQ(0u, readable(std::chrono::milliseconds(250))) << "held past the kernel's own 200 ms";
    cl_gmsg_hold_tcp_sends(false, nullptr);
    EXPECT_EQ(range(0, kRun), markers(std::chrono::milliseconds(60)));
    EXPECT_LE(segments_out() - before, 2u) << kRun << " messages in one write";

    cl_gmsg_hold_tcp_sends(true, nullptr);
    for (int k = 0; k < 5; k++)
        send(k);
    std::thread other([&] { send(77); });
    other.join();
    std::vector<int> want = range(0, 5);
    want.push_back(77);
    EXPECT_EQ(want, markers(std::chrono::milliseconds(60))) << "the other thread's send does not pass the held ones";
    send(5);
    cl_gmsg_hold_tcp_sends(false, nullptr);
    EXPECT_EQ(std::vector<int>{5}, markers(std::chrono::milliseconds(60)));
}

// What a route gathered is for its connection: a route that closes drops
// it, and the next connection gets only what is sent on it.
TEST_F(GmsgSendBatch, GatheredMessagesDieWithTheirConnection)
{
    batch_five();
    {
        std::lock_guard<gmsg_mutex> g(gmsg_lock);
        gmsg_close_route(route, 0, "test", nullptr);
    }
    close(peer);
    peer = gmsg_make_ready(route);
    cl_gmsg_end_send_pass();
    send(9);
    EXPECT_EQ(std::vector<int>{9}, markers(std::chrono::milliseconds(60)));
}

// A route that gathered 256 KiB sends it without waiting for the pass.
TEST_F(GmsgSendBatch, ALargeGatheringLeavesBeforeThePassEnds)
{
    const int run = int((256 * 1024) / kMessage) + 10;
    cl_gmsg_end_send_pass();
    cl_gmsg_batch_sends(true);
    for (int k = 0; k < run; k++)
        send(k);
    cl_gmsg_batch_sends(false);
    const size_t early = readable(std::chrono::milliseconds(100));
    EXPECT_GE(early, size_t(256 * 1024)) << "no more than 256 KiB waits";
    EXPECT_LT(early, run * kMessage) << "the rest waits for the pass";
    cl_gmsg_end_send_pass();
    EXPECT_EQ(run * kMessage - early, readable(std::chrono::milliseconds(100)));
}

} // namespace
