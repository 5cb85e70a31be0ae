// Stream side of the framed transport on real sockets: resumable receive in
// both modes, refused headers, pending-send queues, listening, connecting.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/wait.h"
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/msg_test_util.h"
#include "support/scratch_run.h"

namespace {

class MsgStream : public ::testing::Test {
  protected:
    void SetUp() override { cl_msg_init(1, nullptr); }
    void TearDown() override
    {
        for (int fd : owned)
            if (cl_msg_close(fd) < 0)
                close(fd);
        cl_msg_shutdown(nullptr);
        is_command_run = 0;
    }
    // Registers one end of a socket pair with the transport.
    int adopt(int fd)
    {
        EXPECT_EQ(0, cl_msg_tcp_post_accept(fd, nullptr)) << strerror(errno);
        return fd;
    }
    // A fresh directory, removed with the fixture.
    std::string tmpdir()
    {
        const hmtest::ScratchRun &d = *dirs.emplace_back(std::make_unique<hmtest::ScratchRun>("hm_msg_"));
        if (!d.ok())
            throw std::runtime_error("no scratch directory");
        return d.dir();
    }
    std::vector<int> owned;
    std::vector<std::unique_ptr<hmtest::ScratchRun>> dirs;
};

std::string body_of(void *data, uint32_t len)
{
    return std::string(static_cast<char *>(data), len);
}

// A TCP listener on 127.0.0.1 with an ephemeral port, and a connected pair.
struct tcp_link {
    int lfd = -1, client = -1, server = -1;
    in_port_t port = 0;
};

tcp_link make_tcp_link()
{
    tcp_link l;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, cl_msg_tcp_listen2(reinterpret_cast<sockaddr *>(&sa), sizeof(sa), &l.lfd, nullptr));
    l.port = sa.sin_port;
    struct timeval tv = {5, 0};
    EXPECT_EQ(0, cl_msg_tcp_connect(&l.client, l.port, "localhost", 0, nullptr, PROTO_IPV4, &tv,
                                    nullptr))
        << strerror(errno);
    EXPECT_EQ(0, cl_msg_tcp_accept(l.lfd, &l.server, nullptr));
    return l;
}

