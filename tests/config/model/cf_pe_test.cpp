// The placement simulation on cluster records: node availability, the
// model built from a record (and the records it refuses without stopping
// the command), the previews and the record adjustment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_pe.h"
#include "config/support/cf_pe_cluster.h"
#include "pe/pe.h"
#include "utils/support/log_capture.h"

using hmtest::E_DOWN;
using hmtest::E_UP;
using hmtest::PKG_DOWN_SW;
using hmtest::PKG_UP_SW;
using hmtest::PeCluster;

namespace {

// What a preview writes.
std::string capture(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(PeAvailability, EligibilityOfNodes)
{
    struct Row {
        const char *what;
        bool node_up;
        uint32_t entry;
        uint32_t cfg;
        const char *weight;  // of capacity "mem" (nodes: "cpu" -1, "mem" 10)
        int eligible;
    };
    const Row rows[] = {
        {"running while disabled", true, 0x4, 0, nullptr, 1},
        {"disabled and down", true, 0x2, 0, nullptr, 0},
        {"enabled", true, E_DOWN, 0, nullptr, 1},
        {"node down", false, E_DOWN, 0, nullptr, 0},
        {"node down, detached there", false, 0x20000 | 0x40, 0, nullptr, 1},
        {"weight above capacity", true, E_DOWN, 0, "20", 0},
        {"weight within capacity", true, E_DOWN, 0, "5", 1},
        {"weight equal to capacity", true, E_DOWN, 0, "10", 1},
        {"multi-node ignores capacities", true, E_DOWN, 0x80, "20", 1},
    };
    for (const Row &r : rows) {
        PeCluster pc;
        pc.node(1, r.node_up, {{"cpu", "-1"}, {"mem", "10"}});
        pkg *p = pc.add(1, "p", r.cfg, PKG_DOWN_SW);
        cf_p_node *e = pc.entry(p, 1, r.entry);
        p->current_owner = CF_PKG_NO_OWNER;
        if (r.weight != nullptr)
            pc.weight(p, "mem", r.weight);
        setup_node_availability(pc.record(), 1, nullptr);
        EXPECT_EQ((e->flags & 0x1000) != 0, r.eligible == 1) << r.what;
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 1, 1, nullptr), r.eligible) << r.what;
    }
}

TEST(PeAvailability, SubnetStateOnTheNode)
{
    // Subnet 10.1.0.0: up on n1, down on n2, no entry for n3.
    PeCluster pc;
    for (uint32_t id : {1u, 2u, 3u})
        pc.node(id);
    auto *sn = static_cast<cf_sub_net *>(cl_list_add(&pc.record()->sub_nets, sizeof(cf_sub_net)));
    sn->subnet = 0x0a010000;
    sn->netmask = 0xffff0000;
    for (auto [id, status] : {std::pair{1u, 2}, std::pair{2u, 1}}) {
        auto *nd = static_cast<cf_noded *>(cl_list_add(&sn->nodeds, sizeof(cf_noded)));
        nd->node_id = id;
        nd->status = uint16_t(status);
    }
    for (uint32_t access : {1u, 2u}) {
        pkg *p = pc.add(access, access == 1 ? "full" : "partial", 0, PKG_DOWN_SW);
        auto *ps = static_cast<cf_p_subnet *>(cl_list_add(&p->subnets, sizeof(cf_p_subnet)));
        ps->subnet.subnet = htonl(0x0a010000);
        ps->subnet.access = htonl(access);
        for (uint32_t id : {1u, 2u, 3u})
            pc.entry(p, id, E_DOWN);
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 1, 1, nullptr), 1) << access;
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 2, 1, nullptr), 0) << access;
        // Not needed on every node: a node off the subnet may run it.
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 3, 1, nullptr), access == 2 ? 1 : 0);
        // Without the resource checks the subnet does not count.
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 2, 0, nullptr), 1) << access;
        // Running there: available whatever the subnet.
        pc.find(p, 2)->flags = E_UP;
        EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 2, 1, nullptr), 1) << access;
    }
}

TEST(PeAvailability, DefaultWeightAppliesWithoutOwnWeight)
{
    PeCluster pc;
    pc.node(1, true, {{"mem", "10"}});
    pc.default_weight("mem", "11");
    pkg *p = pc.add(1, "p", 0, PKG_DOWN_SW);
    pc.entry(p, 1, E_DOWN);
    EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 1, 1, nullptr), 0);
    pc.weight(p, "mem", "3");
    EXPECT_EQ(is_node_eligible_to_run_pkg(pc.record(), p, 1, 1, nullptr), 1);
}

