// hxdiscover's report and template choices on fixture records: the whole
// table report of a two-node Linux record (members by ascending node id,
// hidden and left-out elements dropped, the "peformed" heading, IPv6
// columns of 47 and 19, the -i prefixes and addresses, no lock or volume
// sections); the lock section of another operating system with the
// record's flags word and "quorum_method" put back; the heartbeat, lock
// and volume-group choices; the steps after the pipeline (cross-subnet IP
// mode, a refused template leaving an old file whole, the network-file
// mode with a recording tool).
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/hxdiscover.h"
#include "cmd/support/cmd_capture.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/support/cf_fixture.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

using hmtest::capture;
using hmtest::Captured;

// Table columns.
constexpr auto col = hmtest::padded;

// ---- fixture builders ------------------------------------------------------

cf_node *node(cl *c, uint32_t id, const char *name, const char *os = "Linux")
{
    cf_node *n = fx::add_node(c, id, name);
    snprintf(n->os_release, sizeof n->os_release, "%s", os);
    return n;
}
cf_net *net(cf_node *n, uint32_t if_id, const char *name, const char *addr, uint32_t br)
{
    cf_net *e = fx::add_net(n, if_id, name, addr);
    e->net.br_net_id = htonl(br);
    return e;
}
cf_ip6 *ip6(cf_net *e, const char *addr)
{
    cf_ip6 *a = cf_append<cf_ip6>(e->ip6s);
    inet_pton(AF_INET6, addr, a->addr);
    for (int i = 0; i < 8; i++)
        a->prefix_mask[i] = 0xff;
    for (int i = 0; i < 16; i++)
        a->subnet[i] = a->addr[i] & a->prefix_mask[i];
    return a;
}
struct netd {
    uint32_t node, itf;
};
void members(cl_list &list, std::vector<netd> m)
{
    for (const netd &d : m) {
        cf_netd *e = cf_append<cf_netd>(list);
        e->node_id = d.node;
        e->if_id = d.itf;
    }
}
cf_br_net *br(cl *c, uint32_t id, std::vector<netd> m, uint32_t flags = 0)
{
    cf_br_net *b = cf_append<cf_br_net>(c->br_nets);
    b->br_net_id = id;
    b->flags = flags;
    members(b->members, m);
    return b;
}
uint32_t host_addr(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}
cf_sub_net *subnet(cl_list &list, const char *dotted, uint32_t word, std::vector<netd> m, uint32_t flags = 0)
{
    cf_sub_net *s = cf_append<cf_sub_net>(list);
    s->subnet = host_addr(dotted);
    s->netmask = 0xffffff00u;
    s->word = word;
    s->flags = flags;
    members(s->members, m);
    return s;
}
cf_sub_net6 *subnet6(cl *c, const char *text, uint32_t word, std::vector<netd> m)
{
    cf_sub_net6 *s = cf_append<cf_sub_net6>(c->sub_net6s);
    inet_pton(AF_INET6, text, s->subnet);
    for (int i = 0; i < 8; i++)
        s->prefix_mask[i] = 0xff;
    s->word = word;
    members(s->members, m);
    return s;
}
cf_routed_sub_net *route(cl *c, uint32_t id, uint32_t word, std::vector<const char *> subnets, uint32_t flags = 0)
{
    cf_routed_sub_net *r = cf_append<cf_routed_sub_net>(c->routed_sub_nets);
    r->route_id = id;
    r->word = word;
    r->flags = flags;
    for (const char *s : subnets)
        subnet(r->conns, s, 0, {});
    return r;
}
cf_vg *node_vg(cf_node *n, const char *id, const char *name, std::vector<std::pair<const char *, const char *>> pvs)
{
    cf_vg *v = cf_append<cf_vg>(n->vgs);
    snprintf(v->vg_id, sizeof v->vg_id, "%s", id);
    snprintf(v->name, sizeof v->name, "%s", name);
    v->lock_capable = 1;
    for (auto [pv_id, dev] : pvs) {
        cf_pv *p = cf_append<cf_pv>(v->pvs);
        snprintf(p->pv_id, sizeof p->pv_id, "%s", pv_id);
        snprintf(p->name, sizeof p->name, "%s", dev);
    }
    return v;
}
cf_cl_vg *cl_vg(cl *c, const char *id, const char *name, std::vector<uint32_t> nodes, uint32_t cluster_id = 0)
{
    cf_cl_vg *g = cf_append<cf_cl_vg>(c->cl_vgs);
    snprintf(g->vg_id, sizeof g->vg_id, "%s", id);
    snprintf(g->name, sizeof g->name, "%s", name);
    for (uint32_t n : nodes) {
        cf_noded *d = cf_append<cf_noded>(g->nodeds);
        d->node_id = n;
    }
    g->flags = nodes.size() > 1 ? uint32_t(CF_CL_VG_MULTI_NODE) : 0u;
    g->on_all_nodes = 1;
    g->cluster_id = cluster_id;
    return g;
}

