// The cluster-lock checks on small records: lock LUN paths of two nodes
// (device types, partition suffixes, WWIDs, unusable devices, a node
// without a device record), the quorum-server settings (the polling
// interval parsed before it becomes microseconds), the lock kinds of the
// cluster flags, lock volume groups and physical volumes (iSCSI, one
// volume as first and second), volume groups of another cluster and
// shared activation during a node change; then the owner line of
// hxlockvol, the lock paths and the ownership rule of the start commands.
#include "config/discovery/cf_cluster_lock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_qsip.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

// Every captured message in order, one after another.
std::string all_text(const hmtest::LogCapture &log)
{
    std::string s;
    for (const auto &l : log.lines())
        s += l.text;
    return s;
}

struct Device {
    std::string path, ssn;
    uint32_t flags = 0;
    std::string disk_id = "";
};

struct LockTest : ::testing::Test {
    cl *c = nullptr;
    hmtest::LogCapture log;
    void TearDown() override
    {
        if (c != nullptr)
            fx::free_cluster(c);
        cf_reset_structured_output_for_test();
    }
    // A lock LUN cluster whose node i names devs[i] (a device record of
    // that path unless its serial is "-").
    void lun(const std::vector<Device> &devs)
    {
        c = fx::new_cluster(7, "c1");
        c->cluster.flags = htonl(BCONFIG_CL_LOCK_LUN);
        for (size_t i = 0; i < devs.size(); i++) {
            cf_node *n = fx::add_node(c, uint32_t(i + 1), ("n" + std::to_string(i + 1)).c_str());
            strcpy(n->node.first_lock_pv, devs[i].path.c_str());
            if (devs[i].ssn == "-")
                continue;
            auto *d = cf_append<cf_device>(n->devices);
            strcpy(d->name, devs[i].path.c_str());
            strcpy(d->ssn, devs[i].ssn.c_str());
            strcpy(d->disk_id, devs[i].disk_id.c_str());
            d->flags = devs[i].flags;
            strcpy(cf_append<cf_device_path>(d->paths)->path, devs[i].path.c_str());
        }
    }
    uint32_t lock_errors() const { return c->verify_counts[CF_LOCK_ERROR_COUNT]; }
};

