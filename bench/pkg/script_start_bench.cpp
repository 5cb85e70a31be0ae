// What a package start costs the package manager on its owner, run by hand:
// a START_REQ handled, the run script ("exit 0") handed to a service link
// that forks it with /bin/sh in its own process group, its "up" and "down"
// entries followed and P_NOTIFY_RUNNING sent; this node is coordinator and
// owner (tests/pkg/support/pm_loop.h), so the coordinator's side of the
// start (reply, notification) is in the figure too.
//
// - BM_StartThroughOwner: the whole start, scripts for real. Counters
//   split it: pm_in_process_ms (this process outside the link's fork and
//   outside the wait for the script), link_ms (the fork), child_ms (from
//   "up" to the script's end).
// - BM_SameCommand: the command line and environment the package manager
//   built, through the same fork without the package manager: the
//   shell's prologue, the log redirection and the script's own run (its
//   "#!/bin/sh" is a second shell). The package manager's share is
//   BM_StartThroughOwner minus this.
// - BM_BareShell: the same fork of `/bin/sh -c true`.
// - BM_PackageManagerOnly: the package manager's own work a start, with
//   a link that runs nothing (no fork in this process, so no
//   copy-on-write faults after it either).
// - BM_ManyAtOnce: 300 packages started together (all requests handled,
//   then all scripts reaped), to compare with 300 one by one.
//
// - BM_ShippedScripts: the scripts themselves, on a member of a running
//   cluster (FailoverCluster, one member with the real hxcfgd, hxcored,
//   hxprocd, hxlinkd and hxfiled; package P of one relocatable address
//   and one service, not started by the cluster): the shipped master
//   control script run with "start", "reconfigure" (the configuration
//   unchanged: every module compares its values with those of the start)
//   and "stop" as the package manager runs them (HM_PACKAGE and the rest
//   set, output to the package's log), and, in turn with it, the steps of the test script it replaced
//   (hxpkgenv for the environment, then hxnetset -a and hxsvcstart; at
//   the halt hxsvcstop and hxnetset -r). Counters: start_ms and stop_ms
//   of each, the shipped reconfigure_ms, and start_ratio, the shipped start over the replaced one
//   (the target: at most 1.5).
//
// Inside the cluster daemon the package manager reads the node's database
// in memory and names nodes through the membership view kept from it. The
// benchmark does the same: the database file is loaded into the engine
// once and the in-daemon mode of the configuration calls is installed,
// and the view is read once and handed out as copies (reading the file at
// every call would measure the file, not the package manager).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/model/cf_list_walk.h"
#include "config/support/cdb_file_fixture.h"
#include "daemon/support/daemon_loop.h"
#include "e2e/support/failover_cluster.h"
#include "support/text.h"
#include "pkg/pm_owner.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "cdb/cdb_object.h"
#include "utils/core/cl_list.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

namespace {

clm_cluster *g_view = nullptr;

using clk = std::chrono::steady_clock;

// The link's own time (its fork) inside the package manager's calls, so
// that the package manager's time in this process can be told apart.
pm_env g_timed_env;
const pm_env *g_loop_env = nullptr;
clk::duration g_in_link{};

int timed_link(const char *service_name, uint32_t package_id, const char *path, const char *command,
               const char *directory, char *const *env, int32_t restart_limit, uint32_t service_flags,
               uint32_t sdb_type, void *cookie, cl_event_queue *queue, const char *pkg_op, const char *pkg_name)
{
    auto t0 = clk::now();
    int rc = g_loop_env->service_start(service_name, package_id, path, command, directory, env, restart_limit,
                                       service_flags, sdb_type, cookie, queue, pkg_op, pkg_name);
    g_in_link += clk::now() - t0;
    return rc;
}

// A link that runs nothing. The script's "up" names a child parked for the
// run, so that the package manager reads the start time of a live process.
pid_t g_parked = -1;
int no_fork_link(const char *, uint32_t, const char *, const char *, const char *, char *const *, int32_t, uint32_t,
                 uint32_t, void *, cl_event_queue *, const char *, const char *)
{
    return 0;
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A copy of the view read once, as the daemon's hook hands out.
int view_copy(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    memset(c, 0, sizeof *c);
    c->id = g_view->id;
    c->name = hm_strdup(g_view->name != nullptr ? g_view->name : "");
    for (clm_node *n = cdb_first<clm_node>(&g_view->nodes); n != nullptr; n = n->next) {
        auto *m = static_cast<clm_node *>(hm_alloc(sizeof(clm_node)));
        memset(m, 0, sizeof *m);
        m->id = n->id;
        m->name = hm_strdup(n->name);
        cl_list_enqueue(&c->nodes, m);
    }
    *out = c;
    return 0;
}

std::string make_script()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/script_start_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        path = std::string(tmpl) + "/run";
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        chmod(path.c_str(), 0755);
    }
    return path;
}