// The walk over every record (nodes found by id, capacities read once,
// each package's weights once per capacity name) marks each record as the
// check of that record alone does: capacities unlimited, unreadable or
// missing; weights of the package (the last of a name), from the cluster
// default, unreadable; a node id beyond the walk's index, a record of a
// node the cluster lacks, a second record of one node (the first one's
// answer; running marks the first); down, disabled, detached, running.
TEST(PeAvailability, WalkOverEveryRecordAnswersAsEachRecordAlone)
{
    auto build = [](PeCluster &pc) {
        pc.node(1, true, {{"mem", "10"}});
        pc.node(2, true, {{"mem", "10"}, {"cpu", "-1"}});
        pc.node(3, true, {{"cpu", "4"}, {"mem", "10"}});
        pc.node(4, true, {{"mem", "x"}});
        pc.node(5, true);
        pc.node(6, false, {{"mem", "10"}});
        pc.node(5000, true, {{"mem", "3"}});
        pc.default_weight("cpu", "2");
        const std::vector<std::vector<std::pair<const char *, const char *>>> weights = {
            {}, {{"mem", "5"}}, {{"mem", "11"}}, {{"mem", "5"}, {"mem", "20"}}, {{"mem", "y"}},
            {{"cpu", "5"}}, {{"mem", "2"}, {"cpu", "1"}}};
        const uint32_t ids[] = {1, 2, 3, 4, 5, 6, 5000, 9, 1};
        uint32_t id = 1;
        for (uint32_t cfg : {0u, 0x80u}) {
            for (const auto &w : weights) {
                std::string name = "p" + std::to_string(id);
                pkg *p = pc.add(id, name.c_str(), cfg, PKG_DOWN_SW);
                for (size_t k = 0; k < std::size(ids); k++) {
                    uint32_t flags = E_DOWN;
                    if ((id + k) % 5 == 0)
                        flags = 0x2; // disabled
                    else if ((id + k) % 7 == 0)
                        flags = E_UP;
                    else if (ids[k] == 6 && id % 2 == 0)
                        flags = 0x20000 | 0x40; // detached
                    pc.entry(p, ids[k], flags);
                }
                p->current_owner = CF_PKG_NO_OWNER;
                for (auto [cap, value] : w)
                    pc.weight(p, cap, value);
                id++;
            }
        }
    };
    PeCluster walked, alone;
    build(walked);
    build(alone);
    setup_node_availability(walked.record(), 1, nullptr);
    for (pkg *p = reinterpret_cast<pkg *>(alone.record()->pkgs.first); p; p = reinterpret_cast<pkg *>(p->link.next))
        for (auto *e = reinterpret_cast<cf_p_node *>(p->nodes.first); e; e = reinterpret_cast<cf_p_node *>(e->link.next)) {
            e->flags &= ~0x1000u;
            if (is_node_eligible_to_run_pkg(alone.record(), p, ntohl(e->node.node_id), 1, nullptr) == 1)
                e->flags |= 0x1000u;
        }
    int available = 0, not_available = 0;
    pkg *a = reinterpret_cast<pkg *>(walked.record()->pkgs.first);
    pkg *b = reinterpret_cast<pkg *>(alone.record()->pkgs.first);
    for (; a && b; a = reinterpret_cast<pkg *>(a->link.next), b = reinterpret_cast<pkg *>(b->link.next)) {
        auto *x = reinterpret_cast<cf_p_node *>(a->nodes.first);
        auto *y = reinterpret_cast<cf_p_node *>(b->nodes.first);
        for (int k = 0; x && y; x = reinterpret_cast<cf_p_node *>(x->link.next),
                 y = reinterpret_cast<cf_p_node *>(y->link.next), k++) {
            EXPECT_EQ(x->flags, y->flags) << a->pkg.pkg_name << " record " << k;
            (x->flags & 0x1000 ? available : not_available)++;
        }
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(y, nullptr);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_GT(available, 30);
    EXPECT_GT(not_available, 30);
    // A few answers by hand: of two weights of a name the last counts, a
    // package's own weight before the default, the default without one.
    auto available_on = [&](const char *name, uint32_t id) {
        for (pkg *p = reinterpret_cast<pkg *>(walked.record()->pkgs.first); p;
             p = reinterpret_cast<pkg *>(p->link.next))
            if (strcmp(p->pkg.pkg_name, name) == 0)
                return (walked.find(p, id)->flags & 0x1000) != 0;
        ADD_FAILURE() << name;
        return false;
    };
    EXPECT_TRUE(available_on("p2", 1));  // mem 5 of 10
    EXPECT_FALSE(available_on("p3", 1)); // mem 11 of 10
    EXPECT_FALSE(available_on("p4", 1)); // mem 5, then mem 20
    EXPECT_FALSE(available_on("p6", 3)); // cpu 5 of 4
    EXPECT_TRUE(available_on("p1", 3));  // the default cpu 2 of 4
    EXPECT_FALSE(available_on("p1", 4)); // mem unreadable on n4
    EXPECT_FALSE(available_on("p2", 5000)); // mem 5 of 3
}

TEST(PeModel, CapacityNamesAndWeightsThatNameNone)
{
    {
        PeCluster pc;
        pc.node(1, true, {{"a", "1"}, {"b", "1"}, {"c", "1"}});
        pc.node(2, true, {{"a", "1"}, {"d", "1"}});
        EXPECT_EQ(cf_verify_node_capacities(pc.record(), nullptr), 0);
        pc.node(3, true, {{"e", "1"}});
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_verify_node_capacities(pc.record(), nullptr), -1);
        EXPECT_EQ(cf_create_pe_handle(pc.record(), nullptr, nullptr), nullptr);
        EXPECT_EQ(cap.count("Invalid capacity e for node n3. Number of capacities in the cluster "
                            "exceeds maximum 4\n"),
                  2);
    }
    {
        PeCluster pc;
        pc.node(1, true, {{"mem", "10"}});
        pkg *p = pc.add(1, "p", 0, PKG_DOWN_SW);
        pc.entry(p, 1, E_DOWN);
        pc.weight(p, "disk", "1");
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_create_pe_handle(pc.record(), nullptr, nullptr), nullptr);
        EXPECT_EQ(cap.count("Error: Invalid weight disk for package p. No node has capacity disk "
                            "defined.\n"),
                  1);
    }
}

