// The membership binding in process: the status values it writes (bytes
// of CLUSTER_STATUS_NAME and CM_STATUS_NAME, quorum devices), publishing
// memberships once group messaging is ready, the change log, the start
// time-out and hang warnings, and the prepare check of a proposed cluster
// map. The status store is real; the binding's outside services are a
// recording environment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_object.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "statdb/statdb.h"
#include "utils/core/cl_list.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/deadman.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/scratch_run.h"

namespace {

struct Rec {
    std::vector<std::vector<uint32_t>> set_members;
    std::vector<uint32_t> set_incarnation;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests; // type, ids count
    std::vector<int> mutex_clear;
    int unconfigure_answer = 0;
    int unconfigures = 0;
    kepd_root_disk_status rd{};
    int rd_query_rc = 0;
    std::vector<std::string> rd_ops;
    int record_starts = 0;
    int shutdowns = 0;
    std::vector<int> exits;
    std::vector<std::string> timer_starts, timer_stops;
    int start_shutdowns = 0;
    std::vector<uint32_t> initial; // per id 1..n, answer of membership
};
Rec *rec;

const hxcored_cm2_env recording = {
    [](uint32_t inc, const uint32_t *ids, uint32_t n) {
        std::vector<uint32_t> v(ids, ids + n);
        v.insert(v.begin(), inc);
        rec->set_members.push_back(v);
    },
    [](const uint32_t *, uint32_t n, int, const void *data, uint32_t, cl_event_queue *) {
        auto *d = static_cast<const uint8_t *>(data);
        rec->requests.push_back({hm_get_be32(d + 8), std::vector<uint8_t>(n)});
        return 0;
    },
    [](const gmsg_request *, const void *, uint32_t) { return 0; },
    []() { return 0; },
    [](uint32_t inc) { rec->set_incarnation.push_back(inc); },
    []() { rec->start_shutdowns++; },
    [](uint32_t id) { return id < rec->initial.size() ? rec->initial[id] : 0u; },
    [](int e) { rec->mutex_clear.push_back(e); },
    [](yo *) {
        rec->unconfigures++;
        return rec->unconfigure_answer;
    },
    [](kepd_root_disk_status *s) {
        *s = rec->rd;
        return rec->rd_query_rc;
    },
    [](uint32_t secs) {
        rec->rd_ops.push_back("enable " + std::to_string(secs));
        return 0;
    },
    [](uint32_t secs) {
        rec->rd_ops.push_back("update " + std::to_string(secs));
        return 0;
    },
    []() {
        rec->rd_ops.push_back("disable");
        return 0;
    },
    []() { rec->record_starts++; },
    []() { rec->shutdowns++; },
    [](int s) { rec->exits.push_back(s); },
    [](const char *name, uint32_t) { rec->timer_starts.push_back(name); },
    [](const char *name) { rec->timer_stops.push_back(name); },
};

std::vector<std::pair<uint32_t, std::string>> summary_nodes;

int summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    memset(c, 0, sizeof *c);
    c->name = hm_strdup("c");
    cl_list_init(&c->nodes);
    for (auto &[id, name] : summary_nodes) {
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = id;
        n->name = hm_strdup(name.c_str());
        cl_list_init(&n->addresses);
    }
    *out = c;
    return 0;
}

const std::string kName40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"; // 40 characters

// A cluster map of nodes (id, name), the local one first unless told.
yo *cluster_map(const std::vector<std::pair<uint32_t, std::string>> &nodes,
                const std::vector<std::pair<std::string, std::string>> &keys = {})
{
    yo *m = yo_map_create();
    yo_map_set(m, "cluster_name", yo_string_create(kName40.c_str()));
    yo_map_set(m, "cluster_id", yo_string_create("4000000001"));
    yo_map_set(m, "member_timeout", yo_string_create("2"));
    yo_map_set(m, "autostart_timeout", yo_string_create("600"));
    yo_map_set(m, "quorum_method", yo_string_create("majority"));
    yo *list = yo_list_create();
    for (auto &[id, name] : nodes) {
        yo *n = yo_map_create();
        yo_map_set(n, "id", yo_string_create(std::to_string(id).c_str()));
        yo_map_set(n, "name", yo_string_create(name.c_str()));
        yo_list_append(list, n);
    }
    yo_map_set(m, "members", list);
    for (auto &[k, v] : keys)
        yo_map_set(m, k.c_str(), yo_string_create(v.c_str()));
    return m;
}

cl_cm2_membership_event *membership(uint32_t inc, uint32_t state, uint32_t coordinator, std::vector<uint32_t> active)
{
    auto *e = static_cast<cl_cm2_membership_event *>(calloc(1, sizeof(cl_cm2_membership_event)));
    e->active_member_ids = cl_list2_create();
    e->inactive_member_ids = cl_list2_create();
    for (uint32_t id : active)
        cl_list2_element_create(e->active_member_ids, CL_QUORUM_ID_PTR(id));
    e->incarnation = inc;
    e->state = state;
    e->coordinator = coordinator;
    return e;
}