class Hxdiscover : public ::testing::Test {
  protected:
    void SetUp() override
    {
        Cmd_Name = "hxdiscover";
        c = fx::new_cluster(21, "c21");
        c->cluster.membership_version = htonl(4);
        yo_set_string(cf_create_cl_yo_map(c), "member_timeout", "14");
        cl_flog_clog_handle_setup_fp(&log, &rec, stderr, 0, 0);
    }
    void TearDown() override
    {
        if (c != nullptr)
            fx::free_cluster(c);
    }
    Captured report(int flags, int verbose = 0, int lock_type = HXD_LOCKTYPE_NONE_SHOWN, int detail = 0,
                    int vg_form = 0)
    {
        return capture([&] {
            display_cluster(c, flags, verbose, lock_type, detail, vg_form, &log);
            return 0;
        });
    }
    // The two-node Linux record of the whole report.
    void two_nodes()
    {
        cf_node *n1 = node(c, 1, "n1"), *n2 = node(c, 2, "n2");
        ip6(net(n1, 1, "eth0", "10.0.0.1", 1), "fd00::1");
        net(n1, 2, "eth1", "", 1);
        net(n1, 3, "eth2", "10.1.0.1", 2)->flags |= CF_NET_NEW;
        ip6(net(n2, 1, "eth0", "10.0.0.2", 1), "fd00::2");
        net(n2, 2, "eth1", "", 1);
        br(c, 1, {{2, 1}, {1, 1}, {2, 2}, {1, 2}});
        br(c, 2, {{1, 3}});
        br(c, 3, {{1, 1}}, HXD_BR_HIDDEN);
        cf_sub_net *s = subnet(c->sub_nets, "10.0.0.0", 1, {{2, 1}, {1, 1}});
        cf_polling_target *t = cf_append<cf_polling_target>(s->polling_targets);
        t->addr = host_addr("10.0.0.254");
        subnet(c->sub_nets, "10.1.0.0", 0, {{1, 3}});
        subnet(c->sub_nets, "10.9.0.0", 1, {{1, 1}}, CF_SUB_NET_NEW);
        subnet6(c, "fd00::", 1, {{2, 1}, {1, 1}});
        route(c, 1, 0, {"10.0.0.0"});
        route(c, 2, 1, {"10.9.0.0"}, HXD_ROUTE_HIDDEN);
    }

    cl *c = nullptr;
    cl_clogh log{};
    flogh rec{};
};

