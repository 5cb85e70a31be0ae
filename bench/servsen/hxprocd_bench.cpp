// hxprocd in-process with real `sleep` services (the status database and
// the channel to hxcored behind the daemon's seam, the entries' values
// kept in a table):
//   RestartAfterKill/N   N running services; one is killed with SIGKILL
//                        and the exit check runs until its restart is
//                        published (a new pid, status 2): time per restart;
//   SweepNoExit/N        CPU of one exit check (SIGCHLD sweep) over N
//                        services when none has ended (a raised SIGCHLD
//                        included);
//   HaltReply            the halt of a service that ignores SIGTERM and
//                        is never sent SIGKILL (flag bit 0), with the halt
//                        time-out of a service no package configures
//                        (5 s), the daemon's loop running: time until the
//                        halt is answered (5) (floor: the time-out).
// Question: does the restart cost grow with the number of services
// (target: at 1,000 within 2 times that at 10)?
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "servsen/hxprocd.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

std::map<std::string, std::pair<int32_t, int32_t>> published; // name -> pid, status
std::vector<std::string> replies;
cl empty_cluster;

int fake_create(uint32_t, const char *) { return 0; }
int fake_set(uint32_t, const char *name, const void *value, uint32_t len)
{
    void *v = const_cast<void *>(value);
    if (pt_check_received(v, len) != 0 || pt_get_global_size(v) < 48)
        return 22;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(v));
    published[name] = {int32_t(hm_get_be32(g + 24)), int32_t(hm_get_be32(g + 28))};
    return 0;
}
int fake_delete(uint32_t, const char *name)
{
    published.erase(name);
    return 0;
}
void fake_send(yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    replies.push_back(t != nullptr ? t : "");
    hm_free(t);
    cl_select_stop(nullptr, nullptr);
}
cl *fake_cluster(void) { return &empty_cluster; }
void fake_exit(int) { abort(); }

std::string dir;

// SIGKILL to a service's group and process. A pid below 2 (a suspended
// service publishes -1) is never signalled: kill(-1) and kill(0) reach
// far more than the service.
bool kill_service(pid_t pid)
{
    if (pid < 2)
        return false;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    return true;
}

void setup_once()
{
    static bool once = [] {
        hm_thread_set_threaded(1);
        cl_event_init();
        cl_select_init_threadedness();
        cl_timer2_init(-1, 0);
        char tmpl[] = "/tmp/hxprocd_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
        std::ofstream(dir + "/hxcluster.conf") << "HMRUN=" << dir << "\n";
        platform_vars_set_file_for_test((dir + "/hxcluster.conf").c_str());
        atexit([] { std::system(("rm -rf " + dir).c_str()); });
        hxprocd_env e = *hxprocd_env_default();
        e.sdb_create = fake_create;
        e.sdb_set = fake_set;
        e.sdb_delete = fake_delete;
        e.send_hxcored = fake_send;
        e.current_cluster = fake_cluster;
        e.exit = fake_exit;
        hxprocd_set_env(&e);
        return true;
    }();
    (void)once;
}

void run(const std::string &name, const std::string &command, const std::string &limit = "-1")
{
    std::string t = "--- v1\nop: \"run\"\nservice_name: \"" + name + "\"\nrestart_limit: \"" + limit +
                    "\"\nservice_flags: \"0\"\ncommand: \"" + command + "\"\nsdb_type: \"21\"\n";
    hxprocd_request(yo_unserialize(t.c_str(), t.size() + 1), HXPROCD_REPLY_HXCORED);
}

// Starts n services and ends them all after the benchmark.
struct Services {
    explicit Services(int n)
    {
        setup_once();
        published.clear();
        hxprocd_services_init();
        hxprocd_sigchld_install();
        for (int i = 0; i < n; i++)
            run("s" + std::to_string(i), "sleep 1000");
    }
    ~Services()
    {
        std::vector<pid_t> pids;
        for (auto &[name, v] : published)
            pids.push_back(v.first);
        hxprocd_services_shutdown();
        for (pid_t p : pids)
            if (kill_service(p))
                waitpid(p, nullptr, 0);
    }
};

void RestartAfterKill(benchmark::State &state)
{
    int n = int(state.range(0));
    Services s(n);
    int i = 0;
    for (auto _ : state) {
        std::string name = "s" + std::to_string(i++ % n);
        pid_t old = published.at(name).first;
        if (!kill_service(old)) {
            state.SkipWithError("a service has no process (suspended?)");
            break;
        }
        while (published.at(name).first == old)
            hxprocd_sigchld_sweep();
    }
    state.SetItemsProcessed(state.iterations());
}
// 200 kills: at 10 services 20 restarts each, below the 30 that would
// suspend a service.
BENCHMARK(RestartAfterKill)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void SweepNoExit(benchmark::State &state)
{
    Services s(int(state.range(0)));
    for (auto _ : state) {
        raise(SIGCHLD);
        hxprocd_sigchld_sweep();
    }
}
BENCHMARK(SweepNoExit)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void HaltReply(benchmark::State &state)
{
    Services s(0);
    std::string t = "--- v1\nop: \"halt\"\nservice_name: \"h\"\n";
    for (auto _ : state) {
        state.PauseTiming();
        std::string r = "--- v1\nop: \"run\"\nservice_name: \"h\"\nrestart_limit: \"0\"\nservice_flags: \"1\"\n"
                        "command: \"trap '' TERM; exec sleep 1000\"\nsdb_type: \"21\"\n";
        hxprocd_request(yo_unserialize(r.c_str(), r.size() + 1), HXPROCD_REPLY_HXCORED);
        usleep(100000); // the shell sets its trap
        pid_t pid = published.at("h").first;
        replies.clear();
        state.ResumeTiming();
        hxprocd_request(yo_unserialize(t.c_str(), t.size() + 1), HXPROCD_REPLY_HXCORED);
        while (replies.empty())
            cl_select_loop();
        state.PauseTiming();
        if (kill_service(pid))
            waitpid(pid, nullptr, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(HaltReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
