// Package subnets on this node (node 1), IPv4 and IPv6 alike: the network
// monitor's entries are written into the status store as the monitor
// writes them, reach the package manager through its own callbacks, and
// the notifications to the coordinator are recorded.
//
// The database: each node has lan0 (interface 1: 10.0.0.0/24 and
// fd00:1::/64) and lan1 (interface 2: 10.1.0.0/24 and fd00:2::/64).
// Package pkgA (nodes 1 and 2) needs 10.0.0.0 and fd00:1:: and has
// 10.1.0.0 and fd00:2:: as its cluster interconnect; pkgB (nodes 2 and 3)
// needs the same subnets but cannot run here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/support/cf_store_sample.h"
#include "daemon/support/daemon_loop.h"
#include "netsen/hxlinkd_sdb.h"
#include "pkg/pm_subnet.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> nodes12 = {{1, 1}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> nodes23 = {{2, 1}, {3, 2}};

void v6(unsigned char out[16], const std::string &text) { ASSERT_EQ(1, inet_pton(AF_INET6, text.c_str(), out)); }

// An IPv6 address of the node on the interface, named in the cluster map
// as the reader names it.
cf_ip6 *add_ip6(cl *c, cf_node *n, cf_net *net, const std::string &subnet)
{
    auto *a = cf_append<cf_ip6>(net->ip6s);
    std::string addr = subnet + std::to_string(ntohl(n->node.node_id));
    v6(a->subnet, subnet);
    v6(a->addr, addr);
    yo *ip = storefx::append_map(storefx::list_of(storefx::member_yo(c, n->node.node_name), "ip_addresses"));
    yo_set_string(ip, "name", addr.c_str());
    memset(a->prefix_mask, 0xff, 8);
    a->word1 = 1;
    a->word2 = ntohl(net->net.if_id);
    a->flags = CF_NET_HAS_IP;
    return a;
}

// lan1 and the IPv6 subnets on every node of the sample.
void two_lans(cl *c)
{
    storefx::subnet(c, "10.1.0.0");
    for (const char *text : {"fd00:1::", "fd00:2::"}) {
        auto *s = cf_append<cf_sub_net6>(c->sub_net6s);
        v6(s->subnet, text);
        memset(s->prefix_mask, 0xff, 8);
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        uint32_t id = ntohl(n->node.node_id);
        auto *lan0 = reinterpret_cast<cf_net *>(n->nets.first);
        cf_net *lan1 = storefx::net(c, n, 2, "lan1", "10.1.0." + std::to_string(id), false);
        add_ip6(c, n, lan0, "fd00:1::");
        add_ip6(c, n, lan1, "fd00:2::");
    }
}

// What differs between the families in these tests.
struct Family {
    const char *label;
    uint32_t type;
    std::string plain;        // on interface 1
    std::string interconnect; // on interface 2
    std::string elsewhere;    // configured on no node
    bool interconnect_has_own_down_line;
    bool acts_in_maintenance_while_starting;
    int af;
    int (*owner_check)(pm_package *);
    void (*check)(pm_subnet_check_rec *);
};

const Family families[] = {
    {"IPv4", ST_SUBNET, "10.0.0.0", "10.1.0.0", "192.168.9.0", true, true, AF_INET, pm_check_subnet_status, pm_subnet_check},
    {"IPv6", ST_SUBNET6, "fd00:1::", "fd00:2::", "fd00:9::", false, false, AF_INET6, pm_check_subnet6_status, pm_subnet6_check},
};

void add_subnet(pm_package *pkg, const std::string &text, uint32_t interconnect)
{
    if (text.find(':') == std::string::npos) {
        auto *s = cf_append<bc_p_subnet>(pkg->p_config->subnets);
        ASSERT_EQ(1, inet_pton(AF_INET, text.c_str(), &s->subnet.subnet));
        s->subnet.cluster_interconnect = htonl(interconnect);
    } else {
        auto *s = cf_append<bc_p_subnet6>(pkg->p_config->subnet6s);
        v6(s->subnet6.subnet, text);
        s->subnet6.cluster_interconnect = htonl(interconnect);
    }
}

