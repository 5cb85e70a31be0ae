// Status database hot paths: st_set_status on one entry of a table of
// 10^2 or 10^4 entries with 0, 10 or 100 callbacks (each at its own
// priority, so a change is delivered in as many levels, acknowledged at
// once), st_get_status, and a lookup of every entry. Set and get should not
// grow with the table; a change should grow linearly with its callbacks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/model/cf_globals.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

// The membership summary of a one-node cluster, without a database file.
int one_node_summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->id = 1;
    c->name = hm_strdup("bench");
    auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
    n->id = 1;
    n->name = hm_strdup("n1");
    *out = c;
    return 0;
}

int any_event(cl_event *, void *) { return 1; }

std::string entry_name(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "pkg%05d", i);
    return buf;
}

struct Table {
    cl_event_queue *queue;
    std::string target;
    Table(int entries, int callbacks)
    {
        static bool once = [] {
            cl_event_init();
            clm_local_summary_hook = one_node_summary;
            bc_local_node_id = 1;
            return true;
        }();
        (void)once;
        st_init();
        queue = cl_create_event_queue("bench", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
        for (int i = 0; i < entries; i++)
            st_create(0, ST_PACKAGE, entry_name(i).c_str());
        target = entry_name(entries / 2);
        for (int p = 1; p <= callbacks; p++)
            st_set_callback_e(0, ST_PACKAGE, target.c_str(), static_cast<uint32_t>(p), nullptr, queue, 0);
    }
    ~Table()
    {
        drain();
        st_shutdown();
        cl_delete_event_queue(queue);
    }
    // Acknowledges every level of every change; returns the events seen.
    int drain()
    {
        int n = 0;
        while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
            cl_remove_event(queue, ev);
            auto *r = static_cast<st_request *>(cl_get_event(ev));
            cl_set_event(ev, nullptr, nullptr);
            cl_delete_event(ev);
            st_done(r);
            n++;
        }
        return n;
    }
};

void BM_Set(benchmark::State &state)
{
    Table t(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const char *values[2] = {"running on node n1", "halted  on node n1"};
    int i = 0;
    long events = 0;
    for (auto _ : state) {
        if (st_set_status(0, ST_PACKAGE, t.target.c_str(), 18, values[i ^= 1], 0, nullptr) != 0)
            state.SkipWithError("set failed");
        events += t.drain();
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Set)->ArgNames({"entries", "callbacks"})->ArgsProduct({{100, 10000}, {0, 10, 100}});

void BM_Get(benchmark::State &state)
{
    Table t(static_cast<int>(state.range(0)), 0);
    st_set_status(0, ST_PACKAGE, t.target.c_str(), 7, "running", 0, nullptr);
    for (auto _ : state) {
        uint32_t vs, hs;
        void *v, *h;
        if (st_get_status(0, ST_PACKAGE, t.target.c_str(), &vs, &v, &hs, &h) != 0)
            state.SkipWithError("get failed");
        st_free_status(&v, &h);
    }
}
BENCHMARK(BM_Get)->ArgName("entries")->Arg(100)->Arg(10000);

void BM_LookupAll(benchmark::State &state)
{
    Table t(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        cl_list req, res;
        cl_list_init(&req);
        cl_list_init(&res);
        st_add_lookup_request(0, 0, nullptr, ST_LOOKUP_ANY_NAME | ST_LOOKUP_ANY_TYPE, &req);
        st_private_lookup(&req, &res);
        if (res.count != state.range(0))
            state.SkipWithError("lookup missed entries");
        st_free_lookup_results(&res);
        st_free_lookup_requests(&req);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookupAll)->ArgName("entries")->Arg(100)->Arg(10000);

} // namespace
