// Question: does a configuration-daemon session cost the others anything
// while it sits idle? RELEASE_REQ round trips over loopback through the
// session server and the dispatch, with 0 and 900 idle sessions open (the
// idle clients live in a child process, so the daemon side holds one
// descriptor each, as in the daemon). The select loop runs on its own
// thread; the benchmark thread is the client. Expected: at most 1.5 times
// the time per request with 900 idle sessions. Besides the time, the
// process's CPU time per round trip (client and loop threads, counter
// cpu_us) shows the loop's own cost on a loaded machine, where the
// elapsed time is mostly waiting for a processor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "config/daemon/cfgd.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"

namespace {

const hm_sec_rba_source monitor_source = {[] { return 1; },
                                          [](const char *, const char *) { return 10; }};

constexpr uint32_t STOP_OP = 0xfff0; // ends the loop from its own thread

void as_client(cl_session *s, void *msg, uint32_t len)
{
    if (len >= 8 && hm_get_be32(static_cast<uint8_t *>(msg) + 4) == STOP_OP) {
        cl_msg_free(&msg);
        cl_select_stop(nullptr, nullptr);
        return;
    }
    if (!s->authenticated) {
        strcpy(s->username, "bench");
        strcpy(s->hostname, "bench");
        s->authenticated = 1;
    }
    handle_tcp_msg(s, msg, len);
}

void start_env()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    clog_global_max_level = -1;
    hm_sec_set_rba_source(&monitor_source);
    cl_msg_init(0, nullptr);
    cl_timer2_init(-1, 0);
    cl_session_init(0);
    cl_auth_init();
}

// n connections to the listener made into sessions; the clients are held
// by a child (its pid) or, for n == 1, returned in *client.
pid_t open_sessions(int n, int *client)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 1024);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
    pid_t child = 0;
    if (client == nullptr) {
        child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // ends with the benchmark
            std::vector<int> fds;
            for (int i = 0; i < n; i++) {
                int c = socket(AF_INET, SOCK_STREAM, 0);
                connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
                fds.push_back(c);
            }
            pause();
            _exit(0);
        }
    } else {
        *client = socket(AF_INET, SOCK_STREAM, 0);
        connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    for (int i = 0; i < n; i++) {
        int s = accept(l, nullptr, nullptr);
        cl_session_ip_stream_post_accept_fd(s, as_client, CL_AUTH_NONE, CL_PROTO_CONFIG);
    }
    close(l);
    return child;
}

bool read_full(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, static_cast<char *>(buf) + got, n - got);
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

void BM_ReleaseRoundTrip(benchmark::State &state)
{
    start_env();
    // Sessions stay open across the runs of the benchmark (it calls this
    // function several times): only the missing idle ones are added.
    static int idle_open = 0;
    static int client = -1;
    int idle = (int)state.range(0);
    if (idle > idle_open) {
        open_sessions(idle - idle_open, nullptr);
        idle_open = idle;
    }
    if (client < 0)
        open_sessions(1, &client);
    std::thread loop([] { cl_select_loop(); });

    // The framed request: 12-byte frame header, then RELEASE_REQ.
    std::vector<uint8_t> req(12 + 76 + 8 + 8, 0);
    const uint8_t frame[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};
    memcpy(req.data(), frame, 8);
    hm_put_be32(req.data() + 8, (uint32_t)req.size() - 12);
    uint8_t *m = req.data() + 12;
    hm_put_be32(m, 33);
    hm_put_be32(m + 4, RELEASE_REQ);
    hm_put_be32(m + 8, 76);
    hm_put_be32(m + 12, 6);
    memcpy(m + 76, "bench", 6);
    hm_put_be32(m + 16, 84);
    hm_put_be32(m + 20, 6);
    memcpy(m + 84, "bench", 6);
    hm_put_be32(m + 24, 5);
    hm_put_be32(m + 28, 33);
    std::vector<uint8_t> reply(req.size());
    // One round trip first: the loop is surely running before it is stopped.
    if (write(client, req.data(), req.size()) != (ssize_t)req.size() ||
        !read_full(client, reply.data(), reply.size()))
        state.SkipWithError("first round trip failed");
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        if (write(client, req.data(), req.size()) != (ssize_t)req.size() ||
            !read_full(client, reply.data(), reply.size())) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    double cpu = us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime);
    state.counters["cpu_us"] = state.iterations() ? cpu / double(state.iterations()) : 0;
    hm_put_be32(m + 4, STOP_OP);
    if (write(client, req.data(), req.size()) != (ssize_t)req.size())
        state.SkipWithError("stop failed");
    loop.join();
    state.counters["idle_sessions"] = idle;
}

BENCHMARK(BM_ReleaseRoundTrip)->Arg(0)->Arg(900)->UseRealTime();

} // namespace