using Note = std::pair<uint32_t, uint32_t>; // op, reason

// The first event of a queue, taken off it (none when empty).
cl_event *take(cl_event_queue *q)
{
    cl_event *e = cl_first_event(q);
    if (e != nullptr)
        cl_remove_event(q, e);
    return e;
}

struct PmSubnet : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        // The monitor's entries exist before the package manager starts.
        all_up();
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        for (pm_package *p : {a, b})
            for (const Family &f : families) {
                add_subnet(p, f.plain, 0);
                add_subnet(p, f.interconnect, 1);
            }
        parts.table.pm_check_subnet_status = pm_owner_check_subnet_status;
        parts.table.pm_check_subnet6_status = pm_owner_check_subnet6_status;
        parts.install();
        hmtest::pm_make_coordinator();
        own(2, P_RUNNING);
    }
    void TearDown() override { active_coordinator = 0; }

    // Writes an entry as the monitor does (created when missing).
    void set(uint32_t type, const std::string &name, uint32_t net_id, uint32_t status)
    {
        std::string v = hxlinkd_sdb_subnet_value(net_id, status);
        set_raw(type, name, std::vector<uint8_t>(v.begin(), v.end()));
    }
    void set_raw(uint32_t type, const std::string &name, const std::vector<uint8_t> &value)
    {
        if (!st_status_exists(0, type, name.c_str())) {
            ASSERT_EQ(0, st_create(0, type, name.c_str()));
        }
        ASSERT_EQ(0, st_set_status(0, type, name.c_str(), uint32_t(value.size()), value.data(), 0, nullptr));
    }
    // Hands every delivered status change to the package manager.
    int deliver()
    {
        int n = 0;
        while (cl_event *e = take(pm_event_queue)) {
            pm_event_handler(e);
            n++;
        }
        return n;
    }
    // Every subnet up on its own interface, changes handled, notes cleared.
    void all_up()
    {
        for (const Family &f : families) {
            set(f.type, f.plain, 1, 2);
            set(f.type, f.interconnect, 2, 2);
        }
        if (pm_event_queue != nullptr)
            deliver();
        parts.calls.clear();
    }
    void own(int32_t owner, uint32_t state, uint32_t flags = 0)
    {
        pm_set_w(a->p_owner_info[PO_OWNER], uint32_t(owner));
        pm_set_w(a->p_owner_info[PO_STATE], state);
        pm_set_w(a->p_owner_info[PO_GLOBAL_FLAGS], flags);
    }
    std::vector<Note> notes(uint32_t pkg_id = 7) const
    {
        std::vector<Note> out;
        for (const hmtest::PmPartCall &c : parts.of("pm_setup_notify_request"))
            if (c.package == pkg_id)
                out.emplace_back(c.op, c.status);
        return out;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, nodes12, ""},
                     {"pkgB", 8, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, nodes23, ""}},
                    {},
                    {"", {}, {}, two_lans}};
    pm_package *a = nullptr;
    pm_package *b = nullptr;
};

const Note not_eligible{P_NOTIFY_NOT_ELIGIBLE, 6};
const Note ownership{P_NOTIFY_OWNERSHIP, 0};
const Note fail_wait{P_NOTIFY_FAIL_WAIT, 6};
const Note interconnect_failed{P_NOTIFY_INTERCONNECT_FAILED, 11};

TEST_F(PmSubnet, ASubnetDecidesWhetherThisNodeMayRunThePackage)
{
    for (const Family &f : families) {
        SCOPED_TRACE(f.label);
        hmtest::LogCapture log;
        // Another node runs pkgA; pkgB cannot run here at all.
        set(f.type, f.plain, 1, 1);
        EXPECT_EQ(1, deliver());
        EXPECT_EQ(std::vector<Note>{not_eligible}, notes());
        EXPECT_TRUE(notes(8).empty());
        EXPECT_EQ(0, log.count(" is down."));
        EXPECT_EQ(1, log.count("not a target for package"));
        parts.calls.clear();
        // Up again on its own interface, every other subnet up: eligible.
        set(f.type, f.plain, 1, 2);
        deliver();
        EXPECT_EQ(std::vector<Note>{ownership}, notes());
        parts.calls.clear();
        // Up while another subnet of the package is down: still not.
        set(f.type, f.interconnect, 2, 1);
        deliver();
        parts.calls.clear();
        set(f.type, f.plain, 1, 0);
        deliver();
        set(f.type, f.plain, 1, 2);
        deliver();
        EXPECT_EQ(std::vector<Note>{not_eligible}, notes());
        EXPECT_EQ(1, log.count("Package pkgA cannot run on this node because subnet " + f.interconnect + " is not up"));
        all_up();
    }
}

