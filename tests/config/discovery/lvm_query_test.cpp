// The volume-group query on in-memory records and replies: the request's
// scope word and size, the reply reader (short descriptors keep the
// caller's ids, old ids, counts against what was asked, chains that leave
// the message), the fillers and the merge into a node's volume groups.
#include "config/discovery/cf_storage_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

struct Group {
    std::string name, id;
    uint32_t flags = 0, clid = 0, old1 = 0, old2 = 0;
    std::vector<std::string> pvs; // device names; pv id = name + "-id"
    std::vector<std::string> lvs;
};

// A conforming reply: each vgd (vgd_size bytes) followed by its pvds and lvds.
std::vector<uint8_t> reply(uint32_t version, const std::vector<Group> &gs, uint32_t vgd_size = CF_VGD_SIZE,
                           uint32_t count = UINT32_MAX)
{
    std::vector<uint8_t> b(44);
    hm_put_be32(b.data(), version);
    hm_put_be32(b.data() + 4, LVM_QUERY_ACK);
    hm_put_be32(b.data() + 32, 44);
    hm_put_be32(b.data() + 36, count == UINT32_MAX ? uint32_t(gs.size()) : count);
    std::vector<uint32_t> vg_at;
    for (const Group &g : gs) {
        uint32_t at = uint32_t(b.size());
        vg_at.push_back(at);
        b.resize(at + vgd_size);
        cf_vgd v{};
        strncpy(v.name, g.name.c_str(), sizeof v.name - 1);
        strncpy(v.id, g.id.c_str(), sizeof v.id - 1);
        v.flags = htonl(g.flags);
        v.cluster_id = htonl(g.clid);
        v.number = htonl(3);
        memcpy(&v.old_id1, &g.old1, 4);
        memcpy(&v.old_id2, &g.old2, 4);
        uint32_t pv_at = at + vgd_size;
        uint32_t lv_at = pv_at + uint32_t(g.pvs.size()) * CF_PVD_SIZE;
        v.pv_off = htonl(g.pvs.empty() ? 0 : pv_at);
        v.pv_count = htonl(uint32_t(g.pvs.size()));
        v.lv_off = htonl(g.lvs.empty() ? 0 : lv_at);
        v.lv_count = htonl(uint32_t(g.lvs.size()));
        memcpy(b.data() + at, &v, vgd_size);
        for (size_t k = 0; k < g.pvs.size(); k++) {
            cf_pvd p{};
            uint32_t pa = pv_at + uint32_t(k) * CF_PVD_SIZE;
            p.next = htonl(k + 1 < g.pvs.size() ? pa + CF_PVD_SIZE : 0);
            strncpy(p.name, g.pvs[k].c_str(), sizeof p.name - 1);
            strncpy(p.id, (g.pvs[k] + "-id").c_str(), sizeof p.id - 1);
            memcpy(&p.old_id1, &g.old1, 4);
            memcpy(&p.old_id2, &g.old2, 4);
            strcpy(p.intf_type, "iscsi");
            strcpy(p.attr, "hw");
            b.resize(pa + CF_PVD_SIZE);
            memcpy(b.data() + pa, &p, CF_PVD_SIZE);
        }
        for (size_t k = 0; k < g.lvs.size(); k++) {
            cf_lvd l{};
            uint32_t la = lv_at + uint32_t(k) * CF_LVD_SIZE;
            l.next = htonl(k + 1 < g.lvs.size() ? la + CF_LVD_SIZE : 0);
            strncpy(l.name, g.lvs[k].c_str(), sizeof l.name - 1);
            l.flags = htonl(0x3);
            strcpy(l.mount_dir, "/mnt/x");
            b.resize(la + CF_LVD_SIZE);
            memcpy(b.data() + la, &l, CF_LVD_SIZE);
        }
    }
    for (size_t i = 0; i + 1 < vg_at.size(); i++)
        hm_put_be32(b.data() + vg_at[i], vg_at[i + 1]);
    return b;
}

struct Tables {
    cf_vgd *vgds = nullptr;
    int num = 0;
    cf_pvd **pvds = nullptr;
    int *num_pvds = nullptr;
    cf_lvd **lvds = nullptr;
    int *num_lvds = nullptr;
    ~Tables() { cf_free_lvm_tables(&vgds, num, &pvds, &num_pvds, &lvds, &num_lvds); }
    int save(const std::vector<uint8_t> &r, const cf_node *n)
    {
        return lvm_query_ack_save(r.data(), n, &vgds, &num, &pvds, &num_pvds, &lvds, &num_lvds,
                                  uint32_t(r.size()), nullptr);
    }
};

struct LvmQuery : ::testing::Test {
    cl *c = nullptr;
    cf_node *n = nullptr;
    void SetUp() override
    {
        cf_msg_init(nullptr);
        c = fx::new_cluster(7, "c1");
        n = fx::add_node(c, 1, "n1");
        n->config_message_version = 33;
    }
    void TearDown() override { fx::free_cluster(c); }
};