TEST_F(LockTest, LockLunPathsOfTwoNodes)
{
    const std::string mismatch_sdb =
        "ERROR: Physical lock lun device \"/dev/sdc1\" is partitioned on node \"n2\" whereas physical lock lun "
        "device \"/dev/sdb\" on node \"n1\" is not partitioned.\nThis inconsistency needs to be corrected before "
        "proceeding.\n";
    auto two_space = [](const char *a, const char *b) {
        return std::string("ERROR: Physical lock lun  device \"") + a +
               "\" on node \"n1\" does not correspond to the same device as the physical lock lun device  \"" + b +
               "\" specified for node \"n2\". It cannot be used for cluster lock.\n";
    };
    auto wwn = [](const char *a, const char *wa, const char *b, const char *wb) {
        return std::string("ERROR: The Physical lock lun device \"") + a + "\" on node \"n1\" has  wwn \"" + wa +
               "\" \n       The physical lock lun device \"" + b + "\" on node \"n2\" has  wwn \"" + wb + "\" \n";
    };
    struct Row {
        const char *what;
        std::vector<Device> devs;
        int rc;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    } rows[] = {
        {"whole disk and a partition",
         {{"/dev/sdb", "W1"}, {"/dev/sdc1", "W1"}},
         -1,
         {mismatch_sdb},
         {"Validation passed"}},
        {"the partition first, the whole disk second",
         {{"/dev/sdc1", "W1"}, {"/dev/sdb", "W1"}},
         -1,
         {"ERROR: Physical lock lun device \"/dev/sdc1\" is partitioned on node \"n1\" whereas physical lock lun "
          "device \"/dev/sdb\" on node \"n2\" is not partitioned.\n"},
         {}},
        {"the same partition of one disk", {{"/dev/sdb1", "W1"}, {"/dev/sdc1", "W1"}}, 0,
         {"Validation passed for Lock Lun device: /dev/sdb1\n"}, {"ERROR"}},
        {"two partitions of one disk",
         {{"/dev/sdb1", "W1"}, {"/dev/sdc2", "W1"}},
         -1,
         {two_space("/dev/sdb1", "/dev/sdc2"), wwn("/dev/sdb1", "W1", "/dev/sdc2", "W1")},
         {"Validation passed"}},
        {"one partition of two disks",
         {{"/dev/sdb1", "W1"}, {"/dev/sdc1", "W2"}},
         -1,
         {two_space("/dev/sdb1", "/dev/sdc1"), wwn("/dev/sdb1", "W1", "/dev/sdc1", "W2")},
         {}},
        {"multipath suffixes p1 and part1",
         {{"/dev/mapper/mpathap1", "W1"}, {"/dev/mapper/mpatha_part1", "W1"}},
         -1,
         {two_space("/dev/mapper/mpathap1", "/dev/mapper/mpatha_part1")},
         {}},
        {"one multipath disk", {{"/dev/mapper/mpatha", "W1"}, {"/dev/mapper/mpathb", "W1"}}, 0,
         {"Validation passed"}, {}},
        {"two multipath disks",
         {{"/dev/mapper/mpatha", "W1"}, {"/dev/mapper/mpathb", "W2"}},
         -1,
         {"ERROR: Physical lock lun device \"/dev/mapper/mpatha\" on node \"n1\" does not correspond to the same "
          "device as the physical lock lun device  \"/dev/mapper/mpathb\" specified for node \"n2\"."},
         {"lun  device"}},
        {"sd and mapper", {{"/dev/sdb1", "W1"}, {"/dev/mapper/mpathap1", "W1"}}, -1,
         {"ERROR: CLUSTER_LOCK_LUN must be of same device type on all nodes\n"}, {"wwn"}},
        {"a boot disk warns", {{"/dev/sdb1", "W1", CF_DEV_BOOT}, {"/dev/sdc1", "W1"}}, 0,
         {"WARNING: Device /dev/sdb1 is specified as a lock lun device, but it is a boot device on node n1.\n",
          "Validation passed"},
         {}},
        {"a disk of LVM", {{"/dev/sdb1", "W1", 0, "LVMID"}, {"/dev/sdc1", "W1"}}, -1,
         {"ERROR: Device /dev/sdb1 is specified as a lock lun device, but it is used by LVM on node n1.\n  Please "
          "specify another device for lock lun.\n"},
         {"Validation passed"}},
        {"an unreadable disk", {{"/dev/sdb1", "W1"}, {"/dev/sdc1", "W1", CF_DEV_UNREADABLE}}, -1,
         {"but it could not be read on node n2\n."}, {}},
        {"a disk without serial", {{"/dev/sdb1", "W1"}, {"/dev/sdc1", ""}}, -1,
         {"ERROR: /dev/sdc1 is not a valid device. Validation failed.\n"}, {}},
        {"a node without a device record", {{"/dev/sdb1", "W1"}, {"/dev/sdc1", "-"}}, -1,
         {"ERROR: no device record for lock LUN /dev/sdc1 on n2\n"}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        lun(r.devs);
        errno = 0;
        int rc = cf_private_verify_lock_lun(c, 0, nullptr);
        EXPECT_EQ(rc, r.rc);
        if (rc != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        const std::string t = all_text(log);
        for (const std::string &s : r.said)
            EXPECT_NE(t.find(s), std::string::npos) << s << "\n---\n" << t;
        for (const std::string &s : r.not_said)
            EXPECT_EQ(t.find(s), std::string::npos) << s << "\n---\n" << t;
        if (r.rc == 0) {
            EXPECT_EQ(lock_errors(), 0u);
        }
        fx::free_cluster(c);
        c = nullptr;
    }
}

TEST_F(LockTest, LockLunFindingsCountAndBecomeStructuredErrors)
{
    zoption = 1;
    lun({{"/dev/sdb1", "W1"}, {"/dev/sdc2", "W2"}, {"/dev/sdd", "W1"}});
    EXPECT_EQ(cf_private_verify_lock_lun(c, 0, nullptr), -1);
    // Node 2: identity (one count); node 3: no suffix (one count, its
    // "not partitioned" line) and the partitioning mismatch (one more).
    EXPECT_EQ(lock_errors(), 3u);
    ASSERT_EQ(c->errors.count, 2u) << "the wwn line is only logged";
    for (err_warn_entry *e : cf_each<err_warn_entry>(c->errors)) {
        EXPECT_EQ(e->type, CF_CL_ERR_QUORUM);
        EXPECT_EQ(e->subtype, CF_CL_ERR_SUB_LOCK_LUN);
        EXPECT_EQ(strchr(e->text, '\n'), nullptr) << e->text;
    }
    EXPECT_EQ(log.count("ERROR: Device /dev/sdd is not partitioned on n3\n"), 1);
}

TEST(LockLunSuffix, PartitionSuffixesAndMapperTest)
{
    struct Row {
        const char *path;
        bool has;
        const char *suffix;
        int mapper_not_parted;
    } rows[] = {
        {"/dev/sdb", false, "", 0},
        {"/dev/sdb1", true, "1", 0},
        {"/dev/sdc12", true, "12", 0},
        {"/dev/cciss/c0d0p1", true, "d0p1", 0},
        {"/dev/mapper/mpatha", false, "", 1},
        {"/dev/mapper/mpathap1", true, "p1", 0},
        {"/dev/mapper/mpatha_part1", true, "part1", 0},
        {"/dev/mapper/mpatha-part2", true, "part2", 0},
        {"/dev/mapper/mpatha_partx", true, "partx", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string s;
        EXPECT_EQ(cf_lun_partition_suffix(r.path, &s), r.has);
        if (r.has) {
            EXPECT_EQ(s, r.suffix);
        }
        EXPECT_EQ(is_mapper_device_not_partitioned(r.path, 0, "n1", nullptr), r.mapper_not_parted);
    }
}

struct QsTest : LockTest {
    void qs(const char *interval, int addresses, const char *host = "qs1")
    {
        c = fx::new_cluster(7, "c1");
        c->cluster.flags = htonl(BCONFIG_CL_QS_LOCK);
        c->cluster_config = yo_map_create();
        if (host != nullptr)
            yo_set_string(c->cluster_config, "quorum_server", host);
        if (interval != nullptr)
            yo_set_string(c->cluster_config, "quorum_polling_interval", interval);
        auto *q = cf_append<cf_qs>(c->qs);
        for (int i = 0; i < addresses; i++)
            cf_add_qsip(q, ("10.0.0." + std::to_string(i + 1)).c_str());
    }
};

TEST_F(QsTest, QuorumServerSettings)
{
    const std::string below = "ERROR: The Quorum Server polling interval ";
    struct Row {
        const char *interval;
        int addresses;
        const char *host;
        int rc;
        std::string said;
    } rows[] = {
        {"10", 1, "qs1", 0, ""},
        {"10.000000000", 2, "qs1", 0, ""},
        {"9.9999999", 1, "qs1", -1, below + "9999999 is below the minimum value 10000000.\n"},
        {"-5", 1, "qs1", -1, below + "-5000000 is below the minimum value 10000000.\n"},
        {"0", 1, "qs1", -1, below + "0 is below the minimum value 10000000.\n"},
        {"ten", 1, "qs1", -1, below + "ten is not a valid number of seconds.\n"},
        {"5000", 1, "qs1", -1, below + "5000 is not a valid number of seconds.\n"},
        {"1e400", 1, "qs1", -1, below + "1e400 is not a valid number of seconds.\n"},
        {"10", 3, "qs1", -1,
         "ERROR: 3 Quorum server IP addresses are configured.\nMaximum number of Quorum Server IP addresses "
         "supported are 2."},
        {"10", 0, "qs1", -1, "ERROR: No IP address specified for Quorum Server\n"},
        {"10", 1, "", -1, "ERROR: No host specified for Quorum Server"},
        {"10", 1, nullptr, -1, "ERROR: No host specified for Quorum Server"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.interval);
        log.clear();
        qs(r.interval, r.addresses, r.host);
        errno = 0;
        EXPECT_EQ(cf_private_verify_qs_lock(c, 0, nullptr), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.count(r.said), 1) << all_text(log);
        }
        fx::free_cluster(c);
        c = nullptr;
    }
    c = fx::new_cluster(7, "c1");
    c->cluster.flags = htonl(0xa0);
    EXPECT_EQ(cf_private_verify_qs_lock(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Missing data for Quorum Server, cluster flags: a0\n"), 1);
}

// Lock kinds and the lock volume groups.
struct LvmLockTest : LockTest {
    void lvm(uint32_t flags, int nodes = 2)
    {
        c = fx::new_cluster(7, "c1");
        c->cluster.flags = htonl(flags);
        for (int i = 1; i <= nodes; i++)
            fx::add_node(c, uint32_t(i), ("n" + std::to_string(i)).c_str());
    }
    cf_node *node(int i)
    {
        int k = 1;
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            if (k++ == i)
                return n;
        return nullptr;
    }
    // The cluster's group name (id "<name>-id") on every node, with the
    // physical volumes {device, id} on each node.
    cf_cl_vg *group(const char *name, const std::vector<std::pair<const char *, const char *>> &pvs)
    {
        auto *g = cf_append<cf_cl_vg>(c->cl_vgs);
        strcpy(g->name, name);
        snprintf(g->vg_id, sizeof g->vg_id, "%s-id", name);
        g->on_all_nodes = 1;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_append<cf_noded>(g->nodeds)->node_id = ntohl(n->node.node_id);
            auto *v = cf_append<cf_vg>(n->vgs);
            strcpy(v->name, name);
            strcpy(v->vg_id, g->vg_id);
            v->lock_capable = 1;
            for (auto &[dev, id] : pvs) {
                auto *p = cf_append<cf_pv>(v->pvs);
                strcpy(p->name, dev);
                strcpy(p->pv_id, id);
            }
        }
        return g;
    }
    void first(int i, const char *pv, const char *type = "scsi")
    {
        strcpy(node(i)->node.first_lock_pv, pv);
        strcpy(node(i)->node.first_lock_pv_type, type);
    }
    void second(int i, const char *pv, const char *type = "scsi")
    {
        strcpy(node(i)->node.second_lock_pv, pv);
        strcpy(node(i)->node.second_lock_pv_type, type);
    }
};

TEST_F(LvmLockTest, LockKinds)
{
    lvm(0x6);
    strcpy(c->cluster.first_cluster_lock_vg, "vg1");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Invalid cluster flags: 6\n"), 1);
    fx::free_cluster(c);

    lvm(0x82);
    strcpy(c->cluster.first_cluster_lock_vg, "vg1");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but no quorum server is\nconfigured"), 1);
    fx::free_cluster(c);

    // TWO_NODE with a quorum server passes the first step (and the rest).
    log.clear();
    lvm(0xa0);
    c->cluster_config = yo_map_create();
    yo_set_string(c->cluster_config, "quorum_server", "qs1");
    yo_set_string(c->cluster_config, "quorum_polling_interval", "60");
    cf_add_qsip(cf_append<cf_qs>(c->qs), "10.0.0.9");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), 0) << all_text(log);
    EXPECT_EQ(log.count("TWO_NODE"), 0);
    fx::free_cluster(c);

    // A lock volume group named with a lock LUN.
    lvm(0x40);
    strcpy(c->cluster.first_cluster_lock_vg, "vg1");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Cluster lock flags specified 40, incompatible with volume group name specified.\n"), 1);
    fx::free_cluster(c);

    // No lock, but a node names a physical volume.
    lvm(0x1);
    first(2, "/dev/sdb");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Cluster lock flags specified 1, incompatible with physical volume name specified.\n"), 1);
    EXPECT_EQ(lock_errors(), 0u);
}

TEST_F(LvmLockTest, TwoLockGroups)
{
    auto setup = [&] {
        lvm(0x4);
        strcpy(c->cluster.first_cluster_lock_vg, "vgA");
        strcpy(c->cluster.second_cluster_lock_vg, "vgB");
        group("vgA", {{"/dev/sdb", "PV-B"}});
        group("vgB", {{"/dev/sdc", "PV-C"}});
        for (int i = 1; i <= 2; i++) {
            first(i, "/dev/sdb");
            second(i, "/dev/sdc");
        }
    };
    setup();
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), 0) << all_text(log);
    fx::free_cluster(c);

    // Node 2's second volume is an iSCSI disk: refused with the second-pv
    // line, after the first passed.
    log.clear();
    setup();
    second(2, "/dev/sdc", "iscsi");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR : The disk /dev/sdc of the volume group vgB in the cluster c1\ncannot be used as second "
                        "cluster lock pv since it is an iSCSI disk.\n"),
              1);
    EXPECT_EQ(log.count("cannot be used as first cluster lock pv"), 0);
    EXPECT_EQ(lock_errors(), 1u);
    fx::free_cluster(c);
    // With both on iSCSI only the first is named.
    log.clear();
    setup();
    first(2, "/dev/sdb", "isvctlr0");
    second(2, "/dev/sdc", "iscsi");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("cannot be used as first cluster lock pv"), 1);
    EXPECT_EQ(log.count("cannot be used as second cluster lock pv"), 0);
    fx::free_cluster(c);

    // One device as first and second volume (each group lists it under
    // its own id): "cannot be same", the lock error count unchanged.
    log.clear();
    lvm(0x4);
    strcpy(c->cluster.first_cluster_lock_vg, "vgA");
    strcpy(c->cluster.second_cluster_lock_vg, "vgB");
    group("vgA", {{"/dev/sdb", "PV-B"}});
    group("vgB", {{"/dev/sdb", "PV-B2"}});
    for (int i = 1; i <= 2; i++) {
        first(i, "/dev/sdb");
        second(i, "/dev/sdb");
    }
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.count("ERROR: Second physical volume \"/dev/sdb\" cannot be same as first physical volume "
                        "\"/dev/sdb\". Specify a different physical volume.\n"),
              2);
    EXPECT_EQ(lock_errors(), 0u);
    fx::free_cluster(c);

    // Node 2's first volume is another device of the group than node 1's;
    // a group missing on a node stops the check.
    log.clear();
    setup();
    for (cf_vg *v : cf_each<cf_vg>(node(2)->vgs))
        if (strcmp(v->name, "vgA") == 0)
            strcpy(reinterpret_cast<cf_pv *>(v->pvs.first)->pv_id, "PV-OTHER");
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: First cluster lock physical volume \"/dev/sdb\" on node \"n2\" does not correspond to "
                        "the same device as the First physical volume specified for node \"n1\". It cannot be used "
                        "for cluster lock.\n"),
              1);
    EXPECT_EQ(lock_errors(), 1u);
    fx::free_cluster(c);

    log.clear();
    setup();
    while (node(2)->vgs.first != nullptr) {
        auto *v = reinterpret_cast<cf_vg *>(node(2)->vgs.first);
        cf_destroy_vg(node(2), &v);
    }
    EXPECT_EQ(cf_private_verify_lock_devices(c, 0, nullptr), -1);
    EXPECT_EQ(log.count("ERROR: Unable to find find first cluster lock volume group \"vgA\" on node \"n2\" but found "
                        "it in cluster \"c1\".\n"),
              1);
    EXPECT_EQ(log.count("second cluster lock volume group \"vgB\" on node"), 0) << "the first one ends the check";
}

