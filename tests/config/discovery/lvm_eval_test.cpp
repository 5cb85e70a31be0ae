// The volume-group evaluation on small records: names and ids that
// disagree, activation on several nodes, groups no node has, physical
// volumes that differ (and the write-back flag), offline volumes, cluster
// ids of other clusters, and the cluster's physical volumes and devices.
#include "config/discovery/cf_storage_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

struct LvmEval : ::testing::Test {
    cl *c = nullptr;
    std::vector<cf_node *> nodes;
    hmtest::LogCapture cap;
    void SetUp() override
    {
        c = fx::new_cluster(7, "c1");
        for (int i = 1; i <= 3; i++)
            nodes.push_back(fx::add_node(c, uint32_t(i), ("n" + std::to_string(i)).c_str()));
    }
    void TearDown() override { fx::free_cluster(c); }

    cf_vg *vg(cf_node *n, const char *name, const char *id, uint32_t flags = 0, uint32_t clid = 0)
    {
        auto *v = cf_append<cf_vg>(n->vgs);
        strcpy(v->name, name);
        strcpy(v->vg_id, id);
        v->flags = flags;
        v->cluster_id = clid;
        return v;
    }
    // A physical volume on a device of the node with that serial number.
    void pv(cf_node *n, cf_vg *v, const char *dev, const char *ssn, const char *pv_id = "PV")
    {
        auto *p = cf_append<cf_pv>(v->pvs);
        strcpy(p->name, dev);
        strcpy(p->pv_id, pv_id);
        if (ssn == nullptr)
            return;
        auto *d = cf_append<cf_device>(n->devices);
        strcpy(d->ssn, ssn);
        strcpy(d->disk_id, pv_id);
        strcpy(d->name, dev);
        strcpy(cf_append<cf_device_path>(d->paths)->path, dev);
    }
    // Empties the nodes' groups and devices and the cluster's groups.
    void reset()
    {
        for (cf_node *n : nodes) {
            while (n->vgs.first != nullptr) {
                auto *v = reinterpret_cast<cf_vg *>(n->vgs.first);
                cf_destroy_vg(n, &v);
            }
            while (n->devices.first != nullptr) {
                auto *d = reinterpret_cast<cf_device *>(n->devices.first);
                cf_destroy_device(n, &d);
            }
        }
        while (c->cl_vgs.first != nullptr) {
            auto *g = reinterpret_cast<cf_cl_vg *>(c->cl_vgs.first);
            cf_destroy_cl_vg(c, &g);
        }
        cap.clear();
    }
    int eval(int scope = 0, int flags = 0) { return cf_private_evaluate_lvm_config(c, scope, flags, nullptr); }
};

