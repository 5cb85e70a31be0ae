// Local-communication client. Against the daemon's own local IPC server
// (the program lcomm_srv): finding its socket under HMRUN, requests
// answered in turn, the kernel's identity as the server sees it, and an
// unbound service's error acknowledgement. Against a scripted stand-in
// that plays what the server does not do on demand: request/reply
// matching with interleaved daemon requests and pings, the daemon's own
// requests (queued, delivered, polled), each error acknowledgement, lost
// connections, time-outs, refused messages.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_srv_process.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/support/msg_test_util.h"
#include "utils/support/soft_deadman.h"

using hmtest::LcommAnswer;
using hmtest::LcommFrame;
using hmtest::LcommTestServer;

namespace {

// Services the client binds for the whole process (bindings cannot be
// undone): REC records and frees, ANS answers each request.
const uint16_t SVC_REC = 11;
const uint16_t SVC_ANS = 16;
const uint16_t SVC_UNBOUND = 77;
const uint16_t SVC_DAEMON = 10;

std::mutex rec_mu;
std::vector<std::string> recorded;

void record_cb(lcomm_msg *m)
{
    {
        std::lock_guard<std::mutex> lk(rec_mu);
        recorded.emplace_back(static_cast<char *>(m->data), m->data_length);
    }
    cl_local_cl_free(&m);
}

void answer_cb(lcomm_msg *m)
{
    std::string d(static_cast<char *>(m->data), m->data_length);
    if (m->op == LCOMM_OP_REQUEST)
        cl_local_cl_reply(m->fd, m, ("answer to " + d).data(), uint32_t(d.size() + 10), nullptr);
    cl_local_cl_free(&m);
}

int losses = 0;
void loss_fn()
{
    losses++;
}

class Lcomm : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, cl_local_cl_bind(SVC_REC, record_cb, CL_LOCAL_BIND_FLAGS, nullptr));
        ASSERT_EQ(0, cl_local_cl_bind(SVC_ANS, answer_cb, CL_LOCAL_BIND_FLAGS, nullptr));
    }
    void SetUp() override
    {
        cl_msg_init(1, nullptr);
        cl_local_cl_set_client_flags(0);
        recorded.clear();
        losses = 0;
    }
    void TearDown() override
    {
        if (fd >= 0 && cl_local_has_conn(fd))
            cl_local_cl_disconnect(fd, nullptr);
        cl_msg_shutdown(nullptr);
    }
    void connect()
    {
        ASSERT_EQ(0, cl_local_cl_connect_path(&fd, server.path().c_str(), nullptr))
            << strerror(errno);
        ASSERT_EQ(1, cl_local_has_conn(fd));
    }
    static std::string data_of(const lcomm_msg *m)
    {
        return std::string(static_cast<char *>(m->data), m->data_length);
    }
    hmtest::SoftDeadman clock;
    LcommTestServer server;
    int fd = -1;
};

bool has_ops(const std::vector<LcommFrame> &fs, uint16_t op, int n)
{
    int c = 0;
    for (const auto &f : fs)
        c += f.hdr.op == op;
    return c >= n;
}

} // namespace