std::vector<uint8_t> value(uint32_t type, const char *name)
{
    uint32_t size = 0, hs = 0;
    void *v = nullptr, *h = nullptr;
    std::vector<uint8_t> out;
    if (st_get_status(0, type, name, &size, &v, &hs, &h) == 0 && v)
        out.assign(static_cast<uint8_t *>(v), static_cast<uint8_t *>(v) + size);
    st_free_status(&v, &h);
    return out;
}

uint32_t be(const std::vector<uint8_t> &v, size_t off) { return hm_get_be32(v.data() + off); }

class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec = &r;
        summary_nodes = {{1, "node1"}, {2, "node2"}, {5, kName40}};
        clm_local_summary_hook = summary;
        bc_local_node_id = 1;
        st_init();
        hxcored_cm2_reset_for_test();
        hxcored_cm2_set_env(&recording);
    }
    void TearDown() override
    {
        hxcored_cm2_reset_for_test();
        hxcored_cm2_set_env(nullptr);
        st_shutdown();
        clm_local_summary_hook = nullptr;
        bc_local_node_id = 0;
        cm2_parameters_unconfigure();
        rec = nullptr;
    }
    void load(std::vector<std::pair<std::string, std::string>> keys = {}, yo *map = nullptr)
    {
        yo *m = map ? map : cluster_map(summary_nodes, keys);
        hxcored_cm2_load_map(m, 1, nullptr);
        yo_delete(&m);
    }
    // CM_STATUS_NAME node states in configuration order.
    std::vector<uint32_t> cm_states()
    {
        std::vector<uint8_t> v = value(3, CM_STATUS_NAME);
        std::vector<uint32_t> s;
        uint32_t n = be(v, 28);
        for (uint32_t i = 0; i < n; i++)
            s.push_back(be(v, be(v, 48 + 4 * i) + CM_I_STATE));
        return s;
    }
    // CLUSTER_STATUS_NAME incarnation.
    uint32_t published() { return be(value(3, CLUSTER_STATUS_NAME), 48 + 4 * 3 + CS_G_INCARNATION); }
    hmtest::LogCapture logs;
    Rec r;
};

TEST_F(Binding, StatusBeforeTheFirstMembershipByteByByte)
{
    load();
    create_and_init_status(nullptr);
    std::vector<uint8_t> v = value(3, CLUSTER_STATUS_NAME);
    const uint32_t n = 3, goff = 48 + 4 * n;
    ASSERT_EQ(v.size(), 48 + 4 * n + 104 + 72 * n);
    const uint32_t header[] = {0x7FFFFFFE, 1, 1, 0, 0, uint32_t(v.size()), 104, n, 72, goff, 48};
    for (size_t i = 0; i < sizeof header / 4; i++)
        EXPECT_EQ(be(v, 4 * i), header[i]) << "header word " << i;
    EXPECT_EQ(be(v, goff + 0), 100u);
    EXPECT_EQ(be(v, goff + 4), 3u);
    EXPECT_EQ(be(v, goff + 8), 1u);
    EXPECT_EQ(be(v, goff + 12), 0u); // incarnation
    EXPECT_EQ(be(v, goff + 16), 4000000001u);
    EXPECT_EQ(be(v, goff + 20), 0u); // coordinator
    EXPECT_EQ(be(v, goff + 24), 0u); // member count
    for (uint32_t off = 28; off < 64; off++)
        EXPECT_EQ(v[goff + off], 0) << off;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&v[goff + 64]), 40), kName40);
    const uint32_t ids[] = {1, 2, 5};
    for (uint32_t i = 0; i < n; i++) {
        uint32_t it = be(v, 48 + 4 * i);
        EXPECT_EQ(it, goff + 104 + 72 * i);
        EXPECT_EQ(be(v, it), 101u);
        EXPECT_EQ(be(v, it + 4), 3u);
        EXPECT_EQ(be(v, it + 8), 1u);
        EXPECT_EQ(be(v, it + 16), ids[i]);
        EXPECT_EQ(be(v, it + 20), 0xFFFFFFFFu);
        EXPECT_EQ(v[it + 24], i == 0 ? 1 : 0) << "flags of item " << i;
        if (i < 2) { // short names are padded with zero bytes
            EXPECT_EQ(std::string(reinterpret_cast<char *>(&v[it + 25]), 40),
                      "node" + std::to_string(ids[i]) + std::string(35, '\0'));
        }
        EXPECT_EQ(be(v, it + 68), 0u);
        for (uint32_t off = 65; off < 68; off++)
            EXPECT_EQ(v[it + off], 0);
    }
    // The 40-character name fills its field without a terminating zero.
    uint32_t last = be(v, 48 + 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&v[last + 25]), 40), kName40);

    std::vector<uint8_t> cm = value(3, CM_STATUS_NAME);
    ASSERT_EQ(cm.size(), 48 + 4 * n + 24 * n);
    EXPECT_EQ(be(cm, 24), 0u); // no global part
    EXPECT_EQ(be(cm, 32), 24u);
    uint32_t it0 = be(cm, 48);
    EXPECT_EQ(be(cm, it0), 102u);
    EXPECT_EQ(be(cm, it0 + 4), 1u);
    EXPECT_EQ(be(cm, it0 + 16), 1u);
    EXPECT_EQ(cm_states(), (std::vector<uint32_t>{CL_INITIALIZING, CL_CS_UNKNOWN, CL_CS_UNKNOWN}));

    // A second start-up finds the cluster status: a start from a running cluster.
    create_and_init_status(nullptr);
    EXPECT_EQ(start_from_running_cluster, 1);
}

