// Status entries applied to a cluster record, and the status proxy's step
// for one package event, at the largest size a cluster takes: 64 nodes and
// 300 packages of 5 services on four nodes each.
//
// BM_UpdateStatus: cf_update_status over a mix of entries (one package
// entry and its five services' entries per package, the cluster entry once
// per round): entries per second.
// BM_ProcessPackageEvent/30 and /300: one package entry through
// process_status_event and its comparison (compare_status) in a record of
// 30 or 300 packages; the two should stay within a factor of two. The
// counter copies_per_1000 is the number of deep record copies made per
// 1,000 events (the previous record follows the current one by replaying
// the last event: one copy, at the first event).
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stddef.h>

#include "cmdutils/cf_status.h"
#include "cmdutils/hxp_private.h"
#include "cmdutils/support/status_values.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"

namespace {

constexpr int kNodes = 64, kServices = 5;

const char *release_now(cl_clogh *) { return "A.12.20.00"; }

cl *make_record(int packages)
{
    cl *c = fx::new_cluster(11, "bench");
    for (int n = 1; n <= kNodes; n++) {
        cf_node *node = fx::add_node(c, uint32_t(n), ("node" + std::to_string(n)).c_str());
        fx::add_net(node, 1, "eth0", ("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)).c_str());
        if (n == 1)
            node->flags |= CF_NODE_LOCAL | CF_NODE_UP;
    }
    for (int k = 1; k <= packages; k++) {
        pkg *p = fx::add_pkg(c, uint32_t(k), ("pkg" + std::to_string(k)).c_str());
        for (int j = 0; j < 4; j++)
            fx::add_pkg_node(p, uint32_t((k + j) % kNodes + 1), uint32_t(j + 1), CF_P_NODE_LOADED);
        for (int s = 1; s <= kServices; s++) {
            cf_p_service *sv = fx::add_service(p, uint32_t(s), ("svc" + std::to_string(k) + "_" + std::to_string(s)).c_str());
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
                cf_append<cf_noded>(sv->nodeds)->node_id = ntohl(pn->node.node_id);
        }
    }
    return c;
}

struct Entries {
    std::vector<std::string> names;
    std::vector<sv::Value> values;
    std::vector<cf_status_entry> entries;
};

Entries make_entries(cl *c)
{
    Entries out;
    sv::Value cluster(64, kNodes, 112);
    cluster.g(4, 3).g(8, 1).g(12, 5).g(20, 1);
    for (int n = 0; n < kNodes; n++)
        cluster.item(uint32_t(n), 4, 3).item(uint32_t(n), 8, 1).item(uint32_t(n), 16, uint32_t(n + 1)).item(uint32_t(n), 20, 1);
    out.names.push_back(CLUSTER_STATUS_NAME);
    out.values.push_back(cluster);
    std::vector<uint32_t> types{ST_CLUSTER};
    std::vector<uint32_t> nodes{1};
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        auto *first = reinterpret_cast<cf_p_node *>(p->nodes.first);
        uint32_t owner = ntohl(first->node.node_id);
        sv::Value v(44, 4, 48);
        v.g(4, 5).g(8, 1).g(20, owner).g(24, 3).g(28, 1);
        uint32_t i = 0;
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            v.item(i, 4, 5).item(i, 8, 1).item(i, 16, ntohl(pn->node.node_id)).item(i, 20, 1).item(i, 24, i == 0 ? 3 : 1);
            i++;
        }
        out.names.push_back(p->pkg.pkg_name);
        out.values.push_back(v);
        types.push_back(ST_PACKAGE);
        nodes.push_back(owner);
        for (cf_p_service *s : cf_each<cf_p_service>(p->services)) {
            out.names.push_back(s->service.service_name);
            out.values.push_back(sv::service_status(2, 1000, 3, 0));
            types.push_back(ST_SERVICE);
            nodes.push_back(owner);
        }
    }
    for (size_t i = 0; i < out.names.size(); i++)
        out.entries.push_back(sv::entry(nodes[i], types[i], out.names[i].c_str(), out.values[i]));
    return out;
}

void BM_UpdateStatus(benchmark::State &state)
{
    cf_status_set_oldest_release(release_now);
    cl *c = make_record(300);
    Entries e = make_entries(c);
    size_t i = 0, applied = 0;
    for (auto _ : state) {
        int rc = cf_update_status(c, &e.entries[i], 1, nullptr);
        benchmark::DoNotOptimize(rc);
        i = (i + 1) % e.entries.size();
        applied++;
    }
    state.SetItemsProcessed(int64_t(applied));
    fx::free_cluster(c);
}
BENCHMARK(BM_UpdateStatus);

int pkg_events = 0;
void add_fd(int) {}
void on_pkg(int, cl *, cl *, pkg *, pkg *) { pkg_events++; }

void BM_ProcessPackageEvent(benchmark::State &state)
{
    cf_status_set_oldest_release(release_now);
    int packages = int(state.range(0));
    hxp = hxp_state{};
    hxp.callbacks.add_fd = add_fd;
    hxp.callbacks.remove_fd = add_fd;
    hxp.callbacks.pkg_change = on_pkg;
    hxp.current_cl = make_record(packages);
    hxp.current_state = hxp.previous_state = HXP_LISTENING_FOR_STATUS;
    hxp.events_enabled = 1;
    // A package in the middle of the list goes up and down.
    std::string name = "pkg" + std::to_string(packages / 2);
    pkg *p = cf_lookup_package_by_name(hxp.current_cl, name.c_str());
    std::vector<sv::Value> values;
    for (uint32_t s : {3u, 1u}) {
        sv::Value v(44, 4, 48);
        uint32_t i = 0;
        v.g(4, 5).g(8, 1).g(20, s == 3 ? ntohl(reinterpret_cast<cf_p_node *>(p->nodes.first)->node.node_id) : 0xffffffffu)
            .g(24, s).g(28, 1);
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            v.item(i, 4, 5).item(i, 8, 1).item(i, 16, ntohl(pn->node.node_id)).item(i, 20, 1).item(i, 24, i == 0 ? s : 1);
            i++;
        }
        values.push_back(v);
    }
    uint64_t copies_before = hxp.copies;
    int64_t events = 0;
    pkg_events = 0;
    for (auto _ : state) {
        const sv::Value &v = values[size_t(events % 2)];
        hxp_status_event *ev = hxp_new_event(1, ST_PACKAGE, name.c_str(), v.bytes().data(), uint32_t(v.bytes().size()),
                                             0, 0);
        process_status_event(ev, 0);
        events++;
    }
    state.SetItemsProcessed(events);
    state.counters["copies_per_1000"] = double(hxp.copies - copies_before) * 1000.0 / double(events);
    state.counters["pkg_events"] = double(pkg_events);
    hxp_free_event(&hxp.previous_status_event);
    fx::free_cluster(hxp.current_cl);
    if (hxp.previous_cl != nullptr)
        fx::free_cluster(hxp.previous_cl);
    hxp.current_cl = hxp.previous_cl = nullptr;
}
BENCHMARK(BM_ProcessPackageEvent)->Arg(30)->Arg(300)->Iterations(1000);
BENCHMARK(BM_ProcessPackageEvent)->Arg(30)->Arg(300);

} // namespace
