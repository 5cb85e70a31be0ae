// The daemon's local IPC server in this process, on a real Unix socket in a
// fresh $HMRUN, with the select loop and the event thread running as in the
// daemon; clients write and read raw frames.  Delivery, acknowledgements,
// refusals, the daemon's own requests with their time-outs, port numbers,
// the connection limit, running out of descriptors, the kernel's word on
// who connected, and connect-back ports with their user and host.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmsg/gmsg.h"
#include "lcomm/cl_local_srv.h"
#include "lcomm/support/lcomm_raw_client.h"
#include "support/wait.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

using hmtest::LcommBody;
using hmtest::LcommFrame;
using hmtest::LcommRawClient;
using namespace std::chrono_literals;

namespace {

// Services of the test.
constexpr uint32_t SVC_ECHO = 40;      // custom security, direct: "<user>@<host>#<port>:<data>"
constexpr uint32_t SVC_ROOT = 41;      // default security, event queue: "ok:<data>"
constexpr uint32_t SVC_NO_HANDLER = 42;
constexpr uint32_t SVC_UNBOUND = 77;

std::mutex mu;
std::condition_variable cv;
std::deque<cl_local_msg *> one_way;           // op 1 messages the echo service kept
std::deque<cl_local_reply> replies;           // CL_LOCAL_REPLY_EVENTs, reply data copied below
std::deque<std::string> reply_data;
std::deque<uint32_t> closed_ports;            // CL_LOCAL_COMM_EVENTs

void echo(cl_local_msg *m)
{
    if (m->sequence == 0) {
        std::lock_guard<std::mutex> l(mu);
        one_way.push_back(m);
        cv.notify_all();
        return;
    }
    std::string r = std::string(m->user) + "@" + m->host + "#" + std::to_string(m->port) + ":" +
                    std::string(reinterpret_cast<const char *>(m->data), m->data_length);
    cl_local_srv_reply(m, r.data(), r.size());
    cl_local_srv_free(&m);
}

void root_handler(cl_event *e)
{
    auto *m = static_cast<cl_local_msg *>(cl_get_event(e));
    std::string r = "ok:" + std::string(reinterpret_cast<const char *>(m->data), m->data_length);
    cl_local_srv_reply(m, r.data(), r.size());
    cl_local_srv_free(&m);
    cl_delete_event(e);
}

void result_handler(cl_event *e)
{
    std::lock_guard<std::mutex> l(mu);
    if (cl_get_event_type(e) == CL_LOCAL_REPLY_EVENT) {
        auto *r = static_cast<cl_local_reply *>(cl_get_event(e));
        replies.push_back(*r);
        reply_data.push_back(r->reply != nullptr ? std::string(reinterpret_cast<const char *>(r->reply->data),
                                                               r->reply->data_length)
                                                 : std::string());
    } else if (cl_get_event_type(e) == CL_LOCAL_COMM_EVENT) {
        closed_ports.push_back(static_cast<cl_local_comm *>(cl_get_event(e))->port);
    }
    cv.notify_all();
    cl_delete_event(e);
}

// Hosts that count as nodes of the cluster in these tests.
int node_check(const char *host) { return strcmp(host, "nodeB") == 0 || strcmp(host, "localhost") == 0; }

std::unique_ptr<hmtest::ScratchRun> scratch;
std::string dir;
std::string socket_path;
cl_event_queue *result_queue;
cl_event_queue *root_queue;
std::thread loop_thread;

class LocalSrv : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        scratch = std::make_unique<hmtest::ScratchRun>("lcomm_srv_");
        ASSERT_TRUE(scratch->ok());
        dir = scratch->dir();
        socket_path = dir + "/.hxcored_local_socket";
        ASSERT_TRUE(scratch->platform("HMRUN=" + dir + "\n"));

