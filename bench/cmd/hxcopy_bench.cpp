// hxcopy between two harness nodes (real hxcfgd on each): a file of 1 MB
// and of 100 MB copied from node 1 to node 2 by hxcopy run on node 1, its
// wall time and its peak resident size (the process's ru_maxrss), against
// the same number of bytes sent as one framed message from node 1 to a
// receiver on node 2 over the same veth, acknowledged by a small frame.
//
// The copy does more than the one message: the source daemon reads the
// file and sends it to hxcopy over the loopback, hxcopy sends it to the
// destination daemon over the veth, which writes it to a new file,
// flushes it and renames it into place. The question is how far that
// stays from the bare transfer (aim: within 2x) and whether the command
// holds the file in memory once or twice, not more (aim: peak RSS under
// 3x the file).
//
// HM_BENCH_RUNS runs per size (5). Prints each run and min / median / max.
// HM_BENCH_CFGD_LOG=<level> runs the daemons at that log level and prints
// their time-stamped lines holding " file " (or HM_BENCH_CFGD_GREP) after
// each run, to see where the time goes.
// Needs root; run by hand: build/bench/cmd_hxcopy_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/msg/cl_msg.h"

namespace {

using namespace std::chrono_literals;

constexpr in_port_t kPort = 5399;

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int accept_any(const uint8_t *, uint32_t)
{
    return 1;
}
const msg_rx_large_rule any_frame = {128u * 1024 * 1024, 8, accept_any};

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {v.front(), med, v.back()};
}

// In node 2: takes one connection, receives one frame, answers 4 bytes.
int receive_one(const std::string &ready)
{
    cl_msg_init(1, nullptr);
    int lfd = -1, fd = -1;
    if (cl_msg_tcp_listen(&lfd, htons(kPort), nullptr, htonl(INADDR_ANY), nullptr, PROTO_IPV4, nullptr) != 0)
        return 1;
    std::ofstream(ready) << "ready\n";
    if (cl_msg_tcp_accept(lfd, &fd, nullptr) != 0)
        return 2;
    cl_msg_allow_large_frames(fd, &any_frame);
    void *body = nullptr;
    uint32_t len = 0;
    timeval tv{120, 0};
    if (cl_msg_tcp_recv(fd, &body, &len, &tv, nullptr) != 0)
        return 3;
    cl_msg_free(&body);
    return cl_msg_tcp_send(fd, "done", 4, nullptr) == 0 ? 0 : 4;
}

// In node 1: one frame of n bytes to node 2 and its acknowledgement; the
// seconds into file out.
int send_one(const std::string &addr, size_t n, const std::string &out)
{
    cl_msg_init(1, nullptr);
    std::vector<uint8_t> data(n, 0x5a);
    memcpy(data.data(), "BENCH!!!", 8);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    int fd = -1;
    timeval tv{30, 0};
    double t0 = now_s();
    if (cl_msg_tcp_connect2(reinterpret_cast<sockaddr *>(&sa), sizeof sa, nullptr, 0, &fd, &tv, nullptr) != 0)
        return 1;
    if (cl_msg_tcp_send(fd, data.data(), data.size(), nullptr) != 0)
        return 2;
    void *ack = nullptr;
    uint32_t len = 0;
    timeval wait{120, 0};
    if (cl_msg_tcp_recv(fd, &ack, &len, &wait, nullptr) != 0)
        return 3;
    double t1 = now_s();
    cl_msg_free(&ack);
    std::ofstream(out, std::ios::trunc) << t1 - t0 << "\n";
    return 0;
}

// In node 1: hxcopy with args; seconds and peak RSS (KB) into file out.
int run_hxcopy(const std::vector<std::string> &args, const std::string &out)
{
    std::string prog = std::string(getenv("HM_TEST_BIN_DIR")) + "/hxcopy";
    std::vector<char *> argv{prog.data()};
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return 1;
    double t1 = now_s();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 2;
    std::ofstream(out, std::ios::trunc) << t1 - t0 << " " << ru.ru_maxrss << "\n";
    return 0;
}

