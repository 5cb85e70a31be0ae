// The disk query on in-memory records and replies: the
// request's size, flags and version word; the reply reader (short
// descriptors, old ids, more or fewer than asked, malformed chains); the
// device records a descriptor makes; the lock devices and the iSCSI test.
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

cf_diskd named(const char *dev)
{
    cf_diskd d{};
    strncpy(d.dev_file, dev, sizeof d.dev_file);
    return d;
}

// A reply of version v holding the descriptors, each `size` bytes long.
std::vector<uint8_t> reply(uint32_t v, const std::vector<cf_diskd> &ds, uint32_t size = CF_DISKD_SIZE,
                           uint32_t count = UINT32_MAX)
{
    uint32_t off = 48;
    std::vector<uint8_t> b(off + ds.size() * size);
    hm_put_be32(b.data(), v);
    hm_put_be32(b.data() + 4, DISK_QUERY_ACK);
    hm_put_be32(b.data() + 32, off);
    hm_put_be32(b.data() + 36, count == UINT32_MAX ? uint32_t(ds.size()) : count);
    for (size_t i = 0; i < ds.size(); i++) {
        uint32_t at = off + uint32_t(i) * size;
        memcpy(b.data() + at, &ds[i], size);
        hm_put_be32(b.data() + at, i + 1 < ds.size() ? at + size : 0);
    }
    return b;
}

struct DiskQuery : ::testing::Test {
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

TEST_F(DiskQuery, RequestSizeFlagsAndVersion)
{
    uint32_t len = 0;
    uint8_t *m = cf_disk_query_req_build(n, 0x40, 0, nullptr, 0, &len, nullptr);
    EXPECT_EQ(len, 44u + uint32_t(cf_local_hdr_length));
    EXPECT_EQ(hm_get_be32(m + 40), 0x3u);
    EXPECT_EQ(hm_get_be32(m + 36), 0u);
    EXPECT_EQ(hm_get_be32(m), 33u);
    hm_free(m);
    m = cf_disk_query_req_build(n, 0x40, CF_STOR_NEW_DEVICE_PER_PATH, nullptr, 0, &len, nullptr);
    EXPECT_EQ(hm_get_be32(m + 40), 0x23u);
    hm_free(m);
    EXPECT_EQ(cf_disk_query_flags(0x1c0, 0, 1), 0xcu);
    EXPECT_EQ(cf_disk_query_flags(0x80, 0, 1), 0x5u);

    n->config_message_version = 7;
    cf_diskd ds[2] = {named("/dev/sda"), named("/dev/sdb")};
    {
        // Every descriptor sent is logged once, in the order sent.
        hmtest::LogCapture cap;
        m = cf_disk_query_req_build(n, 0x80, 0, ds, 2, &len, nullptr);
        std::vector<std::string> sent;
        for (const auto &l : cap.lines())
            if (l.text.rfind("diskd ", 0) == 0)
                sent.push_back(l.text.substr(0, l.text.find(',')));
        EXPECT_EQ(sent, (std::vector<std::string>{"diskd /dev/sda", "diskd /dev/sdb"}));
    }
    EXPECT_EQ(hm_get_be32(m), 7u);
    uint32_t off = hm_get_be32(m + 32);
    EXPECT_EQ(len, off + 2 * CF_DISKD_SIZE);
    EXPECT_EQ(hm_get_be32(m + off), off + CF_DISKD_SIZE);
    EXPECT_EQ(hm_get_be32(m + off + CF_DISKD_SIZE), 0u);
    EXPECT_STREQ(reinterpret_cast<cf_diskd *>(m + off + CF_DISKD_SIZE)->dev_file, "/dev/sdb");
    hm_free(m);
    n->config_message_version = 8;
    m = cf_disk_query_req_build(n, 0x80, 0, ds, 1, &len, nullptr);
    EXPECT_EQ(hm_get_be32(m), 33u);
    hm_free(m);
}

TEST_F(DiskQuery, ShortDescriptorsKeepTheRequestsId)
{
    std::vector<cf_diskd> in(2);
    for (auto &d : in) {
        d = named("/dev/x");
        strcpy(d.ssn, "SER");
        strcpy(d.id, "REPLY-ID");
    }
    auto r = reply(33, in, 532);
    cf_diskd mine[2] = {named("/dev/a"), named("/dev/b")};
    strcpy(mine[0].id, "KEEP0");
    strcpy(mine[1].id, "KEEP1");
    cf_diskd *p = mine;
    int count = 2;
    ASSERT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(mine[0].ssn, "SER");
    EXPECT_STREQ(mine[0].id, "KEEP0");
    EXPECT_STREQ(mine[1].id, "KEEP1");
    EXPECT_STREQ(mine[1].dev_file, "/dev/x");
}

TEST_F(DiskQuery, OldIdWords)
{
    std::vector<cf_diskd> in(3);
    uint32_t a = 0x0000abcd, z = 0, bw = 0x12345678;
    memcpy(&in[0].old_id1, &a, 4);
    memcpy(&in[0].old_id2, &z, 4);
    memcpy(&in[1].old_id1, &a, 4);
    memcpy(&in[1].old_id2, &bw, 4);
    strcpy(in[2].id, "NEWSTYLE");
    auto r = reply(21, in);
    cf_diskd *p = nullptr;
    int count = 0;
    ASSERT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(p[0].id, "");
    EXPECT_STREQ(p[1].id, "0000abcd12345678");
    EXPECT_EQ(strlen(p[1].id), 16u);
    EXPECT_STREQ(p[2].id, ""); // both old words 0 at version 21
    hm_free(p);
    r = reply(22, in);
    count = 0;
    ASSERT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), 0);
    EXPECT_STREQ(p[2].id, "NEWSTYLE");
    hm_free(p);
}