TEST_F(Lcomm, RequestsCarryTheHeaderAndIncreasingSequences)
{
    connect();
    lcomm_msg *reply = nullptr;
    ASSERT_EQ(0, cl_local_cl_send(fd, 42, "abc", 3, LCOMM_OP_REQUEST, &reply, nullptr, nullptr));
    EXPECT_EQ(data_of(reply), "reply");
    EXPECT_EQ(reply->service_id, 42u);
    EXPECT_EQ(reply->cluster_id, 7u);
    EXPECT_EQ(reply->node_id, 3u);
    cl_local_cl_free(&reply);
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(0, cl_local_cl_send(fd, 43, "one-way", 7, LCOMM_OP_MESSAGE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(server.wait_for([](auto &fs) { return fs.size() >= 2; }));
    auto fs = server.frames();
    EXPECT_EQ(fs[0].hdr.op, LCOMM_OP_REQUEST);
    EXPECT_EQ(fs[0].hdr.version, 1);
    EXPECT_EQ(fs[0].hdr.min_version, 1);
    EXPECT_EQ(fs[0].hdr.sequence, 1u);
    EXPECT_EQ(fs[0].hdr.data_offset, 36u);
    EXPECT_EQ(fs[0].hdr.pid, uint32_t(getpid()));
    EXPECT_EQ(fs[0].data, "abc");
    EXPECT_EQ(fs[1].hdr.op, LCOMM_OP_MESSAGE);
    EXPECT_EQ(fs[1].hdr.sequence, 2u);
    EXPECT_EQ(fs[1].hdr.service_id, 43u);

    EXPECT_EQ(-1, cl_local_cl_send(fd, 42, "x", 1, 3, &reply, nullptr, nullptr));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(-1, cl_local_cl_send(999, 42, "x", 1, LCOMM_OP_MESSAGE, nullptr, nullptr, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(Lcomm, ReplyMatchedWhileTheDaemonInterleavesRequestsWithExactlyOnePing)
{
    LcommAnswer a;
    a.data = "the answer";
    a.daemon_requests_first = 3;
    a.daemon_service = SVC_ANS;
    a.stale_reply_first = true;
    a.foreign_error_ack_first = true;
    server.answer(20, a);
    server.set_echo_pings(false);
    connect();

    lcomm_msg *reply = nullptr;
    log_capture log;
    ASSERT_EQ(0, cl_local_cl_send(fd, 20, "q", 1, LCOMM_OP_REQUEST, &reply, nullptr, &log.h));
    EXPECT_EQ(data_of(reply), "the answer");
    EXPECT_EQ(reply->sequence, 1u);
    cl_local_cl_free(&reply);
    EXPECT_EQ(log.count("Received server side request (queued it)"), 3);
    EXPECT_EQ(log.count("(ignored)"), 1) << log.all();
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_PING, 1); }));

    // Requests still queued and no echo read yet: another wait sends no
    // further ping.
    ASSERT_EQ(0, cl_local_cl_send(fd, 20, "q2", 2, LCOMM_OP_REQUEST, &reply, nullptr, nullptr));
    cl_local_cl_free(&reply);
    ASSERT_TRUE(server.wait_for([](auto &fs) { return fs.size() >= 3; }));
    EXPECT_EQ(server.count_op(LCOMM_OP_PING), 1);

    // The queued requests reach their callback, which answers each one
    // with the daemon's sequence.
    ASSERT_EQ(0, cl_local_cl_deliver_callbacks(fd, 0, nullptr));
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_REPLY, 6); }));
    std::vector<uint32_t> seqs;
    for (const auto &f : server.frames())
        if (f.hdr.op == LCOMM_OP_REPLY) {
            EXPECT_EQ(f.hdr.service_id, SVC_ANS);
            EXPECT_EQ(f.data.rfind("answer to daemon request", 0), 0u) << f.data;
            seqs.push_back(f.hdr.sequence);
        }
    EXPECT_EQ(seqs.size(), 6u);
    for (size_t i = 1; i < seqs.size(); i++)
        EXPECT_LT(seqs[i - 1], seqs[i]);
}

TEST_F(Lcomm, WithFlagBitZeroRequestsAreDeliveredDuringTheWait)
{
    LcommAnswer a;
    a.daemon_requests_first = 2;
    a.daemon_service = SVC_REC;
    server.answer(21, a);
    connect();
    cl_local_cl_set_client_flags(CL_LOCAL_FLAG_DELIVER_WHILE_WAITING);
    lcomm_msg *reply = nullptr;
    ASSERT_EQ(0, cl_local_cl_send(fd, 21, "q", 1, LCOMM_OP_REQUEST, &reply, nullptr, nullptr));
    cl_local_cl_free(&reply);
    std::lock_guard<std::mutex> lk(rec_mu);
    EXPECT_EQ(recorded, (std::vector<std::string>{"daemon request 0", "daemon request 1"}));
}

TEST_F(Lcomm, ErrorAcknowledgementsBecomeTheirErrorNumbers)
{
    struct row {
        uint32_t error;
        const char *line;
    } rows[] = {
        {2, "The target module for this message is not yet available."},
        {5, "Got an error ack (5) to our message."},
        {1001, "Got an error ack (1001) to our message."},
    };
    connect();
    uint32_t svc = 30;
    for (const row &r : rows) {
        LcommAnswer a;
        a.kind = LcommAnswer::ERROR_ACK;
        a.error = r.error;
        server.answer(svc, a);
        lcomm_msg *reply = nullptr;
        log_capture log;
        EXPECT_EQ(-1, cl_local_cl_send(fd, uint16_t(svc), "q", 1, LCOMM_OP_REQUEST, &reply, nullptr,
                                       &log.h));
        EXPECT_EQ(errno, int(r.error));
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(log.count(r.line), 1) << log.all();
        svc++;
    }
}

