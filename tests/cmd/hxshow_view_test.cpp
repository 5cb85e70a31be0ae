// hxshow's tables on fixture records, compared whole where the layout is
// the point (the plain view of nodes and packages, the verbose view of a
// node and its failover package) and line by line for the single rules:
// column widths from names, the heading re-print, sites, interface texts,
// capacities, lock columns, groups, the multi-node and maintenance texts,
// an unknown cluster, services, partial subnets, the older -r layout and
// the site-controller headings. Status a view does not expect shows
// "unknown" or the node id.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/hxshow.h"
#include "cmd/support/cmd_capture.h"
#include "cmdutils/cf_gms.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg_modules.h"
#include "config/verify/cf_verify.h"
#include "config/clfile/cf_clfile.h"
#include "config/support/cf_fixture.h"
#include "support/text.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"

namespace {

// Table columns.
constexpr auto col = hmtest::padded;
// The indentation of a level.
std::string lv(int level)
{
    return std::string(size_t(2 * level), ' ');
}

constexpr uint32_t kNodeUp = CF_NODE_UP | CF_NODE_CLUSTER_RUNNING;

// A new map appended to a yo list.
yo *new_map(yo *list)
{
    yo *m = yo_map_create();
    yo_list_append(list, m);
    return m;
}

template <class T> T *append(cl_list &list)
{
    return cf_append<T>(list);
}

cf_weight *add_weight(cl_list &list, const char *name, const char *value)
{
    cf_weight *w = append<cf_weight>(list);
    w->name = hm_strdup(name);
    w->value = hm_strdup(value);
    return w;
}

cf_noded *add_noded(cl_list &list, uint32_t node_id, uint16_t status)
{
    cf_noded *d = append<cf_noded>(list);
    d->node_id = node_id;
    d->status = status;
    return d;
}

cf_sub_net *add_subnet(cl *c, const char *dotted)
{
    cf_sub_net *s = append<cf_sub_net>(c->sub_nets);
    inet_pton(AF_INET, dotted, &s->subnet);
    s->subnet = ntohl(s->subnet);
    s->netmask = 0xffffff00u;
    return s;
}

cf_p_subnet *add_pkg_subnet(pkg *p, const cf_sub_net *s, uint32_t access)
{
    cf_p_subnet *ps = append<cf_p_subnet>(p->subnets);
    ps->subnet.subnet = htonl(s->subnet);
    ps->subnet.access = htonl(access);
    return ps;
}

class HxshowView : public ::testing::Test {
  protected:
    void SetUp() override { Cmd_Name = "hxshow"; }
    void TearDown() override
    {
        view_filter_clear(&f);
        if (c != nullptr)
            fx::free_cluster(c);
    }

    cl *cluster(const char *name, uint32_t flags = CF_CL_UP)
    {
        c = fx::new_cluster(11, name);
        c->flags = flags;
        return c;
    }
    cf_node *node(uint32_t id, const char *name, uint32_t flags = kNodeUp)
    {
        cf_node *n = fx::add_node(c, id, name);
        n->flags = flags;
        return n;
    }
    pkg *package(uint32_t id, const char *name, uint32_t type, uint32_t flags, uint32_t owner)
    {
        pkg *p = fx::add_pkg(c, id, name, type);
        p->flags = flags;
        p->current_owner = owner;
        return p;
    }
    void names(cl_list2 **list, int *count, std::vector<const char *> v)
    {
        for (const char *n : v) {
            if (*list == nullptr)
                *list = cl_list2_create();
            cl_list2_element_create(*list, const_cast<char *>(n));
            (*count)++;
        }
    }
    yo *config()
    {
        if (c->cluster_config == nullptr)
            c->cluster_config = yo_map_create();
        return c->cluster_config;
    }
    // The whole table view of the record under the filter.
    std::string render()
    {
        cmd_view_indent = 0;
        for (int &h : heading_printed)
            h = 0;
        FILE *out = tmpfile();
        cmd_view_out = out;
        cl_clogh log{};
        flogh rec{};
        cl_flog_clog_handle_setup_fp(&log, &rec, stderr, 0, 0);
        hmtest::Captured err = hmtest::capture([&] {
            cmd_view_cluster(nullptr, c, &f, &log);
            return 0;
        });
        log_text = err.err;
        cmd_view_out = nullptr;
        fflush(out);
        rewind(out);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0)
            text.append(buf, n);
        fclose(out);
        return text;
    }
    bool has(const std::string &text, const std::string &line)
    {
        return text.find(line) != std::string::npos;
    }

