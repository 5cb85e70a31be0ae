// The storage engine against the in-process stand-in of the nodes'
// configuration daemons, which holds every reply back by a delay per disk
// (30 or 250 ms; 250 ms is what a full probe of a disk costs). Arguments:
// nodes, disks per node, milliseconds per disk, full probe (1) or plain
// query (0). Counters: the engine's printed estimate (seconds); the time
// the older path takes against the same delay (older_s: it sends every
// node its whole list in one request before it reads any reply, so the
// nodes overlap and the node with the most disks sets the time) and the
// speed-up over it; batching_limit, the largest speed-up the engine's
// batches of six, sent in order over that many connections, allow with no
// cost per request (the speed-up cannot pass it, and it is below the
// connection count whenever the batches do not share out evenly); the
// largest connection count of a node; the process's peak RSS, the
// resident size just before the run (the record's device records and the
// stand-in's copy of every descriptor), and the engine's own share
// (engine_peak_mb: the peak during the run above that size, freed memory
// handed back first) against the descriptors' own size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_storage_query.h"
#include "config/support/cf_fixture.h"
#include "config/support/stor_standin.h"
#include "utils/com/cl_com_msg.h"

namespace {

// Runs fn with standard output going to a file; returns what it printed.
template <class F>
std::string capture_stdout(F fn)
{
    fflush(stdout);
    char path[] = "/tmp/storage_bench_XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(k));
    close(fd);
    unlink(path);
    return out;
}

// A "Vm...:" line of /proc/self/status in kB, 0 when missing.
long status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long v = 0;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, n) == 0) {
            v = atol(line + n);
            break;
        }
    fclose(f);
    return v;
}

// Starts a new peak-RSS measurement: freed memory goes back to the system
// and the peak is reset to the present size; false when the kernel does
// not reset it.
bool restart_peak()
{
    malloc_trim(0);
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

double estimate_s(const std::string &out)
{
    int v = 0;
    const char *p = strstr(out.c_str(), "should take approximately ");
    if (p == nullptr || sscanf(p, "should take approximately %d", &v) != 1)
        return 0;
    return strstr(p, "minutes") != nullptr ? v * 60.0 : v;
}

// The busiest connection's share, in disks, of a node's d disks of one
// scope word cut into batches of at most six and handed out in order over
// c connections: the last batch holds the remainder, and a connection
// whose round count is the largest carries it only when no other does.
int busiest_disks(int d, int c)
{
    if (d <= 0)
        return 0;
    int batches = (d + 5) / 6, last = d - 6 * (batches - 1), rounds = (batches + c - 1) / c;
    if (c == 1 || batches % c == 1)
        return 6 * (rounds - 1) + last;
    return 6 * rounds;
}

void BM_Storage(benchmark::State &state)
{
    int nodes = int(state.range(0)), disks = int(state.range(1)), delay = int(state.range(2));
    bool full = state.range(3) != 0;
    cf_msg_init(nullptr);
    double est = 0, wall = 0, engine_kb = -1;
    long rss_before_kb = 0;
    int conns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hmtest::StorStandin standin;
        standin.install();
        cl *c = fx::new_cluster(7, "bench");
        for (int i = 0; i < nodes; i++) {
            std::string name = "n" + std::to_string(i);
            cf_node *n = fx::add_node(c, uint32_t(i + 1), name.c_str());
            n->config_message_version = 33;
            strcpy(n->os_release, "Linux");
            hmtest::StorNode &sn = standin.node(name);
            sn.delay_ms_per_disk = delay;
            for (int k = 0; k < disks; k++) {
                std::string dev = "/dev/d" + std::to_string(k);
                auto *d = cf_append<cf_device>(n->devices);
                strcpy(d->name, dev.c_str());
                strcpy(cf_append<cf_device_path>(d->paths)->path, dev.c_str());
                sn.disks.push_back(hmtest::StorStandin::disk(dev.c_str(), "S"));
            }
        }
        cf_reset_disk_progress_for_test();
        bool peak = restart_peak();
        long before_kb = status_kb("VmRSS:");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        int rc = 0;
        std::string out = capture_stdout([&] { rc = gather_storage_data(c, full ? 0x580 : 0x480, 0x2, nullptr); });
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        engine_kb = peak ? double(status_kb("VmHWM:") - before_kb) : -1;
        rss_before_kb = before_kb;
        if (rc != 0)
            state.SkipWithError("the run failed");
        est = estimate_s(out);
        conns = 0;
        for (int i = 0; i < nodes; i++)
            conns = std::max(conns, standin.node("n" + std::to_string(i)).max_conns.load());
        fx::free_cluster(c);
        state.ResumeTiming();
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["estimate_s"] = est;
    state.counters["wall_over_estimate"] = est > 0 ? wall / est : 0;
    double older_s = double(disks) * delay / 1000.0;
    state.counters["older_s"] = older_s;
    state.counters["speedup_vs_older"] = wall > 0 ? older_s / wall : 0;
    state.counters["batching_limit"] = conns > 0 ? double(disks) / busiest_disks(disks, conns) : 0;
    state.counters["conns"] = conns;
    state.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
    state.counters["rss_before_mb"] = double(rss_before_kb) / 1024.0;
    state.counters["engine_peak_mb"] = engine_kb < 0 ? -1 : engine_kb / 1024.0;
    state.counters["descriptors_mb"] = double(nodes) * disks * double(CF_DISKD_SIZE) / 1048576.0;
}

} // namespace

// nodes, disks per node, ms per disk, full probe (250 ms is a full probe's
// cost, 30 ms a plain query's: the estimate counts them so)
BENCHMARK(BM_Storage)
    ->ArgsProduct({{1, 8, 64}, {10, 100, 1000}, {30}, {0}})
    ->ArgsProduct({{1, 8, 64}, {10, 100, 1000}, {250}, {1}})
    ->Args({1, 8000, 30, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