TEST_F(DiskQuery, MoreOrFewerThanAsked)
{
    hmtest::LogCapture cap;
    std::vector<cf_diskd> in(3, named("/dev/r"));
    auto r = reply(33, in);
    cf_diskd mine[2] = {named("/dev/a"), named("/dev/b")};
    cf_diskd *p = mine;
    int count = 2;
    ASSERT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(cap.count("returned more devices (3) than requested (2)"), 1);
    cf_diskd four[4] = {};
    p = four;
    count = 4;
    ASSERT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cap.count("found 3 of the 4 requested devices"), 1);
}

TEST_F(DiskQuery, MalformedRepliesAreRefused)
{
    std::vector<cf_diskd> in(3, named("/dev/r"));
    auto good = reply(33, in);
    cf_diskd *p = nullptr;
    int count = 0;
    // cut short
    auto r = good;
    r.resize(r.size() - 10);
    EXPECT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), EPROTO);
    EXPECT_EQ(p, nullptr);
    // a chain that goes backwards
    r = good;
    hm_put_be32(r.data() + 48 + CF_DISKD_SIZE, 48);
    EXPECT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), EPROTO);
    // a chain leading outside
    r = good;
    hm_put_be32(r.data() + 48 + CF_DISKD_SIZE, 0x7fffffff);
    EXPECT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), EPROTO);
    // a huge count
    r = good;
    hm_put_be32(r.data() + 36, 0xffffffff);
    EXPECT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), EPROTO);
    // descriptor offset outside
    r = good;
    hm_put_be32(r.data() + 32, uint32_t(r.size()));
    EXPECT_EQ(disk_query_ack_save(r.data(), n, &p, &count, uint32_t(r.size()), nullptr), EPROTO);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(DiskQuery, DescriptorToDeviceRecord)
{
    cf_diskd d = named("/dev/sda");
    strcpy(d.id, "DISK1");
    strcpy(d.ssn, "WWID1");
    strcpy(d.intf_type, "iscsi");
    strcpy(d.hw_path, "0/1/2");
    d.flags = htonl(0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100);
    ASSERT_EQ(diskd_to_node(n, &d, 0, nullptr), 0);
    ASSERT_EQ(n->devices.count, 1);
    auto *dv = reinterpret_cast<cf_device *>(n->devices.first);
    EXPECT_EQ(dv->flags, 0x1u | 0x4 | 0x80000000u | 0x2 | 0x8 | 0x10 | 0x20 | 0x40);
    EXPECT_STREQ(dv->ssn, "WWID1");
    EXPECT_STREQ(dv->intf_type, "iscsi");
    ASSERT_EQ(dv->paths.count, 1);
    auto *p = reinterpret_cast<cf_device_path *>(dv->paths.first);
    EXPECT_EQ(p->node_id, 1u);
    EXPECT_STREQ(p->hw_path, "0/1/2");

    // one flag at a time maps to its device flag
    const uint32_t map[][2] = {{0x2, 0x1}, {0x4, 0x4}, {0x8, 0x80000000u}, {0x10, 0x2},
                               {0x20, 0x8}, {0x40, 0x10}, {0x80, 0x20}, {0x100, 0x40}};
    for (auto &m : map) {
        cf_node *o = fx::add_node(c, 100 + m[0], ("f" + std::to_string(m[0])).c_str());
        cf_diskd e = named("/dev/q");
        e.flags = htonl(m[0]);
        diskd_to_node(o, &e, 0, nullptr);
        EXPECT_EQ(reinterpret_cast<cf_device *>(o->devices.first)->flags, m[1]) << m[0];
    }

    // a second path of a known disk id: a path entry
    cf_diskd d2 = named("/dev/sdb");
    strcpy(d2.id, "DISK1");
    ASSERT_EQ(diskd_to_node(n, &d2, 0, nullptr), 0);
    EXPECT_EQ(n->devices.count, 1);
    EXPECT_EQ(dv->paths.count, 2);
    EXPECT_EQ(get_num_node_device_paths(n), 2);
    // the same path again: no new entry
    diskd_to_node(n, &d2, 0, nullptr);
    EXPECT_EQ(dv->paths.count, 2);
    // with 0x80000 a new record
    cf_diskd d3 = named("/dev/sdc");
    strcpy(d3.id, "DISK1");
    diskd_to_node(n, &d3, CF_STOR_NEW_DEVICE_PER_PATH, nullptr);
    EXPECT_EQ(n->devices.count, 2);

    cf_diskd out[3] = {};
    node_devs_to_diskds(n, out, 3, nullptr);
    EXPECT_STREQ(out[0].dev_file, "/dev/sda");
    EXPECT_STREQ(out[1].dev_file, "/dev/sdb");
    EXPECT_STREQ(out[2].dev_file, "/dev/sdc");
    EXPECT_EQ(diskd_find(out, 3, "/dev/sdb"), 1);
    EXPECT_EQ(diskd_find(out, 3, "/dev/none"), -1);
}