    cl *c = nullptr;
    view_filter f{};
    std::string log_text;
};

TEST_F(HxshowView, PlainViewOfNodesAndPackages)
{
    cluster("c2");
    node(1, "node1");
    node(2, "node2");
    node(3, "node3");
    pkg *a = package(1, "pkgA", 0, CF_PKG_UP | CF_PKG_SWITCHING, 1);
    fx::add_pkg_node(a, 1, 1, 0x4 | 0x40);
    fx::add_pkg_node(a, 2, 2, 0x2 | 0x80 | 0x40);
    pkg *m = package(2, "mnp1", BCONFIG_PKG_MULTI_NODE, CF_PKG_UP | CF_PKG_SWITCHING, CF_PKG_NO_OWNER);
    fx::add_pkg_node(m, 1, 1, 0x4);
    fx::add_pkg_node(m, 2, 2, 0x4);
    fx::add_pkg_node(m, 3, 3, 0x20000);
    pkg *b = package(3, "pkgB", 0, CF_PKG_DOWN | CF_PKG_HALTED, CF_PKG_NO_OWNER);
    fx::add_pkg_node(b, 2, 1, 0x2 | 0x80);

    const std::string node_head = col("NODE", 15) + col("STATUS", 13) + col("STATE", 13) + "\n";
    auto node_line = [&](const char *n) { return lv(1) + col(n, 15) + col("up", 13) + col("running", 13) + "\n"; };
    auto pkg_row = [&](int l, const std::string &a1, const std::string &a2, const std::string &a3,
                       const std::string &a4, const std::string &a5) {
        return lv(l) + col(a1, 15) + col(a2, 17) + col(a3, 17) + col(a4, 12) + col(a5, 12) + "\n";
    };
    const std::string expected =
        "\n" + col("CLUSTER", 15) + col("STATUS", 13) + "\n" + col("c2", 15) + col("up", 13) + "\n" +
        // node1 has a package line, so node2 gets the heading again; node3,
        // after a bare node line, does not.
        lv(1) + "\n" + lv(1) + node_head + node_line("node1") + lv(2) + "\n" +
        pkg_row(2, "PACKAGE", "STATUS", "STATE", "AUTO_RUN", "NODE") +
        pkg_row(2, "pkgA", "up", "running", "enabled", "node1") + lv(1) + "\n" + lv(1) + node_head +
        node_line("node2") + node_line("node3") +
        // The multi-node section: title at column 0, lines at level 1.
        lv(1) + "\nMULTI_NODE_PACKAGES\n" + lv(1) + "\n" +
        pkg_row(1, "PACKAGE", "STATUS", "STATE", "AUTO_RUN", "SYSTEM") +
        pkg_row(1, "mnp1", "up (2/3)", "running", "enabled", "no") +
        pkg_row(1, "", "detached (1/3)", "detached", "", "") +
        // The unowned section one level deeper.
        lv(2) + "\nUNOWNED_PACKAGES\n" + lv(2) + "\n" + pkg_row(2, "PACKAGE", "STATUS", "STATE", "AUTO_RUN", "NODE") +
        pkg_row(2, "pkgB", "down", "halted", "disabled", "unowned");
    EXPECT_EQ(expected, render());
    EXPECT_EQ("", log_text);
}