// A link whose client is non-blocking, with 4 KB socket buffers at both
// ends, so that a peer that does not read leaves sends queued at once; its
// descriptors join owned.
tcp_link small_link(std::vector<int> &owned)
{
    tcp_link l = make_tcp_link();
    owned.insert(owned.end(), {l.lfd, l.client, l.server});
    EXPECT_EQ(0, cl_msg_set_nonblock(l.client, nullptr));
    int small = 4096;
    setsockopt(l.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(l.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    return l;
}

} // namespace

TEST_F(MsgStream, BlockingReceiveTakesAFrameDrippedByteByByteInOneCall)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    std::vector<uint8_t> wire = frame_bytes("drip drip");
    std::thread writer([&] {
        for (uint8_t b : wire) {
            write_all(p.b, &b, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {10, 0};
    int rc = cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr);
    writer.join();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(body_of(data, len), "drip drip");
    cl_msg_free(&data);
    EXPECT_EQ(data, nullptr);
    owned.clear();
    EXPECT_EQ(0, cl_msg_close(p.a));
    p.a = -1;
}

TEST_F(MsgStream, NonBlockingReceiveResumesAfterEachEagain)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    ASSERT_EQ(0, cl_msg_set_nonblock(p.a, nullptr));
    cl_msg_init(0, nullptr);
    std::vector<uint8_t> wire = frame_bytes("piecewise");
    std::vector<uint8_t> empty = frame_bytes("");
    wire.insert(wire.end(), empty.begin(), empty.end());
    std::vector<uint8_t> next = frame_bytes("next one");
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval zero = {0, 0};
    int agains = 0;
    size_t first_len = frame_bytes("piecewise").size();
    for (size_t i = 0; i < first_len; i++) {
        write_all(p.b, &wire[i], 1);
        int rc = cl_msg_tcp_recv(p.a, &data, &len, &zero, nullptr);
        if (i + 1 < first_len) {
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(errno, EAGAIN) << "byte " << i;
            agains++;
        } else {
            ASSERT_EQ(rc, 0);
        }
    }
    EXPECT_EQ(agains, int(first_len) - 1);
    EXPECT_EQ(body_of(data, len), "piecewise");
    cl_msg_free(&data);
    EXPECT_EQ(cl_msg_get_state(p.a), SOCKET_READY);

    // An empty body is delivered as no buffer and length 0, and the next
    // frame's header is read normally afterwards.
    write_all(p.b, wire.data() + first_len, wire.size() - first_len);
    ASSERT_EQ(0, cl_msg_tcp_recv(p.a, &data, &len, &zero, nullptr));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    write_all(p.b, next.data(), next.size());
    ASSERT_EQ(0, cl_msg_tcp_recv(p.a, &data, &len, &zero, nullptr));
    EXPECT_EQ(body_of(data, len), "next one");
    cl_msg_free(&data);
}

// A caller in non-blocking mode that needs its reply: a frame that comes
// in two pieces is one answer, not EAGAIN; a frame whose rest never comes
// ends in ETIMEDOUT once the time-out, counted from the call, is over.
TEST_F(MsgStream, WholeReceiveWaitsForTheRestOfAFrameInNonBlockingMode)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    ASSERT_EQ(0, cl_msg_set_nonblock(p.a, nullptr));
    cl_msg_init(0, nullptr);
    std::vector<uint8_t> wire = frame_bytes("in two pieces");
    const size_t half = wire.size() / 2;
    std::thread writer([&] {
        write_all(p.b, wire.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_all(p.b, wire.data() + half, wire.size() - half);
    });
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {10, 0};
    int rc = cl_msg_tcp_recv_whole(p.a, &data, &len, &tv, nullptr);
    int e = errno;
    writer.join();
    ASSERT_EQ(rc, 0) << strerror(e);
    EXPECT_EQ(body_of(data, len), "in two pieces");
    cl_msg_free(&data);

    write_all(p.b, wire.data(), half);
    struct timeval short_wait = {0, 300 * 1000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cl_msg_tcp_recv_whole(p.a, &data, &len, &short_wait, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(cl_msg_get_state(p.a), SOCKET_READY);
}

TEST_F(MsgStream, RefusedHeadersGiveEioBothDiscardLinesAndEndTheConnection)
{
    struct row {
        const char *what;
        std::vector<uint8_t> hdr;
    } rows[] = {
        {"offset 16", frame_header(0x9A72, 0x36, 1, 0xCB61, 16, 3)},
        {"version 2", frame_header(0x9A72, 0x36, 2, 0xCB61, 12, 3)},
        {"length over the cap", frame_header(0x9A72, 0x36, 1, 0xCB61, 12, CL_MSG_STREAM_BODY_MAX + 1)},
        {"magic3", frame_header(0x9A72, 0x36, 1, 0x1111, 12, 3)},
    };
    for (const row &r : rows) {
        sock_pair p;
        adopt(p.a);
        log_capture log;
        write_all(p.b, r.hdr.data(), r.hdr.size());
        void *data = nullptr;
        uint32_t len = 0;
        struct timeval tv = {5, 0};
        EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &tv, &log.h)) << r.what;
        EXPECT_EQ(errno, EIO) << r.what;
        EXPECT_EQ(log.count("Discarding invalid message from"), 1) << r.what << log.all();
        EXPECT_EQ(log.count("Discarded message has magic1:"), 1) << r.what;
        // The peer sees the connection end; later receives answer ENOTCONN.
        char c;
        EXPECT_EQ(0, read(p.b, &c, 1)) << r.what;
        EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr));
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_EQ(0, cl_msg_close(p.a));
        p.a = -1;
    }
}

TEST_F(MsgStream, ZeroMagicWordsAcceptedUntilStrictMode)
{
    for (int strict = 0; strict < 2; strict++) {
        sock_pair p;
        adopt(p.a);
        if (strict)
            cl_msg_only_accept_magic();
        std::vector<uint8_t> f = frame_header(0, 0, 1, 0, 12, 2);
        f.push_back('o');
        f.push_back('k');
        write_all(p.b, f.data(), f.size());
        void *data = nullptr;
        uint32_t len = 0;
        struct timeval tv = {5, 0};
        int rc = cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr);
        if (strict) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EIO);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(body_of(data, len), "ok");
            cl_msg_free(&data);
        }
        cl_msg_close(p.a);
        p.a = -1;
    }
}

TEST_F(MsgStream, PeerClosingMidFrameThenNotConnected)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    std::vector<uint8_t> f = frame_bytes("truncated body");
    write_all(p.b, f.data(), 15);
    p.close_b();
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {5, 0};
    EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr));
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(cl_msg_get_state(p.a), SOCKET_ERROR);
    EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_tcp_send(p.a, "x", 1, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(MsgStream, ZeroTimeoutPollsOnceAndTimesOut)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval zero = {0, 0};
    log_capture log;
    EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &zero, &log.h));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(log.count("Ran out of time"), 1);
}

