// The daemon's local IPC server under load: request/reply latency on one
// client while 1, 100 or 800 clients are connected (the server's per-message
// work should not grow much with the number of ports: 800 within 2x of 1),
// and throughput with every client sending one request at once, for a
// service called directly and one served through an event queue.
//
// The server runs in a child process of its own (as in the daemon: select
// loop on the main thread, event thread, timers, non-blocking transport) on
// a Unix socket in a fresh directory; the clients here write and read
// frames with plain system calls.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lcomm/cl_local_srv.h"
#include "lcomm/lcomm_header.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr uint32_t SVC_DIRECT = 40;
constexpr uint32_t SVC_EVENT = 41;

void answer(cl_local_msg *m)
{
    cl_local_srv_reply(m, m->data, m->data_length);
    cl_local_srv_free(&m);
}

void event_answer(cl_event *e)
{
    if (cl_get_event_type(e) == CL_LOCAL_MSG_EVENT)
        answer(static_cast<cl_local_msg *>(cl_get_event(e)));
    cl_delete_event(e);
}

[[noreturn]] void run_server(const std::string &conf, int ready_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    platform_vars_set_file_for_test(conf.c_str());
    cl_flog_global_setup_fp(stderr, 1, 0);
    hm_thread_set_threaded(1);
    cl_event_init();
    cl_event_thread_init();
    cl_select_init_threadedness();
    cl_timer2_init(-1, 0);
    cl_msg_init(0, nullptr);
    cl_local_srv_init();
    cl_local_srv_bind(SVC_DIRECT, answer, CL_LOCAL_DIRECT | CL_LOCAL_CUSTOM_SECURITY);
    cl_event_queue *q = cl_create_event_queue("bench answers", event_answer, CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_local_srv_bind_e(SVC_EVENT, q, CL_LOCAL_CUSTOM_SECURITY);
    cl_local_srv_start(nullptr, nullptr, nullptr);
    (void)!write(ready_fd, "r", 1);
    close(ready_fd);
    cl_select_loop();
    _exit(0);
}

struct Server {
    std::string dir, path;
    pid_t pid = -1;
    bool up = false;
    Server()
    {
        char tmpl[] = "/tmp/lcomm_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        path = dir + "/.hxcored_local_socket";
        std::string conf = dir + "/hxcluster.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (f == nullptr)
            return;
        fprintf(f, "HMRUN=%s\n", dir.c_str());
        fclose(f);
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            run_server(conf, p[1]);
        }
        close(p[1]);
        char c;
        up = pid > 0 && read(p[0], &c, 1) == 1;
        close(p[0]);
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
};

Server &server()
{
    static Server s;
    return s;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One framed request of `data_len` bytes to a service.
std::vector<uint8_t> request_frame(uint32_t service, uint32_t data_len)
{
    std::vector<uint8_t> f(MSG_HDR_LEN + LCOMM_HDR_LEN + data_len, 'd');
    msg_header mh;
    msg_header_init(&mh, LCOMM_HDR_LEN + data_len);
    msg_header_encode(&mh, f.data());
    lcomm_header h{};
    h.version = 1;
    h.min_version = 1;
    h.op = LCOMM_OP_REQUEST;
    h.service_id = service;
    h.sequence = 1;
    h.data_offset = LCOMM_HDR_LEN;
    h.data_length = data_len;
    h.pid = (uint32_t)getpid();
    lcomm_header_encode(&h, f.data() + MSG_HDR_LEN);
    return f;
}

// Reads one reply frame; false on failure.
bool read_reply(int fd, std::vector<uint8_t> &buf)
{
    uint8_t fh[MSG_HDR_LEN];
    if (!read_all(fd, fh, sizeof fh))
        return false;
    msg_header mh;
    msg_header_decode(fh, &mh);
    buf.resize(mh.length);
    return read_all(fd, buf.data(), buf.size()) && buf.size() >= LCOMM_HDR_LEN && buf[5] == LCOMM_OP_REPLY;
}

// Connected clients, each answered once (so the server has taken them
// all).  Ports of an earlier run may still be closing in the server: a
// connection it refuses meanwhile is made again.
struct Clients {
    std::vector<int> fds;
    Clients(int n, uint32_t service)
    {
        std::vector<uint8_t> req = request_frame(service, 16), buf;
        for (int i = 0; i < n; ++i) {
            int fd = -1;
            for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
                fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                snprintf(a.sun_path, sizeof a.sun_path, "%s", server().path.c_str());
                if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                    !write_all(fd, req.data(), req.size()) || !read_reply(fd, buf)) {
                    if (fd >= 0)
                        close(fd);
                    fd = -1;
                    usleep(10000);
                }
            }
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    }
    ~Clients()
    {
        for (int fd : fds)
            close(fd);
    }
};

// Whether the server runs and every client connected; else the run is
// skipped with the reason.
bool ready(benchmark::State &st, const Clients &cl)
{
    if (!server().up)
        st.SkipWithError("server did not start");
    else if ((int)cl.fds.size() != st.range(0))
        st.SkipWithError("clients could not connect");
    else
        return true;
    return false;
}

void clients_and_services(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"clients", "service"});
    for (uint32_t service : {SVC_DIRECT, SVC_EVENT})
        for (int clients : {1, 100, 800})
            b->Args({clients, (int64_t)service});
    b->UseRealTime();
}

// Latency: one request and its reply on one client while `clients` are
// connected (each client in turn).
void bm_latency(benchmark::State &st)
{
    uint32_t service = (uint32_t)st.range(1);
    Clients cl((int)st.range(0), service);
    if (!ready(st, cl))
        return;
    std::vector<uint8_t> req = request_frame(service, 64), buf;
    size_t next = 0;
    for (auto _ : st) {
        int fd = cl.fds[next];
        next = (next + 1) % cl.fds.size();
        if (!write_all(fd, req.data(), req.size()) || !read_reply(fd, buf)) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(bm_latency)->Apply(clients_and_services);

// Throughput: every client sends one request, then all replies are read.
void bm_throughput(benchmark::State &st)
{
    uint32_t service = (uint32_t)st.range(1);
    Clients cl((int)st.range(0), service);
    if (!ready(st, cl))
        return;
    std::vector<uint8_t> req = request_frame(service, 64), buf;
    for (auto _ : st) {
        bool ok = true;
        for (int fd : cl.fds)
            ok = ok && write_all(fd, req.data(), req.size());
        for (int fd : cl.fds)
            ok = ok && read_reply(fd, buf);
        if (!ok) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)cl.fds.size());
}
BENCHMARK(bm_throughput)->Apply(clients_and_services);

} // namespace