TEST_F(Binding, NodeStatesFollowMembershipsRowByRow)
{
    load();
    create_and_init_status(nullptr);
    struct Row {
        const char *what;
        uint32_t inc, state;
        std::vector<uint32_t> active;
        std::vector<uint32_t> cm;
    };
    auto step = [&](const Row &row) {
        SCOPED_TRACE(row.what);
        cl_cm2_membership_event *m = membership(row.inc, row.state, 1, row.active);
        set_cm_status(m, nullptr);
        cl_cm2_delete_membership_event(m);
        EXPECT_EQ(cm_states(), row.cm);
    };
    const Row rows[] = {
        {"all three formed", 1, CL_CM2_FORMED, {1, 2, 5}, {CL_RUNNING, CL_RUNNING, CL_RUNNING}},
        {"reforming", 1, CL_CM2_REFORMING, {1, 2, 5}, {CL_RECONFIGURING, CL_RECONFIGURING, CL_RECONFIGURING}},
        {"node 5 vanished", 2, CL_CM2_FORMED, {1, 2}, {CL_RUNNING, CL_RUNNING, CL_FAILED}},
        {"still failed later", 3, CL_CM2_FORMED, {1, 2}, {CL_RUNNING, CL_RUNNING, CL_FAILED}},
        {"active again", 4, CL_CM2_FORMED, {1, 2, 5}, {CL_RUNNING, CL_RUNNING, CL_RUNNING}},
    };
    for (const Row &row : rows)
        step(row);
    // Node 2 announced its halt, then left.
    hxcored_cm2_nodes[1].shutdown_state = CM2_NODE_HALTING;
    step({"announced halt", 5, CL_CM2_FORMED, {1, 5}, {CL_RUNNING, CL_DISABLED, CL_RUNNING}});
    // The local node shuts down: itself disabled, the others reconfiguring.
    hxcored_cm2_nodes[0].shutdown_state = CM2_NODE_HALTING;
    step({"local shutdown", 5, CL_CM2_REFORMING, {1, 5}, {CL_DISABLED, CL_DISABLED, CL_RECONFIGURING}});
    // An incarnation of 0 counts as no membership.
    step({"incarnation 0", 0, CL_CM2_FORMED, {1, 2, 5}, {CL_INITIALIZING, CL_CS_UNKNOWN, CL_CS_UNKNOWN}});
}

TEST_F(Binding, QuorumDeviceStatus)
{
    // A quorum server with two addresses.
    yo *m = cluster_map(summary_nodes, {{"quorum_method", "server"}, {"quorum_server", "qs1"}});
    yo *addrs = yo_list_create();
    yo_list_append(addrs, yo_string_create("10.0.0.9"));
    yo_list_append(addrs, yo_string_create("10.0.0.10"));
    yo_map_set(m, "quorum_ip_addresses", addrs);
    load({}, m);
    EXPECT_EQ(st_status_exists(0, ST_QUORUM_SERVER, "10.0.0.9"), 1);
    char src[] = "server", dev[] = "10.0.0.9";
    cl_quorum_event q{CL_QUORUM_FAILED, 0, 3, src, dev, nullptr};
    hxcored_cm2_quorum_event(&q, nullptr);
    std::vector<uint8_t> v = value(ST_QUORUM_SERVER, "10.0.0.9");
    ASSERT_EQ(v.size(), 48u + 20u);
    EXPECT_EQ(be(v, 48), 0u);
    EXPECT_EQ(be(v, 52), 2u);
    EXPECT_EQ(hm_get_be16(&v[48 + 16]), 5);
    EXPECT_EQ(hm_get_be16(&v[48 + 18]), 3);
    EXPECT_EQ(logs.count("Changed quorum device 10.0.0.9 status to 5(down). Reason: 3(access_denied)"), 1);
    // A failure without reason leaves the entry as it was.
    q.reason = 0;
    hxcored_cm2_quorum_event(&q, nullptr);
    EXPECT_EQ(value(ST_QUORUM_SERVER, "10.0.0.9"), v);
    // Other states are not published.
    q.state = CL_QUORUM_SATISFIED;
    q.reason = 1;
    hxcored_cm2_quorum_event(&q, nullptr);
    EXPECT_EQ(value(ST_QUORUM_SERVER, "10.0.0.9"), v);
}