        hm_thread_set_threaded(1);
        cl_event_init();
        cl_event_thread_init();
        cl_select_init_threadedness();
        cl_timer2_init(-1, 0);
        cl_msg_init(0, nullptr);
        cl_local_srv_set_node_host_check(node_check);
        ASSERT_EQ(0, cl_local_srv_init());
        result_queue = cl_create_event_queue("lcomm test results", result_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
        root_queue = cl_create_event_queue("lcomm test root", root_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
        ASSERT_EQ(0, cl_local_srv_bind(SVC_ECHO, echo, CL_LOCAL_DIRECT | CL_LOCAL_CUSTOM_SECURITY));
        ASSERT_EQ(0, cl_local_srv_bind_e(SVC_ROOT, root_queue, CL_LOCAL_DEFAULT_SECURITY));
        ASSERT_EQ(0, cl_local_srv_bind_e(SVC_NO_HANDLER, nullptr, CL_LOCAL_CUSTOM_SECURITY));
        cl_local_srv_start(nullptr, nullptr, nullptr);
        loop_thread = std::thread([] { cl_select_loop(); });
    }
    static void TearDownTestSuite()
    {
        cl_select_stop(nullptr, nullptr);
        cl_select_wakeup();
        if (loop_thread.joinable())
            loop_thread.join();
        cl_event_shutdown();
        cl_delete_event_queue(result_queue);
        cl_delete_event_queue(root_queue);
        {
            std::lock_guard<std::mutex> l(mu);
            for (cl_local_msg *m : one_way)
                cl_local_srv_free(&m);
            one_way.clear();
        }
        scratch.reset();
    }

    void TearDown() override { cl_comm_max_local_fds = 1024; }

    static LcommRawClient client()
    {
        LcommRawClient c = LcommRawClient::unix_socket(socket_path);
        EXPECT_GE(c.fd(), 0) << strerror(errno);
        return c;
    }
    // A request answered by the echo service; the reply frame's data.
    static std::string ask(LcommRawClient &c, const std::string &data, uint32_t seq = 7)
    {
        LcommBody b;
        b.service = SVC_ECHO;
        b.sequence = seq;
        b.data = data;
        EXPECT_TRUE(c.send(b));
        LcommFrame f;
        if (!c.recv(&f))
            return "(nothing)";
        EXPECT_EQ(f.hdr.op, LCOMM_OP_REPLY);
        EXPECT_EQ(f.hdr.sequence, seq);
        return f.data;
    }
    // The port number the server gave this client.
    static uint32_t port_of(LcommRawClient &c)
    {
        std::string r = ask(c, "");
        size_t at = r.find('#');
        return at == std::string::npos ? 0 : (uint32_t)strtoul(r.c_str() + at + 1, nullptr, 10);
    }
    // Nothing more arrives on c before an echoed ping does.
    static void expect_quiet(LcommRawClient &c)
    {
        LcommBody ping;
        ping.op = LCOMM_OP_PING;
        ping.sequence = 999;
        ASSERT_TRUE(c.send(ping));
        LcommFrame f;
        ASSERT_TRUE(c.recv(&f));
        EXPECT_EQ(f.hdr.op, LCOMM_OP_PING) << "an unexpected frame of op " << f.hdr.op;
    }
    template <typename Pred> static bool wait_for(Pred p, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, limit, p);
    }
    static cl_local_reply next_reply(std::string *data)
    {
        std::lock_guard<std::mutex> l(mu);
        cl_local_reply r = replies.front();
        replies.pop_front();
        *data = reply_data.front();
        reply_data.pop_front();
        return r;
    }
};