TEST_F(LvmLockTest, ForeignAndSharedVolumeGroups)
{
    lvm(0x1, 3);
    cf_cl_vg *g = group("vgX", {});
    g->cluster_id = 99;
    g->flags = CF_VG_WANT_EXCLUSIVE;
    cf_cl_vg *mine = group("vgY", {});
    mine->cluster_id = 7;
    mine->flags = CF_VG_WANT_SHARED;
    errno = 0;
    EXPECT_EQ(cf_private_verify_volume_groups(c, 0, nullptr), EXDEV);
    EXPECT_EQ(errno, 0) << "the value is returned, errno untouched";
    EXPECT_EQ(log.count("ERROR: Volume group vgX currently belongs to another cluster.\n"), 1);
    EXPECT_EQ(log.count("vgY"), 0);
    g->flags = 0;  // not wanted: no finding
    EXPECT_EQ(cf_private_verify_volume_groups(c, 0, nullptr), 0);

    // Shared activation while a node leaves: the running configuration
    // (cached) has a node the new one lacks.
    cl *old = nullptr;
    ASSERT_EQ(cf_duplicate_cluster(c, &old, nullptr), 0);
    cl_list_enqueue(&cdb_cache, old);
    cf_destroy_node(&c, "n3", nullptr);
    for (cf_vg *v : cf_each<cf_vg>(node(1)->vgs))
        v->flags = CF_VG_SHARED | CF_VG_ACTIVATED | CF_VG_ACTIVATED_SHARED;
    EXPECT_EQ(cf_verify_shared_volume_groups(c, nullptr), EXDEV);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(log.count("Node: n3 is being deleted from cluster: c1\n"), 2);
    EXPECT_EQ(log.count("VG: <vgX> is currently activated in shared mode by node <n1> \n"), 1);
    EXPECT_EQ(log.count(" One or more volume groups are activated in shared mode."), 1);
    cf_clear_cache();
    c = nullptr;
    EXPECT_EQ(cf_verify_shared_volume_groups(fx::new_cluster(8, "gone"), nullptr), -1);
    EXPECT_EQ(log.count("Unable to find cl in cdb_cache for cluster gone.\n"), 1);
    cf_clear_cache();
}