TEST_F(HxshowView, VerboseViewOfANodeAndItsFailoverPackage)
{
    cluster("cluster_name14");
    c->cluster.flags = htonl(BCONFIG_CL_QS_LOCK);
    add_weight(c->weight_defaults, "mem", "2");
    yo_set_string(config(), "quorum_server", "qs.example");
    cf_node *n = node(1, "n1");
    cf_qs *qs = append<cf_qs>(c->qs);
    qsip *a = static_cast<qsip *>(cl_list_add(&qs->addrs, sizeof(qsip)));
    a->addr_text = hm_strdup("10.0.0.9");
    a->nodes = yo_list_create();
    yo *m = new_map(a->nodes);
    yo_set_string(m, "id", "1");
    yo_set_string(m, "status", "up");
    yo_set_string(m, "state", "running");
    cf_net *e0 = fx::add_net(n, 1, "eth0", "10.0.0.1");
    e0->status = CF_NET_STATUS_UP;
    e0->net.ip_flags = htonl(BCONFIG_IP_PRIMARY);
    e0->failure_type = 0x2;
    cf_net *e1 = fx::add_net(n, 2, "eth1", "");
    e1->status = CF_NET_STATUS_DOWN;
    e1->failure_type = 0x1;
    add_weight(n->capacities, "mem", "-1");

    pkg *p = package(1, "pkgA", BCONFIG_PKG_FAILBACK_AUTOMATIC, CF_PKG_UP | CF_PKG_SWITCHING, 1);
    p->pkg.priority = htonl(10);
    fx::add_pkg_node(p, 1, 1, 0x4 | 0x40);
    cf_p_service *s = fx::add_service(p, 1, "svc");
    cf_noded *se = add_noded(s->nodeds, 1, 2);
    se->word1 = CF_RESTART_UNLIMITED;
    se->word2 = 1;
    cf_sub_net *full = add_subnet(c, "10.0.0.0");
    add_noded(full->nodeds, 1, 2);
    add_pkg_subnet(p, full, 1);
    // A subnet the node need not have: no entry, no line.
    add_pkg_subnet(p, add_subnet(c, "10.1.0.0"), 2);
    cf_p_dep *d = fx::add_dep(p, "pkgB", 2);
    add_noded(d->nodeds, 1, 2);
    add_weight(p->weights, "mem", "3");
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;

    std::string x = "\n" + col("CLUSTER", 17) + col("STATUS", 13) + "\n" + col("cluster_name14", 17) +
                    col("up", 13) + "\n" + "\n" + lv(1) + "Package_Weight_Default_Parameters:\n" + lv(1) +
                    col("WEIGHT_NAME", 40) + col("WEIGHT_VALUE", 16) + "\n" + lv(1) + col("mem", 40) + col("2", 16) +
                    "\n";
    x += lv(1) + "\n" + lv(1) + col("NODE", 15) + col("STATUS", 13) + col("STATE", 13) + "\n" + lv(1) +
         col("n1", 15) + col("up", 13) + col("running", 13) + "\n";
    x += lv(2) + "\n" + lv(2) + "Quorum_Server_Status:\n" + lv(2) + col("NAME", 15) + col("STATUS", 13) +
         col("STATE", 20) + col("ADDRESS", 15) + "\n" + lv(2) + col("qs.example", 15) + col("up", 13) +
         col("running", 20) + col("10.0.0.9", 15) + "\n";
    x += lv(2) + "\n" + lv(2) + "Network_Parameters:\n" + lv(2) + col("INTERFACE", 13) + col("STATUS", 27) +
         col("NAME", 13) + "\n" + lv(2) + col("PRIMARY", 13) + col("up (Link and IP)", 27) + col("eth0", 13) + "\n" +
         lv(2) + col("STANDBY", 13) + col("down (IP only)", 27) + col("eth1", 13) + "\n";
    x += lv(2) + "\n" + lv(2) + "Capacity_Parameters:\n" + lv(2) + col("CAPACITY_NAME", 30) +
         col("CAPACITY_LIMIT", 15) + col("CAPACITY_USED", 15) + col("PERCENT_USED", 12) + "\n" + lv(2) +
         col("mem", 30) + col("infinite", 15) + col("3.000", 15) + col("0", 12) + "\n";
    x += lv(2) + "\n" + lv(2) + col("PACKAGE", 15) + col("STATUS", 17) + col("STATE", 17) + col("AUTO_RUN", 12) +
         col("NODE", 12) + "\n" + lv(2) + col("pkgA", 15) + col("up", 17) + col("running", 17) +
         col("enabled", 12) + col("n1", 12) + "\n";
    x += lv(3) + "\n" + lv(3) + "Policy_Parameters:\n" + lv(3) + col("POLICY_NAME", 16) + "CONFIGURED_VALUE\n" +
         lv(3) + col("Failover", 16) + "configured_node\n" + lv(3) + col("Failback", 16) + "automatic\n";
    x += lv(3) + "\n" + lv(3) + "Script_Parameters:\n" + lv(3) + col("ITEM", 19) + col("STATUS", 9) +
         col("MAX_RESTARTS", 14) + col("RESTARTS", 9) + "NAME\n" + lv(3) + col("Service", 19) + col("up", 9) +
         col("Unlimited", 14) + col("1", 9) + "svc\n" + lv(3) + col("Subnet", 19) + col("up", 9) + col("", 14) +
         col("", 9) + "10.0.0.0\n";
    x += lv(3) + "\n" + lv(3) + "Node_Switching_Parameters:\n" + lv(3) + col("NODE_TYPE", 12) + " " +
         col("STATUS", 13) + col("SWITCHING", 13) + "NAME \n" + lv(3) + col("Primary", 12) + " " + col("up", 13) +
         col("enabled", 13) + "n1 (current)\n";
    x += lv(3) + "\n" + lv(3) + "Dependency_Parameters:\n" + lv(3) + col("DEPENDENCY_NAME", 24) +
         col("NODE_NAME", 15) + "SATISFIED\n" + lv(3) + col("pkgB", 24) + col("n1", 15) + "yes\n";
    x += lv(3) + "\n" + lv(3) + "Weight_Parameters:\n" + lv(3) + col("WEIGHT_NAME", 40) + "WEIGHT_VALUE\n" + lv(3) +
         col("mem", 40) + "3\n";
    x += lv(3) + "\n" + lv(3) + "Other_Attributes:\n" + lv(3) + col("ATTRIBUTE_NAME", 40) + "ATTRIBUTE_VALUE\n" +
         lv(3) + col("Style", 40) + "legacy\n" + lv(3) + col("Priority", 40) + "10\n";
    EXPECT_EQ(x, render());
    EXPECT_EQ("", log_text);
}