void BM_Hxcopy(benchmark::State &state)
{
    const size_t bytes = size_t(state.range(0));
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 5;
    if (runs < 1 || runs > 50)
        runs = 5;
    for (auto _ : state) {
        hmtest::TestCluster c(2);
        hmtest::start_member_cfgd(c, 0, {0, 1}, "cfgd", getenv("HM_BENCH_CFGD_LOG") ? atoi(getenv("HM_BENCH_CFGD_LOG")) : 0);
        hmtest::start_member_cfgd(c, 1, {0, 1}, "cfgd", getenv("HM_BENCH_CFGD_LOG") ? atoi(getenv("HM_BENCH_CFGD_LOG")) : 0);
        std::string src = c.node_dir(0) + "/file", dst = c.node_dir(1) + "/file";
        {
            std::vector<char> data(bytes);
            for (size_t i = 0; i < bytes; i++)
                data[i] = char(i * 7 + i / 4096);
            std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(bytes));
        }
        std::vector<double> copy_s, frame_s, rss_kb;
        std::string out = c.node_dir(0) + "/bench.out";
        for (int r = 0; r < runs; r++) {
            unlink(dst.c_str());
            int rc = c.run_in_node(0, [&] {
                return run_hxcopy({c.hostname(0) + ":" + src, c.hostname(1) + ":" + dst}, out);
            }, 300s);
            double secs = 0, rss = 0;
            std::ifstream(out) >> secs >> rss;
            struct stat st;
            if (rc != 0 || stat(dst.c_str(), &st) != 0 || size_t(st.st_size) != bytes) {
                state.SkipWithError(("hxcopy failed: " + std::to_string(rc)).c_str());
                return;
            }
            copy_s.push_back(secs);
            rss_kb.push_back(rss);

            std::string ready = c.node_dir(1) + "/ready";
            unlink(ready.c_str());
            int recv_rc = -1;
            std::thread receiver([&] { recv_rc = c.run_in_node(1, [&] { return receive_one(ready); }, 300s); });
            bool up = hmtest::wait_until(30s, [&] { return !hmtest::slurp(ready).empty(); });
            int send_rc = up ? c.run_in_node(0, [&] { return send_one(c.addr4(1), bytes, out); }, 300s) : -1;
            receiver.join();
            double fsecs = 0;
            std::ifstream(out) >> fsecs;
            if (send_rc != 0 || recv_rc != 0) {
                state.SkipWithError(("the framed message failed: " + std::to_string(send_rc) + "/" +
                                     std::to_string(recv_rc)).c_str());
                return;
            }
            frame_s.push_back(fsecs);
            if (getenv("HM_BENCH_CFGD_LOG")) {
                // The daemons' own steps of this run, with their time stamps.
                for (int n : {0, 1})
                    for (const std::string &l : hmtest::lines_with(c.output_of(n, "cfgd"), getenv("HM_BENCH_CFGD_GREP") ? getenv("HM_BENCH_CFGD_GREP") : " file "))
                        printf("  node %d: %s\n", n + 1, l.c_str());
                truncate(c.output_of(0, "cfgd").c_str(), 0);
                truncate(c.output_of(1, "cfgd").c_str(), 0);
            }
            printf("%zu bytes run %d: hxcopy %.3f s (%.1f MB/s, peak RSS %.1f MB = %.2fx the file), "
                   "one frame %.3f s (%.1f MB/s)\n",
                   bytes, r + 1, secs, bytes / secs / 1e6, rss / 1024, rss * 1024 / double(bytes), fsecs,
                   bytes / fsecs / 1e6);
            fflush(stdout);
        }
        Stats cs = stats(copy_s), fs = stats(frame_s), rs = stats(rss_kb);
        printf("%zu bytes, %d runs: hxcopy min %.3f median %.3f max %.3f s; one frame min %.3f median %.3f "
               "max %.3f s; ratio of medians %.2f; peak RSS median %.1f MB (%.2fx the file)\n",
               bytes, runs, cs.min, cs.median, cs.max, fs.min, fs.median, fs.max, cs.median / fs.median,
               rs.median / 1024, rs.median * 1024 / double(bytes));
        state.SetIterationTime(cs.median);
        state.counters["frame_s"] = fs.median;
        state.counters["ratio"] = cs.median / fs.median;
        state.counters["rss_x_file"] = rs.median * 1024 / double(bytes);
    }
}

BENCHMARK(BM_Hxcopy)->Name("HxcopyBetweenNodes")->Arg(1000000)->Arg(100000000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