TEST_F(Hxdiscover, ReportOfTwoLinuxNodes)
{
    two_nodes();
    const std::string c19 = std::string(19, ' '), c47 = std::string(47, ' ');
    std::string x = col("Node Names: ", 15) + col("n1", 15) + "\n" + col("", 15) + col("n2", 15) + "\n";
    x += "\nBridged networks (no probing was peformed):\n";
    x += "\n" + col("1", 4) + col("", 4) + col("eth0", 15) + "(n1)\n" + "    " + col("", 4) + col("eth1", 15) +
         "(n1)\n" + "    " + col("", 4) + col("eth0", 15) + "(n2)\n" + "    " + col("", 4) + col("eth1", 15) +
         "(n2)\n";
    x += "\n" + col("2", 4);  // its only member is left out
    x += "\nIP subnets:\n\nIPv4:\n";
    x += "\n" + col("10.0.0.0", 19) + col("eth0", 9) + " (n1)\n" + c19 + col("eth0", 9) + " (n2)\n";
    x += "\n" + col("10.1.0.0", 19);
    x += "\nIPv6:\n";
    x += "\n" + col("fd00::/64", 47) + col("eth0", 9) + " (n1)\n" + c47 + col("eth0", 9) + " (n2)\n";
    x += "\nPossible Heartbeat IPs:\n\nIPv4:\n";
    x += "\n" + col("10.0.0.0", 19) + col("", 15) + col("10.0.0.1", 19) + " (n1)\n" + c19 + col("", 15) +
         col("10.0.0.2", 19) + " (n2)\n";
    x += "\nIPv6:\n";
    x += "\n" + col("fd00::/64", 19) + col("", 15) + col("fd00::1", 19) + " (n1)\n" + c19 + col("", 15) +
         col("fd00::2", 19) + " (n2)\n";
    x += "\nRoute Connectivity (no probing was performed):\n\nIPv4:\n";
    x += "\n" + col("1", 4) + col("10.0.0.0", 19) + "\n";
    x += "\nPossible IP Monitor Subnets:\n\nIPv4:\n";
    x += "\n" + col("10.0.0.0", 19) + "Polling Target " + col("10.0.0.254", 19) + "\n";
    x += "\nIPv6:\n";
    Captured r = report(HXD_REPORT_NETWORKS | HXD_REPORT_NO_PROBE | HXD_REPORT_VGS, 1, HXD_LOCKTYPE_NO_LOCK);
    EXPECT_EQ(x, r.out);
    EXPECT_EQ("", r.err);

    // -i: prefix lengths and each interface's own address.
    r = report(HXD_REPORT_NETWORKS | HXD_REPORT_FULL_PROBE, 0, HXD_LOCKTYPE_NONE_SHOWN, 1);
    EXPECT_TRUE(hmtest::count_of(r.out, "\nBridged networks (full probing performed):\n") == 1) << r.out;
    EXPECT_TRUE(hmtest::count_of(r.out, "\n" + col("10.0.0.0/24", 19) + col("eth0", 9) + " " + col("10.0.0.1", 20) +
                                            " (n1)\n" + c19 + col("eth0", 9) + " " + col("10.0.0.2", 20) +
                                            " (n2)\n") == 1)
        << r.out;
    EXPECT_TRUE(hmtest::count_of(r.out, col("fd00::/64", 47) + col("eth0", 9) + " " + col("fd00::1", 20) + " (n1)\n") ==
                1)
        << r.out;
    EXPECT_TRUE(hmtest::count_of(r.out, "\n" + col("10.0.0.0/24", 19) + "Polling Target ") == 1) << r.out;
    r = report(HXD_REPORT_NETWORKS | HXD_REPORT_LOCAL);
    EXPECT_EQ(1u, hmtest::count_of(
                      r.out, "\nBridged networks (local node information only - full probing was not performed):\n"));
    EXPECT_EQ(1u, hmtest::count_of(
                      r.out, "\nRoute Connectivity (local node information only - full probing was not performed):\n"));
}