TEST(PeModel, RecordMappedIntoTheModel)
{
    PeCluster pc;
    pc.node(1);
    pc.node(2);
    pkg *p = pc.add(1, "p", 0x10 | 0x20, PKG_UP_SW, 3);
    pc.entry(p, 1, E_DOWN | 0x1000);
    pc.entry(p, 2, E_UP | 0x1000);
    pkg *m = pc.add(2, "m", 0x80, PKG_UP_SW);
    pc.entry(m, 1, E_UP | 0x80 | 0x1000);
    pc.entry(m, 2, 0x20 | 0x40 | 0x1000);
    pc.depend(m, 1, 0x2);
    pe_handle *h = cf_create_pe_handle(pc.record(), nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    pe_pkg *pp = pe_lookup_pkg(h, 1, nullptr);
    EXPECT_EQ(pp->priority, 3u);
    EXPECT_EQ(pp->failover_policy, PE_MIN_PACKAGE_NODE);
    EXPECT_EQ(pp->failback_policy, PE_FAILBACK_AUTOMATIC);
    EXPECT_EQ(pp->global_state, PE_RUNNING);
    ASSERT_NE(pp->fop_owner, nullptr);
    EXPECT_EQ(pp->fop_owner->node_id, 2);
    pe_pkg *mp = pe_lookup_pkg(h, 2, nullptr);
    EXPECT_EQ(mp->type, PE_MULTI_NODE_PKG);
    // Halted on node 1: not available there whatever the record says.
    EXPECT_EQ(pe_lookup_pkg_node(mp, 1, nullptr)->available, 0);
    EXPECT_EQ(pe_lookup_pkg_node(mp, 2, nullptr)->state, PE_STARTING);
    auto *d = reinterpret_cast<pe_dependee *>(mp->dependees.first);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->location, PE_DEP_LOC_ANY_NODE);
    EXPECT_EQ(d->dependee_cond, PE_REQUIRED_DEPENDENCY);
    pe_destroy_handle(h, nullptr);
}