TEST_F(MsgStream, UnknownDescriptors)
{
    void *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-1, cl_msg_tcp_recv(999, &data, &len, nullptr, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_tcp_send(999, "x", 1, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_set_nonblock(999, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_tcp_connect2_continue(999, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(-1, cl_msg_close(999));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(-1, cl_msg_close(-1));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MsgStream, MessageObjectGathersVectorsBehindOneHeader)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    struct msghdr *m = cl_msg_create(3);
    EXPECT_EQ(m->msg_iovlen, 4u);
    cl_msg_set_next_vector(m, "abc", 3);
    cl_msg_set_next_vector(m, "ignored", 0);
    cl_msg_set_next_vector(m, "defgh", 5);
    EXPECT_EQ(cl_msg_get_vector(m, 1)->iov_len, 5u);
    ASSERT_EQ(0, cl_msg_tcp_send2(p.a, m, nullptr));
    uint8_t buf[64];
    ssize_t n = read(p.b, buf, sizeof(buf));
    ASSERT_EQ(n, 20);
    std::vector<uint8_t> want = frame_bytes("abcdefgh");
    EXPECT_EQ(0, memcmp(buf, want.data(), want.size()));
    cl_msg_delete(&m);
    EXPECT_EQ(m, nullptr);
    cl_msg_delete(&m);

    // A caller's msghdr gets a header in front of its vectors.
    struct iovec iov[2] = {{const_cast<char *>("xy"), 2}, {const_cast<char *>("z"), 1}};
    struct msghdr raw = {};
    raw.msg_iov = iov;
    raw.msg_iovlen = 2;
    ASSERT_EQ(0, cl_msg_tcp_sendmsg(p.a, &raw, nullptr));
    n = read(p.b, buf, sizeof(buf));
    want = frame_bytes("xyz");
    ASSERT_EQ(n, ssize_t(want.size()));
    EXPECT_EQ(0, memcmp(buf, want.data(), want.size()));
}

TEST_F(MsgStream, MessageWithoutRoomForAnotherVectorStops)
{
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            struct msghdr *m = cl_msg_create(1);
            cl_msg_set_next_vector(m, "a", 1);
            cl_msg_set_next_vector(m, "b", 1);
        },
        "No more room for message vectors");
}

// Fills the socket until the kernel refuses, so that later sends queue.
static int fill_until_queued(int fd, const std::string &chunk)
{
    for (int i = 0; i < 100000; i++) {
        if (cl_msg_tcp_send(fd, chunk.data(), chunk.size(), nullptr) < 0)
            return errno == EAGAIN ? i : -1;
    }
    return -1;
}

// The bodies of up to n frames received on fd, each within 10 s.
static std::vector<std::string> read_bodies(int fd, int n)
{
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) {
        void *data = nullptr;
        uint32_t len = 0;
        struct timeval tv = {10, 0};
        if (cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) < 0)
            break;
        got.push_back(body_of(data, len));
        cl_msg_free(&data);
    }
    return got;
}