TEST_F(Hxdiscover, LockSectionOfAnotherSystemPutsTheRecordBack)
{
    cf_node *n1 = node(c, 1, "n1", "HP-UX"), *n2 = node(c, 2, "n2", "HP-UX");
    c->cluster.flags = htonl(BCONFIG_CL_LOCK_LUN | 0x100);
    yo_set_string(cf_create_cl_yo_map(c), "quorum_method", "lun");
    yo_set_string(cf_create_cl_yo_map(c), "quorum_server", "qs1");
    cf_qs *qs = cf_append<cf_qs>(c->qs);
    cf_add_qsip(qs, "10.0.0.9");
    const uint32_t flags = c->cluster.flags;
    Captured r = report(HXD_REPORT_VGS, 0, HXD_LOCKTYPE_QS);
    EXPECT_EQ(1u, hmtest::count_of(r.out, "\nPossible Cluster Lock Devices:\n\n" + col("Quorum Server:", 19) +
                                              col("", 5) + col("qs1", 15) + "\t"))
        << r.out;
    EXPECT_EQ(flags, c->cluster.flags);
    EXPECT_STREQ("lun", yo_get_string(c->cluster_config, "quorum_method"));
    // No volume group to pick: no cluster lock; without a "quorum_method"
    // before, none after.
    yo *m = yo_map_get(c->cluster_config, "quorum_method");
    yo_delete(&m);
    r = report(HXD_REPORT_VGS, 0, HXD_LOCKTYPE_VG);
    EXPECT_EQ(1u, hmtest::count_of(r.out, "\n" + col("NO CLUSTER LOCK:", 19) + col("", 19) + "\t")) << r.out;
    EXPECT_EQ(nullptr, yo_map_get(c->cluster_config, "quorum_method"));
    EXPECT_EQ(flags, c->cluster.flags);
    // A pickable group: its first disk, the group, the note; the volume
    // groups by node id.
    node_vg(n1, "vgid1", "vg01", {{"pv1", "/dev/sdb"}});
    node_vg(n2, "vgid1", "vg01", {{"pv1", "/dev/sdc"}});
    cl_vg(c, "vgid1", "vg01", {2, 1});
    r = report(HXD_REPORT_VGS, 0, HXD_LOCKTYPE_VG);
    EXPECT_EQ(1u, hmtest::count_of(r.out, "\n" + col("/dev/sdb", 19) + col("vg01", 19) + "\t")) << r.out;
    EXPECT_EQ(1u, hmtest::count_of(r.out, "\nNote: all lock disks have the same failover time\n")) << r.out;
    EXPECT_EQ(1u, hmtest::count_of(r.out, "\nLVM volume groups:\n\n" + col("vg01", 19) + col("", 5) + col("n1", 15) +
                                              "\n" + std::string(19, ' ') + col("", 5) + col("n2", 15) + "\n"))
        << r.out;
    EXPECT_EQ(flags, c->cluster.flags);
    // On Linux neither section, whatever the lock type.
    snprintf(n1->os_release, sizeof n1->os_release, "Linux");
    for (int type : {HXD_LOCKTYPE_QS, HXD_LOCKTYPE_VG, HXD_LOCKTYPE_NO_LOCK}) {
        r = report(HXD_REPORT_VGS | HXD_REPORT_NETWORKS | HXD_REPORT_FULL_PROBE, 1, type);
        EXPECT_EQ(std::string::npos, r.out.find("Lock")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("LVM")) << r.out;
    }
}