TEST_F(DiskQuery, LockDevicesAndInterfaceType)
{
    strcpy(n->node.first_lock_pv, "/dev/lock");
    cf_node *m = fx::add_node(c, 2, "n2");
    strcpy(m->node.first_lock_pv, "/dev/lock");
    strcpy(m->node.second_lock_pv, "/dev/lock2");
    EXPECT_EQ(cf_populate_node_device_lock(c, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n->devices.count, 1); // nodes before the failing one keep theirs
    strcpy(c->cluster.second_cluster_lock_vg, "vglock2");
    EXPECT_EQ(cf_populate_node_device_lock(c, nullptr), -1); // n1 has no second PV
    strcpy(n->node.second_lock_pv, "/dev/lock2");
    ASSERT_EQ(cf_populate_node_device_lock(c, nullptr), 0);
    EXPECT_EQ(n->devices.count, 2);
    EXPECT_EQ(m->devices.count, 2);
    auto *dv = reinterpret_cast<cf_device *>(m->devices.first);
    strcpy(dv->intf_type, "fibre");
    cf_private_evaluate_device_config(c, 0, nullptr);
    EXPECT_STREQ(m->node.first_lock_pv_type, "fibre");

    EXPECT_EQ(cf_is_device_interface_type_iSCSI("my-iscsi-x", nullptr), 1);
    EXPECT_EQ(cf_is_device_interface_type_iSCSI("isvctlr", nullptr), 1);
    EXPECT_EQ(cf_is_device_interface_type_iSCSI("scsi", nullptr), 0);
    EXPECT_EQ(cf_is_device_interface_type_iSCSI("unknown", nullptr), 0);
    EXPECT_EQ(cf_is_device_interface_type_iSCSI(nullptr, nullptr), 0);
}

TEST_F(DiskQuery, RecordCopyCarriesTheStorageMembers)
{
    cf_diskd d = named("/dev/sda");
    strcpy(d.id, "DISK1");
    strcpy(d.ssn, std::string(255, 'w').c_str());
    strcpy(d.intf_type, "iscsi");
    strcpy(d.hw_path, "0/1");
    strcpy(d.disk_name, "c0t0");
    d.reserved = 77;
    d.flags = htonl(0x20);
    diskd_to_node(n, &d, 0, nullptr);
    auto *v = cf_append<cf_vg>(n->vgs);
    strcpy(v->name, "vg1");
    v->flags = CF_VG_EXCLUSIVE | CF_VG_ACTIVATED | CF_VG_ACTIVATED_SHARED;
    v->number = 4;
    v->lock_capable = 1;
    auto *pv = cf_append<cf_pv>(v->pvs);
    strcpy(pv->attr, "attr");
    strcpy(pv->intf_type, "fc");
    auto *lv = cf_append<cf_lv>(v->lvs);
    lv->number = 2;
    lv->flags = CF_LV_MOUNTED;
    strcpy(lv->mount_dir, "/mnt/a");
    auto *g = cf_append<cf_cl_vg>(c->cl_vgs);
    g->flags = CF_CL_VG_MULTI_NODE | CF_CL_VG_ACTIVATED_SHARED | CF_VG_WANT_SHARED;
    g->on_all_nodes = 1;

    cl *copy = nullptr;
    ASSERT_EQ(cf_duplicate_cluster(c, &copy, nullptr), 0);
    cf_node *m = reinterpret_cast<cf_node *>(copy->nodes.first);
    auto *dv = reinterpret_cast<cf_device *>(m->devices.first);
    EXPECT_EQ(dv->flags, uint32_t(CF_DEV_FS));
    EXPECT_EQ(strlen(dv->ssn), 255u);
    EXPECT_EQ(dv->reserved, 77u);
    EXPECT_STREQ(dv->disk_name, "c0t0");
    EXPECT_STREQ(dv->intf_type, "iscsi");
    auto *p = reinterpret_cast<cf_device_path *>(dv->paths.first);
    EXPECT_EQ(p->node_id, 1u);
    EXPECT_STREQ(p->hw_path, "0/1");
    EXPECT_STREQ(p->disk_id, "DISK1");
    auto *cv = reinterpret_cast<cf_vg *>(m->vgs.first);
    EXPECT_EQ(cv->flags, uint32_t(CF_VG_EXCLUSIVE | CF_VG_ACTIVATED)); // without activated-shared
    EXPECT_EQ(cv->number, 4u);
    EXPECT_EQ(cv->lock_capable, 1u);
    EXPECT_STREQ(reinterpret_cast<cf_pv *>(cv->pvs.first)->attr, "attr");
    auto *cl2 = reinterpret_cast<cf_lv *>(cv->lvs.first);
    EXPECT_EQ(cl2->flags, uint32_t(CF_LV_MOUNTED));
    EXPECT_STREQ(cl2->mount_dir, "/mnt/a");
    auto *cg = reinterpret_cast<cf_cl_vg *>(copy->cl_vgs.first);
    EXPECT_EQ(cg->flags, uint32_t(CF_CL_VG_MULTI_NODE | CF_VG_WANT_SHARED)); // without 0x10
    EXPECT_EQ(cg->on_all_nodes, 1u);
    fx::free_cluster(copy);
}

} // namespace