TEST_F(MsgStream, SendsToAPeerThatDoesNotReadQueueWholeFramesAndDrainInOrder)
{
    tcp_link l = small_link(owned);

    std::string chunk(8192, 'x');
    int before = fill_until_queued(l.client, chunk);
    ASSERT_GE(before, 0);
    ASSERT_EQ(cl_msg_pending_count(l.client), 1);
    // Every further frame is queued whole, even a tiny one the kernel
    // could take: frames never overtake each other.
    for (int i = 0; i < 20; i++) {
        std::string body = "seq " + std::to_string(i);
        EXPECT_EQ(-1, cl_msg_tcp_send(l.client, body.data(), body.size(), nullptr));
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(cl_msg_pending_count(l.client), i + 2);
    }

    // The reader takes everything while the writer continues when writable.
    std::vector<std::string> got;
    std::thread reader([&] { got = read_bodies(l.server, before + 1 + 20); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rc = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {l.client, POLLOUT, 0};
        poll(&pfd, 1, 100);
        rc = cl_msg_tcp_send_continue(l.client, nullptr);
        if (rc == 0)
            break;
        ASSERT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cl_msg_pending_count(l.client), 0);
    reader.join();
    ASSERT_EQ(got.size(), size_t(before + 1 + 20));
    for (int i = 0; i <= before; i++)
        EXPECT_EQ(got[size_t(i)], chunk);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(got[size_t(before + 1 + i)], "seq " + std::to_string(i));
}

// A caller that waits for the answer to a queued frame finishes sending it
// first: the wait ends ETIMEDOUT while the peer reads nothing (the frame
// still queued), and 0 once the peer reads, every queued frame out in order.
TEST_F(MsgStream, SendFinishWaitsForTheQueuedFramesWithinItsTimeOut)
{
    tcp_link l = small_link(owned);
    std::string chunk(8192, 'x');
    int before = fill_until_queued(l.client, chunk);
    ASSERT_GE(before, 0);
    ASSERT_EQ(cl_msg_pending_count(l.client), 1);

    struct timeval short_wait = {0, 300 * 1000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cl_msg_tcp_send_finish(l.client, &short_wait, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(cl_msg_pending_count(l.client), 1);
    EXPECT_EQ(cl_msg_get_state(l.client), SOCKET_READY);

    std::vector<std::string> got;
    std::thread reader([&] { got = read_bodies(l.server, before + 1); });
    struct timeval ten_s = {10, 0};
    EXPECT_EQ(cl_msg_tcp_send_finish(l.client, &ten_s, nullptr), 0) << strerror(errno);
    EXPECT_EQ(cl_msg_pending_count(l.client), 0);
    reader.join();
    EXPECT_EQ(got, std::vector<std::string>(size_t(before + 1), chunk));
    // Nothing queued: done at once.
    EXPECT_EQ(cl_msg_tcp_send_finish(l.client, &short_wait, nullptr), 0);
}

// A lent body the kernel does not take whole is queued by reference, not
// copied: frames still arrive whole and in order, and each lent body is
// given back once -- after its last byte is out, when the kernel takes it
// at once, or when the socket closes with it queued. The release frees the
// bytes, so a later read of them shows in the sanitized build.
namespace {

struct LentBody {
    std::vector<uint8_t> *bytes;
    int *released;
};

void release_lent(void *arg)
{
    auto *l = static_cast<LentBody *>(arg);
    ++*l->released;
    delete l->bytes;
    l->bytes = nullptr;
}

int send_lent(int fd, const std::string &head, LentBody *lent)
{
    struct iovec iov[2] = {{const_cast<char *>(head.data()), head.size()},
                           {lent->bytes->data(), lent->bytes->size()}};
    struct msghdr frame = {};
    frame.msg_iov = iov;
    frame.msg_iovlen = 2;
    return cl_msg_tcp_sendmsg_lent(fd, &frame, 1, release_lent, lent, nullptr);
}

// Two lent vectors behind a copied header.
struct LentPair {
    std::vector<uint8_t> a, b;
    int *released;
};

void release_pair(void *arg)
{
    auto *l = static_cast<LentPair *>(arg);
    ++*l->released;
    delete l;
}

int send_lent_pair(int fd, std::string *head, LentPair *lent)
{
    struct iovec iov[3] = {{const_cast<char *>(head->data()), head->size()},
                           {lent->a.data(), lent->a.size()},
                           {lent->b.data(), lent->b.size()}};
    struct msghdr frame = {};
    frame.msg_iov = iov;
    frame.msg_iovlen = 3;
    int rc = cl_msg_tcp_sendmsg_lent(fd, &frame, 1, release_pair, lent, nullptr);
    // The header was the caller's only for the call.
    head->assign(head->size(), '#');
    return rc;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 31 + size_t(seed)) & 0xff);
    return s;
}

} // namespace

TEST_F(MsgStream, LentBodiesQueueByReferenceArriveWholeInOrderAndAreReleasedOnce)
{
    tcp_link l = small_link(owned);

    const std::string big = pattern(64 * 1024, 1), second = pattern(3000, 2);
    int released[2] = {0, 0};
    LentBody a{new std::vector<uint8_t>(big.begin(), big.end()), &released[0]};
    LentBody b{new std::vector<uint8_t>(second.begin(), second.end()), &released[1]};
    // The first goes out in part and its rest is queued; the second queues
    // whole behind it, then a copied frame behind both.
    ASSERT_EQ(-1, send_lent(l.client, "A:", &a));
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(-1, send_lent(l.client, "B:", &b));
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(-1, cl_msg_tcp_send(l.client, "C", 1, nullptr));
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(cl_msg_pending_count(l.client), 3);
    EXPECT_EQ(released[0] + released[1], 0) << "given back while still queued";

    std::vector<std::string> got;
    std::thread reader([&] {
        for (int i = 0; i < 3; i++) {
            void *data = nullptr;
            uint32_t len = 0;
            struct timeval tv = {10, 0};
            if (cl_msg_tcp_recv(l.server, &data, &len, &tv, nullptr) < 0)
                break;
            got.push_back(body_of(data, len));
            cl_msg_free(&data);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rc = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {l.client, POLLOUT, 0};
        poll(&pfd, 1, 100);
        rc = cl_msg_tcp_send_continue(l.client, nullptr);
        if (rc == 0)
            break;
        ASSERT_EQ(errno, EAGAIN);
        EXPECT_EQ(released[1], 0) << "the second body given back before it went out";
    }
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(released[0], 1);
    EXPECT_EQ(released[1], 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == "A:" + big) << "first frame of " << got[0].size() << " bytes differs";
    EXPECT_EQ(got[1], "B:" + second);
    EXPECT_EQ(got[2], "C");

    // Taken whole at once: given back before the call returns.
    int once = 0;
    LentBody c{new std::vector<uint8_t>(10, 'z'), &once};
    ASSERT_EQ(0, send_lent(l.client, "D:", &c));
    EXPECT_EQ(once, 1);
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {10, 0};
    ASSERT_EQ(0, cl_msg_tcp_recv(l.server, &data, &len, &tv, nullptr));
    EXPECT_EQ(body_of(data, len), "D:" + std::string(10, 'z'));
    cl_msg_free(&data);

    // Lent in two vectors behind a copied header that is overwritten at
    // once: the rest queues by reference across both and arrives whole.
    int pair_released = 0;
    std::string head = "F:";
    auto *pair = new LentPair{std::vector<uint8_t>(big.begin(), big.end()),
                              std::vector<uint8_t>(second.begin(), second.end()), &pair_released};
    ASSERT_EQ(-1, send_lent_pair(l.client, &head, pair));
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(pair_released, 0);
    std::string paired;
    std::thread pair_reader([&] {
        void *body = nullptr;
        uint32_t n = 0;
        struct timeval wait = {10, 0};
        if (cl_msg_tcp_recv(l.server, &body, &n, &wait, nullptr) == 0)
            paired = body_of(body, n);
        cl_msg_free(&body);
    });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {l.client, POLLOUT, 0};
        poll(&pfd, 1, 100);
        if (cl_msg_tcp_send_continue(l.client, nullptr) == 0)
            break;
        ASSERT_EQ(errno, EAGAIN);
    }
    pair_reader.join();
    EXPECT_EQ(pair_released, 1);
    EXPECT_TRUE(paired == "F:" + big + second) << "paired frame of " << paired.size() << " bytes differs";

    // Queued when the socket closes: given back once, unsent.
    int dropped = 0;
    LentBody d{new std::vector<uint8_t>(big.begin(), big.end()), &dropped};
    ASSERT_EQ(-1, send_lent(l.client, "E:", &d));
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(dropped, 0);
    ASSERT_EQ(0, cl_msg_close(l.client));
    owned.erase(std::find(owned.begin(), owned.end(), l.client));
    EXPECT_EQ(dropped, 1);
}

TEST_F(MsgStream, FiveHundredQueuedFramesLogTheThresholdOnce)
{
    tcp_link l = make_tcp_link();
    owned.insert(owned.end(), {l.lfd, l.client, l.server});
    ASSERT_EQ(0, cl_msg_set_nonblock(l.client, nullptr));
    ASSERT_GE(fill_until_queued(l.client, std::string(65536, 'y')), 0);
    log_capture log;
    for (int i = 0; i < 600; i++)
        cl_msg_tcp_send(l.client, "z", 1, &log.h);
    EXPECT_EQ(cl_msg_pending_count(l.client), 601);
    EXPECT_EQ(log.count("exceeds the threshold of 500"), 1) << log.all();
}

// The "peer" whose core image is taken: a short-lived child that waits,
// running a small program rather than a copy of this test, so that its
// core image is small and quick to take (a sanitized test's is not).
static pid_t peer_pid;

static pid_t lookup_peer_pid(int)
{
    return peer_pid;
}

static void start_peer()
{
    peer_pid = fork();
    if (peer_pid == 0) {
        // Let go of the death test's output pipe, so that it ends with us.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        execlp("sleep", "sleep", "10", static_cast<char *>(nullptr));
        _exit(0);
    }
}

TEST_F(MsgStream, PendingQueueBeyondTheAbortThresholdStopsTheProcess)
{
    // The death test runs this body again in a new process: both must use
    // the same directory.
    const char *inherited = getenv("HM_MSG_ABORT_TEST_DIR");
    std::string dir = inherited ? inherited : tmpdir();
    setenv("HM_MSG_ABORT_TEST_DIR", dir.c_str(), 1);
    std::string conf = dir + "/hxcluster.conf";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "HMRUN=%s\nCL_MSG_PENDING_MSG_ABORT_THRESHOLD=3\n", dir.c_str());
    fclose(f);
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            platform_vars_set_file_for_test(conf.c_str());
            cl_msg_init(1, nullptr);
            start_peer();
            cl_msg_setup_pid_lookup_func(lookup_peer_pid);
            tcp_link l = make_tcp_link();
            cl_msg_set_nonblock(l.client, nullptr);
            fill_until_queued(l.client, std::string(65536, 'y'));   // queue: 1
            for (int i = 0; i < 3; i++)                             // queue: 4
                cl_msg_tcp_send(l.client, "z", 1, nullptr);
        },
        "Pending message list exceeding typical usage");
    // The peer's core image was written into $HMRUN (when gcore exists).
    if (access("/usr/bin/gcore", X_OK) == 0) {
        std::string cores = dir + "/core.*";
        EXPECT_EQ(0, system(("ls " + cores + " >/dev/null 2>&1").c_str()));
    }

    // Absent, zero or negative thresholds never stop.
    for (const char *v : std::vector<const char *>{"0", "-2", nullptr}) {
        f = fopen(conf.c_str(), "w");
        if (v)
            fprintf(f, "CL_MSG_PENDING_MSG_ABORT_THRESHOLD=%s\n", v);
        else
            fprintf(f, "HMRUN=%s\n", dir.c_str());
        fclose(f);
        platform_vars_set_file_for_test(conf.c_str());
        cl_msg_init(1, nullptr);
        tcp_link l = make_tcp_link();
        owned.insert(owned.end(), {l.lfd, l.client, l.server});
        cl_msg_set_nonblock(l.client, nullptr);
        fill_until_queued(l.client, std::string(65536, 'y'));
        for (int i = 0; i < 10; i++)
            cl_msg_tcp_send(l.client, "z", 1, nullptr);
        EXPECT_EQ(cl_msg_pending_count(l.client), 11);
    }
    platform_vars_set_file_for_test(nullptr);
    unsetenv("HM_MSG_ABORT_TEST_DIR");
}