TEST_F(Hxdiscover, HeartbeatChoices)
{
    discover_opts o;
    // An IPv4 heartbeat with a standby on every node wins: IPv6 is dropped.
    cf_node *n1 = node(c, 1, "n1"), *n2 = node(c, 2, "n2");
    for (cf_node *n : {n1, n2}) {
        ip6(net(n, 1, "eth0", n == n1 ? "10.0.0.1" : "10.0.0.2", 1), n == n1 ? "fd00::1" : "fd00::2");
        net(n, 2, "eth1", "", 1);
    }
    cf_sub_net *s = subnet(c->sub_nets, "10.0.0.0", 1, {{1, 1}, {2, 1}});
    cf_sub_net6 *s6 = subnet6(c, "fd00::", 1, {{1, 1}, {2, 1}});
    hb_choice hb;
    Captured r = capture([&] { return hxdiscover_new_cluster_choices(c, o, &hb, &log); });
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(s->flags & CF_SUB_NET_HB);
    EXPECT_FALSE(s6->flags & CF_SUB_NET_HB);
    EXPECT_EQ(1, hb.v4);
    EXPECT_EQ(0, hb.v6);
    EXPECT_TRUE(hb.v4_standby);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(reinterpret_cast<cf_br_net *>(c->br_nets.first) == nullptr ||
                (reinterpret_cast<cf_br_net *>(c->br_nets.first)->flags & HXD_BR_SELECTED));

    // -h ipv6 without an IPv6 candidate: the error, the IPv4 choice stays.
    s->flags = 0;
    s6->word = 0;
    o.has_family = true;
    o.family = "ipv6";
    hb = hb_choice();
    r = capture([&] { return hxdiscover_new_cluster_choices(c, o, &hb, &log); });
    EXPECT_EQ(1u, hmtest::count_of(r.err, "\nError: No possible IPv6 heartbeat networks found.\n")) << r.err;
    EXPECT_TRUE(s->flags & CF_SUB_NET_HB);
    EXPECT_EQ(1, hb.v4);

    // Without standbys: two eligible IPv4 subnets are chosen, a third not,
    // and the minimum-requirement warning is not given for two.
    fx::free_cluster(c);
    c = fx::new_cluster(21, "c21");
    o = discover_opts();
    for (uint32_t id : {1u, 2u}) {
        cf_node *n = node(c, id, id == 1 ? "n1" : "n2");
        for (uint32_t k = 1; k <= 3; k++)
            net(n, k, ("eth" + std::to_string(k)).c_str(),
                ("10.0." + std::to_string(k) + "." + std::to_string(id)).c_str(), k);
    }
    std::vector<cf_sub_net *> subs;
    for (uint32_t k = 1; k <= 3; k++)
        subs.push_back(subnet(c->sub_nets, ("10.0." + std::to_string(k) + ".0").c_str(), 1, {{1, k}, {2, k}}));
    hb = hb_choice();
    r = capture([&] { return hxdiscover_new_cluster_choices(c, o, &hb, &log); });
    EXPECT_TRUE(subs[0]->flags & CF_SUB_NET_HB);
    EXPECT_TRUE(subs[1]->flags & CF_SUB_NET_HB);
    EXPECT_FALSE(subs[2]->flags & CF_SUB_NET_HB);
    for (cf_sub_net *x : subs)
        EXPECT_TRUE(x->flags & CF_SUB_NET_STATIONARY);
    EXPECT_EQ(2, hb.v4);
    EXPECT_EQ("", r.err);
    // One of them alone, without standby: the minimum-requirement warning.
    subs[1]->word = subs[2]->word = 0;
    for (cf_sub_net *x : subs)
        x->flags = 0;
    hb = hb_choice();
    r = capture([&] { return hxdiscover_new_cluster_choices(c, o, &hb, &log); });
    EXPECT_EQ(1, hb.v4);
    EXPECT_EQ(1u, hmtest::count_of(r.err, "Warning: Failed to find a configuration that satisfies the minimum network "
                                          "configuration requirements.\n"))
        << r.err;
}