TEST_F(Lcomm, LostConnectionHandsOutQueuedRequestsThenTheSavedError)
{
    connect();
    ASSERT_EQ(0, cl_local_cl_port_bind(fd, loss_fn, nullptr));
    server.send_requests_and_close(3, SVC_DAEMON);
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int rc = 0, err = 0;
    struct timeval tv = {2, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        lcomm_msg *m = nullptr;
        rc = cl_local_cl_recv(fd, &m, &tv, nullptr);
        if (rc < 0) {
            err = errno;
            break;
        }
        got.push_back(data_of(m));
        EXPECT_EQ(m->op, LCOMM_OP_REQUEST);
        cl_local_cl_free(&m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"queued 0", "queued 1", "queued 2"}));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNABORTED);
    EXPECT_EQ(losses, 1);
    // The saved error stays.
    lcomm_msg *m = nullptr;
    EXPECT_EQ(-1, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(0, cl_local_cl_disconnect(fd, nullptr));
    EXPECT_EQ(0, cl_local_has_conn(fd));
}

TEST_F(Lcomm, ReplyTimeoutExpiresDespiteStrayMessages)
{
    LcommAnswer a;
    a.kind = LcommAnswer::SILENT;
    server.answer(40, a);
    connect();
    std::atomic<bool> stop{false};
    std::thread strays([&] {
        while (!stop) {
            server.send_frame(LCOMM_OP_PING, 0, 0, "");
            server.send_frame(LCOMM_OP_REPLY, 40, 9999, "late");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    lcomm_msg *reply = nullptr;
    struct timeval tv = {1, 0};
    auto t0 = std::chrono::steady_clock::now();
    int rc = cl_local_cl_send(fd, 40, "q", 1, LCOMM_OP_REQUEST, &reply, &tv, nullptr);
    int err = errno;
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    strays.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(30));
}

// A process in non-blocking mode (the daemons) waits for its reply as any
// other does: a reply whose header and body come apart is waited for, with
// a time-out and without one, not handed back as a failure; a request the
// kernel does not take at once is sent whole first.
TEST_F(Lcomm, NonBlockingWaitTakesAReplyThatArrivesInPieces)
{
    cl_msg_shutdown(nullptr);
    nonblocking_mode nb;
    LcommAnswer a;
    a.data = "in two pieces";
    a.split_pause_ms = 200;
    server.answer(41, a);
    connect();
    struct timeval ten_s = {10, 0};
    for (const struct timeval *tv : {static_cast<const struct timeval *>(&ten_s),
                                     static_cast<const struct timeval *>(nullptr)}) {
        SCOPED_TRACE(tv ? "with a time-out" : "without a time-out");
        lcomm_msg *reply = nullptr;
        ASSERT_EQ(0, cl_local_cl_send(fd, 41, "q", 1, LCOMM_OP_REQUEST, &reply, tv, nullptr))
            << strerror(errno);
        EXPECT_EQ(data_of(reply), "in two pieces");
        cl_local_cl_free(&reply);
    }

    // A request larger than the socket takes at once goes out whole before
    // its reply is waited for.
    const std::string large(900u << 10, 'r'); // the test server reads at most 1 MB
    lcomm_msg *reply = nullptr;
    ASSERT_EQ(0, cl_local_cl_send(fd, 41, large.data(), large.size(), LCOMM_OP_REQUEST, &reply, &ten_s, nullptr))
        << strerror(errno);
    EXPECT_EQ(data_of(reply), "in two pieces");
    cl_local_cl_free(&reply);
    std::vector<LcommFrame> got = server.frames();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const LcommFrame &f) { return f.data == large; }));
}