struct World {
    explicit World(int packages)
    {
        std::vector<hmtest::PmPkgSpec> specs;
        for (int i = 0; i < packages; i++)
            specs.push_back({"pkg" + std::to_string(i), uint32_t(100 + i), P_FAILOVER_TYPE, {{1, 1}, {2, 2}}, ""});
        db = std::make_unique<hmtest::PmDb>(specs);
        mem = std::make_unique<fx::InDaemonDb>(db->db.file);
        if (!db->ok || !mem->ok || pm_init(0, 300) != 0)
            abort();
        if (clm_get_cluster_info(nullptr, &g_view, 0, nullptr) != 0)
            abort();
        clm_local_summary_hook = view_copy;
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}});
        std::string run = make_script();
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            snprintf(p->p_config->pkg.run_script, sizeof p->p_config->pkg.run_script, "%s", run.c_str());
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
        }
        loop = std::make_unique<hmtest::PmLoop>();
        g_loop_env = pm_env_now;
        g_timed_env = *pm_env_now;
        g_timed_env.service_start = timed_link;
        pm_set_env(&g_timed_env);
    }
    ~World()
    {
        pm_set_env(g_loop_env);
        loop.reset();
        clm_local_summary_hook = nullptr;
        clm_free_cluster(&g_view);
        pm_reset();
        mem.reset();
    }
    // Everything back to not owned, as after a halt.
    void reset(pm_package *p)
    {
        pm_set_w(p->p_owner_info[PO_STATE], P_NOT_OWNED);
        hmtest::pm_set_node_state(p, 1, P_NOT_OWNED);
        hmtest::pm_set_global_state(p, P_NOT_OWNED, -1);
        p->p_coord_state = P_COORD_NONE;
    }
    void start(pm_package *p)
    {
        uint32_t one = 1;
        pm_add_and_send_coord_request(p, &one, 1, START_REQ, 0, 0, 0);
        loop->pump();
    }
    hmtest::PmRecorder rec;
    std::unique_ptr<hmtest::PmDb> db;
    std::unique_ptr<fx::InDaemonDb> mem;
    std::unique_ptr<hmtest::PmLoop> loop;
};

