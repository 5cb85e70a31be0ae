// hxdiskmon's cost per check on a loop device: HM_BENCH_RUNS runs (1,000)
// of the program, each timed from fork to its exit, against the floor of
// what it must do: a 512-byte O_DIRECT read at a random aligned offset in
// this process plus a fork and exec of /bin/true, timed the same way.
// Prints median and p99 of both; the difference is the agent's own start,
// its size query (/proc/partitions) and its log.
//
// Needs root (a loop device over a sparse 64 MB image in /var/tmp); run
// by hand: build/bench/disk_hxdiskmon_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr long long kBytes = 64LL * 1024 * 1024;

double now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Runs argv with its output discarded; its exit status or -1.
int run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

void report(const char *what, std::vector<double> v, benchmark::State &state, const char *key)
{
    std::sort(v.begin(), v.end());
    double med = v[v.size() / 2], p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    printf("%-34s median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, med, p99, v.back());
    state.counters[std::string(key) + "_median_us"] = med;
    state.counters[std::string(key) + "_p99_us"] = p99;
}

void BM_Hxdiskmon(benchmark::State &state)
{
    int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 1000;
    if (runs < 10 || runs > 100000)
        runs = 1000;
    char exe[4096] = "";
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string self(exe, len > 0 ? size_t(len) : 0);
    std::string program = self.substr(0, self.rfind('/'));
    program = program.substr(0, program.rfind('/')) + "/hxdiskmon";

    char tmpl[] = "/var/tmp/hxdiskmon-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string image = std::string(tmpl) + "/disk.img";
    int ifd = open(image.c_str(), O_CREAT | O_WRONLY, 0600);
    bool made = ifd >= 0 && ftruncate(ifd, kBytes) == 0;
    if (ifd >= 0)
        close(ifd);
    std::string device = made ? sh_out("losetup -f --show " + image) : "";
    for (auto _ : state) {
        if (device.rfind("/dev/", 0) != 0) {
            state.SkipWithError("no loop device");
            break;
        }
        std::vector<double> agent, floor;
        for (int i = 0; i < runs; i++) {
            double t0 = now_us();
            int rc = run({program, device});
            double t1 = now_us();
            if (rc != 0) {
                state.SkipWithError("hxdiskmon failed");
                break;
            }
            agent.push_back(t1 - t0);
        }
        int fd = open(device.c_str(), O_RDONLY | O_DIRECT);
        void *buf = nullptr;
        if (fd < 0 || posix_memalign(&buf, 512, 512) != 0) {
            state.SkipWithError("open O_DIRECT");
            break;
        }
        std::mt19937_64 g(1);
        for (int i = 0; i < runs; i++) {
            double t0 = now_us();
            off_t off = off_t(g() % (kBytes - 512)) & ~off_t(511);
            bool ok = pread(fd, buf, 512, off) == 512 && run({"/bin/true"}) == 0;
            double t1 = now_us();
            if (!ok) {
                state.SkipWithError("the floor failed");
                break;
            }
            floor.push_back(t1 - t0);
        }
        free(buf);
        close(fd);
        if (agent.size() == size_t(runs) && floor.size() == size_t(runs)) {
            printf("%d runs on %s (64 MB):\n", runs, device.c_str());
            report("hxdiskmon <device>", agent, state, "agent");
            report("O_DIRECT read + exec /bin/true", floor, state, "floor");
        }
    }
    if (device.rfind("/dev/", 0) == 0)
        run({"/usr/sbin/losetup", "-d", device});
    unlink(image.c_str());
    rmdir(tmpl);
}

BENCHMARK(BM_Hxdiskmon)->Name("HxdiskmonCheck")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
