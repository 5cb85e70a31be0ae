// The storage engine against the in-process stand-in of the nodes'
// configuration daemons: connections per node, batches, replies with fewer
// descriptors, time-outs of queries and scans, which nodes are scanned or
// left to the older path, the estimate printed once, many nodes with a
// large connection adjustment, malformed replies, and volume groups found
// by the scan with their physical volumes filled from the disk queries.
#include "config/discovery/cf_storage_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/stor_standin.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/platform_vars.h"
#include "support/scratch_run.h"

namespace {

std::string dev(int i)
{
    return "/dev/d" + std::to_string(i);
}

struct Engine : ::testing::Test {
    cl *c = nullptr;
    hmtest::StorStandin standin;
    void SetUp() override
    {
        cf_msg_init(nullptr);
        c = fx::new_cluster(7, "c1");
        standin.install();
        cf_set_storage_deadline_scale_for_test(20); // 60 s -> 1.2 s, 120 s -> 2.4 s
    }
    void TearDown() override
    {
        cf_set_storage_deadline_scale_for_test(0);
        fx::free_cluster(c);
    }
    // A node of this release with ndisks known devices, answered by the
    // stand-in with serial numbers "S<i>".
    cf_node *node(const char *name, int ndisks, const char *os = "Linux", uint32_t version = 33)
    {
        cf_node *n = fx::add_node(c, uint32_t(c->nodes.count + 1), name);
        n->config_message_version = version;
        strcpy(n->os_release, os);
        hmtest::StorNode &sn = standin.node(name);
        for (int i = 0; i < ndisks; i++) {
            auto *d = cf_append<cf_device>(n->devices);
            strcpy(d->name, dev(i).c_str());
            strcpy(cf_append<cf_device_path>(d->paths)->path, dev(i).c_str());
            sn.disks.push_back(hmtest::StorStandin::disk(dev(i).c_str(), ("S" + std::to_string(i)).c_str()));
        }
        return n;
    }
    static const char *ssn(cf_node *n, int i)
    {
        cf_device *d = cf_lookup_device_by_name(n, dev(i).c_str());
        return d != nullptr ? d->ssn : "<none>";
    }
};

TEST(EngineConns, ConnectionsPerNode)
{
    const int rows[][3] = {{0, 0, 1},   {1, 0, 1},    {49, 0, 1},     {50, 0, 2},  {177, 0, 2},
                           {178, 0, 3}, {633, 0, 4},  {2250, 0, 5},   {8000, 0, 6}, {10, 3, 3},
                           {2, 3, 1},   {100, -5, 1}, {1000, 40, 16}, {1000, 7, 11}};
    for (auto &r : rows)
        EXPECT_EQ(cf_stor_conns_for_disks(r[0], r[1]), r[2]) << r[0] << " disks, adjust " << r[1];
}

TEST_F(Engine, BatchesOfOneScopeWord)
{
    cf_node *n = node("n1", 13);
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    hmtest::StorNode &sn = standin.node("n1");
    EXPECT_EQ(sn.batches, (std::vector<int>{6, 6, 1}));
    EXPECT_EQ(sn.max_conns.load(), 1);
    EXPECT_STREQ(ssn(n, 12), "S12"); // full probes are saved into the device records

    // A lock LUN in the middle: its own scope word ends the batches around it.
    cf_node *m = node("n2", 10);
    strcpy(m->node.first_lock_pv, dev(3).c_str());
    ASSERT_EQ(gather_storage_data(c, 0x480, 0, nullptr), 0);
    EXPECT_EQ(standin.node("n2").batches, (std::vector<int>{3, 1, 6}));
    EXPECT_STREQ(ssn(m, 3), "S3");  // the lock LUN is probed and saved
    EXPECT_STREQ(ssn(m, 4), "");    // the others are only queried
}

TEST_F(Engine, FewerDescriptorsThanAskedKeepLaterBatchesAligned)
{
    cf_node *n = node("n1", 13);
    standin.node("n1").fewer = 2;
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    hmtest::StorNode &sn = standin.node("n1");
    EXPECT_EQ(sn.batch_firsts, (std::vector<std::string>{dev(0), dev(6), dev(12)}));
    for (int i : {0, 3, 6, 9})
        EXPECT_STREQ(ssn(n, i), ("S" + std::to_string(i)).c_str()) << i;
    for (int i : {4, 5, 10, 11, 12})
        EXPECT_STREQ(ssn(n, i), "") << i;
}

TEST_F(Engine, MoreDescriptorsThanAskedTakesOnlyThoseAsked)
{
    cf_node *n = node("n1", 7);
    standin.node("n1").extra = 3;
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    EXPECT_EQ(standin.node("n1").batches, (std::vector<int>{6, 1}));
    EXPECT_STREQ(ssn(n, 6), "S6");
    EXPECT_EQ(n->devices.count, 7);
}

TEST_F(Engine, DiskQueryTimeOutGoesOnOnANewConnection)
{
    cf_node *n = node("n1", 8);
    standin.node("n1").ignore_disk_queries = 1;
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(gather_storage_data(c, 0x580, 0, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Timed out trying to query the following disk(s) on node n1\n  /dev/d0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  /dev/d5\n"), std::string::npos);
    EXPECT_STREQ(ssn(n, 6), "S6"); // the next batch went out on a new connection
    EXPECT_STREQ(ssn(n, 0), "");
    EXPECT_EQ(standin.node("n1").batches, (std::vector<int>{6, 2}));
}

TEST_F(Engine, ScanTimeOutStopsTheNodeWithoutAnError)
{
    node("hp", 0, "HP-UX");
    cf_node *l = node("lx", 3);
    strcpy(node("blank", 0, "")->os_release, "");
    standin.node("hp").silent_scan = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gather_storage_data(c, 0x1c0, 0, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Timed out trying to scan disks on node hp"), std::string::npos) << out;
    EXPECT_EQ(standin.node("hp").scans.load(), 1);
    EXPECT_EQ(standin.node("lx").scans.load(), 0); // a Linux node is never scanned
    EXPECT_EQ(standin.node("blank").scans.load(), 0);
    EXPECT_EQ(l->devices.count, 3);
}

TEST_F(Engine, DiskScanRepliesBecomeTheNodesDisks)
{
    cf_node *n = node("hp", 0, "HP-UX");
    for (int i = 0; i < 4; i++)
        standin.node("hp").disks.push_back(hmtest::StorStandin::disk(dev(i).c_str(), "W"));
    standin.node("hp").disks[2].hw_path[0] = 0; // no hardware path: not saved on such a node
    ASSERT_EQ(gather_storage_data(c, 0x1c0, 0, nullptr), 0);
    EXPECT_EQ(standin.node("hp").scans.load(), 1);
    EXPECT_EQ(n->devices.count, 0); // queried without a full probe: nothing saved
    ASSERT_EQ(gather_storage_data(c, 0x540, 0, nullptr), 0);
    EXPECT_EQ(n->devices.count, 3);
}

TEST_F(Engine, OlderAndUnreachableNodesAreLeftOut)
{
    node("v11", 3, "Linux", 11);
    node("v12", 3, "Linux", 12);
    cf_node *gone = node("gone", 3);
    gone->flags |= CF_NODE_EXPIRED;
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    EXPECT_EQ(standin.node("v11").max_conns.load(), 0);
    EXPECT_EQ(standin.node("gone").max_conns.load(), 0);
    EXPECT_EQ(standin.node("v12").disk_requests.load(), 1);
}

TEST_F(Engine, EstimatePrintedOncePerProcess)
{
    node("n1", 4);
    cf_reset_disk_progress_for_test();
    testing::internal::CaptureStdout();
    ASSERT_EQ(gather_storage_data(c, 0x580, 0x2, nullptr), 0);
    ASSERT_EQ(gather_storage_data(c, 0x580, 0x2, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("Analysis of 4 devices should take approximately 1 seconds\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Analysis of", first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Found 4 devices on node n1\n"), std::string::npos);
}

TEST_F(Engine, ManyNodesWithALargeAdjustment)
{
    for (int i = 0; i < 64; i++)
        node(("n" + std::to_string(i)).c_str(), 100);
    int rc = -1;
    {
        hmtest::ScratchRun scratch("stor_adjust_");
        ASSERT_TRUE(scratch.platform("HM_STOR_PROCS_ADJUST=40\n"));
        rc = gather_storage_data(c, 0x580, 0, nullptr);
    }
    // The transport runs out of descriptors before every node has its 16
    // (both ends live in this process): the nodes keep what they got and
    // the run completes.
    ASSERT_EQ(rc, 0);
    int widened = 0;
    for (int i = 0; i < 64; i++) {
        hmtest::StorNode &sn = standin.node("n" + std::to_string(i));
        EXPECT_LE(sn.max_conns.load(), CF_STOR_MAX_CONNS);
        if (sn.max_conns.load() == CF_STOR_MAX_CONNS)
            widened++;
        EXPECT_EQ(sn.disk_requests.load(), 17); // 100 disks: 16 batches of 6 and one of 4
    }
    EXPECT_GT(widened, 0);
    cf_node *last = reinterpret_cast<cf_node *>(c->nodes.last);
    EXPECT_STREQ(ssn(last, 99), "S99");
}

// A clock that reads clock_gettime for its first `good_reads` calls and
// then fails with EOVERFLOW.
int good_reads = 0;
int failing_clock(struct timespec *t)
{
    if (good_reads-- > 0)
        return clock_gettime(CLOCK_MONOTONIC, t) == 0 ? 0 : errno;
    return EOVERFLOW;
}

TEST_F(Engine, AnUnreadableClockFailsTheRunWithItsError)
{
    // 0: the first send cannot take its time; 1: the first wait cannot.
    for (int reads : {0, 1}) {
        fx::free_cluster(c);
        c = fx::new_cluster(7, "c1");
        cf_node *n = node(("n" + std::to_string(reads)).c_str(), 3);
        good_reads = reads;
        cf_set_storage_clock_for_test(failing_clock);
        errno = 0;
        int rc = gather_storage_data(c, 0x580, 0, nullptr);
        int e = errno;
        cf_set_storage_clock_for_test(nullptr);
        EXPECT_EQ(rc, -1) << reads;
        EXPECT_EQ(e, EOVERFLOW) << reads;
        EXPECT_STREQ(ssn(n, 0), "") << reads; // nothing answered was taken
    }
    // The clock back: the same node is queried as usual.
    cf_node *n = node("n2", 3);
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    EXPECT_STREQ(ssn(n, 2), "S2");
}

TEST_F(Engine, AReplyCutOffHalfwayIsWaitedForOnlyUntilItsDeadline)
{
    // The half frame makes the connection readable; reading the rest must
    // end when the request's time does, not wait for bytes that never come.
    node("cut", 4);
    cf_node *good = node("good", 3);
    standin.node("cut").half_reply = true;
    errno = 0;
    EXPECT_EQ(gather_storage_data(c, 0x580, 0, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_STREQ(ssn(good, 2), "S2");
    EXPECT_EQ(standin.node("cut").disk_requests.load(), 1); // the node stopped with its first reply
}

TEST_F(Engine, MalformedReplyStopsTheNode)
{
    // Two connections, both in use when the first bad reply stops the node:
    // the other request is dropped with it, not waited for.
    node("bad", 60);
    cf_node *good = node("good", 3);
    standin.node("bad").malformed = true;
    errno = 0;
    EXPECT_EQ(gather_storage_data(c, 0x580, 0, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(ssn(good, 2), "S2");
}

TEST_F(Engine, VolumeGroupsScannedAndFilledFromTheDisks)
{
    cf_node *n = node("n1", 2);
    hmtest::StorNode &sn = standin.node("n1");
    sn.disks.push_back(hmtest::StorStandin::disk("/dev/pv0", "SERPV", "PVID0"));
    strcpy(sn.disks.back().intf_type, "iscsi");
    hmtest::StorVg v;
    strcpy(v.vgd.name, "vg01");
    strcpy(v.vgd.id, "VGID1");
    v.vgd.flags = htonl(0x1);
    cf_pvd p{};
    strcpy(p.name, "/dev/pv0");
    v.pvs.push_back(p);
    sn.vgs.push_back(v);
    auto *g = cf_append<cf_cl_vg>(c->cl_vgs);
    strcpy(g->name, "vg01");
    ASSERT_EQ(gather_storage_data(c, 0x580, 0, nullptr), 0);
    EXPECT_EQ(sn.vg_requests.load(), 1);
    cf_vg *vg = cf_lookup_vg(n, "VGID1");
    ASSERT_NE(vg, nullptr);
    EXPECT_TRUE(vg->flags & CF_VG_ACTIVATED);
    cf_pv *pv = cf_lookup_pv_by_name(vg, "/dev/pv0");
    ASSERT_NE(pv, nullptr);
    EXPECT_STREQ(pv->intf_type, "iscsi"); // from the disk query of the volume
    EXPECT_STREQ(pv->pv_id, "PVID0");
    // the volume's own descriptor was appended only for the query: not a device of the node
    EXPECT_EQ(n->devices.count, 2);
}

} // namespace