TEST_F(Lcomm, RefusedMessagesFromTheDaemon)
{
    connect();
    struct timeval tv = {2, 0};
    lcomm_msg *m = nullptr;

    // Minimum version above ours: error ack 1001 carrying the whole body.
    server.send_frame(LCOMM_OP_REQUEST, SVC_REC, 500, "future", 2);
    EXPECT_EQ(-1, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(errno, EILSEQ);
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_ERROR_ACK, 1); }));
    LcommFrame ack = server.frames().back();
    EXPECT_EQ(ack.hdr.service_id, 1001u);
    EXPECT_EQ(ack.data.size(), 36u + 6u);
    EXPECT_EQ(ack.data.substr(36), "future");

    // A request for service 1001: error ack 2.
    server.send_frame(LCOMM_OP_REQUEST, 1001, 501, "nowhere");
    EXPECT_EQ(-1, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_ERROR_ACK, 2); }));
    EXPECT_EQ(server.frames().back().hdr.service_id, 2u);

    // Data offset and length beyond the body, and a truncated header.
    struct lcomm_header h = {};
    h.version = 1;
    h.min_version = 1;
    h.op = LCOMM_OP_REQUEST;
    h.service_id = SVC_REC;
    h.data_offset = 36;
    h.data_length = 0xFFFFFFF0u;   // offset + length wraps in 32 bits
    uint8_t hb[LCOMM_HDR_LEN];
    lcomm_header_encode(&h, hb);
    server.send_raw_body(std::string(reinterpret_cast<char *>(hb), 36) + "tiny");
    EXPECT_EQ(-1, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(errno, EINVAL);
    server.send_raw_body("short");
    EXPECT_EQ(-1, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(errno, EINVAL);

    // The connection still works.
    server.send_frame(LCOMM_OP_REQUEST, SVC_REC, 502, "fine");
    ASSERT_EQ(0, cl_local_cl_recv(fd, &m, &tv, nullptr));
    EXPECT_EQ(data_of(m), "fine");
    EXPECT_EQ(m->sequence, 502u);
    cl_local_cl_free(&m);
}

TEST_F(Lcomm, DeliverCallbacksHonoursItsLimitAndRefusesUnboundServices)
{
    connect();
    server.send_frame(LCOMM_OP_REQUEST, SVC_UNBOUND, 600, "lost");
    server.send_frame(LCOMM_OP_MESSAGE, SVC_REC, 601, "first");
    server.send_frame(LCOMM_OP_MESSAGE, SVC_REC, 602, "second");
    server.send_frame(LCOMM_OP_PING, 0, 0, "");
    // Bounded wait until all four frames are readable.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        if (avail >= 4 * 48 + 3 + 5 + 6)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(0, cl_local_cl_deliver_callbacks(fd, 1, nullptr));
    {
        std::lock_guard<std::mutex> lk(rec_mu);
        EXPECT_EQ(recorded, std::vector<std::string>{"first"});
    }
    // The request for an unbound service was answered with error ack 2,
    // its data the request's data.
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_ERROR_ACK, 1); }));
    LcommFrame ack = server.frames().back();
    EXPECT_EQ(ack.hdr.service_id, 2u);
    EXPECT_EQ(ack.data, "lost");

    ASSERT_EQ(0, cl_local_cl_deliver_callbacks(fd, 0, nullptr));
    std::lock_guard<std::mutex> lk(rec_mu);
    EXPECT_EQ(recorded, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Lcomm, BindingsClientIdAndFreeTracking)
{
    EXPECT_EQ(-1, cl_local_cl_bind(50, record_cb, 1, nullptr));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(-1, cl_local_cl_bind(SVC_REC, record_cb, CL_LOCAL_BIND_FLAGS, nullptr));
    EXPECT_EQ(errno, EEXIST);

    connect();
    ASSERT_EQ(0, cl_local_send_client_id(fd, "hxtest client", nullptr));
    ASSERT_TRUE(server.wait_for([](auto &fs) { return has_ops(fs, LCOMM_OP_CLIENT_ID, 1); }));
    LcommFrame id = server.frames().front();
    EXPECT_EQ(id.hdr.data_length, 1024u);
    EXPECT_EQ(id.data.size(), 1024u);
    EXPECT_EQ(id.data.substr(0, 14), std::string("hxtest client\0", 14));
    EXPECT_EQ(-1, cl_local_send_client_id(fd, std::string(1024, 'x').c_str(), nullptr));
    EXPECT_EQ(errno, EINVAL);

    // A freed message leaves a hole in the tracking array.
    lcomm_msg *slots[2] = {};
    ASSERT_EQ(0, cl_local_cl_free_track(slots, 2));
    EXPECT_EQ(-1, cl_local_cl_free_track(slots, 2));
    EXPECT_EQ(-1, cl_local_cl_free_track(nullptr, 2));
    ASSERT_EQ(0, cl_local_cl_send(fd, 44, "x", 1, LCOMM_OP_REQUEST, &slots[0], nullptr, nullptr));
    ASSERT_NE(slots[0], nullptr);
    lcomm_msg *alias = slots[0];
    cl_local_cl_free(&alias);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(0, cl_local_cl_free_track(nullptr, 0));

    EXPECT_EQ(cl_local_cl_set_client_flags(4), 4);
    EXPECT_EQ(cl_local_cl_add_client_flags(1), 5);
    EXPECT_EQ(cl_local_cl_clr_client_flags(4), 1);
}