TEST_F(LocalSrv, FramesAreDeliveredAnsweredOrRefused)
{
    LcommRawClient c = client();
    const std::string bytes("abc\0def", 7);
    struct Case {
        const char *what;
        LcommBody body;
        int op;            // op of the answer, 0: none
        uint32_t code;     // service-id word of the answer
        bool echoes_body;  // the answer's data is the whole frame sent
        std::string data;  // else the answer's data
    } cases[] = {
        {"request to a bound service", {LCOMM_OP_REQUEST, 1, SVC_ECHO, 5, bytes}, LCOMM_OP_REPLY, SVC_ECHO, false, ""},
        {"request to an unbound service", {LCOMM_OP_REQUEST, 1, SVC_UNBOUND, 6, "x"}, LCOMM_OP_ERROR_ACK, 2, true, ""},
        {"message to an unbound service", {LCOMM_OP_MESSAGE, 1, SVC_UNBOUND, 0, "x"}, 0, 0, false, ""},
        {"request to a service without handler", {LCOMM_OP_REQUEST, 1, SVC_NO_HANDLER, 8, "x"}, LCOMM_OP_ERROR_ACK,
         22, true, ""},
        {"request with minimum version 2", {LCOMM_OP_REQUEST, 2, SVC_ECHO, 9, "x"}, LCOMM_OP_ERROR_ACK, 1001, true, ""},
        {"message with minimum version 2", {LCOMM_OP_MESSAGE, 2, SVC_ECHO, 0, "x"}, LCOMM_OP_ERROR_ACK, 1001, true, ""},
        {"ping", {LCOMM_OP_PING, 1, 3, 10, bytes, 4242}, LCOMM_OP_PING, 3, true, ""},
        {"client identifier", {LCOMM_OP_CLIENT_ID, 1, 0, 11, std::string("hxtest\0", 7)}, LCOMM_OP_CLIENT_ID_ACK, 0,
         true, ""},
        {"root request to a default-security service", {LCOMM_OP_REQUEST, 1, SVC_ROOT, 12, "hi"}, LCOMM_OP_REPLY,
         SVC_ROOT, false, "ok:hi"},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(k.body));
        if (k.op == 0) {
            expect_quiet(c);
            continue;
        }
        LcommFrame f;
        ASSERT_TRUE(c.recv(&f));
        EXPECT_EQ(f.hdr.op, k.op);
        EXPECT_EQ(f.hdr.service_id, k.code);
        if (k.op == LCOMM_OP_PING) {
            EXPECT_EQ(f.body, k.body.encode());  // byte for byte
        } else if (k.echoes_body) {
            EXPECT_EQ(f.data, k.body.encode());
            EXPECT_EQ(f.hdr.data_offset, LCOMM_HDR_LEN);
        } else if (k.op == LCOMM_OP_REPLY) {
            EXPECT_EQ(f.hdr.sequence, k.body.sequence);
            if (!k.data.empty())
                EXPECT_EQ(f.data, k.data);
            else
                EXPECT_EQ(f.data, "root@localhost#" + std::to_string(port_of(c)) + ":" + bytes);
        }
    }
}

TEST_F(LocalSrv, DataOutsideTheBodyAndUnterminatedIdentifiersAreRefused)
{
    LcommRawClient c = client();
    struct Case {
        const char *what;
        LcommBody body;
        bool acked;  // error ack 1001, else nothing
    } cases[] = {
        {"request, length past the body", {LCOMM_OP_REQUEST, 1, SVC_ECHO, 20, "abcd", 0, 36, 5}, true},
        {"request, offset past the body", {LCOMM_OP_REQUEST, 1, SVC_ECHO, 21, "abcd", 0, 41, 0}, true},
        {"request, offset and length wrapping", {LCOMM_OP_REQUEST, 1, SVC_ECHO, 22, "abcd", 0, 40, 0xFFFFFFFF}, true},
        {"message, length past the body", {LCOMM_OP_MESSAGE, 1, SVC_ECHO, 0, "abcd", 0, 36, 100}, false},
        {"reply, length past the body", {LCOMM_OP_REPLY, 1, SVC_ECHO, 23, "abcd", 0, 36, 100}, false},
        {"client identifier without terminator", {LCOMM_OP_CLIENT_ID, 1, 0, 24, std::string(1024, 'a')}, false},
        {"client identifier with its terminator past the data",
         {LCOMM_OP_CLIENT_ID, 1, 0, 25, std::string("abc\0", 4), 0, 36, 3}, false},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(k.body));
        if (!k.acked) {
            expect_quiet(c);
            continue;
        }
        LcommFrame f;
        ASSERT_TRUE(c.recv(&f));
        EXPECT_EQ(f.hdr.op, LCOMM_OP_ERROR_ACK);
        EXPECT_EQ(f.hdr.service_id, 1001u);
        EXPECT_EQ(f.data, k.body.encode());
    }
    // Nothing reached the service, and the port still works.
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_TRUE(one_way.empty());
    }
    EXPECT_EQ(ask(c, "still").substr(0, 15), "root@localhost#");
}