TEST_F(Hxdiscover, StandbyTest)
{
    cf_node *n = node(c, 1, "n1");
    cf_net *hb = net(n, 1, "bond0", "10.0.0.1", 1);
    cf_net *other = net(n, 2, "eth5", "10.0.5.1", 2);
    cf_net *spare = net(n, 3, "eth1", "", 1);
    cf_net *addressed = net(n, 4, "eth2", "10.0.9.1", 1);
    EXPECT_EQ(0, is_net2_standby(n, hb, other)) << "another bridged network";
    EXPECT_EQ(1, is_net2_standby(n, hb, spare)) << "no address";
    EXPECT_EQ(0, is_net2_standby(n, hb, addressed));
    // A Linux bond of two in mode 1 (bits 31-24 ports, 23-16 mode).
    hb->net.nmid = htonl(0x02010000u);
    EXPECT_EQ(1, is_net2_standby(n, hb, addressed));
    hb->net.nmid = htonl(0x02020000u);
    EXPECT_EQ(0, is_net2_standby(n, hb, addressed)) << "mode 2";
    snprintf(n->os_release, sizeof n->os_release, "HP-UX");
    EXPECT_EQ(1, is_net2_standby(n, hb, addressed)) << "any aggregate of two elsewhere";
    snprintf(n->os_release, sizeof n->os_release, "Windows");
    EXPECT_EQ(0, is_net2_standby(n, hb, addressed));
}

TEST_F(Hxdiscover, LockAndVolumeGroupChoices)
{
    discover_opts o;
    std::vector<cf_node *> nodes;
    for (uint32_t id = 1; id <= 5; id++) {
        cf_node *n = node(c, id, ("n" + std::to_string(id)).c_str(), "HP-UX");
        node_vg(n, "vgid1", "vg01", {{"pv1", ("/dev/d" + std::to_string(id)).c_str()}});
        nodes.push_back(n);
    }
    cf_cl_vg *g = cl_vg(c, "vgid1", "vg01", {1, 2, 3, 4, 5});
    EXPECT_EQ(nullptr, choose_lock_device(c, &log)) << "five nodes";
    cf_destroy_node(&c, "n5", &log);
    EXPECT_EQ(reinterpret_cast<cf_vg *>(nodes[0]->vgs.first), choose_lock_device(c, &log));
    // A disk attached through iSCSI excludes its group.
    snprintf(reinterpret_cast<cf_pv *>(reinterpret_cast<cf_vg *>(nodes[0]->vgs.first)->pvs.first)->intf_type, 40,
             "iscsi");
    EXPECT_EQ(nullptr, choose_lock_device(c, &log));
    snprintf(reinterpret_cast<cf_pv *>(reinterpret_cast<cf_vg *>(nodes[0]->vgs.first)->pvs.first)->intf_type, 40,
             "scsi");
    // The new cluster's choice: every node's device of the disk, the group.
    hb_choice hb;
    Captured r = capture([&] { return hxdiscover_new_cluster_choices(c, o, &hb, &log); });
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_STREQ("vg01", c->cluster.first_cluster_lock_vg);
    EXPECT_TRUE(ntohl(c->cluster.flags) & BCONFIG_CL_FIRST_LOCK_VG);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ("/dev/d" + std::to_string(i + 1), std::string(nodes[size_t(i)]->node.first_lock_pv));
    // The group seen on several nodes is marked for this cluster.
    EXPECT_EQ(21u, g->cluster_id);
    EXPECT_EQ(uint32_t(CF_CL_VG_EXCLUSIVE), g->flags & (CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED));
    // Another cluster's group loses both marks; a group without a cluster
    // takes this one's id.
    cf_cl_vg *other = cl_vg(c, "vgid2", "vg02", {1, 2}, 99);
    other->flags |= CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED;
    mark_cluster_vg(c, other);
    EXPECT_EQ(0u, other->flags & (CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED));
    EXPECT_EQ(99u, other->cluster_id);
    cf_cl_vg *free_vg = cl_vg(c, "vgid3", "vg03", {1, 2});
    mark_cluster_vg(c, free_vg);
    EXPECT_EQ(21u, free_vg->cluster_id);
    EXPECT_TRUE(free_vg->flags & CF_CL_VG_EXCLUSIVE);
}