TEST_F(PmSubnet, ARunningPackageFailsOverWhenItsSubnetGoesDownOrMovesAway)
{
    struct Row {
        const char *what;
        bool interconnect;
        uint32_t net_id;
        uint32_t status;
        uint32_t flags;
        std::vector<Note> expected;
        std::string line; // %s: the subnet
        bool fail_fast;
    };
    const uint32_t lan_failover = BCONFIG_PKG_LOCAL_LAN_FAILOVER, fail_fast = BCONFIG_PKG_NODE_FAIL_FAST;
    for (const Family &f : families) {
        const Row rows[] = {
            {"down", false, 1, 1, 0, {not_eligible, fail_wait}, "Subnet %s in package pkgA is down.", false},
            {"down, node fail fast", false, 1, 1, fail_fast, {not_eligible, fail_wait}, "Subnet %s in package pkgA is down.",
             true},
            {"interconnect down", true, 2, 1, fail_fast, {not_eligible, interconnect_failed},
             f.interconnect_has_own_down_line ? "Interconnect subnet %s in package pkgA is down."
                                              : "Subnet %s in package pkgA is down.",
             false},
            {"up on its own interface", false, 1, 2, 0, {ownership}, "", false},
            {"moved to the interface of another subnet", false, 2, 2, 0, {not_eligible, fail_wait},
             "Local switch has occurred on subnet %s.", false},
            {"moved, local LAN failover allowed", false, 2, 2, lan_failover, {ownership},
             "Package pkgA continues to run on subnet %s.", false},
            {"moved to an unknown interface", false, 9, 2, 0, {not_eligible, fail_wait},
             "Local switch has occurred since net_id 0x9 was not found on subnet %s.", false},
            {"moved to an unknown interface, local LAN failover allowed", false, 9, 2, lan_failover, {ownership},
             "Package pkgA continues to run on subnet %s.", false},
            {"not known yet", false, 1, 0, 0, {}, "value = STATUS_UNINITIALIZED", false},
            {"an unknown status", false, 1, 7, 0, {}, "has the unknown status 7; ignored.", false},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(f.label) + ": " + r.what);
            const std::string &subnet = r.interconnect ? f.interconnect : f.plain;
            set(f.type, subnet, 0, 0);
            deliver();
            parts.calls.clear();
            rec.calls.acts.clear();
            own(1, P_RUNNING, r.flags);
            hmtest::LogCapture log;
            set(f.type, subnet, r.net_id, r.status);
            EXPECT_EQ(1, deliver());
            EXPECT_EQ(r.expected, notes());
            std::string line = r.line;
            size_t at = line.find("%s");
            if (at != std::string::npos)
                line.replace(at, 2, subnet);
            if (!line.empty()) {
                EXPECT_EQ(1, log.count(line)) << line;
            }
            int failfasts = 0;
            for (const std::string &act : rec.calls.acts)
                failfasts += act.rfind("failfast", 0) == 0;
            EXPECT_EQ(r.fail_fast ? 1 : 0, failfasts);
            if (r.status == 0 || r.status > 2) {
                EXPECT_EQ(0, log.count("Check for package"));
            }
            all_up();
        }
    }
}