void BM_StartThroughOwner(benchmark::State &state)
{
    hmtest::daemon_loop_setup();
    World w(1);
    pm_package *p = pm_find_pkg(100);
    clk::duration script{}, total{};
    g_in_link = {};
    for (auto _ : state) {
        auto t0 = clk::now();
        w.reset(p);
        w.start(p);
        pid_t pid = w.loop->pid;
        pm_event_handler(hmtest::pm_script_entry(p->id, pid, PM_SCRIPT_STATUS_UP, 0, 0));
        auto t1 = clk::now();
        int status = 0;
        waitpid(pid, &status, 0);
        auto t2 = clk::now();
        w.loop->pid = -1;
        pm_event_handler(hmtest::pm_script_entry(p->id, pid, PM_SCRIPT_STATUS_DOWN, 0, uint32_t(status)));
        w.loop->pump();
        total += clk::now() - t0;
        script += t2 - t1;
        if (pm_w(p->p_owner_info[PO_STATE]) != P_RUNNING)
            state.SkipWithError("the package did not run");
        w.rec.calls = hmtest::PmCalls{};
        w.loop->sent.clear();
    }
    double n = double(state.iterations());
    state.counters["pm_in_process_ms"] = ms(total - script - g_in_link) / n;
    state.counters["link_ms"] = ms(g_in_link) / n;
    state.counters["child_ms"] = ms(script) / n;
}
BENCHMARK(BM_StartThroughOwner)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The package manager alone: the same start with a link that runs nothing
// (no fork in this process, hence no copy-on-write faults after it), the
// script's "up" and its end (exit 0) posted at once. This is the package
// manager's own time a start, both sides.
void BM_PackageManagerOnly(benchmark::State &state)
{
    hmtest::daemon_loop_setup();
    World w(1);
    g_parked = fork();
    if (g_parked == 0) {
        pause();
        _exit(0);
    }
    g_timed_env.service_start = no_fork_link;
    pm_package *p = pm_find_pkg(100);
    for (auto _ : state) {
        w.reset(p);
        w.start(p);
        pm_event_handler(hmtest::pm_script_entry(p->id, g_parked, PM_SCRIPT_STATUS_UP, 0, 0));
        pm_event_handler(hmtest::pm_script_entry(p->id, g_parked, PM_SCRIPT_STATUS_DOWN, 0, 0));
        w.loop->pump();
        if (pm_w(p->p_owner_info[PO_STATE]) != P_RUNNING)
            state.SkipWithError("the package did not run");
        w.rec.calls = hmtest::PmCalls{};
        w.loop->sent.clear();
    }
    g_timed_env.service_start = timed_link;
    kill(g_parked, SIGKILL);
    waitpid(g_parked, nullptr, 0);
}
BENCHMARK(BM_PackageManagerOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareShell(benchmark::State &state)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", "true", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BareShell)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command line and environment the package manager hands to the link
// for this start, run through the same fork without the package manager:
// the shell's prologue, the log's redirection and the script's own run.
void BM_SameCommand(benchmark::State &state)
{
    hmtest::daemon_loop_setup();
    std::string command;
    std::vector<std::string> env;
    {
        World w(1);
        pm_package *p = pm_find_pkg(100);
        w.reset(p);
        w.start(p);
        w.loop->drive();
        command = w.loop->command;
        env = w.loop->env;
    }
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir("/") != 0)
                _exit(127);
            execle("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr, envp.data());
            _exit(127);
        }
        setpgid(pid, pid);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_SameCommand)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManyAtOnce(benchmark::State &state)
{
    hmtest::daemon_loop_setup();
    const int n = int(state.range(0));
    World w(n);
    std::vector<pm_package *> pkgs;
    for (pm_package *p : cf_each<pm_package>(p_packages))
        pkgs.push_back(p);
    for (auto _ : state) {
        std::vector<std::pair<pm_package *, pid_t>> started;
        for (pm_package *p : pkgs) {
            w.reset(p);
            w.start(p);
            started.push_back({p, w.loop->pid});
            pm_event_handler(hmtest::pm_script_entry(p->id, w.loop->pid, PM_SCRIPT_STATUS_UP, 0, 0));
        }
        for (auto &[p, pid] : started) {
            int status = 0;
            waitpid(pid, &status, 0);
            pm_event_handler(hmtest::pm_script_entry(p->id, pid, PM_SCRIPT_STATUS_DOWN, 0, uint32_t(status)));
            w.loop->pump();
        }
        w.rec.calls = hmtest::PmCalls{};
        w.loop->sent.clear();
    }
}
BENCHMARK(BM_ManyAtOnce)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steps of the test script the shipped scripts replaced, for package
// $HM_PACKAGE: its environment through hxpkgenv, then its address and its
// service at "start", the service and the address at "stop". As that
// script had the build tree's path written in, this one is given the
// node's directories (HMSBIN and HMLBIN, first) when it is written.
const char kReplacedScript[] = R"SH(
text=$("$HMLBIN/hxpkgenv" "$HM_PACKAGE") || exit 1
declare -a IP_SUBNET=() IP_ADDRESS=() SERVICE_NAME=() SERVICE_CMD=()
. <(printf '%s\n' "$text")
case "$1" in
start)
    "$HMSBIN/hxnetset" -a -i "${IP_ADDRESS[0]}" "${IP_SUBNET[0]}" || exit 1
    "$HMSBIN/hxsvcstart" -r 0 "${SERVICE_NAME[0]}" "${SERVICE_CMD[0]}" || exit 1 ;;