TEST_F(MsgStream, UnixListenRefusesALivePathAndTakesOverAStaleOne)
{
    std::string path = tmpdir() + "/sock";
    int lfd = -1;
    ASSERT_EQ(0, cl_msg_uds_listen(&lfd, path.c_str(), 0600, nullptr)) << strerror(errno);
    owned.push_back(lfd);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cl_msg_get_state(lfd), SOCKET_LISTEN);

    // A client connects and exchanges a frame with the accepted socket.
    int cfd = -1, afd = -1;
    ASSERT_EQ(0, cl_msg_uds_connect(&cfd, path.c_str(), nullptr));
    owned.push_back(cfd);
    ASSERT_EQ(0, cl_msg_uds_accept(lfd, &afd, nullptr));
    owned.push_back(afd);
    ASSERT_EQ(0, cl_msg_tcp_send(cfd, "hi", 2, nullptr));
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {5, 0};
    ASSERT_EQ(0, cl_msg_tcp_recv(afd, &data, &len, &tv, nullptr));
    EXPECT_EQ(body_of(data, len), "hi");
    cl_msg_free(&data);

    // Somebody listens there: refused, and the path stays.
    int second = -1;
    log_capture log;
    EXPECT_EQ(-1, cl_msg_uds_listen(&second, path.c_str(), 0600, &log.h));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(log.count("Failed to bind to"), 1);
    EXPECT_EQ(0, stat(path.c_str(), &st));
    // Its probe (a connect to find out whether somebody listens) reaches the
    // listener as a connection that ends at once.
    int probe = -1;
    ASSERT_EQ(0, cl_msg_uds_accept(lfd, &probe, nullptr));
    EXPECT_EQ(-1, cl_msg_tcp_recv(probe, &data, &len, &tv, nullptr));
    EXPECT_EQ(errno, ECONNABORTED);
    cl_msg_close(probe);


    // The listener dies without removing its path: the path is stale.
    ASSERT_EQ(0, cl_msg_close(lfd));
    owned.erase(std::find(owned.begin(), owned.end(), lfd));
    ASSERT_EQ(0, cl_msg_uds_listen(&second, path.c_str(), 0640, nullptr)) << strerror(errno);
    owned.push_back(second);
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(MsgStream, UnixListenNeverRemovesAFileThatIsNoSocket)
{
    std::string path = tmpdir() + "/not_a_socket";
    FILE *f = fopen(path.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
    int lfd = -1;
    EXPECT_EQ(-1, cl_msg_uds_listen(&lfd, path.c_str(), 0600, nullptr));
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));

    std::string longpath = tmpdir() + "/" + std::string(120, 'p');
    EXPECT_EQ(-1, cl_msg_uds_listen(&lfd, longpath.c_str(), 0600, nullptr));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(-1, cl_msg_uds_connect(&lfd, (tmpdir() + "/nobody").c_str(), nullptr));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MsgStream, ConnectToAClosedPortEndsInErrorState)
{
    // A port held bound and never listened on: it refuses, and no other
    // program can take it while the test runs.
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int held = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)));
    getsockname(held, reinterpret_cast<sockaddr *>(&sa), &sl);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{held};

    for (int nonblocking = 0; nonblocking < 2; nonblocking++) {
        cl_msg_init(nonblocking ? 0 : 1, nullptr);
        int fd = -1;
        struct timeval tv = {5, 0};
        log_capture log;
        EXPECT_EQ(-1, cl_msg_tcp_connect(&fd, sa.sin_port, nullptr, htonl(INADDR_LOOPBACK), nullptr,
                                         PROTO_IPV4, &tv, &log.h));
        EXPECT_EQ(errno, ECONNREFUSED);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(cl_msg_get_state(fd), SOCKET_ERROR);
        EXPECT_EQ(log.count("Unable to connect to 127.0.0.1"), 1) << log.all();
        EXPECT_EQ(0, cl_msg_close(fd));
    }

    int fd = 123;
    EXPECT_EQ(-1, cl_msg_tcp_connect(&fd, sa.sin_port, nullptr, 0, nullptr, PROTO_IPV4, nullptr,
                                     nullptr));
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(fd, -1);
}