TEST_F(Binding, LockDisksArePublishedUnderTheirOrder)
{
    yo *m = cluster_map(summary_nodes, {{"quorum_method", "lvm"}});
    yo *me = static_cast<yo *>(cl_list2_element_get_data(cl_list2_first(yo_get_list(yo_map_get(m, "members")))));
    yo *paths = yo_list_create();
    for (auto [name, order] : {std::pair{"/dev/x", "1"}, std::pair{"/dev/y", "2"}}) {
        yo *p = yo_map_create();
        yo_map_set(p, "name", yo_string_create(name));
        yo_map_set(p, "vg_name", yo_string_create("vg"));
        yo_map_set(p, "order", yo_string_create(order));
        yo_list_append(paths, p);
    }
    yo_map_set(me, "quorum_disk_paths", paths);
    load({}, m);
    char lvm[] = "lvm", x[] = "vg:/dev/x", y[] = "vg:/dev/y", z[] = "vg:/dev/z";
    cl_quorum_event q{CL_QUORUM_USABLE, 0, 0, lvm, x, nullptr};
    hxcored_cm2_quorum_event(&q, nullptr);
    q.state = CL_QUORUM_UNUSABLE;
    q.device = y;
    hxcored_cm2_quorum_event(&q, nullptr);
    std::vector<uint8_t> first = value(ST_LOCK_DISK1, "/dev/x"), second = value(ST_LOCK_DISK2, "/dev/y");
    ASSERT_EQ(first.size(), 68u);
    ASSERT_EQ(second.size(), 68u);
    EXPECT_EQ(be(first, 48 + 16), 1u);
    EXPECT_EQ(be(second, 48 + 16), 2u);
    EXPECT_EQ(logs.count("Cluster lock disk vg:/dev/x is good"), 1);
    EXPECT_EQ(logs.count("Cluster lock disk vg:/dev/y is bad"), 1);
    // A device the bookkeeping does not know has no entry to go to.
    q.device = z;
    hxcored_cm2_quorum_event(&q, nullptr);
    EXPECT_EQ(logs.count("Cluster lock disk vg:/dev/z"), 0);
}

TEST_F(Binding, PublishesOnlyReadyAndRisingIncarnations)
{
    load();
    create_and_init_status(nullptr);
    r.initial = {0, 0, 0, 0, 0, 0};
    new_membership(membership(7, CL_CM2_FORMED, 1, {1, 2, 5}), nullptr);
    new_membership(membership(8, CL_CM2_FORMED, 1, {1, 2, 5}), nullptr);
    ASSERT_EQ(r.set_members.size(), 2u);
    EXPECT_EQ(r.set_members[1], (std::vector<uint32_t>{8, 1, 2, 5}));
    EXPECT_EQ(r.mutex_clear, (std::vector<int>{1, 1}));

    // READY for 7 while 8 is also pending: 7 is published, 8 stays.
    // READY for 6: nothing.
    gmsg_ready(6, nullptr);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(pending_memberships.size(), 2u);
    // READY for 8: 7 is deleted unpublished, 8 is published.
    gmsg_ready(8, nullptr);
    EXPECT_EQ(published(), 8u);
    EXPECT_TRUE(pending_memberships.empty());
    EXPECT_EQ(logs.count("sequence #7"), 0);
    EXPECT_EQ(logs.count("3 nodes have formed a new cluster, sequence #8\n"), 1);
    EXPECT_EQ(r.record_starts, 1) << "the first publication writes the start record";
    EXPECT_EQ(cm_states(), (std::vector<uint32_t>{CL_RUNNING, CL_RUNNING, CL_RUNNING}));

    // READY for 9 with only 10 pending: nothing is published.
    new_membership(membership(10, CL_CM2_FORMED, 1, {1, 2}), nullptr);
    gmsg_ready(9, nullptr);
    EXPECT_EQ(published(), 8u);
    EXPECT_EQ(pending_memberships.size(), 1u);

    // Node 5 vanished; its failure is detected.
    gmsg_ready(10, nullptr);
    EXPECT_EQ(published(), 10u);
    EXPECT_EQ(logs.count("The following node(s) " + kName40 + "(id=5), left the cluster.\n"), 1);
    EXPECT_EQ(logs.count("Detected failure event for node " + kName40 + "\n"), 1);
    EXPECT_EQ(logs.count("2 nodes have formed a new cluster, sequence #10\n"), 1);
    EXPECT_EQ(logs.count("The new active cluster membership is: node1(id=1), node2(id=2)\n"), 1);
    EXPECT_EQ(r.record_starts, 1);

    // Node 2 halts first: it leaves without a failure event.
    hxcored_cm2_nodes[1].shutdown_state = CM2_NODE_HALTING;
    new_membership(membership(11, CL_CM2_FORMED, 1, {1}), nullptr);
    gmsg_ready(11, nullptr);
    EXPECT_EQ(logs.count("The following node(s) node2(id=2), left the cluster.\n"), 1);
    EXPECT_EQ(logs.count("Detected failure event for node node2"), 0);
}