TEST_F(LvmQuery, RequestScopeWordAndSize)
{
    EXPECT_EQ(cf_lvm_query_scope(0x200), 0x3u);
    EXPECT_EQ(cf_lvm_query_scope(0x800), 0x1Eu);
    EXPECT_EQ(cf_lvm_query_scope(0x400), 0x17u);
    uint32_t len = 0;
    uint8_t *m = cf_lvm_query_req_build(n, 0x200, nullptr, 0, &len);
    EXPECT_EQ(len, 44u + uint32_t(cf_local_hdr_length));
    EXPECT_EQ(hm_get_be32(m + 4), uint32_t(LVM_QUERY_REQ));
    hm_free(m);
    cf_vgd v[2] = {};
    strcpy(v[1].name, "vg2");
    n->config_message_version = 6;
    m = cf_lvm_query_req_build(n, 0x800, v, 2, &len);
    uint32_t off = hm_get_be32(m + 32);
    EXPECT_EQ(len, off + 2 * CF_VGD_SIZE);
    EXPECT_EQ(hm_get_be32(m), 6u);
    EXPECT_EQ(hm_get_be32(m + off), off + CF_VGD_SIZE);
    EXPECT_EQ(hm_get_be32(m + off + CF_VGD_SIZE), 0u);
    EXPECT_EQ(hm_get_be32(m + 40), 0x1Eu);
    hm_free(m);
}

TEST_F(LvmQuery, ShortVgdsKeepTheCallersIds)
{
    std::vector<Group> gs = {{"vg1", "REPLY1", 0x1, 0, 0, 0, {"/dev/sda"}, {"lv1"}},
                             {"vg2", "REPLY2", 0, 0, 0, 0, {"/dev/sdb", "/dev/sdc"}, {}}};
    auto r = reply(33, gs, 80);
    Tables t;
    t.vgds = static_cast<cf_vgd *>(hm_alloc(2 * sizeof(cf_vgd)));
    memset(t.vgds, 0, 2 * sizeof(cf_vgd));
    strcpy(t.vgds[0].id, "MINE1");
    strcpy(t.vgds[1].id, "MINE2");
    t.num = 2;
    ASSERT_EQ(t.save(r, n), 0);
    EXPECT_EQ(t.num, 2);
    EXPECT_STREQ(t.vgds[0].id, "MINE1");
    EXPECT_STREQ(t.vgds[1].id, "MINE2");
    EXPECT_STREQ(t.vgds[1].name, "vg2");
    ASSERT_EQ(t.num_pvds[1], 2);
    EXPECT_STREQ(t.pvds[1][1].name, "/dev/sdc");
    EXPECT_STREQ(t.pvds[1][1].id, "/dev/sdc-id");
    ASSERT_EQ(t.num_lvds[0], 1);
    EXPECT_STREQ(t.lvds[0][0].mount_dir, "/mnt/x");
    EXPECT_EQ(t.num_lvds[1], 0);
    EXPECT_EQ(t.lvds[1], nullptr);
}

TEST_F(LvmQuery, OldIds)
{
    std::vector<Group> gs = {{"vg1", "", 0, 0, 0, 0x1234, {"/dev/sda"}, {}}};
    Tables t;
    ASSERT_EQ(t.save(reply(21, gs), n), 0);
    ASSERT_EQ(t.num, 1);
    EXPECT_STREQ(t.vgds[0].id, "0000000000001234");
    EXPECT_STREQ(t.pvds[0][0].id, "");
    Tables u;
    ASSERT_EQ(u.save(reply(22, gs), n), 0);
    EXPECT_STREQ(u.pvds[0][0].id, "/dev/sda-id");
}

TEST_F(LvmQuery, CountsAgainstWhatWasAsked)
{
    hmtest::LogCapture cap;
    std::vector<Group> gs = {{"vg1", "A", 0, 0, 0, 0, {}, {}}, {"vg2", "B", 0, 0, 0, 0, {}, {}}};
    Tables t;
    t.vgds = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd)));
    memset(t.vgds, 0, sizeof(cf_vgd));
    t.num = 1;
    EXPECT_EQ(t.save(reply(33, gs), n), E2BIG);
    EXPECT_EQ(cap.count("are less than reply (2)"), 1);
    EXPECT_EQ(t.save(reply(33, {}), n), EINVAL);
    EXPECT_EQ(cap.count("Number of volume groups is zero"), 1);
}