TEST_F(LocalSrv, DaemonRequestsEndInAReplyATimeOutOrAClose)
{
    LcommRawClient c = client();
    uint32_t port = port_of(c);
    ASSERT_NE(port, 0u);
    timeval short_wait = {0, 300000};

    // Answered: status 0 with the reply; the request carried our data.
    int key = 1;
    ASSERT_EQ(0, cl_local_srv_send_e(port, 60, "question", 8, CL_LOCAL_SEND_REQ, nullptr, &key, result_queue));
    LcommFrame f;
    ASSERT_TRUE(c.recv(&f));
    EXPECT_EQ(f.hdr.op, LCOMM_OP_REQUEST);
    EXPECT_EQ(f.hdr.service_id, 60u);
    EXPECT_EQ(f.data, "question");
    LcommBody answer;
    answer.op = LCOMM_OP_REPLY;
    answer.service = 60;
    answer.sequence = f.hdr.sequence;
    answer.data = "answer";
    ASSERT_TRUE(c.send(answer));
    ASSERT_TRUE(wait_for([] { return !replies.empty(); }));
    std::string data;
    cl_local_reply r = next_reply(&data);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.key, &key);
    EXPECT_EQ(data, "answer");

    // Not answered within the time-out: 110, and a late reply is dropped.
    ASSERT_EQ(0, cl_local_srv_send_e(port, 60, "q", 1, CL_LOCAL_SEND_REQ, &short_wait, &key, result_queue));
    ASSERT_TRUE(c.recv(&f));
    ASSERT_TRUE(wait_for([] { return !replies.empty(); }));
    r = next_reply(&data);
    EXPECT_EQ(r.status, 110);
    answer.sequence = f.hdr.sequence;
    ASSERT_TRUE(c.send(answer));
    expect_quiet(c);

    // Zero time-out, bad flags, unknown port.
    timeval zero = {0, 0};
    EXPECT_EQ(EINVAL, cl_local_srv_send_e(port, 60, "q", 1, CL_LOCAL_SEND_REQ, &zero, &key, result_queue));
    EXPECT_EQ(EINVAL, cl_local_srv_send_e(port, 60, "q", 1, 3, nullptr, &key, result_queue));
    EXPECT_EQ(ENOTCONN, cl_local_srv_send_e(port + 1000, 60, "q", 1, CL_LOCAL_SEND_MSG, nullptr, nullptr, nullptr));

    // A one-way message arrives as op 1; replying to it is refused.
    ASSERT_EQ(0, cl_local_srv_send_e(port, 61, "note", 4, CL_LOCAL_SEND_MSG, nullptr, nullptr, nullptr));
    ASSERT_TRUE(c.recv(&f));
    EXPECT_EQ(f.hdr.op, LCOMM_OP_MESSAGE);
    LcommBody msg;
    msg.op = LCOMM_OP_MESSAGE;
    msg.service = SVC_ECHO;
    msg.data = "one-way";
    ASSERT_TRUE(c.send(msg));
    ASSERT_TRUE(wait_for([] { return !one_way.empty(); }));
    cl_local_msg *m;
    {
        std::lock_guard<std::mutex> l(mu);
        m = one_way.front();
        one_way.pop_front();
    }
    EXPECT_EQ(m->sequence, 0u);
    EXPECT_EQ(EINVAL, cl_local_srv_reply(m, "x", 1));
    cl_local_srv_free(&m);
    EXPECT_EQ(m, nullptr);
    expect_quiet(c);

    // Without a time-out the request ends when the port closes: 103, and
    // the close is told to who asked.
    ASSERT_EQ(0, cl_local_srv_port_bind_e(port, nullptr, result_queue));
    ASSERT_EQ(0, cl_local_srv_send_e(port, 60, "q", 1, CL_LOCAL_SEND_REQ, nullptr, &key, result_queue));
    ASSERT_TRUE(c.recv(&f));
    c.close_now();
    ASSERT_TRUE(wait_for([] { return !replies.empty() && !closed_ports.empty(); }));
    r = next_reply(&data);
    EXPECT_EQ(r.status, 103);
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(closed_ports.front(), port);
        closed_ports.clear();
    }
    EXPECT_EQ(ENOTCONN, cl_local_srv_port_bind_e(port, nullptr, result_queue));
}