TEST(LockOwner, OwnerLines)
{
    struct Row {
        std::string line;
        uint32_t owner;
    } rows[] = {
        {"granted to node 3", 3},
        {"granted to node 3\n", 3},
        {"granted to node 4294967295", 4294967295u},
        {"granted to node 4294967296", 0},
        {"granted to node 0", 0},
        {"granted to node ", 0},
        {"granted to node 3 ", 0},
        {"granted to node +3", 0},
        {"granted to node 3x", 0},
        {" granted to node 3", 0},
        {"cleared", 0},
        {"", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(parse_owner_line(r.line.data(), r.line.size()), r.owner) << r.line;
    std::vector<std::string> lines;
    const std::string out = "/dev/sdb is accessible\r\n\ngranted to node 0\ngranted to node 5\ngranted to node 6\n";
    buf_to_lines(out.data(), out.size(), &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"/dev/sdb is accessible", "granted to node 0", "granted to node 5",
                                               "granted to node 6"}));
    EXPECT_EQ(parse_owner_node(lines), 5u) << "the first non-zero owner";
    EXPECT_EQ(parse_owner_node({"cleared"}), 0u);
}

TEST_F(LvmLockTest, LockPathsAndOwnership)
{
    lvm(0x4, 3);
    strcpy(c->cluster.first_cluster_lock_vg, "vgA");
    strcpy(c->cluster.second_cluster_lock_vg, "vgB");
    first(2, "/dev/pvB");
    second(2, "/dev/pvB2");
    EXPECT_EQ(set_lock_path(c, node(2), 1), "vgA:/dev/pvB");
    EXPECT_EQ(set_lock_path(c, node(2), 2), "vgB:/dev/pvB2");
    c->cluster.flags = htonl(0x40);
    EXPECT_EQ(set_lock_path(c, node(2), 1), "/dev/pvB");
    c->cluster.flags = htonl(0x1);
    EXPECT_EQ(set_lock_path(c, node(2), 1), "");

    node(3)->flags |= CF_NODE_UP;
    const char *starting[] = {"n1"};
    const char *unknown[] = {"n9"};
    const std::string warn = "\n\nWARNING: Lock device /dev/x is owned by node ";
    struct Row {
        uint32_t owner;
        const char *const *names;
        int count;
        int rc;
        std::string said;
    } rows[] = {
        {0, starting, 1, 0, ""},
        {3, starting, 1, 0, ""},  // up
        {1, starting, 1, 0, ""},  // being started
        {2, nullptr, 0, 0, ""},   // a node of the cluster, no names
        {2, starting, 1, -1,
         warn + "n2 (id 2), which is not\nstarting or running in the cluster, so this lock cannot be used.\nUntil "
                "this is corrected, a single node failure could cause the cluster to fail.\nUse hxnodeup or "
                "hxclusterup to start the node, or use hxlockvol to reset the lock.\n\n"},
        {77, nullptr, 0, -1, warn + "<Unknown node> (id 77), which is not\n"},
        {77, starting, 1, -1, "Use hxlockvol to reset the lock.\n\n"},
        {2, unknown, 1, -1, "Node n9 is not a node of cluster c1.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.owner);
        log.clear();
        EXPECT_EQ(check_disklock_ownership("/dev/x", r.owner, c, r.names, r.count, nullptr), r.rc);
        if (!r.said.empty()) {
            EXPECT_EQ(log.count(r.said), 1) << all_text(log);
        } else {
            EXPECT_EQ(log.count("WARNING"), 0);
        }
    }
}

TEST_F(LvmLockTest, LockGroupActivatedOnOneNode)
{
    lvm(0x2, 3);
    strcpy(c->cluster.first_cluster_lock_vg, "vgA");
    group("vgA", {});
    EXPECT_EQ(get_best_lvm_init_node(c, "vgA", nullptr), nullptr) << "activated nowhere";
    for (cf_vg *v : cf_each<cf_vg>(node(2)->vgs))
        v->flags |= CF_VG_ACTIVATED;
    EXPECT_EQ(get_best_lvm_init_node(c, "vgA", nullptr), node(2));
    for (cf_vg *v : cf_each<cf_vg>(node(3)->vgs))
        v->flags |= CF_VG_ACTIVATED;
    errno = 0;
    EXPECT_EQ(get_best_lvm_init_node(c, "vgA", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.count("First cluster lock volume group vgA is activated on more than one node.\n"), 1);
    EXPECT_EQ(get_best_lvm_init_node(c, "vgZ", nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The WWIDs of an online change: missing entries are errors, not aborts.
TEST_F(LvmLockTest, WwidsOfTheLocalNode)
{
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    c = fx::new_cluster(7, "c1");
    c->cluster.flags = htonl(0x4);
    cf_node *n = fx::add_node(c, 1, host);
    strcpy(n->node.first_lock_pv, "/dev/sdb");
    strcpy(n->node.second_lock_pv, "/dev/sdc");
    c->cluster_config = yo_map_create();
    std::string wwid;
    EXPECT_EQ(find_wwid(c, 1, &wwid, nullptr), -1) << "no members entry";
    yo_set_string(c->cluster_config, "members/-/name", host);
    EXPECT_EQ(find_wwid(c, 1, &wwid, nullptr), -1) << "no quorum_disk_paths";
    yo *member = yo_get_yo(c->cluster_config, "members");
    yo *entry = yo_list_find_by_value(member, "name", host);
    ASSERT_NE(entry, nullptr);
    yo_set_string(entry, "quorum_disk_paths/-/name", "/dev/sdc");
    yo *paths = yo_get_yo(entry, "quorum_disk_paths");
    yo_set_string(yo_list_find_by_value(paths, "name", "/dev/sdc"), "wwid", "W-C");
    EXPECT_EQ(find_wwid(c, 2, &wwid, nullptr), 0);
    EXPECT_EQ(wwid, "W-C");
    log.clear();
    EXPECT_EQ(find_wwid(c, 1, &wwid, nullptr), -1) << "no entry for the first device";
    EXPECT_EQ(log.count("holds no quorum disk path /dev/sdb for node"), 1);

    // The old configuration without a WWID: refused with the rolling
    // upgrade line.
    cl *old = nullptr;
    ASSERT_EQ(cf_duplicate_cluster(c, &old, nullptr), 0);
    yo *oentry = yo_list_find_by_value(yo_get_yo(old->cluster_config, "members"), "name", host);
    yo *opaths = yo_get_yo(oentry, "quorum_disk_paths");
    yo *odisk = yo_list_find_by_value(opaths, "name", "/dev/sdc");
    yo *w = yo_map_get(odisk, "wwid");
    yo_delete(&w);
    EXPECT_EQ(compare_wwids(c, old, 2, nullptr), -1);
    EXPECT_EQ(log.count("Online quorum disk change is not supported until second hxdeploy command after Rolling "
                        "Upgrade.\n"),
              1);
    // Equal WWIDs: nothing to do.
    yo_set_string(odisk, "wwid", "W-C");
    EXPECT_EQ(compare_wwids(c, old, 2, nullptr), 0);
    EXPECT_EQ(log.count("WWIDs for 2 quorum disk not chagnged\n"), 1);
    cf_destroy_cluster(&old);
}

} // namespace