TEST_F(PmSubnet, ADownSubnetWaitsWhileThePackageStartsAndAnUpDiscardsIt)
{
    for (const Family &f : families) {
        SCOPED_TRACE(f.label);
        own(1, P_STARTING);
        set(f.type, f.plain, 1, 1);
        deliver();
        EXPECT_EQ(std::vector<Note>{not_eligible}, notes());
        ASSERT_EQ(1, cl_event_queue_size(a->p_owner_status_events));
        // A down of the other family waits too (its entry is left up, so
        // that the coming "up" finds the node eligible).
        const Family &g = &f == &families[0] ? families[1] : families[0];
        auto *other = static_cast<pm_subnet_check_rec *>(hm_alloc(sizeof(pm_subnet_check_rec)));
        *other = pm_subnet_check_rec{7, 1, {}, 1, 0};
        ASSERT_EQ(1, inet_pton(g.af, g.plain.c_str(), other->subnet));
        g.check(other);
        ASSERT_EQ(2, cl_event_queue_size(a->p_owner_status_events));
        parts.calls.clear();
        // Up on its own interface while still starting: both go.
        hmtest::LogCapture log;
        set(f.type, f.plain, 1, 2);
        deliver();
        EXPECT_EQ(std::vector<Note>{ownership}, notes());
        EXPECT_EQ(0, cl_event_queue_size(a->p_owner_status_events));
        EXPECT_EQ(1, log.count("Removed event type is: INTERNAL_SUBNET_EVENT"));
        EXPECT_EQ(1, log.count("Removed event type is: INTERNAL_SUBNET6_EVENT"));
        // A down that waited is handled once the package runs.
        set(f.type, f.plain, 1, 1);
        deliver();
        ASSERT_EQ(1, cl_event_queue_size(a->p_owner_status_events));
        parts.calls.clear();
        own(1, P_RUNNING);
        pm_check_and_deliver_owner_status_events(a);
        EXPECT_EQ(0, cl_event_queue_size(a->p_owner_status_events));
        EXPECT_EQ((std::vector<Note>{not_eligible, fail_wait}), notes());
        all_up();
    }
}

TEST_F(PmSubnet, InMaintenanceOnlyIPv4ActsAndOnlyWhileThePackageStarts)
{
    pm_set_w(pm_find_node(a, 1)->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_MAINTENANCE);
    for (uint32_t state : {uint32_t(P_STARTING), uint32_t(P_RUNNING)})
        for (const Family &f : families) {
            SCOPED_TRACE(std::string(f.label) + (state == P_STARTING ? " starting" : " running"));
            own(1, state);
            hmtest::LogCapture log;
            set(f.type, f.plain, 1, 1);
            deliver();
            bool acts = state == P_STARTING && f.acts_in_maintenance_while_starting;
            EXPECT_EQ(acts ? std::vector<Note>{not_eligible} : std::vector<Note>{}, notes());
            EXPECT_EQ(acts ? 1 : 0, cl_event_queue_size(a->p_owner_status_events));
            EXPECT_EQ(acts ? 0 : 1, log.count("Since package pkgA is in maintenance mode."));
            while (cl_event *e = take(a->p_owner_status_events))
                cl_delete_event(e);
            all_up();
        }
}

TEST_F(PmSubnet, ChangesWaitForAReformationAndForTheOnlineChangeOfThePackage)
{
    for (const Family &f : families) {
        SCOPED_TRACE(f.label);
        own(1, P_RUNNING);
        pm_reform_state = PM_NONE + 1;
        set(f.type, f.plain, 1, 1);
        deliver();
        EXPECT_TRUE(notes().empty());
        ASSERT_EQ(1, cl_event_queue_size(pm_postponed_owner_events));
        pm_reform_state = PM_NONE;
        // Replayed after the reformation, it meets the online change.
        a->p_config_state = P_CONFIG_BUSY;
        pm_event_handler(take(pm_postponed_owner_events));
        EXPECT_TRUE(notes().empty());
        ASSERT_EQ(1, cl_event_queue_size(pm_postponed_events));
        a->p_config_state = P_CONFIG_NONE;
        pm_event_handler(take(pm_postponed_events));
        EXPECT_EQ((std::vector<Note>{not_eligible, fail_wait}), notes());
        all_up();
    }
}