TEST_F(Binding, AnIncarnationNotAboveTheStoredOneIsRaisedInstead)
{
    load();
    create_and_init_status(nullptr);
    cl_cm2_membership_event *old = membership(20, CL_CM2_FORMED, 1, {1, 2});
    set_cluster_status(old, nullptr); // what a previous daemon published
    cl_cm2_delete_membership_event(old);
    logs.clear();
    new_membership(membership(3, CL_CM2_FORMED, 1, {1, 2}), nullptr);
    gmsg_ready(3, nullptr);
    EXPECT_EQ(r.set_incarnation, (std::vector<uint32_t>{21}));
    EXPECT_EQ(published(), 20u);
    EXPECT_EQ(logs.count("nodes have formed a new cluster"), 0);
    new_membership(membership(21, CL_CM2_FORMED, 1, {1, 2}), nullptr);
    gmsg_ready(21, nullptr);
    EXPECT_EQ(published(), 21u);
    EXPECT_EQ(incarnation_validated, 1);
}

TEST_F(Binding, ARepeatedMembershipTextIsLoggedOnce)
{
    load();
    create_and_init_status(nullptr);
    new_membership(membership(4, CL_CM2_REFORMING, 1, {1, 2}), nullptr);
    new_membership(membership(4, CL_CM2_REFORMING, 1, {1, 2}), nullptr);
    EXPECT_EQ(logs.count("Membership: membership at 4 is REFORMING"), 1);
    EXPECT_EQ(r.mutex_clear, (std::vector<int>{0, 0})) << "both were still processed";
}

TEST_F(Binding, StartTimeOuts)
{
    load();
    // No names: every configured node, the configured auto-start time.
    initialize_for_start(nullptr, 0, nullptr);
    EXPECT_EQ(hxcored_cm2_initial_nodes, (std::vector<uint32_t>{1, 2, 5}));
    EXPECT_EQ(hxcored_cm2_start_timeout, 600000000u);
    EXPECT_STREQ(hxcored_cm2_start_timer_name, "auto start timeout");

    // Manual: the reformation time plus the member timeout, at least 60 s.
    for (const char *mt : {"2", "40"}) {
        SCOPED_TRACE(mt);
        yo *m = cluster_map(summary_nodes, {{"member_timeout", mt}});
        cm2_parameters_configure(m, nullptr);
        load({}, m);
        uint32_t sum = cl_cm2_get_quiescence_timeout(nullptr, nullptr) + hxcored_cm2_member_timeout;
        char n5[] = "node2";
        char *names[] = {n5};
        initialize_for_start(names, 1, nullptr);
        EXPECT_EQ(hxcored_cm2_initial_nodes, (std::vector<uint32_t>{2}));
        EXPECT_STREQ(hxcored_cm2_start_timer_name, "manual start timeout");
        if (std::string(mt) == "2") {
            EXPECT_LT(sum, 60000000u);
            EXPECT_EQ(hxcored_cm2_start_timeout, 60000000u);
        } else {
            EXPECT_GT(sum, 60000000u);
            EXPECT_EQ(hxcored_cm2_start_timeout, sum);
        }
    }

    // A name that is not configured ends the process.
    char bad[] = "nobody";
    char *names[] = {bad};
    initialize_for_start(names, 1, nullptr);
    EXPECT_EQ(r.exits, (std::vector<int>{1}));
    EXPECT_EQ(logs.count("Configuration problem: node nobody is not in the cluster configuration file\n"), 1);
}