TEST_F(HxshowView, ClusterColumnFollowsTheName)
{
    for (auto [name, width] : {std::pair{"c2", 15}, std::pair{"abcdefghijklmn", 17}, std::pair{"abcdefghijk", 15},
                               std::pair{"abcdefghijkl", 15}}) {
        cluster(name, CF_CL_DOWN);
        std::string t = render();
        EXPECT_EQ("\n" + col("CLUSTER", size_t(width)) + col("STATUS", 13) + "\n" + col(name, size_t(width)) +
                      col("down", 13) + "\n",
                  t)
            << name;
        fx::free_cluster(c);
        c = nullptr;
    }
}

TEST_F(HxshowView, SitesGroupTheNodesAndAnEmptySitePrintsNothing)
{
    cluster("c2");
    node(1, "n1");
    node(2, "n2");
    yo *sites = yo_set_yo(config(), "sites", yo_list_create());
    for (auto [name, id] : {std::pair{"east", "1"}, std::pair{"empty", "2"}, std::pair{"west", "3"}}) {
        yo *s = new_map(sites);
        yo_set_string(s, "name", name);
        yo_set_string(s, "id", id);
    }
    yo *members = yo_set_yo(config(), "members", yo_list_create());
    for (auto [name, site] : {std::pair{"n1", "1"}, std::pair{"n2", "3"}}) {
        yo *m = new_map(members);
        yo_set_string(m, "name", name);
        yo_set_string(m, "siteid", site);
    }
    std::string t = render();
    const std::string head = lv(1) + "\n" + lv(1) + col("NODE", 15) + col("STATUS", 13) + col("STATE", 13) + "\n";
    EXPECT_TRUE(has(t, "\n " + col("SITE_NAME", 14) + "east\n" + head + lv(1) + col("n1", 15))) << t;
    EXPECT_TRUE(has(t, "\n " + col("SITE_NAME", 14) + "west\n" + head + lv(1) + col("n2", 15))) << t;
    EXPECT_FALSE(has(t, "empty")) << t;
    // Naming a site skips the others entirely.
    names(&f.sites, &f.site_count, {"west"});
    t = render();
    EXPECT_FALSE(has(t, "east")) << t;
    EXPECT_FALSE(has(t, "n1")) << t;
    EXPECT_TRUE(has(t, "west")) << t;
}