TEST_F(LocalSrv, SendsASlowReaderCannotTakeArePendingAndGoOutInOrder)
{
    hmtest::LogCapture logs;
    LcommRawClient c = client();
    uint32_t port = port_of(c);
    const int count = 64;
    const size_t size = 256 * 1024;
    for (int i = 0; i < count; ++i) {
        std::string data(size, char('a' + i % 26));
        ASSERT_EQ(0, cl_local_srv_send_e(port, 62, data.data(), data.size(), CL_LOCAL_SEND_MSG, nullptr, nullptr,
                                         nullptr));
    }
    EXPECT_GE(logs.count("Starting pending sends timer for port " + std::to_string(port)), 1);
    uint32_t last_seq = 0;
    for (int i = 0; i < count; ++i) {
        LcommFrame f;
        ASSERT_TRUE(c.recv(&f, 10000)) << i;
        EXPECT_EQ(f.data, std::string(size, char('a' + i % 26))) << i;
        EXPECT_GT(f.hdr.sequence, last_seq);
        last_seq = f.hdr.sequence;
    }
    EXPECT_EQ(ask(c, "after").substr(0, 15), "root@localhost#");
}

// A message lent in parts arrives as their concatenation, and the parts
// are given back once, after the last byte is out. A port whose send
// buffer is widened takes a 600 KB message in one write, where a port left
// as it is keeps most of it pending until its reader catches up; an unknown
// port cannot be widened.
TEST_F(LocalSrv, LentPartsArriveWholeAndAWidenedPortTakesALargeSendAtOnce)
{
    EXPECT_EQ(ENOTCONN, cl_local_srv_set_send_buffer(987654, 1 << 20));
    FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
    long wmem_max = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld", &wmem_max) != 1)
            wmem_max = 0;
        fclose(f);
    }
    const std::string head = "head:", body(600 * 1024, 'b'), tail = ":tail";
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "widened" : "default");
        if (widen && wmem_max < 2 * (1 << 20)) {
            fprintf(stderr, "wmem_max %ld: the widened case is not run\n", wmem_max);
            continue;
        }
        LcommRawClient c = client();
        uint32_t port = port_of(c);
        if (widen) {
            ASSERT_EQ(0, cl_local_srv_set_send_buffer(port, 2 * (1 << 20)));
        }
        std::atomic<int> released{0};
        struct iovec parts[3] = {{const_cast<char *>(head.data()), head.size()},
                                 {const_cast<char *>(body.data()), body.size()},
                                 {const_cast<char *>(tail.data()), tail.size()}};
        ASSERT_EQ(0, cl_local_srv_send_lent_e(port, 62, parts, 3, CL_LOCAL_SEND_MSG, nullptr, nullptr, nullptr,
                                              [](void *r) { ++*static_cast<std::atomic<int> *>(r); }, &released));
        if (widen) {
            EXPECT_EQ(1, released.load()) << "a widened port did not take the message at once";
        } else {
            EXPECT_EQ(0, released.load()) << "a default port took the message at once";
        }
        LcommFrame fr;
        ASSERT_TRUE(c.recv(&fr, 10000));
        EXPECT_TRUE(fr.data == head + body + tail) << fr.data.size() << " bytes";
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return released.load() == 1; })) << released.load();
    }
}