TEST_F(Binding, StartTimerPopAndHangWarnings)
{
    load();
    initialize_for_start(nullptr, 0, nullptr);
    handle_timer_event("auto start timeout", 0, nullptr);
    EXPECT_EQ(logs.count("Cluster formation failed. Reason: Ran out of time for automatically joining a cluster. "
                         "Unable to contact all nodes in the cluster, thus it is not possible to join the cluster at "
                         "this time. If the cluster is not running, use the hxclusterup command to start it. If the "
                         "cluster is running on other nodes, verify this node's ability to send messages to the "
                         "other nodes, then re-issue the hxnodeup command.\n"),
              1);
    EXPECT_EQ(r.shutdowns, 1);
    hxcored_cm2_start_timer_name = "manual start timeout";
    handle_timer_event("manual start timeout", 0, nullptr);
    EXPECT_EQ(logs.count("Cluster formation failed Reason: Ran out of time for manually starting the cluster.\n"), 1);
    EXPECT_EQ(r.shutdowns, 2);

    // Hang notifications count once the start link has run.
    yo *m = cluster_map(summary_nodes);
    cm2_parameters_configure(m, nullptr);
    yo_delete(&m);
    uint32_t amt = cl_cm2_get_amt_value(), health = cl_cm2_get_health_timeout();
    ASSERT_LT(amt + amt / 2, health);
    handle_timer_event("other", amt * 3, nullptr);
    EXPECT_EQ(logs.count("Warning: hxcored was unable to run"), 0) << "not before the start";
    hxcored_cm2_started = 1;
    handle_timer_event("other", amt + amt / 2, nullptr);
    EXPECT_EQ(logs.count("Warning: hxcored was unable to run for the last"), 1);
    EXPECT_EQ(logs.count("This node is at risk of being evicted"), 0);
    handle_timer_event("other", health + 1, nullptr);
    EXPECT_EQ(logs.count("Warning: hxcored was unable to run for the last"), 2);
    EXPECT_EQ(logs.count("This node is at risk of being evicted from the running cluster.  Increase MEMBER_TIMEOUT.\n"),
              1);
    EXPECT_EQ(r.shutdowns, 2);
}

TEST_F(Binding, PrepareCheckOfAProposedClusterMap)
{
    yo *m = cluster_map(summary_nodes, {{"quorum_method", "server"}, {"quorum_server", "qs1"}});
    yo *addrs = yo_list_create();
    yo_list_append(addrs, yo_string_create("10.0.0.9"));
    yo_map_set(m, "quorum_ip_addresses", addrs);
    yo *stored = yo_duplicate(m);
    load({}, m);
    ASSERT_EQ(st_status_exists(0, ST_QUORUM_SERVER, "10.0.0.9"), 1);

    // Quorum in use: refused, the bookkeeping and its entries stay.
    yo *proposed = cluster_map(summary_nodes, {{"online_quorum_changes", "true"}});
    r.unconfigure_answer = 1;
    EXPECT_EQ(prepare_configure(proposed, nullptr), 1);
    EXPECT_EQ(logs.count("Configuration change denied: quorum is in use\n"), 1);
    EXPECT_EQ(st_status_exists(0, ST_QUORUM_SERVER, "10.0.0.9"), 1);
    EXPECT_NE(quorum_config, nullptr);
    EXPECT_TRUE(r.rd_ops.empty());

    // Accepted: the entries go; the rollback's configuration brings them back.
    r.unconfigure_answer = 0;
    EXPECT_EQ(prepare_configure(proposed, nullptr), 0);
    EXPECT_EQ(st_status_exists(0, ST_QUORUM_SERVER, "10.0.0.9"), 0);
    EXPECT_EQ(quorum_config, nullptr);
    load({}, yo_duplicate(stored));
    EXPECT_EQ(st_status_exists(0, ST_QUORUM_SERVER, "10.0.0.9"), 1);
    yo_delete(&proposed);
    yo_delete(&stored);

    // A map without online_quorum_changes is refused with a line, not a stop.
    yo *none = cluster_map(summary_nodes);
    EXPECT_EQ(prepare_configure(none, nullptr), 1);
    yo_delete(&none);
}