TEST_F(HxshowView, NodeDetailsColumns)
{
    cluster("c2");
    c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG);
    snprintf(c->cluster.first_cluster_lock_vg, sizeof c->cluster.first_cluster_lock_vg, "%s",
             "vg_eighteen_chars_");  // 18
    snprintf(c->cluster.second_cluster_lock_vg, sizeof c->cluster.second_cluster_lock_vg, "%s",
             "vg_nineteen_chars__");  // 19
    cf_node *n = node(1, "n1");
    snprintf(n->node.first_lock_pv, sizeof n->node.first_lock_pv, "%s", "/dev/sda");
    snprintf(n->node.second_lock_pv, sizeof n->node.second_lock_pv, "%s", "/dev/sdb");
    n->first_lock_status = CF_LOCK_STATUS_UP;
    cf_net *e0 = fx::add_net(n, 1, "eth0", "10.0.0.1");
    e0->status = CF_NET_STATUS_UP;
    e0->disabled = 1;
    e0->failure_type = 0x2;
    add_weight(n->capacities, "cpu", "4");
    pkg *p = package(1, "p", 0, CF_PKG_UP, 1);
    fx::add_pkg_node(p, 1, 1, 0x4);
    add_weight(p->weights, "cpu", "1");
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;
    f.limit = VIEW_LIMIT_NODE;
    std::string t = render();
    // Both lock columns 22 wide (18 -> 22, 19 -> 19 + 3).
    EXPECT_TRUE(has(t, lv(2) + col("VOLUME_GROUP", 22) + col("PHYSICAL_VOLUME", 22) + "STATUS" +
                           std::string(14, ' ') + "\n" + lv(2) + col("vg_eighteen_chars_", 22) + col("/dev/sda", 22) +
                           col("up", 20) + "\n" + lv(2) + col("vg_nineteen_chars__", 22) + col("/dev/sdb", 22) +
                           col("unknown", 20) + "\n"))
        << t;
    // The 27-character text shows its first 26 in a field of 27.
    EXPECT_TRUE(has(t, lv(2) + col("STANDBY", 13) + "up (disabled) (Link and IP " + col("eth0", 13) + "\n")) << t;
    EXPECT_TRUE(has(t, col("cpu", 30) + col("4", 15) + col("1.000", 15) + col("25", 12) + "\n")) << t;
    // A node limit prints no packages.
    EXPECT_FALSE(has(t, "PACKAGE")) << t;
    // The first group alone, 18 characters: 22 columns.
    c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG);
    t = render();
    EXPECT_TRUE(has(t, lv(2) + "Cluster_Lock_LVM:\n" + lv(2) + col("VOLUME_GROUP", 22) + col("PHYSICAL_VOLUME", 22) +
                           col("STATUS", 20) + "\n" + lv(2) + col("vg_eighteen_chars_", 22) + col("/dev/sda", 22) +
                           col("up", 20) + "\n" + lv(2) + "\n"))
        << t;

    // A lock LUN: its device column.
    c->cluster.flags = htonl(BCONFIG_CL_LOCK_LUN);
    snprintf(n->node.first_lock_pv, sizeof n->node.first_lock_pv, "%s", "/dev/disk/by-id/lun-twenty-1");
    t = render();
    EXPECT_TRUE(has(t, lv(2) + "Cluster_Lock_LUN:\n" + lv(2) + col("DEVICE", 31) + col("STATUS", 20) + "\n" + lv(2) +
                           col("/dev/disk/by-id/lun-twenty-1", 31) + col("up", 20) + "\n"))
        << t;
}

TEST_F(HxshowView, GroupsNameTheGroupOnceAndAMissingNodeById)
{
    cluster("c2");
    node(1, "n1");
    cf_gms_group *g = append<cf_gms_group>(c->gms_groups);
    memcpy(g->value + CF_GMS_GROUP_NAME_OFFSET, "grp", 4);
    for (uint32_t i = 0; i < 3; i++) {
        cf_gms_primary *pr = append<cf_gms_primary>(g->primaries);
        hm_put_be32(pr->value + 12, i);
        hm_put_be32(pr->value + 20, i == 2 ? 9 : 1);
        hm_put_be32(pr->value + 28, 100 + i);
    }
    ASSERT_EQ(1u, cf_gms_primary_node_id(reinterpret_cast<cf_gms_primary *>(g->primaries.first)))
        << "fixture layout";
    f.limit = VIEW_LIMIT_GROUP;
    std::string t = render();
    std::vector<std::string> lines;
    for (cf_gms_primary *pr : cf_each<cf_gms_primary>(g->primaries))
        lines.push_back(std::to_string(cf_gms_primary_pid(pr)));
    const std::string x = lv(1) + "\n" + lv(1) + col("GROUP", 23) + col("MEMBER", 12) + col("PID", 8) +
                          col("MEMBER_NODE", 12) + "\n" + lv(1) + col("grp", 17) + "         0" +
                          std::string(12 - lines[0].size(), ' ') + lines[0] + "    " + col("n1", 20) + "\n" + lv(1) +
                          col("", 17) + "         1" + std::string(12 - lines[1].size(), ' ') + lines[1] + "    " +
                          col("n1", 20) + "\n" + lv(1) + col("", 17) + "         2" +
                          std::string(12 - lines[2].size(), ' ') + lines[2] + "    " + col("9", 20) + "\n";
    EXPECT_TRUE(has(t, x)) << t;
}