TEST_F(Lcomm, ConnectBackOverTcp)
{
    int lfd = -1;
    in_port_t port = 0;
    in_addr_t addr = 0;
    ASSERT_EQ(0, cl_local_cl_listen(&lfd, "localhost", &port, &addr, nullptr, PROTO_IPV4, nullptr));
    EXPECT_NE(port, 0);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    server.connect_back(port);
    ASSERT_EQ(0, cl_local_cl_accept(lfd, &fd, nullptr));
    EXPECT_EQ(0, cl_local_cl_close_listen(lfd, nullptr));
    lcomm_msg *reply = nullptr;
    ASSERT_EQ(0, cl_local_cl_send(fd, 45, "back", 4, LCOMM_OP_REQUEST, &reply, nullptr, nullptr));
    EXPECT_EQ(data_of(reply), "reply");
    cl_local_cl_free(&reply);
}

TEST_F(Lcomm, ConnectWithoutTheDaemonsSocketFailsAtOnce)
{
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, cl_local_cl_connect_path(&fd, (server.path() + ".missing").c_str(), nullptr));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(-1, cl_local_cl_disconnect(12345, nullptr));
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(Lcomm, SignalSafeReceiveTimesOutWhenNothingArrives)
{
    connect();
    sigset_t mine, after;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR1);
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &mine, &saved);
    lcomm_msg *m = nullptr;
    struct timeval tv = {0, 100000};
    log_capture log;
    EXPECT_EQ(-1, cl_local_cl_recv_sigsafe(fd, &m, &tv, &log.h));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(log.count("Timed out in select"), 1);
    // The caller's own mask is back afterwards.
    pthread_sigmask(SIG_SETMASK, &saved, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGCHLD), 0);
    server.send_frame(LCOMM_OP_REQUEST, SVC_REC, 700, "wake");
    tv = {5, 0};
    ASSERT_EQ(0, cl_local_cl_recv_sigsafe(fd, &m, &tv, nullptr));
    EXPECT_EQ(data_of(m), "wake");
    cl_local_cl_free(&m);
}

namespace {

// The daemon's local IPC server in a process of its own, found through
// the platform file that names its HMRUN.
class LcommReal : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(srv.ready()) << srv.why_not_ready() << "\n" << srv.log();
        cl_msg_init(1, nullptr);
        cl_local_cl_set_client_flags(0);
        platform_vars_set_file_for_test(srv.conf().c_str());
    }
    void TearDown() override
    {
        if (fd >= 0 && cl_local_has_conn(fd))
            cl_local_cl_disconnect(fd, nullptr);
        platform_vars_set_file_for_test(nullptr);
        cl_msg_shutdown(nullptr);
    }
    // One request and its reply's data; "<errno>" when it failed.
    std::string ask(uint16_t service, const std::string &data, log_capture *log = nullptr)
    {
        lcomm_msg *reply = nullptr;
        timeval t = {30, 0};
        if (cl_local_cl_send(fd, service, data.data(), uint32_t(data.size()), LCOMM_OP_REQUEST, &reply, &t,
                             log ? &log->h : nullptr) != 0)
            return "<" + std::to_string(errno) + ">";
        std::string d(static_cast<char *>(reply->data), reply->data_length);
        EXPECT_EQ(reply->service_id, service);
        cl_local_cl_free(&reply);
        return d;
    }
    hmtest::SoftDeadman clock;
    hmtest::LcommSrvProcess srv;
    int fd = -1;
};

} // namespace

TEST_F(LcommReal, TheDaemonsSocketIsFoundUnderHmrunAndItsServicesAnswer)
{
    ASSERT_EQ(0, cl_local_cl_connect(&fd, nullptr)) << strerror(errno) << srv.log();
    // Replies are matched to their requests, one after another on one
    // connection.
    for (const char *d : {"one", "two", "three"})
        EXPECT_EQ(ask(41, d), std::string("ok:") + d) << srv.log();
    // A custom-security service is told who the kernel says this program
    // is: root, on this host.
    std::string who = ask(40, "x");
    EXPECT_EQ(who.rfind("user=root host=", 0), 0u) << who;
    EXPECT_EQ(who.substr(who.size() - 2), " x") << who;
    // No service bound: the server's error acknowledgement 2.
    log_capture log;
    EXPECT_EQ(ask(77, "q", &log), "<2>");
    EXPECT_EQ(log.count("The target module for this message is not yet available."), 1) << log.all();
    // The connection stays usable.
    EXPECT_EQ(ask(41, "after"), "ok:after");
}