TEST_F(MsgStream, ConnectTimeoutLeavesTheSocketInProgress)
{
    // A listener whose accept queue is full drops further SYNs, so a
    // connect to it cannot finish.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(lfd, 0));
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        fillers.push_back(c);
    }
    // The queue is full once the first filler's connection is established.
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] {
        pollfd p{fillers[0], POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        return poll(&p, 1, 0) == 1 && getsockopt(fillers[0], SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }));

    int fd = -1;
    struct timeval tv = {0, 200000};
    EXPECT_EQ(-1, cl_msg_tcp_connect2(reinterpret_cast<sockaddr *>(&sa), sizeof(sa), nullptr, 0, &fd,
                                      &tv, nullptr));
    EXPECT_EQ(errno, EINPROGRESS);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(cl_msg_get_state(fd), SOCKET_IN_PROGRESS);
    EXPECT_EQ(-1, cl_msg_tcp_connect2_continue(fd, nullptr));
    EXPECT_EQ(errno, EINPROGRESS);
    EXPECT_EQ(0, cl_msg_close(fd));
    for (int c : fillers)
        close(c);
    close(lfd);
}

TEST_F(MsgStream, CommandsBindWithoutAddressReuse)
{
    for (int command = 0; command < 2; command++) {
        is_command_run = command;
        int fd = -1;
        ASSERT_EQ(0, cl_msg_tcp_listen(&fd, 0, "localhost", 0, nullptr, PROTO_IPV4, nullptr));
        int reuse = -1;
        socklen_t rl = sizeof(reuse);
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &rl);
        EXPECT_EQ(reuse != 0, command == 0);
        cl_msg_close(fd);
    }
}