TEST_F(LocalSrv, TheBlockingSendWaitsForTheReply)
{
    LcommRawClient c = client();
    uint32_t port = port_of(c);
    std::thread answerer([&] {
        LcommFrame f;
        if (!c.recv(&f))
            return;
        LcommBody b;
        b.op = LCOMM_OP_REPLY;
        b.service = f.hdr.service_id;
        b.sequence = f.hdr.sequence;
        b.data = "reply to " + f.data;
        c.send(b);
    });
    cl_local_msg *reply = nullptr;
    timeval wait = {10, 0};
    EXPECT_EQ(0, cl_local_srv_send(port, 63, "hello", 5, CL_LOCAL_SEND_REQ, &reply, &wait));
    answerer.join();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply->data), reply->data_length), "reply to hello");
    cl_local_srv_free(&reply);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(LocalSrv, AReplyCountsOnlyFromThePortAsked)
{
    LcommRawClient a = client(), b = client();
    uint32_t pa = port_of(a);
    int key = 2;
    timeval wait = {1, 0};
    ASSERT_EQ(0, cl_local_srv_send_e(pa, 60, "q", 1, CL_LOCAL_SEND_REQ, &wait, &key, result_queue));
    LcommFrame f;
    ASSERT_TRUE(a.recv(&f));
    LcommBody forged;
    forged.op = LCOMM_OP_REPLY;
    forged.sequence = f.hdr.sequence;
    forged.data = "forged";
    ASSERT_TRUE(b.send(forged));
    ASSERT_TRUE(wait_for([] { return !replies.empty(); }));
    std::string data;
    cl_local_reply r = next_reply(&data);
    EXPECT_EQ(r.status, 110);
}

TEST_F(LocalSrv, PortNumbersKeepGrowing)
{
    uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        LcommRawClient c = client();
        uint32_t p = port_of(c);
        EXPECT_GT(p, last);
        last = p;
    }
}

TEST_F(LocalSrv, AtTheLimitAcceptingStopsAndTheFirstCloseResumesIt)
{
    hmtest::LogCapture logs;
    // Ports of earlier tests are gone first.
    ASSERT_TRUE(hmtest::wait_until(5s, [] { return cl_local_srv_port_count() == 0; }));
    LcommRawClient a = client();
    port_of(a);
    cl_comm_max_local_fds = 2;
    LcommRawClient b = client();
    port_of(b);
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return logs.count("no longer accepting") == 1; }));
    // The kernel takes the connection; the server does not serve it.
    LcommRawClient third = client();
    LcommBody ping;
    ping.op = LCOMM_OP_PING;
    ASSERT_TRUE(third.send(ping));
    LcommFrame f;
    EXPECT_FALSE(third.recv(&f, 500));
    a.close_now();
    ASSERT_TRUE(third.recv(&f, 5000));
    EXPECT_EQ(f.hdr.op, LCOMM_OP_PING);
    EXPECT_EQ(logs.count("Ready to accept local connection requests"), 1);
}

TEST_F(LocalSrv, RunningOutOfDescriptorsPausesAccepting)
{
    hmtest::LogCapture logs;
    LcommRawClient warm = client();
    port_of(warm);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // No descriptor above the ones open now: the server's accept fails.
    int top = dup(0);
    close(top);
    rlimit low = saved;
    low.rlim_cur = (rlim_t)top;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    bool paused = hmtest::wait_until(5s, [&] { return logs.count("accepting paused") >= 1; });
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(0, rc) << strerror(errno);
    ASSERT_TRUE(paused);
    // The retry takes the waiting connection once descriptors are back.
    LcommRawClient c(s);
    EXPECT_EQ(ask(c, "back").substr(0, 15), "root@localhost#");
    EXPECT_EQ(ask(warm, "alive").substr(0, 15), "root@localhost#");
}

