// Quorum-server client fixture; see qs_fixture.h.
#include "quorum/support/qs_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "daemon/support/daemon_loop.h"
#include "quorum/support/quorum_fixture.h"
#include "quorum/support/recording_device.h"
#include "support/ready_line.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/support/netns.h"

namespace qtest {

namespace {

std::mutex reports_mu;
std::vector<Report> recorded;
cl_event_queue *report_queue;
std::unique_ptr<hmtest::OwnLoopback> own_loopback;

void report_handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_QUORUM_EVENT) {
        auto *q = static_cast<cl_quorum_event *>(cl_get_event(e));
        std::lock_guard<std::mutex> g(reports_mu);
        recorded.push_back({q->state, q->sequence, q->reason, q->source ? q->source : "", q->device ? q->device : ""});
    }
    cl_delete_event(e);
}

std::string bin_dir()
{
    const char *d = getenv("HM_TEST_BIN_DIR");
    return std::string(d ? d : ".") + "/tests/";
}

struct RunState {
    const std::function<bool()> *pred;
    std::chrono::steady_clock::time_point deadline;
    bool met = false;
};

void poll_pop(const char *, void *data)
{
    auto *s = static_cast<RunState *>(data);
    if ((s->pred && (*s->pred)()) || std::chrono::steady_clock::now() >= s->deadline) {
        s->met = s->pred && (*s->pred)();
        cl_select_stop(nullptr, nullptr);
        return;
    }
    cl_timer2_start("qs test poll", 10000, poll_pop, data);
}

} // namespace

TestServer::TestServer(const std::vector<std::string> &args)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    std::string prog = bin_dir() + "qs_test_server";
    std::vector<std::string> a = {prog};
    a.insert(a.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
        std::string buf;
        char b[4096];
        for (;;) {
            ssize_t n = read(out_, b, sizeof b);
            if (n <= 0)
                return;
            buf.append(b, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(mu_);
                lines_.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
            }
        }
    });
    hmtest::Ready up = hmtest::wait_ready_line(
        pid_,
        [this] {
            std::string text;
            for (const std::string &l : lines())
                text += l + "\n";
            return text;
        },
        "READY", std::chrono::seconds(5));
    ready_ = up.ok;
    if (!up.ok)
        fprintf(stderr, "qs_test_server: %s\n", up.why.c_str());
}

TestServer::~TestServer()
{
    if (in_ >= 0)
        close(in_); // the server ends when its input ends
    if (pid_ > 0) {
        int st;
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
    }
    if (reader_.joinable())
        reader_.join();
    if (out_ >= 0)
        close(out_);
}

void TestServer::cmd(const std::string &line)
{
    int before = count("DONE", "");
    std::string l = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(l.size()), write(in_, l.data(), l.size()));
    for (int i = 0; i < 500 && count("DONE", "") == before; i++)
        usleep(5000);
    ASSERT_GT(count("DONE", ""), before) << line;
}

std::vector<std::string> TestServer::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

int TestServer::count(const std::string &prefix, const std::string &needle) const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto &l : lines_)
        if (l.rfind(prefix, 0) == 0 && l.find(needle) != std::string::npos)
            n++;
    return n;
}

void QsClientTest::SetUpTestSuite()
{
    // A private network: loopback only, port 1238 ours alone. The loop's
    // threads, started next, are made in it.
    own_loopback = std::make_unique<hmtest::OwnLoopback>();
    ASSERT_TRUE(own_loopback->ok()) << strerror(errno);
    signal(SIGPIPE, SIG_IGN);
    hmtest::daemon_loop_setup();
    report_queue = cl_create_event_queue("qs test reports", report_handler, 1);
}

void QsClientTest::TearDownTestSuite()
{
    cl_delete_event_queue(report_queue);
    report_queue = nullptr;
    hmtest::daemon_loop_teardown();
    own_loopback.reset();
}

void QsClientTest::SetUp()
{
    {
        std::lock_guard<std::mutex> g(reports_mu);
        recorded.clear();
    }
    cl_quorum_init(nullptr);
    cl_quorum_subscribe(report_queue, nullptr, nullptr);
}

void QsClientTest::TearDown()
{
    cl_quorum_shutdown(nullptr);
    run_for(20); // deliver what is queued
    // Timing values stay across configurations; tests set their own.
    cl_quorum_ping_interval = 60000000;
    cl_quorum_ping_timeout = 3000000;
    cl_quorum_req_timeout = 3000000;
}

int QsClientTest::configure(const std::string &addresses,
                            const std::vector<std::pair<std::string, std::string>> &extra, uint32_t local)
{
    std::vector<std::pair<std::string, std::string>> keys = {{"cluster_name", "alpha"},
                                                             {"quorum_ip_addresses", addresses}};
    keys.insert(keys.end(), extra.begin(), extra.end());
    yo *map = cluster_map("server", {{1}, {2}, {3}}, keys);
    int rc = cl_quorum_configure(map, local, nullptr);
    yo_delete(&map);
    return rc;
}

bool QsClientTest::run_until(const std::function<bool()> &pred, int ms)
{
    RunState s{&pred, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
    if (pred())
        return true;
    cl_timer2_start("qs test poll", 10000, poll_pop, &s);
    hmtest::daemon_loop_run();
    cl_timer2_stop("qs test poll");
    return s.met;
}

void QsClientTest::run_for(int ms)
{
    std::function<bool()> never = [] { return false; };
    run_until(never, ms);
}

qs_connection_view QsClientTest::conn(size_t i) const
{
    qs_connection_view v{};
    EXPECT_TRUE(qs_client_connection(i, &v)) << i;
    return v;
}

qs_resolve_view QsClientTest::resolve_view() const
{
    qs_resolve_view v{};
    qs_client_resolve_view(&v);
    return v;
}

std::vector<Report> QsClientTest::reports() const
{
    std::lock_guard<std::mutex> g(reports_mu);
    return recorded;
}

int QsClientTest::count_reports(uint32_t state, uint32_t reason, const std::string &source) const
{
    int n = 0;
    for (const auto &r : reports())
        if (r.state == state && r.reason == reason && r.source == source)
            n++;
    return n;
}

namespace {

uint32_t ask(bool renew, std::initializer_list<uint32_t> members, uint32_t coordinator, uint32_t sequence)
{
    cl_list2 *l = ids(members);
    hm_thread_mutex_lock(&quorum_lock);
    uint32_t r = renew ? cl_quorum_server_reset(l, coordinator, sequence, nullptr)
                       : cl_quorum_server_resolve(l, coordinator, sequence, nullptr);
    hm_thread_mutex_unlock(&quorum_lock);
    cl_list2_delete(&l);
    return r;
}

} // namespace

uint32_t QsClientTest::resolve(std::initializer_list<uint32_t> members, uint32_t coordinator, uint32_t sequence)
{
    return ask(false, members, coordinator, sequence);
}

uint32_t QsClientTest::reset(std::initializer_list<uint32_t> members, uint32_t coordinator, uint32_t sequence)
{
    return ask(true, members, coordinator, sequence);
}

} // namespace qtest