TEST_F(LvmEval, OneIdTwoNamesIsExdev)
{
    vg(nodes[0], "vgA", "ID1");
    vg(nodes[1], "vgB", "ID1");
    pkg *p = fx::add_pkg(c, 1, "p1");
    p->attributes = yo_map_create();
    yo *l = yo_list_create();
    yo_list_append(l, yo_string_create("vgA"));
    yo_map_set(p->attributes, "vg", l);
    EXPECT_EQ(eval(), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(cap.count("The volume group called vgB on node n2 is called vgA on other nodes."), 1);
    EXPECT_EQ(p->error_count, 1);
    ASSERT_EQ(c->cl_vgs.count, 1);
    EXPECT_STREQ(reinterpret_cast<cf_cl_vg *>(c->cl_vgs.first)->name, "vgA");
}

TEST_F(LvmEval, OneNameTwoIdsIsEinval)
{
    vg(nodes[0], "vgA", "ID1");
    vg(nodes[1], "vgA", "ID2");
    EXPECT_EQ(eval(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("Found two volume groups with the same name vgA but different uuids:, ID2 and ID1"), 1);
    EXPECT_EQ(cap.count("Found two volume groups with the same name vgA but different uuids:, ID1 and ID2"), 1);
}

TEST_F(LvmEval, ActivationOnSeveralNodes)
{
    struct Row {
        const char *what;
        uint32_t flags;
        int nodes;
        bool warned;
    } rows[] = {
        {"exclusive, active on two", CF_VG_EXCLUSIVE | CF_VG_ACTIVATED, 2, true},
        {"shared, active on three", CF_VG_SHARED | CF_VG_ACTIVATED, 3, false},
        {"exclusive, active on one", CF_VG_EXCLUSIVE | CF_VG_ACTIVATED, 1, false},
    };
    for (auto &r : rows) {
        reset();
        for (int i = 0; i < 3; i++)
            vg(nodes[size_t(i)], "vgX", "IDX", i < r.nodes ? r.flags : (r.flags & ~CF_VG_ACTIVATED), 7);
        int rc = eval();
        EXPECT_EQ(cap.count("is activated on more than one node"), r.warned ? 1 : 0) << r.what;
        EXPECT_EQ(rc, r.warned ? -1 : 0) << r.what;
        if (r.warned) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(cap.count("The volume group vgX is activated on more than one node:\nn1\nn2\n"), 1);
        }
        auto *g = reinterpret_cast<cf_cl_vg *>(c->cl_vgs.first);
        EXPECT_EQ(g->nodeds.count, 3) << r.what;
        EXPECT_EQ(g->on_all_nodes, 1u) << r.what;
        EXPECT_TRUE(g->flags & CF_CL_VG_MULTI_NODE);
        EXPECT_TRUE(g->flags & CF_CL_VG_ACTIVATED);
    }
}

TEST_F(LvmEval, ConfiguredGroupOnNoNode)
{
    auto *g = cf_append<cf_cl_vg>(c->cl_vgs);
    strcpy(g->name, "vgGone");
    EXPECT_EQ(eval(), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(cap.count("ERROR: Volume Group vgGone is not found on any nodes in the cluster."), 1);
    EXPECT_EQ(cap.count("has an offline(unknown) physical volume on all the nodes"), 1);
    EXPECT_EQ(g->vg_id[0], 0);
}

TEST_F(LvmEval, PhysicalVolumeDifferences)
{
    for (int flags : {0, CF_STOR_FLAG_WRITE_BACK}) {
        reset();
        cf_vg *a = vg(nodes[0], "vgP", "IDP");
        pv(nodes[0], a, "/dev/sda", "SER-A");
        cf_vg *b = vg(nodes[1], "vgP", "IDP");
        pv(nodes[1], b, "/dev/sdq", "SER-B");
        cf_vg *cc = vg(nodes[2], "vgP", "IDP");
        pv(nodes[2], cc, "/dev/sdz", "SER-C");
        int rc = eval(0, flags);
        EXPECT_GE(cap.count("does not appear to have a physical volume corresponding to"), 2);
        EXPECT_GE(cap.count("is configured differently on node"), 2);
        if (flags == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ENXIO);
            EXPECT_EQ(cap.count("must not be used when reapplying"), 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cap.count("must not be used when reapplying"), 1);
        }
    }
    // Same serial numbers under other names: no difference.
    reset();
    pv(nodes[0], vg(nodes[0], "vgS", "IDS"), "/dev/sda", "SAME");
    pv(nodes[1], vg(nodes[1], "vgS", "IDS"), "/dev/sdk", "SAME");
    EXPECT_EQ(eval(), 0);
    EXPECT_EQ(cap.count("configured differently"), 0);
}

TEST_F(LvmEval, OfflineVolumesOnlyWarn)
{
    for (int i = 0; i < 2; i++) {
        cf_vg *v = vg(nodes[size_t(i)], "vgO", "IDO");
        pv(nodes[size_t(i)], v, "unknown device", nullptr);
    }
    pkg *p = fx::add_pkg(c, 1, "p1");
    p->attributes = yo_map_create();
    yo_map_set(p->attributes, "vg", yo_string_create("vgO"));
    EXPECT_EQ(eval(), 0);
    EXPECT_EQ(cap.count("does not appear to have"), 0);
    EXPECT_EQ(cap.count("WARNING: Volume group vgO has an offline(unknown) physical volume"), 1);
    EXPECT_EQ(p->warning_count, 1);
    EXPECT_EQ(p->error_count, 0);
}

TEST_F(LvmEval, ClusterIdMismatch)
{
    uint32_t ours = ntohl(c->cluster.cluster_id);
    vg(nodes[0], "vgF", "IDF", CF_VG_EXCLUSIVE, 500);
    vg(nodes[1], "vgF", "IDF", CF_VG_EXCLUSIVE, 600);
    EXPECT_EQ(eval(), 0);
    EXPECT_EQ(cap.count("Volume group vgF has mismatched cluster ids. (600 != 500)"), 1);
    auto lines = cap.lines();
    for (auto &l : lines)
        if (l.text.find("mismatched") != std::string::npos) {
            EXPECT_EQ(l.category, CL_LOG_EVENT);
        }

    reset();
    vg(nodes[0], "vgF", "IDF", CF_VG_EXCLUSIVE, 500);
    vg(nodes[1], "vgF", "IDF", CF_VG_EXCLUSIVE, ours);
    EXPECT_EQ(eval(), -1);
    EXPECT_EQ(errno, EXDEV);
    for (auto &l : cap.lines())
        if (l.text.find("mismatched") != std::string::npos) {
            EXPECT_EQ(l.category, CL_LOG_EXTERNAL_ERROR);
        }
}

TEST_F(LvmEval, MarksWithoutClusterIdAndClusterVolumes)
{
    cf_vg *v = vg(nodes[0], "vgM", "IDM", CF_VG_EXCLUSIVE, 0);
    pv(nodes[0], v, "/dev/sda", "S1", "PVID1");
    pv(nodes[1], vg(nodes[1], "vgM", "IDM", 0, 9), "/dev/sdb", "S1", "PVID1");
    strcpy(c->cluster.first_cluster_lock_vg, "vgM");
    strcpy(nodes[0]->node.first_lock_pv, "/dev/sda");
    strcpy(reinterpret_cast<cf_pv *>(v->pvs.first)->intf_type, "iscsi");
    EXPECT_EQ(eval(0x800), 0);
    EXPECT_EQ(cap.count("has an inconsistent cluster configuration."), 1);
    EXPECT_EQ(cap.count("has inconsistent cluster configuration data"), 1);
    EXPECT_STREQ(nodes[0]->node.first_lock_pv_type, "iscsi");
    auto *g = reinterpret_cast<cf_cl_vg *>(c->cl_vgs.first);
    EXPECT_EQ(g->on_all_nodes, 0u);
    ASSERT_EQ(g->pvs.count, 1);
    EXPECT_STREQ(reinterpret_cast<cf_pv *>(g->pvs.first)->pv_id, "PVID1");
    EXPECT_NE(cf_lookup_cl_device(c, "PVID1"), nullptr);
    // again, without cluster devices: the list is rebuilt, not doubled
    while (c->cl_devices.first != nullptr) {
        auto *d = reinterpret_cast<cf_cl_device *>(c->cl_devices.first);
        cf_destroy_cl_device(c, &d);
    }
    EXPECT_EQ(eval(0x800 | 0x100), 0);
    EXPECT_EQ(g->pvs.count, 1);
    EXPECT_EQ(c->cl_devices.count, 0);
}

} // namespace
