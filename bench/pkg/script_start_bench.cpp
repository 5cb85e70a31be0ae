// What a package start costs the package manager on its owner, run by hand:
// a START_REQ handled, the run script ("exit 0") handed to a service link
// that forks it with /bin/sh in its own process group, its "up" and "down"
// entries followed and P_NOTIFY_RUNNING sent; this node is coordinator and
// owner (tests/pkg/support/pm_loop.h), so the coordinator's side of the
// start (reply, notification) is in the figure too. BM_BareShell is the
// same fork of `/bin/sh -c true`: the package manager's share is the
// difference. BM_ManyAtOnce starts 300 packages together (all requests
// handled, then all scripts reaped), to compare with 300 one by one.
//
// The package manager names nodes through the membership view; in the
// cluster daemon that view comes from its database in memory, here from
// one read of the database file kept for the run (reading the file at
// every call would measure the file, not the package manager).
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "utils/cl_event.h"
#include "cdb/cdb_object.h"
#include "utils/cl_list.h"
#include "utils/clm_cluster.h"
#include "utils/hm_alloc.h"

namespace {

clm_cluster *g_view = nullptr;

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
        if (!db->ok || pm_init(0, 300) != 0)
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
    }
    ~World()
    {
        loop.reset();
        clm_local_summary_hook = nullptr;
        clm_free_cluster(&g_view);
        pm_reset();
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
    std::unique_ptr<hmtest::PmLoop> loop;
};

void BM_StartThroughOwner(benchmark::State &state)
{
    hmtest::daemon_loop_setup();
    World w(1);
    pm_package *p = pm_find_pkg(100);
    for (auto _ : state) {
        w.reset(p);
        w.start(p);
        w.loop->drive();
        if (pm_w(p->p_owner_info[PO_STATE]) != P_RUNNING)
            state.SkipWithError("the package did not run");
        w.rec.calls = hmtest::PmCalls{};
        w.loop->sent.clear();
    }
}
BENCHMARK(BM_StartThroughOwner)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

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

} // namespace