// Records the engine cannot model: every command refuses them, none stops.
TEST(PeModel, InconsistentRecordsRefusedWithoutStopping)
{
    struct Row {
        const char *what;
        std::function<void(PeCluster &, pkg *, pkg *)> spoil;
    };
    const Row rows[] = {
        {"dependency without location", [](PeCluster &pc, pkg *, pkg *q) { pc.depend(q, 1, 0x10); }},
        {"falling node order", [](PeCluster &pc, pkg *p, pkg *) { pc.find(p, 2)->node.order = htonl(1); }},
        {"owner disagrees with status", [](PeCluster &, pkg *p, pkg *) { p->current_owner = 2; }},
        {"status down while running on a node", [](PeCluster &, pkg *p, pkg *) {
             p->flags = PKG_DOWN_SW;
             p->current_owner = CF_PKG_NO_OWNER;
         }},
        {"failover active on two nodes", [](PeCluster &pc, pkg *p, pkg *) { pc.find(p, 2)->flags = E_UP; }},
        {"multi-node in maintenance", [](PeCluster &pc, pkg *, pkg *) {
             pkg *m = pc.add(9, "m", 0x80, PKG_DOWN_SW | 0x80000);
             pc.entry(m, 1, E_DOWN);
         }},
        {"capacity no number", [](PeCluster &pc, pkg *, pkg *) { pc.node(3, true, {{"mem", "lots"}}); }},
        {"two packages share a priority", [](PeCluster &, pkg *p, pkg *q) {
             p->pkg.priority = q->pkg.priority = htonl(5);
         }},
        {"weight no number", [](PeCluster &pc, pkg *p, pkg *) {
             pc.node(3, true, {{"mem", "10"}});
             pc.weight(p, "mem", "5x");
         }},
    };
    for (const Row &r : rows) {
        PeCluster pc;
        pc.node(1);
        pc.node(2);
        pkg *p = pc.add(1, "p", 0, PKG_UP_SW);
        pc.entry(p, 1, E_UP);
        pc.entry(p, 2, E_DOWN);
        pkg *q = pc.add(2, "q", 0, PKG_DOWN_SW);
        pc.entry(q, 1, E_DOWN);
        pc.entry(q, 2, E_DOWN);
        r.spoil(pc, p, q);
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_create_pe_handle(pc.record(), nullptr, nullptr), nullptr) << r.what;
        std::string out = capture([&](FILE *f) { cf_pe_eval(pc.record(), f, nullptr); });
        EXPECT_EQ(out, "") << r.what;
        EXPECT_EQ(cap.count("Error: Unable to execute command. Inconsistent data\n"), 1) << r.what;
        const char *names[] = {"q"};
        EXPECT_EQ(cf_pe_validate_runpkg(pc.record(), 1, nullptr, 0, names, 1, 0, nullptr), -1) << r.what;
        EXPECT_EQ(cf_pe_validate_haltpkg(pc.record(), nullptr, 0, names, 1, nullptr), -1) << r.what;
        uint32_t before = pc.find(q, 1)->flags;
        cf_adjust_c_cl(pc.record(), nullptr);
        EXPECT_EQ(pc.find(q, 1)->flags, before) << r.what;
        EXPECT_EQ(cap.count("Unable to setup PE handle. Inconsistent data\n"), 1) << r.what;
        EXPECT_EQ(cf_pe_check_maintenance_halt(pc.record(), p, "n1", nullptr), 1) << r.what;
    }
}

TEST(PeModel, StateToFlag)
{
    const std::pair<int, uint32_t> rows[] = {
        {PE_NONE, 0x1},        {PE_UNKNOWN, 0x1},       {PE_DOWN, 0x2},
        {PE_RELOCATE_WAIT, 0x100}, {PE_START_WAIT, 0x80}, {PE_STARTING, 0x20},
        {PE_RUNNING, 0x4},     {PE_RESTART_NEEDED, 0x4}, {PE_HALT_WAIT, 0x40},
        {PE_HALTING, 0x10},    {PE_FAIL_WAIT, 0x400},   {PE_FAILING, 0x200},
    };
    for (auto [state, flag] : rows)
        EXPECT_EQ(cf_pe_pkg_state_to_flag(state, nullptr), flag) << state;
    EXPECT_DEATH(cf_pe_pkg_state_to_flag(PE_START_PENDING, nullptr), "");
}

// Two nodes; "big" (priority 1, weight 10) is down and startable only on
// n1, where "small" (priority 2, weight 10) runs; n1 holds 10.
struct DragCluster {
    PeCluster pc;
    pkg *big, *small;
    DragCluster()
    {
        pc.node(1, true, {{"mem", "10"}});
        pc.node(2, true, {{"mem", "10"}});
        big = pc.add(1, "big", 0, PKG_DOWN_SW, 1);
        pc.entry(big, 1, E_DOWN);
        pc.weight(big, "mem", "10");
        small = pc.add(2, "small", 0, PKG_UP_SW, 2);
        pc.entry(small, 1, E_UP);
        pc.weight(small, "mem", "10");
        setup_node_availability(pc.record(), 1, nullptr);
    }
};