TEST_F(HxshowView, MultiNodeTexts)
{
    cluster("c2");
    node(1, "n1");
    node(2, "n2");
    // Starting on one node while the other still halts.
    pkg *smnp = package(1, "smnp", BCONFIG_PKG_SYSTEM_MULTI_NODE, 0x20, CF_PKG_NO_OWNER);
    fx::add_pkg_node(smnp, 1, 1, 0x20);
    fx::add_pkg_node(smnp, 2, 2, 0x10);
    pkg *mnp = package(2, "mnp", BCONFIG_PKG_MULTI_NODE, 0x20, CF_PKG_NO_OWNER);
    fx::add_pkg_node(mnp, 1, 1, 0x20);
    fx::add_pkg_node(mnp, 2, 2, 0x10);
    // Up on both, one still starting.
    pkg *up = package(3, "mnpup", BCONFIG_PKG_MULTI_NODE, CF_PKG_UP, CF_PKG_NO_OWNER);
    fx::add_pkg_node(up, 1, 1, 0x4);
    fx::add_pkg_node(up, 2, 2, 0x4 | 0x20);
    std::string t = render();
    auto row = [&](const char *n, const char *s, const char *st, const char *sys) {
        return lv(1) + col(n, 15) + col(s, 17) + col(st, 17) + col("disabled", 12) + col(sys, 12) + "\n";
    };
    EXPECT_TRUE(has(t, row("smnp", "changing", "changing", "yes"))) << t;
    EXPECT_TRUE(has(t, row("mnp", "starting", "changing", "no"))) << t;
    EXPECT_TRUE(has(t, row("mnpup", "up", "changing", "no"))) << t;

    // The older layout: plain multi-node packages disappear, the system
    // ones stay under their own title with an empty SYSTEM column.
    f.release = "11.16";
    t = render();
    EXPECT_TRUE(has(t, "\nSYSTEM_MULTI_NODE_PACKAGES\n")) << t;
    EXPECT_FALSE(has(t, "\nMULTI_NODE_PACKAGES\n")) << t;
    EXPECT_TRUE(has(t, lv(1) + col("PACKAGE", 15) + col("STATUS", 17) + col("STATE", 17) + col("AUTO_RUN", 12) +
                           col("", 12) + "\n"))
        << t;
    EXPECT_TRUE(has(t, row("smnp", "changing", "changing", ""))) << t;
    EXPECT_FALSE(has(t, "mnpup")) << t;
}

TEST_F(HxshowView, MaintenanceUnknownClusterAndStatusTheRecordLacks)
{
    cluster("c2", CF_CL_FROM_CDB);
    node(1, "n1");
    node(2, "n2");
    pkg *mnt = package(1, "inmaint", 0, CF_PKG_DOWN | CF_PKG_HALTED, CF_PKG_NO_OWNER);
    fx::add_pkg_node(mnt, 1, 1, 0x2);
    fx::add_pkg_node(mnt, 2, 2, 0x2 | 0x10000);
    pkg *down = package(2, "down", 0, CF_PKG_DOWN, CF_PKG_NO_OWNER);
    fx::add_pkg_node(down, 1, 1, 0x2);
    std::string t = render();
    EXPECT_TRUE(has(t, col("c2", 15) + col("unknown", 13) + "\n")) << t;
    EXPECT_TRUE(has(t, lv(2) + col("inmaint", 15) + col("unknown", 17) + col("maintenance", 17) +
                           col("disabled", 12) + col("n2", 12) + "\n"))
        << t;
    EXPECT_TRUE(has(t, lv(2) + col("down", 15) + col("unknown", 17) + col("unknown", 17) + col("disabled", 12) +
                           col("unowned", 12) + "\n"))
        << t;

    // A record without any cluster status bit: "unknown", logged, not a stop.
    c->flags = 0;
    t = render();
    EXPECT_TRUE(has(t, col("c2", 15) + col("unknown", 13) + "\n")) << t;
    EXPECT_TRUE(has(log_text, "Invalid cluster status")) << log_text;

    // A failover package on a node the record's status does not cover: its
    // service and resource without entries, a subnet without its cluster
    // record, a package node whose node is missing.
    c->flags = CF_CL_UP;
    pkg *p = package(3, "odd", 0, CF_PKG_UP, 1);
    fx::add_pkg_node(p, 1, 1, 0x4);
    fx::add_pkg_node(p, 7, 2, 0x2);
    fx::add_service(p, 1, "svc");
    cf_p_resource *r = append<cf_p_resource>(p->resources);
    r->res.resource_id = htonl(4);
    r->name = hm_strdup("res4");
    cf_p_subnet *ps = append<cf_p_subnet>(p->subnets);
    ps->subnet.subnet = htonl(0x0a090000);
    ps->subnet.access = htonl(1);
    names(&f.packages, &f.package_count, {"odd"});
    f.limit = VIEW_LIMIT_PACKAGE;
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;
    t = render();
    const std::string item = lv(3);
    EXPECT_TRUE(has(t, item + col("Service", 19) + col("", 9) + col("", 14) + col("", 9) + "svc\n")) << t;
    EXPECT_TRUE(has(t, item + col("Resource", 19) + col("unknown", 9) + col("", 14) + col("", 9) + "res4\n")) << t;
    EXPECT_TRUE(has(t, item + col("Subnet", 19) + col("unknown", 9) + col("", 14) + col("", 9) + "10.9.0.0\n")) << t;
    EXPECT_TRUE(has(t, item + col("Alternate", 12) + " " + col("unknown", 13) + col("", 13) + "7 \n")) << t;
}