TEST_F(Hxdiscover, ExistingClusterCarriesItsLockToAddedNodes)
{
    discover_opts o;
    o.has_cluster = true;
    cf_node *n1 = node(c, 1, "n1", "HP-UX"), *n2 = node(c, 2, "n2", "HP-UX");
    c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG);
    snprintf(c->cluster.first_cluster_lock_vg, 40, "vg01");
    snprintf(n1->node.first_lock_pv, 40, "/dev/sdb");
    node_vg(n1, "vgid1", "vg01", {{"pv1", "/dev/sdb"}});
    n2->flags |= CF_NODE_ADDED;
    // The added node lacks the lock group: refused, naming it.
    Captured r = capture([&] { return hxdiscover_existing_cluster_choices(c, o, &log); });
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("hxdiscover: Node n2 does not have cluster lock volume group vg01\n", r.err);
    // It has the group but not the disk.
    cf_vg *v2 = node_vg(n2, "vgid1", "vg01", {{"pv9", "/dev/sdx"}});
    r = capture([&] { return hxdiscover_existing_cluster_choices(c, o, &log); });
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("hxdiscover: Node n2 does not have access to the cluster lock physical volume\n", r.err);
    // With the disk (another device name there): carried over.
    cf_pv *p = cf_append<cf_pv>(v2->pvs);
    snprintf(p->pv_id, sizeof p->pv_id, "pv1");
    snprintf(p->name, sizeof p->name, "/dev/sdq");
    r = capture([&] { return hxdiscover_existing_cluster_choices(c, o, &log); });
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_STREQ("/dev/sdq", n2->node.first_lock_pv);
    // The reference node's own disk is not in its group: refused naming
    // the reference node.
    snprintf(n1->node.first_lock_pv, 40, "/dev/gone");
    r = capture([&] { return hxdiscover_existing_cluster_choices(c, o, &log); });
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("hxdiscover: Node n1 does not have access to the cluster lock physical volume\n", r.err);
}

// The steps after the pipeline, on a fixture record; the node checks of
// the command answer as for nodes that all support enhanced security, the
// local node in no cluster.
int no_gather(cl *, int, int, cl_clogh *) { return 0; }
int secure(cl *, int, cl_clogh *) { return 0; }
int unconfigured() { return 0; }
const hxdiscover_env kFixtureEnv = {no_gather, secure, unconfigured};

class HxdiscoverFinish : public Hxdiscover {
  protected:
    void SetUp() override
    {
        Hxdiscover::SetUp();
        hxdiscover_set_env(&kFixtureEnv);
        ASSERT_TRUE(scratch.ok());
        std::ofstream(file) << "old template\n";
    }
    void TearDown() override
    {
        hxdiscover_set_env(nullptr);
        Hxdiscover::TearDown();
    }
    std::string file_text() { return hmtest::slurp(file); }
    hmtest::ScratchRun scratch{"hxdiscover_test."};
    const std::string dir = scratch.dir(), file = scratch.path("cluster.ascii");
};