TEST(PePreview, VerboseReportsPassByPassNonVerboseTheLastActionOnce)
{
    DragCluster dc;
    std::string verbose = capture([&](FILE *f) { cf_pe_eval(dc.pc.record(), f, nullptr); });
    EXPECT_EQ(verbose, "package:big|node:n1|action=starting\n"
                       "package:small|node:n1|action=failing\n"
                       "package:small|node:n1|action=down\n");
    // Each package once, with its last action, the latest first.
    std::string brief = capture([&](FILE *f) { cf_pe_eval_nonverbose(dc.pc.record(), f, nullptr); });
    EXPECT_EQ(brief, "package:small|node:n1|action=down\n"
                     "package:big|node:n1|action=starting\n");
}

cl_list *never_settles(pe_handle *h, cl_clogh *log)
{
    // Starts the first package on its first node each time: a model whose
    // placement never comes to rest.
    pe_pkg *p = reinterpret_cast<pe_pkg *>(h->pkgs->first);
    pe_pkg_node *pn = reinterpret_cast<pe_pkg_node *>(p->node_list.first);
    pn->next_state = pn->state == PE_DOWN ? PE_STARTING : PE_DOWN;
    cl_list *l = static_cast<cl_list *>(calloc(1, sizeof(cl_list)));
    pe_pkg_action *a = pe_create_pkg_action(log);
    a->pkg_id = p->id;
    pe_add_instance_action(a, pn, log);
    cl_list_enqueue(l, a);
    return l;
}

TEST(PePreview, LoopsStopAtTheSettleBound)
{
    DragCluster dc;
    hmtest::LogCapture cap;
    pe_settle_eval_hook = never_settles;
    std::string out = capture([&](FILE *f) { cf_pe_eval(dc.pc.record(), f, nullptr); });
    out += capture([&](FILE *f) { cf_pe_eval_nonverbose(dc.pc.record(), f, nullptr); });
    DragCluster other;
    cf_adjust_c_cl(other.pc.record(), nullptr);
    const char *names[] = {"big"};
    int any = cf_pe_validate_runpkg(dc.pc.record(), 1, nullptr, 0, names, 1, 1, nullptr);
    pe_settle_eval_hook = nullptr;
    EXPECT_EQ(any, -1);
    EXPECT_EQ(cap.count("Placement did not settle after"), 4);
    EXPECT_FALSE(out.empty());
}

TEST(PeAdjust, RecordTakesTheSimulatedOutcome)
{
    PeCluster pc;
    pc.node(1);
    pc.node(2);
    pkg *p = pc.add(1, "p", 0, PKG_DOWN_SW);
    pc.entry(p, 1, E_DOWN);
    pc.entry(p, 2, E_DOWN);
    setup_node_availability(pc.record(), 1, nullptr);
    cf_adjust_c_cl(pc.record(), nullptr);
    EXPECT_EQ(p->current_owner, 1u);
    // The start is where the simulation leaves it: starting on node 1.
    EXPECT_EQ(pc.find(p, 1)->flags, E_DOWN | 0x1000 | 0x20);
    EXPECT_EQ(pc.find(p, 2)->flags, E_DOWN | 0x1000);
}

// A record whose successor outranks the dependee it needs on another (or
// any) node: the successor comes first in the placement order, before its
// dependee is placed. It is refused on every node with a line that names
// both; the dependee and the command go on.
TEST(PeAdjust, SuccessorOutrankingItsDependeeIsNotPlaced)
{
    for (uint32_t where : {0x2u, 0x4u}) {
        SCOPED_TRACE(where);
        PeCluster pc;
        pc.node(1);
        pc.node(2);
        pkg *pred = pc.add(1, "pred", 0, PKG_DOWN_SW, 2);
        pc.entry(pred, 1, E_DOWN);
        pc.entry(pred, 2, E_DOWN);
        pkg *succ = pc.add(2, "succ", 0, PKG_DOWN_SW, 1);
        pc.entry(succ, 1, E_DOWN);
        pc.entry(succ, 2, E_DOWN);
        pc.depend(succ, 1, where);
        setup_node_availability(pc.record(), 1, nullptr);
        hmtest::LogCapture cap;
        std::string out = capture([&](FILE *f) { cf_pe_eval(pc.record(), f, nullptr); });
        EXPECT_EQ(out, "package:pred|node:n1|action=starting\n");
        setup_summary_status_all_packages(pc.record(), nullptr);
        cf_adjust_c_cl(pc.record(), nullptr);
        EXPECT_EQ(pred->current_owner, 1u);
        EXPECT_EQ(pc.find(succ, 1)->flags, E_DOWN | 0x1000);
        EXPECT_EQ(pc.find(succ, 2)->flags, E_DOWN | 0x1000);
        EXPECT_GE(cap.count("Package succ is placed before its dependee pred"), 1);
    }
}

} // namespace