TEST_F(LvmQuery, ChainsLeavingTheMessageAreRefused)
{
    std::vector<Group> gs = {{"vg1", "A", 0, 0, 0, 0, {"/dev/a", "/dev/b"}, {"l1", "l2"}},
                             {"vg2", "B", 0, 0, 0, 0, {}, {}}};
    auto good = reply(33, gs);
    {
        Tables t;
        ASSERT_EQ(t.save(good, n), 0);
    }
    uint32_t lv_at = 44 + CF_VGD_SIZE + 2 * CF_PVD_SIZE;
    struct Row {
        const char *what;
        uint32_t at, value;
    } rows[] = {
        {"an lvd chain leaving the message", lv_at, 0x7ffffff0},
        {"an lvd chain going back", lv_at, 44},
        {"a pvd chain leaving the message", 44 + CF_VGD_SIZE, 0xfffffff0},
        {"a pv count no message holds", 44 + 60, 0x10000000},
        {"an lv count no message holds", 44 + 68, 0x10000000},
        {"a vgd chain leaving the message", 44, 0x7fffffff},
        {"a vgd count no message holds", 36, 0x1000000},
    };
    for (auto &row : rows) {
        auto r = good;
        hm_put_be32(r.data() + row.at, row.value);
        Tables t;
        EXPECT_EQ(t.save(r, n), EPROTO) << row.what;
    }
    // The last lvd cut short by the message's end is copied as far as it goes.
    auto r = good;
    r.resize(r.size() - 1000);
    Tables t;
    ASSERT_EQ(t.save(r, n), EPROTO); // the second vgd is gone too
    std::vector<Group> one = {{"vg1", "A", 0, 0, 0, 0, {}, {"l1"}}};
    r = reply(33, one);
    r.resize(r.size() - 1000);
    Tables u;
    ASSERT_EQ(u.save(r, n), 0);
    EXPECT_STREQ(u.lvds[0][0].name, "l1");
    EXPECT_EQ(u.lvds[0][0].mount_dir[1023], 0);
}

TEST_F(LvmQuery, MergeKeepsTheFirstListsAndRefreshesFlags)
{
    std::vector<Group> gs = {{"vg1", "ID1", 0x1 | 0x2 | 0x10, 5, 0, 0, {"/dev/a"}, {"l1"}}};
    Tables t;
    ASSERT_EQ(t.save(reply(33, gs), n), 0);
    int err = 0;
    after_recv_lvm_query(n, 0x200, t.vgds, t.num, t.pvds, t.num_pvds, t.lvds, t.num_lvds, &err, nullptr);
    ASSERT_EQ(n->vgs.count, 1);
    cf_vg *vg = cf_lookup_vg(n, "ID1");
    ASSERT_NE(vg, nullptr);
    EXPECT_EQ(vg->flags, uint32_t(CF_VG_ACTIVATED | CF_VG_EXCLUSIVE));
    EXPECT_EQ(vg->cluster_id, 5u);
    EXPECT_EQ(vg->number, 3u);
    EXPECT_EQ(vg->lock_capable, 1u);
    ASSERT_EQ(vg->pvs.count, 1);
    EXPECT_STREQ(reinterpret_cast<cf_pv *>(vg->pvs.first)->intf_type, "iscsi");
    EXPECT_NE(cf_lookup_pv_by_name(vg, "/dev/a"), nullptr);
    cf_lv *lv = reinterpret_cast<cf_lv *>(vg->lvs.first);
    EXPECT_EQ(lv->flags, 0x3u);

    // found again: flags refreshed, lists kept, lock flag off without 0x10
    std::vector<Group> again = {{"vg1", "ID1", 0x4 | 0x8, 0, 0, 0, {"/dev/x", "/dev/y"}, {}}};
    Tables u;
    ASSERT_EQ(u.save(reply(33, again), n), 0);
    after_recv_lvm_query(n, 0x200, u.vgds, u.num, u.pvds, u.num_pvds, u.lvds, u.num_lvds, &err, nullptr);
    EXPECT_EQ(n->vgs.count, 1);
    EXPECT_EQ(vg->flags, uint32_t(CF_VG_SHARED | CF_VG_ACTIVATED_SHARED));
    EXPECT_EQ(vg->cluster_id, 0u);
    EXPECT_EQ(vg->lock_capable, 0u);
    EXPECT_EQ(vg->pvs.count, 1);
    EXPECT_EQ(vg->lvs.count, 1);
    // an old peer: lock-capable whatever the flag
    n->config_message_version = 21;
    after_recv_lvm_query(n, 0x200, u.vgds, u.num, u.pvds, u.num_pvds, u.lvds, u.num_lvds, &err, nullptr);
    EXPECT_EQ(vg->lock_capable, 1u);

    // fillers
    cf_vgd v[1];
    EXPECT_EQ(node_vgs_to_vgds(n, v, 1, nullptr), 1);
    EXPECT_STREQ(v[0].id, "ID1");
    EXPECT_EQ(ntohl(v[0].number), 3u);
    auto *cv = cf_append<cf_cl_vg>(c->cl_vgs);
    strcpy(cv->name, "cvg");
    strcpy(cv->vg_id, "CID");
    EXPECT_EQ(cl_vgs_to_vgds(c, v, 1, nullptr), 1);
    EXPECT_STREQ(v[0].name, "cvg");
    EXPECT_STREQ(v[0].id, "");
    auto *pe = cf_append<cf_pkg_vg>(c->vm_vgs);
    strcpy(cf_append<cf_pkg_vg_name>(pe->names)->name, "pvg");
    EXPECT_EQ(package_vgs_to_vgds(pe, v, 1, nullptr), 1);
    EXPECT_STREQ(v[0].name, "pvg");
}

} // namespace