stop)
    "$HMSBIN/hxsvcstop" "${SERVICE_NAME[0]}"
    "$HMSBIN/hxnetset" -r -i "${IP_ADDRESS[0]}" "${IP_SUBNET[0]}" ;;
esac
)SH";

void BM_ShippedScripts(benchmark::State &state)
{
    hmtest::FailoverPackage p{"P", 1, {0}, 60};
    p.auto_run = false;
    hmtest::FailoverCluster f(1, {p});
    if (!f.start()) {
        state.SkipWithError("the cluster did not start");
        return;
    }
    const std::string replaced = f.c.node_dir(0) + "/replaced.sh";
    std::ofstream(replaced) << "#!/bin/bash\nHMSBIN='" << f.c.node_dir(0) << "/sbin'\nHMLBIN='"
                            << f.c.lbin(0) << "'" << kReplacedScript;
    chmod(replaced.c_str(), 0755);
    const std::string mcs = f.c.hmconf(0) + "/scripts/mscripts/master_control_script.sh";
    const std::string log = f.c.logdir(0) + "/P.bench.log";
    // One run as the package manager's command line runs it: its time.
    auto run = [&](const std::string &script, const char *action, clk::duration *sum) {
        auto t0 = clk::now();
        hmtest::CommandResult r =
            f.c.run(0, {"/bin/sh", "-c", "exec \"$0\" \"$1\" >> '" + log + "' 2>&1", script, action},
                    std::chrono::seconds(60),
                    {{"PACKAGE", "P"}, {"HM_PACKAGE", "P"}, {"NODE", f.c.hostname(0)}, {"HM_NODE", f.c.hostname(0)},
                     {"HM_HALT_REASON", "none"}, {"HM_SCRIPT_LOG_FILE", log}});
        *sum += clk::now() - t0;
        return r.status == 0;
    };
    clk::duration start_shipped{}, reconfigure_shipped{}, stop_shipped{}, start_replaced{}, stop_replaced{};
    for (auto _ : state) {
        if (!run(mcs, "start", &start_shipped) || !run(mcs, "reconfigure", &reconfigure_shipped) ||
            !run(mcs, "stop", &stop_shipped) ||
            !run(replaced, "start", &start_replaced) || !run(replaced, "stop", &stop_replaced)) {
            state.SkipWithError(("a script failed:\n" + hmtest::slurp(log)).c_str());
            break;
        }
    }
    double n = double(state.iterations());
    state.counters["shipped_start_ms"] = ms(start_shipped) / n;
    state.counters["shipped_reconfigure_ms"] = ms(reconfigure_shipped) / n;
    state.counters["shipped_stop_ms"] = ms(stop_shipped) / n;
    state.counters["replaced_start_ms"] = ms(start_replaced) / n;
    state.counters["replaced_stop_ms"] = ms(stop_replaced) / n;
    state.counters["start_ratio"] = ms(start_shipped) / ms(start_replaced);
}
BENCHMARK(BM_ShippedScripts)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
