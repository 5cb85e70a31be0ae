// Frame round-trip latency and one-way throughput of the framed transport
// over Unix and TCP loopback streams (100-byte and 64 KiB bodies), and
// datagrams per second over UDP loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"

namespace {

// A connected pair of registered stream sockets: Unix (kind 0) or TCP
// loopback (kind 1).
struct stream_pair {
    int a = -1, b = -1, lfd = -1;
    std::string dir;
    explicit stream_pair(int kind)
    {
        cl_msg_init(1, nullptr);
        if (kind == 0) {
            char tmpl[] = "/tmp/hm_bench_XXXXXX";
            dir = mkdtemp(tmpl);
            std::string path = dir + "/s";
            cl_msg_uds_listen(&lfd, path.c_str(), 0600, nullptr);
            cl_msg_uds_connect(&a, path.c_str(), nullptr);
            cl_msg_uds_accept(lfd, &b, nullptr);
        } else {
            cl_msg_tcp_listen(&lfd, 0, "localhost", 0, nullptr, PROTO_IPV4, nullptr);
            struct sockaddr_in sa;
            socklen_t sl = sizeof(sa);
            getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
            cl_msg_tcp_connect(&a, sa.sin_port, "localhost", 0, nullptr, PROTO_IPV4, nullptr,
                               nullptr);
            cl_msg_tcp_accept(lfd, &b, nullptr);
        }
    }
    ~stream_pair()
    {
        cl_msg_close(a);
        cl_msg_close(b);
        cl_msg_close(lfd);
        if (!dir.empty())
            system(("rm -rf " + dir).c_str());
    }
};

void BM_StreamRoundTrip(benchmark::State &state)
{
    stream_pair p(int(state.range(0)));
    std::string body(size_t(state.range(1)), 'r');
    std::thread echo([&] {
        for (;;) {
            void *d = nullptr;
            uint32_t len = 0;
            if (cl_msg_tcp_recv(p.b, &d, &len, nullptr, nullptr) < 0)
                return;
            int rc = cl_msg_tcp_send(p.b, d, len, nullptr);
            cl_msg_free(&d);
            if (rc < 0)
                return;
        }
    });
    for (auto _ : state) {
        cl_msg_tcp_send(p.a, body.data(), body.size(), nullptr);
        void *d = nullptr;
        uint32_t len = 0;
        cl_msg_tcp_recv(p.a, &d, &len, nullptr, nullptr);
        cl_msg_free(&d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()) * 2);
    shutdown(p.a, SHUT_RDWR);
    echo.join();
}
BENCHMARK(BM_StreamRoundTrip)
    ->ArgNames({"tcp", "bytes"})
    ->Args({0, 100})
    ->Args({0, 65536})
    ->Args({1, 100})
    ->Args({1, 65536})
    ->UseRealTime();

void BM_StreamThroughput(benchmark::State &state)
{
    stream_pair p(int(state.range(0)));
    std::string body(size_t(state.range(1)), 't');
    std::thread reader([&] {
        for (;;) {
            void *d = nullptr;
            uint32_t len = 0;
            if (cl_msg_tcp_recv(p.b, &d, &len, nullptr, nullptr) < 0)
                return;
            bool last = len == 0;
            cl_msg_free(&d);
            if (last)
                return;
        }
    });
    for (auto _ : state)
        cl_msg_tcp_send(p.a, body.data(), body.size(), nullptr);
    cl_msg_tcp_send(p.a, nullptr, 0, nullptr);   // the empty frame ends the reader
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_StreamThroughput)
    ->ArgNames({"tcp", "bytes"})
    ->Args({0, 100})
    ->Args({0, 65536})
    ->Args({1, 100})
    ->Args({1, 65536})
    ->UseRealTime();

void BM_Datagrams(benchmark::State &state)
{
    cl_msg_init(1, nullptr);
    in_port_t rport = 0, sport = 0;
    int r = -1, s = -1;
    cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 1 << 20, &rport, &r, nullptr);
    cl_msg_udp_bind(CL_MSG_UDP_BIND_LOOPBACK, 0, 1 << 20, &sport, &s, nullptr);
    std::string body(size_t(state.range(0)), 'd');
    for (auto _ : state) {
        cl_msg_udp_send(s, rport, htonl(INADDR_LOOPBACK), body.data(), body.size(), nullptr);
        void *d = nullptr;
        uint32_t len = 0;
        cl_msg_udp_recv2(r, &d, &len, nullptr, nullptr, nullptr);
        cl_msg_free(&d);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    cl_msg_close(r);
    cl_msg_close(s);
}
BENCHMARK(BM_Datagrams)->Arg(100)->Arg(1400);

} // namespace