TEST_F(HxshowView, ServiceLimitsAndPartialSubnets)
{
    cluster("c2");
    node(1, "n1");
    node(2, "n2");
    pkg *p = package(1, "p", BCONFIG_PKG_MODULAR, CF_PKG_UP, CF_PKG_NO_OWNER);
    fx::add_pkg_node(p, 1, 1, 0x2);
    fx::add_pkg_node(p, 2, 2, 0x20000);
    cf_sub_net *s = add_subnet(c, "10.2.0.0");
    add_noded(s->nodeds, 2, 2);
    add_pkg_subnet(p, s, 2);
    names(&f.packages, &f.package_count, {"p"});
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;
    std::string t = render();
    // Without a node: node 1 lacks the partial subnet (no line), node 2
    // holds it but the package is detached there.
    const std::string head = lv(3) + col("ITEM", 19) + col("STATUS", 9) + col("NODE_NAME", 15) + "NAME\n";
    EXPECT_TRUE(has(t, head + lv(3) + col("Subnet", 19) + col("detached", 9) + col("n2", 15) + "10.2.0.0\n")) << t;
    EXPECT_FALSE(has(t, col("n1", 15) + "10.2.0.0")) << t;

    // A modular package's configured restart limit, an unlimited one from
    // the node entry otherwise.
    pkg *q = package(2, "q", BCONFIG_PKG_MODULAR, CF_PKG_UP, 1);
    fx::add_pkg_node(q, 1, 1, 0x4);
    cf_p_service *svc = fx::add_service(q, 1, "svc");
    svc->service.spare_52 = htonl(3);
    cf_noded *e = add_noded(svc->nodeds, 1, 2);
    e->word1 = CF_RESTART_UNLIMITED;
    e->word2 = 2;
    view_filter_clear(&f);
    names(&f.packages, &f.package_count, {"q"});
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;
    t = render();
    EXPECT_TRUE(has(t, col("Service", 19) + col("up", 9) + col("3", 14) + col("2", 9) + "svc\n")) << t;
    svc->service.spare_52 = htonl(uint32_t(-2));
    t = render();
    EXPECT_TRUE(has(t, col("Service", 19) + col("up", 9) + col("Unlimited", 14) + col("2", 9) + "svc\n")) << t;
}

TEST_F(HxshowView, SiteControllerHeadingsOncePerRun)
{
    cluster("c2");
    node(1, "n1");
    yo *sites = yo_set_yo(config(), "sites", yo_list_create());
    yo *s = new_map(sites);
    yo_set_string(s, "name", "east");
    yo_set_string(s, "id", "1");
    yo *members = yo_set_yo(config(), "members", yo_list_create());
    yo *m = new_map(members);
    yo_set_string(m, "name", "n1");
    yo_set_string(m, "siteid", "1");
    pkg *w = package(9, "work", 0, CF_PKG_UP | CF_PKG_SWITCHING, 1);
    fx::add_pkg_node(w, 1, 1, 0x4);
    for (uint32_t id : {1u, 2u}) {
        std::string name = "sc" + std::to_string(id);
        pkg *p = package(id, name.c_str(), BCONFIG_PKG_MODULAR, CF_PKG_UP, 1);
        fx::add_pkg_node(p, 1, 1, 0x4);
        p->attributes = yo_map_create();
        yo_set_string(p->attributes, "module_name/-", "hm/sc");
        yo *site = new_map(yo_set_yo(p->attributes, "sc_site", yo_list_create()));
        yo_set_string(site, "sc_site", "east");
        yo_set_string(site, "critical_package/-", "work");
        yo *latch = new_map(yo_set_yo(p->attributes, "generic_resource_name", yo_list_create()));
        yo_set_string(latch, "generic_resource_name", "latch");
    }
    ASSERT_EQ(1, cf_check_if_pkg_has_sc_module(cf_lookup_package_by_name(c, "sc1"), nullptr)) << "fixture";
    names(&f.packages, &f.package_count, {"sc1", "sc2"});
    f.flags = VIEW_VERBOSE | VIEW_VERBOSE2;
    std::string t = render();
    const std::string heading = col("SITE_NAME", 15) + col("CRITICAL_PACKAGE", 26) + col("STATUS", 17) +
                                col("STATE", 17) + col("AUTO_RUN", 12) + "\n";
    EXPECT_EQ(1u, hmtest::count_of(t, heading)) << t;
    EXPECT_EQ(2u, hmtest::count_of(t, col("east", 15) + col("work", 26) + col("up", 17) + col("running", 17) +
                                          col("enabled", 12) + "\n"))
        << t;
    EXPECT_EQ(2u, hmtest::count_of(t, col("SITE_NAME", 15) + col("SITE_SAFETY_LATCH", 26) + "STATUS")) << t;
    EXPECT_EQ(2u, hmtest::count_of(t, "Workload packages Information:\n")) << t;
}

} // namespace