TEST_F(HxdiscoverFinish, RefusalsLeaveAnOldTemplateWhole)
{
    discover_opts o;
    o.nodes = {"n1", "n2"};
    o.has_template = true;
    o.template_file = file;
    o.has_ipmode = true;
    o.ipmode = IPMODE_IPV6;
    two_nodes();
    // A route of two subnets with -a ipv6.
    route(c, 3, 1, {"10.0.0.0", "10.1.0.0"});
    Captured r = capture([&] { return hxdiscover_finish(c, o, 0x13, &log); });
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("Error: Invalid -a option with cross-subnet configuration. '-a' must be specified as 'ipv4'\n", r.err);
    EXPECT_EQ("old template\n", file_text());
    // Without -a the IP mode becomes IPv4 and the template is written.
    o.has_ipmode = false;
    hm_ipmode = IPMODE_BOTH;
    r = capture([&] { return hxdiscover_finish(c, o, 0x13, &log); });
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(IPMODE_IPV4, hm_ipmode);
    hm_ipmode = IPMODE_BOTH;
    std::string t = file_text();
    EXPECT_EQ(1u, hmtest::count_of(t, "CLUSTER_NAME\t\tc21\n")) << t;
    EXPECT_EQ(2u, hmtest::count_of(t, "  NETWORK_INTERFACE\teth0\n    HEARTBEAT_IP\t10.0.0.")) << t;
    // An added node without the lock group of an existing cluster: nothing
    // written.
    std::ofstream(file) << "old template\n";
    fx::free_cluster(c);
    c = fx::new_cluster(21, "c21");
    cf_node *n1 = node(c, 1, "n1", "HP-UX");
    node(c, 2, "n2", "HP-UX")->flags |= CF_NODE_ADDED;
    c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG);
    snprintf(c->cluster.first_cluster_lock_vg, 40, "vg01");
    snprintf(n1->node.first_lock_pv, 40, "/dev/sdb");
    node_vg(n1, "vgid1", "vg01", {{"pv1", "/dev/sdb"}});
    o = discover_opts();
    o.has_cluster = true;
    o.cluster_name = "c21";
    o.nodes = {"n1", "n2"};
    o.has_template = true;
    o.template_file = file;
    o.format = 1;
    r = capture([&] { return hxdiscover_finish(c, o, 0x11, &log); });
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(1u, hmtest::count_of(r.err, "Node n2 does not have cluster lock volume group vg01\n")) << r.err;
    EXPECT_EQ("old template\n", file_text());
}

TEST_F(HxdiscoverFinish, NetworkFileModeRunsTheToolWithoutAShell)
{
    // The recording stand-in of the tool: its arguments one a line.
    const std::string tool = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/hxnetscan", record = dir + "/argv";
    setenv("HXNETSCAN_RECORD", record.c_str(), 1);
    setenv("HXNETSCAN_STATUS", "0", 1);
    hxdiscover_set_network_tool(tool.c_str());
    for (uint32_t id = 1; id <= 2; id++) {
        cf_node *n = node(c, id, id == 1 ? "n0" : "n1");
        snprintf(n->hm_version, sizeof n->hm_version, "A.12.20.00");
    }
    discover_opts o;
    o.has_network_file = true;
    o.network_file = "my file;rm -rf x";
    o.nodes = {"n0", "n1"};
    Captured r = capture([&] { return hxdiscover_finish(c, o, 0x19, &log); });
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("-N\nmy file;rm -rf x\n-n\nn0\n-n\nn1\n", hmtest::slurp(record));
    setenv("HXNETSCAN_STATUS", "3", 1);
    unlink(record.c_str());
    r = capture([&] { return hxdiscover_finish(c, o, 0x19, &log); });
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("-N\nmy file;rm -rf x\n-n\nn0\n-n\nn1\n", hmtest::slurp(record));
    // Releases are checked before the tool runs.
    unlink(record.c_str());
    cf_node *second = cf_lookup_node(c, 2);
    snprintf(second->hm_version, sizeof second->hm_version, "A.12.10.00");
    r = capture([&] { return hxdiscover_finish(c, o, 0x19, &log); });
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("All the nodes should have the same version of the hexmoor.\n", r.err);
    cf_node *first = cf_lookup_node(c, 1);
    snprintf(first->hm_version, sizeof first->hm_version, "A.11.19.00");
    r = capture([&] { return hxdiscover_finish(c, o, 0x19, &log); });
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("n0 should have hexmoor version A.11.20.00 or higher.\n", r.err);
    EXPECT_FALSE(access(record.c_str(), F_OK) == 0) << "the tool ran";
    hxdiscover_set_network_tool(nullptr);
    unsetenv("HXNETSCAN_RECORD");
    unsetenv("HXNETSCAN_STATUS");
}

} // namespace