TEST_F(Binding, RootDiskMonitorInPrepare)
{
    load();
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> keys;
        bool exclude_local;
        kepd_root_disk_status device;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {"no key", {}, false, {}, {}},
        {"false", {{"root_disk_monitor", "false"}}, false, {}, {"disable"}},
        {"excluded", {{"root_disk_monitor", "true"}, {"root_disk_monitor_interval", "30"}}, true, {}, {"disable"}},
        {"off", {{"root_disk_monitor", "true"}, {"root_disk_monitor_interval", "30"}}, false, {0, 1, 0}, {"enable 30"}},
        {"same", {{"root_disk_monitor", "true"}, {"root_disk_monitor_interval", "30"}}, false, {30, 1, 1}, {}},
        {"other", {{"root_disk_monitor", "true"}, {"root_disk_monitor_interval", "45.5"}}, false, {30, 1, 1},
         {"update 45"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        r.rd_ops.clear();
        r.rd = k.device;
        auto keys = k.keys;
        keys.push_back({"online_quorum_changes", "false"});
        yo *m = cluster_map(summary_nodes, keys);
        if (k.exclude_local) {
            yo *ex = yo_list_create();
            yo_list_append(ex, yo_string_create("node1"));
            yo_map_set(m, "root_disk_monitor_exclude_nodes", ex);
        }
        EXPECT_EQ(prepare_configure(m, nullptr), 0);
        EXPECT_EQ(r.rd_ops, k.ops);
        yo_delete(&m);
    }
    EXPECT_EQ(rd_monitor_prepare, 1);
    EXPECT_EQ(logs.count("Quorum modification is set to FALSE"), 6);
    EXPECT_EQ(r.unconfigures, 0);

    // A failed read of the device refuses the change.
    r.rd_query_rc = -1;
    yo *m = cluster_map(summary_nodes, {{"online_quorum_changes", "false"}, {"root_disk_monitor", "true"}});
    EXPECT_EQ(prepare_configure(m, nullptr), 1);
    EXPECT_EQ(logs.count("Configuration change denied: Root Disk Monitor operation failed.\n"), 1);
    yo_delete(&m);
}

TEST_F(Binding, TestSwitchesAreAnnounced)
{
    struct Case {
        const char *value;
        const char *local;
        int found;
        int long_lived;
    };
    hmtest::ScratchRun scratch("cm2bind");
    ASSERT_TRUE(scratch.ok());
    const Case cases[] = {{"a_b", "b", 2, 1}, {"b_a", "b", 1, 1}, {"a_c", "b", 2, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        logs.clear();
        long_lived_node = 0;
        ASSERT_TRUE(scratch.platform(std::string("SBTEST_LONG_LIVED_NODES=") + k.value + "\n"));
        hxcored_cm2_test_switches(k.local, nullptr);
        EXPECT_EQ(logs.count("Found  long lived node "), k.found);
        EXPECT_EQ(long_lived_node, k.long_lived);
        EXPECT_EQ(logs.count("Setting this node as long lived node.\n"), k.long_lived);
        EXPECT_EQ(logs.count("SBTEST_LONG_LIVED_NODES is set"), 1);
    }
    ASSERT_TRUE(scratch.platform("SMART_QUORUM_TESTING=TRUE\n"));
    logs.clear();
    hxcored_cm2_test_switches("b", nullptr);
    EXPECT_EQ(smart_quorum_testing_in_progress, 1);
    EXPECT_EQ(logs.count("SMART_QUORUM_TESTING is set"), 1);
    EXPECT_EQ(logs.count("SBTEST_LONG_LIVED_NODES"), 0);
}

} // namespace

namespace {

// A change event of one operation on an object, as the engine delivers it.
struct ChangeEvent {
    ChangeEvent(uint32_t phase, uint32_t kind, const std::string &path, const std::string &text)
    {
        data.phase = phase;
        cl_list_init(&data.ops);
        auto *op = static_cast<cdb_conf_op *>(cl_list_add(&data.ops, sizeof(cdb_conf_op)));
        op->kind = kind;
        op->obj = cl_config_allocate_object();
        cl_config_set_name(op->obj, path.c_str());
        if (!text.empty())
            cl_config_set_value(op->obj, text.c_str(), int(text.size() + 1));
        ev.data = &data;
        ev.done = 1; // answered in place: no completion queue
    }
    ~ChangeEvent()
    {
        while (auto *op = static_cast<cdb_conf_op *>(cl_list_dequeue(&data.ops))) {
            cl_config_destroy_object(op->obj);
            hm_free(op);
        }
    }
    int answer()
    {
        ev.result = -1;
        hxcored_cm2_config_event(&ev, nullptr);
        return ev.result;
    }
    cdb_callback_event_data data{};
    cl_config_event ev{};
};

std::string yo_text(yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string s(t, len);
    free(t);
    yo_delete(&m);
    return s;
}

TEST_F(Binding, ProposedClusterMapsAreOutsideInput)
{
    // Stored: a lock volume group whose second disk has an order of 3.
    yo *m = cluster_map(summary_nodes, {{"quorum_method", "lvm"}});
    yo *me = static_cast<yo *>(cl_list2_element_get_data(cl_list2_first(yo_get_list(yo_map_get(m, "members")))));
    yo *paths = yo_list_create();
    yo *p = yo_map_create();
    yo_map_set(p, "name", yo_string_create("/dev/x"));
    yo_map_set(p, "vg_name", yo_string_create("vg"));
    yo_map_set(p, "order", yo_string_create("3"));
    yo_list_append(paths, p);
    yo_map_set(me, "quorum_disk_paths", paths);
    load({}, m);

    const std::string good = yo_text(cluster_map(summary_nodes, {{"online_quorum_changes", "false"}}));
    struct Case {
        const char *what;
        uint32_t kind;
        std::string path, text;
        int result;
    };
    const Case cases[] = {
        {"update accepted", CDB_CONF_OP_UPDATE, "/cluster_config", good, 0},
        {"the other object", CDB_CONF_OP_UPDATE, "/pkgs/HM-CFS-pkg", "x", 0},
        {"create", CDB_CONF_OP_CREATE, "/cluster_config", good, 16},
        {"delete", 1, "/cluster_config", good, 16},
        {"not a map", CDB_CONF_OP_UPDATE, "/cluster_config", "--- v1\n- a\n", 16},
        {"no value", CDB_CONF_OP_UPDATE, "/cluster_config", "", 16},
        {"no online_quorum_changes", CDB_CONF_OP_UPDATE, "/cluster_config", yo_text(cluster_map(summary_nodes)), 16},
        {"quorum method unknown", CDB_CONF_OP_UPDATE, "/cluster_config",
         yo_text(cluster_map(summary_nodes, {{"online_quorum_changes", "false"}, {"quorum_method", "coin"}})), 16},
        {"lock disk order 3", CDB_CONF_OP_UPDATE, "/cluster_config",
         yo_text(cluster_map(summary_nodes, {{"online_quorum_changes", "true"}})), 16},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ChangeEvent e(1, k.kind, k.path, k.text);
        EXPECT_EQ(e.answer(), k.result);
    }
    EXPECT_EQ(logs.count("Configuration change denied: lock disk /dev/x has order 3"), 1);
    EXPECT_EQ(r.unconfigures, 0);
    EXPECT_EQ(st_status_exists(0, ST_LOCK_DISK2, "/dev/x"), 1) << "the bookkeeping stays";

    // While the node shuts down a prepare is accepted unchecked.
    node_shutting_down = 1;
    ChangeEvent e(1, CDB_CONF_OP_CREATE, "/cluster_config", good);
    EXPECT_EQ(e.answer(), 0);
}

} // namespace

namespace {

gmsg_request *node_message(uint32_t sender, std::vector<uint8_t> bytes)
{
    auto *req = static_cast<gmsg_request *>(hm_alloc(sizeof(gmsg_request)));
    memset(req, 0, sizeof *req);
    req->sender = sender;
    req->port = 3;
    req->data_length = uint32_t(bytes.size());
    req->data = hm_alloc(bytes.size() + 1);
    memcpy(req->data, bytes.data(), bytes.size());
    return req;
}

std::vector<uint8_t> msg(uint32_t type)
{
    std::vector<uint8_t> b(16);
    hm_put_be32(&b[0], 1);
    hm_put_be32(&b[4], 1);
    hm_put_be32(&b[8], type);
    return b;
}

TEST_F(Binding, NodeMessagesOnPortThree)
{
    load();
    hxcored_cm2_node_message(node_message(9, msg(1)), nullptr);
    EXPECT_EQ(logs.count("Message from unknown node 9\n"), 1);
    // A message shorter than its 16 bytes is dropped with a line.
    std::vector<uint8_t> cut = msg(1);
    cut.resize(12);
    hxcored_cm2_node_message(node_message(2, cut), nullptr);
    EXPECT_EQ(logs.count("Dropping a membership node message of 12 bytes from node 2"), 1);
    EXPECT_EQ(hxcored_cm2_nodes[1].shutdown_state, 0u);
    // A shutdown message marks the sender halting.
    hxcored_cm2_node_message(node_message(2, msg(1)), nullptr);
    EXPECT_EQ(hxcored_cm2_nodes[1].shutdown_state, uint32_t(CM2_NODE_HALTING));
    EXPECT_EQ(logs.count("Node node2 is halting\n"), 1);
    hxcored_cm2_node_message(node_message(5, msg(3)), nullptr);
    EXPECT_EQ(logs.count("ERROR: Root Disk failure detected for node " + kName40 + "\n"), 1);
    hxcored_cm2_node_message(node_message(5, msg(9)), nullptr);
    EXPECT_EQ(logs.count("Unknown message 9 from node 5\n"), 1);

    // Sending: nothing without a membership of two or more.
    EXPECT_EQ(send_shutdown(nullptr), 2);
    send_root_disk_health(nullptr, 0);
    EXPECT_TRUE(r.requests.empty());
    create_and_init_status(nullptr);
    new_membership(membership(3, CL_CM2_FORMED, 1, {1, 5}), nullptr);
    gmsg_ready(3, nullptr);
    EXPECT_EQ(send_shutdown(nullptr), 1);
    send_root_disk_health(nullptr, 1);
    send_root_disk_health(nullptr, 0);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0].first, 1u);
    EXPECT_EQ(r.requests[1].first, 3u);
    EXPECT_EQ(r.requests[0].second.size(), 2u);
}

} // namespace