namespace {

// The line output: which writers run for which names and limits, and the
// writer flags they get.
TEST_F(HxshowView, LineOutputFollowsTheNamesAndLimits)
{
    cluster("c2");
    node(1, "n1");
    node(2, "n2");
    pkg *p = package(1, "p1", 0, CF_PKG_UP | CF_PKG_SWITCHING, 1);
    fx::add_pkg_node(p, 1, 1, 0x4);
    package(2, "p2", 0, CF_PKG_DOWN, CF_PKG_NO_OWNER);
    // No node reports its operating system: the lines are written all the
    // same (the package writer gets an empty release).
    ASSERT_EQ(nullptr, cf_get_os_release(c)) << "fixture";
    f.format = VIEW_FORMAT_LINE;
    cl_clogh log{};
    flogh rec{};
    cl_flog_clog_handle_setup_fp(&log, &rec, stderr, 0, 0);
    auto lines = [&] {
        cl_var_buf out;
        cl_init_var_buf(&out, nullptr);
        hxshow_lines(c, &f, &out, &log);
        std::string t = cl_get_var_buf_str(&out) != nullptr ? cl_get_var_buf_str(&out) : "";
        cl_free_var_buf(&out);
        return t;
    };
    // One node: its lines without a path; two: each under its node.
    names(&f.nodes, &f.node_count, {"n2"});
    std::string t = lines();
    EXPECT_EQ(0u, t.find("name=n2\n")) << t;
    EXPECT_TRUE(has(t, "status=up\n")) << t;
    EXPECT_FALSE(has(t, "n1")) << t;
    names(&f.nodes, &f.node_count, {"n1"});
    t = lines();
    EXPECT_EQ(0u, t.find("node:n1|name=n1\n")) << "cluster order\n" << t;
    EXPECT_TRUE(has(t, "node:n2|name=n2\n")) << t;
    view_filter_clear(&f);
    f.format = VIEW_FORMAT_LINE;

    // A package limit: every package under its path.
    f.limit = VIEW_LIMIT_PACKAGE;
    t = lines();
    EXPECT_TRUE(has(t, "package:p1|name=p1\n")) << t;
    EXPECT_TRUE(has(t, "package:p2|name=p2\n")) << t;
    EXPECT_FALSE(has("\n" + t, "\nnode:")) << t;
    // The cluster limit: the cluster's own lines only.
    f.limit = VIEW_LIMIT_CLUSTER;
    t = lines();
    EXPECT_TRUE(has(t, "name=c2\n")) << t;
    EXPECT_FALSE(has(t, "node:")) << t;
    EXPECT_FALSE(has(t, "package:")) << t;
    // No limit: the whole record, with status; configuration only: none.
    f.limit = VIEW_LIMIT_NONE;
    t = lines();
    EXPECT_TRUE(has(t, "node:n1|status=up\n")) << t;
    EXPECT_TRUE(has(t, "package:p1|")) << t;
    f.scope = VIEW_SCOPE_CONFIG;
    t = lines();
    EXPECT_TRUE(has(t, "node:n1|name=n1\n")) << t;
    EXPECT_FALSE(has(t, "node:n1|status=")) << t;
    EXPECT_FALSE(has(t, "package:p1|status=")) << t;
}

} // namespace