TEST_F(MsgStream, Ipv6LoopbackRoundTrip)
{
    int lfd = -1;
    if (cl_msg_tcp_listen(&lfd, 0, "ipv6-localhost", 0, nullptr, PROTO_IPV6, nullptr) < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    owned.push_back(lfd);
    struct sockaddr_in6 sa;
    socklen_t sl = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
    int c = -1, s = -1;
    struct timeval tv = {5, 0};
    ASSERT_EQ(0, cl_msg_tcp_connect(&c, sa.sin6_port, "localhost", 0,
                                    nullptr, PROTO_IPV6, &tv, nullptr));
    owned.push_back(c);
    ASSERT_EQ(0, cl_msg_tcp_accept(lfd, &s, nullptr));
    owned.push_back(s);
    ASSERT_EQ(0, cl_msg_tcp_send(s, "six", 3, nullptr));
    void *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, cl_msg_tcp_recv(c, &data, &len, &tv, nullptr));
    EXPECT_EQ(body_of(data, len), "six");
    cl_msg_free(&data);
}

TEST_F(MsgStream, BlockingSendOfAFrameLargerThanTheSocketBufferLetsTheReceiverRun)
{
    // Sender and receiver share the transport's lock: a send that waits for
    // room must not hold it, or the receive that makes room could not run.
    tcp_link l = make_tcp_link();
    owned.insert(owned.end(), {l.lfd, l.client, l.server});
    std::string big(4 << 20, 'b');
    big[12345] = 'X';
    std::string got;
    int rrc = -1;
    std::thread reader([&] {
        void *data = nullptr;
        uint32_t len = 0;
        struct timeval tv = {20, 0};
        rrc = cl_msg_tcp_recv(l.server, &data, &len, &tv, nullptr);
        if (rrc == 0)
            got = body_of(data, len);
        cl_msg_free(&data);
    });
    EXPECT_EQ(0, cl_msg_tcp_send(l.client, big.data(), big.size(), nullptr)) << strerror(errno);
    EXPECT_EQ(cl_msg_pending_count(l.client), 0);
    reader.join();
    EXPECT_EQ(rrc, 0);
    EXPECT_TRUE(got == big);
}