TEST_F(PmSubnet, EntriesThatCannotBeReadAreIgnored)
{
    own(1, P_RUNNING);
    hmtest::LogCapture log;
    set_raw(ST_SUBNET, "10.0.0.0", {0, 0, 0, 1, 2, 3});
    set(ST_SUBNET6, "lan0", 1, 1);
    // A container whose global part ends before the status.
    std::string shortv = hxlinkd_sdb_subnet_value(1, 1);
    set_raw(ST_SUBNET, "10.1.0.0", std::vector<uint8_t>(shortv.begin(), shortv.begin() + 48));
    EXPECT_EQ(3, deliver());
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(2, log.count("cannot be read; ignored."));
    EXPECT_EQ(1, log.count("The status entry lan0 names no subnet; ignored."));
}

TEST_F(PmSubnet, TheOwnerEvaluationNeedsEverySubnetOfThisNodeUp)
{
    struct Row {
        const char *what;
        std::function<void(const Family &)> change;
        int result;
        std::string line; // %s: the plain subnet
        bool node_cannot_own;
    };
    const Row rows[] = {
        {"all up", [](const Family &) {}, 1, "", false},
        {"an entry missing", [](const Family &f) { ASSERT_EQ(0, st_delete(0, f.type, f.plain.c_str())); }, 0,
         "Status for subnet %s is not yet available.", true},
        {"down", [this](const Family &f) { set(f.type, f.plain, 1, 1); }, 0,
         "Package pkgA cannot run on this node because subnet %s is not up", false},
        {"not known yet", [this](const Family &f) { set(f.type, f.plain, 1, 0); }, 0,
         "Package pkgA cannot run on this node because subnet %s is not up", false},
        {"an unknown status", [this](const Family &f) { set(f.type, f.plain, 1, 9); }, 0,
         "Subnet %s has the unknown status 9.", false},
        {"unreadable", [this](const Family &f) { set_raw(f.type, f.plain, {1, 2, 3}); }, 0,
         "The status of subnet %s cannot be read.", true},
        {"a local switch", [this](const Family &f) { set(f.type, f.plain, 2, 2); }, 0,
         "because a local switch has occured on subnet %s and LOCAL_LAN_FAILOVER is not enabled", false},
        {"a local switch, local LAN failover allowed",
         [this](const Family &f) {
             set(f.type, f.plain, 9, 2);
             own(1, P_RUNNING, BCONFIG_PKG_LOCAL_LAN_FAILOVER);
         },
         1, "LOCAL_SWITCH is enabled", false},
        {"a subnet this node does not have", [this](const Family &f) { add_subnet(a, f.elsewhere, 0); }, 1, "",
         false},
        {"the interconnect entry missing while reconfiguring",
         [this](const Family &f) {
             ASSERT_EQ(0, st_delete(0, f.type, f.interconnect.c_str()));
             own(1, P_RECONFIGURE_WAIT);
         },
         1, "is configured as cluster interconnect. So, skipping status check", false},
    };
    for (const Family &f : families)
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(f.label) + ": " + r.what);
            own(1, P_RUNNING);
            r.change(f);
            deliver();
            {
                hmtest::LogCapture log;
                EXPECT_EQ(r.result, f.owner_check(a));
                std::string line = r.line;
                size_t at = line.find("%s");
                if (at != std::string::npos)
                    line.replace(at, 2, f.plain);
                if (!line.empty()) {
                    EXPECT_EQ(1, log.count(line)) << line;
                }
                EXPECT_EQ(r.node_cannot_own ? 1 : 0, log.count("Node node1 cannot own package pkgA"));
                if (r.what == std::string("a subnet this node does not have")) {
                    EXPECT_EQ(1, log.count(" " + f.elsewhere + " is not connected to this node."));
                }
            }
            // The whole evaluation gives the same answer.
            EXPECT_EQ(r.result, pm_owner_eval(a));
            // Back to the two configured subnets, all up.
            for (cl_list *l : {&a->p_config->subnets, &a->p_config->subnet6s})
                while (l->count > 2)
                    cl_list_delete(l, l->last);
            all_up();
        }
}

} // namespace