TEST_F(LocalSrv, OnlyRootMayConnect)
{
    hmtest::LogCapture logs;
    // Let another user reach the socket: only the kernel's word stops it.
    ASSERT_EQ(0, chmod(dir.c_str(), 0711));
    ASSERT_EQ(0, chmod(socket_path.c_str(), 0666));
    pid_t pid = fork();
    if (pid == 0) {
        if (seteuid(65534) != 0)
            _exit(3);
        LcommRawClient c = LcommRawClient::unix_socket(socket_path);
        if (c.fd() < 0)
            _exit(4);
        LcommBody ping;
        ping.op = LCOMM_OP_PING;
        c.send(ping);
        _exit(c.closed_by_peer(5000) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    chmod(socket_path.c_str(), 0600);
    chmod(dir.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(logs.count("only root may connect"), 1);
    // The kernel's process id is kept for accepted ports.
    LcommRawClient c = client();
    EXPECT_EQ(cl_local_port_peer_pid(port_of(c)), (uint32_t)getpid());
}

TEST_F(LocalSrv, ConnectBackPortsCarryTheirUserAndHost)
{
    struct Case {
        const char *user, *host;
        bool root_service;  // admitted by the default-security service
    } cases[] = {
        {"bob", "nodeB", false},
        {"root", "stranger", false},
        {"root", "nodeB", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user) + "@" + k.host);
        hmtest::LcommBackListener l;
        uint32_t port = 0;
        uint32_t lo = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, cl_local_srv_connect(&port, lo, nullptr, PROTO_IPV4, l.port_be(), nullptr, 10, k.host, k.user,
                                          "hxshow"));
        LcommRawClient c = l.accept_one();
        ASSERT_GE(c.fd(), 0);
        EXPECT_EQ(cl_local_port_peer_pid(port), 0u);
        // The custom service sees who it is.
        std::string r = ask(c, "x");
        EXPECT_EQ(r, std::string(k.user) + "@" + k.host + "#" + std::to_string(port) + ":x");
        LcommBody b;
        b.service = SVC_ROOT;
        b.sequence = 30;
        b.data = "y";
        ASSERT_TRUE(c.send(b));
        LcommFrame f;
        ASSERT_TRUE(c.recv(&f));
        if (k.root_service) {
            EXPECT_EQ(f.hdr.op, LCOMM_OP_REPLY);
            EXPECT_EQ(f.data, "ok:y");
        } else {
            EXPECT_EQ(f.hdr.op, LCOMM_OP_ERROR_ACK);
            EXPECT_EQ(f.hdr.service_id, 1u);
            EXPECT_EQ(f.data, b.encode());
        }
        // The daemon's side closes it.
        EXPECT_EQ(0, cl_local_srv_disconnect(port));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(ENOTCONN, cl_local_srv_disconnect(port));
    }
    uint32_t port = 0;
    EXPECT_EQ(EINVAL, cl_local_srv_connect(&port, htonl(INADDR_LOOPBACK), nullptr, PROTO_IPV4, htons(1), nullptr, 0,
                                           "h", "root", "p"));
    EXPECT_EQ(EINVAL, cl_local_srv_connect(&port, htonl(INADDR_LOOPBACK), nullptr, 7, htons(1), nullptr, 10, "h",
                                           "root", "p"));
}

TEST_F(LocalSrv, BindingTwiceIsRefused)
{
    EXPECT_EQ(EEXIST, cl_local_srv_bind(SVC_ECHO, echo, CL_LOCAL_DIRECT | CL_LOCAL_CUSTOM_SECURITY));
    EXPECT_EQ(EEXIST, cl_local_srv_bind_e(SVC_ROOT, result_queue, CL_LOCAL_DEFAULT_SECURITY));
}

} // namespace