TEST_F(MsgStream, ReadAheadHandsOutABufferedFrameAtOnceWhateverTheTimeOut)
{
    sock_pair p;
    owned.push_back(adopt(p.a));
    ASSERT_EQ(0, cl_msg_set_read_ahead(p.a, 1));
    std::vector<uint8_t> two = frame_bytes("first");
    std::vector<uint8_t> second = frame_bytes("second");
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(write_all(p.b, two.data(), two.size()));
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {5, 0};
    ASSERT_EQ(0, cl_msg_tcp_recv(p.a, &data, &len, &tv, nullptr));
    EXPECT_EQ(body_of(data, len), "first");
    cl_msg_free(&data);
    // Both frames came out of the socket in one read: the second must be
    // handed out from the buffer, not waited for on the (empty) socket.
    EXPECT_EQ(cl_msg_tcp_recv_ready(p.a), 1);
    struct pollfd pfd = {p.a, POLLIN, 0};
    EXPECT_EQ(0, poll(&pfd, 1, 0)) << "the second frame is still in the socket";
    struct timeval zero = {0, 0};
    log_capture log;
    ASSERT_EQ(0, cl_msg_tcp_recv(p.a, &data, &len, &zero, &log.h)) << strerror(errno);
    EXPECT_EQ(body_of(data, len), "second");
    cl_msg_free(&data);
    EXPECT_EQ(log.count("Ran out of time"), 0);
    EXPECT_EQ(cl_msg_tcp_recv_ready(p.a), 0);
    // Nothing left: the time-out holds as without read-ahead.
    auto t0 = std::chrono::steady_clock::now();
    struct timeval short_wait = {0, 200 * 1000};
    EXPECT_EQ(-1, cl_msg_tcp_recv(p.a, &data, &len, &short_wait, &log.h));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(log.count("Ran out of time"), 1);
    EXPECT_EQ(cl_msg_get_state(p.a), SOCKET_READY);
}

TEST_F(MsgStream, ReadAheadRefusesABadHeaderAfterTheGoodFramesOfTheSameWrite)
{
    struct row {
        const char *what;
        std::vector<uint8_t> hdr;
    } rows[] = {
        {"offset 16", frame_header(0x9A72, 0x36, 1, 0xCB61, 16, 3)},
        {"length over the cap", frame_header(0x9A72, 0x36, 1, 0xCB61, 12, CL_MSG_STREAM_BODY_MAX + 1)},
    };
    for (const row &r : rows) {
        nonblocking_mode nb;
        sock_pair p;
        adopt(p.a);
        ASSERT_EQ(0, cl_msg_set_read_ahead(p.a, 1));
        std::vector<uint8_t> wire = frame_bytes("one");
        for (const std::vector<uint8_t> &part : {frame_bytes("two"), r.hdr, frame_bytes("unread")})
            wire.insert(wire.end(), part.begin(), part.end());
        ASSERT_TRUE(write_all(p.b, wire.data(), wire.size()));
        log_capture log;
        std::vector<std::string> got;
        int rc = 0;
        for (int i = 0; i < 4 && rc == 0; i++) {
            void *data = nullptr;
            uint32_t len = 0;
            struct timeval tv = {2, 0};
            rc = cl_msg_tcp_recv(p.a, &data, &len, &tv, &log.h);
            if (rc == 0) {
                got.push_back(body_of(data, len));
                cl_msg_free(&data);
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << r.what;
        EXPECT_EQ(errno, EIO) << r.what;
        EXPECT_EQ(log.count("Discarding invalid message from"), 1) << r.what << log.all();
        EXPECT_EQ(log.count("Discarded message has magic1:"), 1) << r.what;
        char c;
        EXPECT_EQ(0, read(p.b, &c, 1)) << r.what << ": the peer sees the connection end";
        EXPECT_EQ(cl_msg_get_state(p.a), SOCKET_ERROR) << r.what;
        EXPECT_EQ(0, cl_msg_close(p.a));
        p.a = -1;
    }
}
