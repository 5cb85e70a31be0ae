// Lock LUN costs on a loop device (run by hand, as root; the device is made
// and removed here):
//  - the floor: eight single-sector O_DIRECT I/Os on the same device;
//  - an uncontended acquisition by the holder (the whole disk protocol);
//  - time to a grant with 2 and 4 contending processes (waits poll every
//    100 ms), and contended rounds that must never see a second holder
//    (LOCK_LUN_BENCH_ROUNDS rounds, 10,000 by default).
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "disklock/disklock.h"
#include "utils/core/cl_log.h"

namespace {

struct Loop {
    std::string file, dev;
    Loop()
    {
        char tmpl[] = "/tmp/hm_lunbench.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        file = tmpl;
        bool sized = ftruncate(fd, 1 << 20) == 0;
        close(fd);
        FILE *p = sized ? popen(("losetup -f --show " + file).c_str(), "r") : nullptr;
        char buf[128] = "";
        if (p != nullptr) {
            if (fgets(buf, sizeof buf, p) != nullptr)
                buf[strcspn(buf, "\n")] = '\0';
            pclose(p);
        }
        if (strncmp(buf, "/dev/loop", 9) == 0)
            dev = buf;
    }
    ~Loop()
    {
        if (!dev.empty())
            (void)!system(("losetup -d " + dev).c_str());
        if (!file.empty())
            unlink(file.c_str());
    }
};

Loop &loop()
{
    static Loop l;
    return l;
}

lock_lun_device *open_lun(int id)
{
    lock_lun_device *d = dl_ll_create(loop().dev.c_str(), id, 0);
    if (d != nullptr && !dl_is_lock_valid_disk(d))
        dl_ll_delete(&d);
    return d;
}

void BM_DirectIoFloor(benchmark::State &state)
{
    if (loop().dev.empty()) {
        state.SkipWithError("no loop device");
        return;
    }
    int fd = open(loop().dev.c_str(), O_RDWR | O_DIRECT);
    void *buf = nullptr;
    if (fd < 0 || posix_memalign(&buf, 2048, 2048) != 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    memset(buf, 0, 2048);
    for (auto _ : state) {
        for (int k = 0; k < 8; k++) {
            off_t at = off_t(1 + k % 3) * 2048;
            ssize_t n = k % 2 == 0 ? pwrite(fd, buf, 2048, at) : pread(fd, buf, 2048, at);
            benchmark::DoNotOptimize(n);
        }
    }
    free(buf);
    close(fd);
}
BENCHMARK(BM_DirectIoFloor)->UseRealTime();

// The two level-0 lines of every acquisition go to a file here, as they
// do in the daemon with a log file.
void BM_UncontendedGet(benchmark::State &state)
{
    cl_flog_global_setup("/dev/null");
    lock_lun_device *d = loop().dev.empty() ? nullptr : open_lun(1);
    if (d == nullptr || dl_ll_reset(d, 0, 0) != DL_RESULT_CLEARED) {
        state.SkipWithError("no usable loop device");
        return;
    }
    int owner = 0;
    for (auto _ : state)
        if (dl_ll_get(d, &owner, 0) != DL_RESULT_GRANTED)
            state.SkipWithError("not granted");
    dl_ll_delete(&d);
}
BENCHMARK(BM_UncontendedGet)->UseRealTime();

struct Arena {
    pthread_barrier_t start, done;
    int result[5];
    int stop;
};

// n processes contend each round; the figure is the wall time of a round
// (until every contender has its answer), manual timing.
void BM_ContendedRound(benchmark::State &state)
{
    const int n = int(state.range(0));
    lock_lun_device *admin = loop().dev.empty() ? nullptr : open_lun(31);
    if (admin == nullptr || dl_ll_reset(admin, 0, 0) != DL_RESULT_CLEARED) {
        state.SkipWithError("no usable loop device");
        return;
    }
    void *mem = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    Arena *a = new (mem) Arena{};
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&a->start, &attr, unsigned(n + 1));
    pthread_barrier_init(&a->done, &attr, unsigned(n + 1));
    pid_t kids[4];
    for (int id = 1; id <= n; id++) {
        if ((kids[id - 1] = fork()) == 0) {
            lock_lun_device *d = open_lun(id);
            for (;;) {
                pthread_barrier_wait(&a->start);
                if (a->stop)
                    _exit(0);
                int owner = 0;
                a->result[id] = d != nullptr ? dl_ll_get(d, &owner, 0) : DL_RESULT_ERROR;
                pthread_barrier_wait(&a->done);
            }
        }
    }
    long double_holders = 0, errors = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pthread_barrier_wait(&a->start);
        pthread_barrier_wait(&a->done);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        int granted = 0;
        for (int id = 1; id <= n; id++) {
            granted += a->result[id] == DL_RESULT_GRANTED;
            errors += a->result[id] == DL_RESULT_ERROR;
        }
        double_holders += granted > 1;
        dl_ll_clear(admin, 0);
    }
    a->stop = 1;
    pthread_barrier_wait(&a->start);
    for (int k = 0; k < n; k++)
        waitpid(kids[k], nullptr, 0);
    state.counters["second_holder_rounds"] = double(double_holders);
    state.counters["error_answers"] = double(errors);
    if (double_holders > 0)
        state.SkipWithError("a round had two holders");
    munmap(mem, sizeof(Arena));
    dl_ll_delete(&admin);
}
BENCHMARK(BM_ContendedRound)->Arg(2)->Arg(4)->UseManualTime()->Iterations(50);

int rounds()
{
    const char *v = getenv("LOCK_LUN_BENCH_ROUNDS");
    int r = v != nullptr ? atoi(v) : 0;
    return r > 0 ? r : 10000;
}
BENCHMARK(BM_ContendedRound)->Name("BM_ContendedRounds/no_second_holder")->Arg(2)->UseManualTime()->Iterations(rounds());

} // namespace
