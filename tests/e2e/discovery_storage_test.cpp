// The storage step of discovery against the real configuration daemons of
// three harness nodes sharing two loop devices: the record names the first
// as every node's lock physical volume, and each node's vgdisplay (a
// scripted one first on the daemon's search path: LVM is not on this
// machine) reports a cluster volume group on the second. Gathered and
// evaluated, every node holds both devices with path entries of its own id
// and the group, and the cluster's group is held by all three nodes (its
// physical volumes, without serial numbers, cannot be matched). The
// same record with every node at an older message version goes through
// the one-node-at-a-time paths instead and gives the same nodes; there a
// node that never answers is given up after the reply wait.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_storage_query.h"
#include "config/support/cf_fixture.h"
#include "config/support/loop_device.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;

namespace {

const char kGroup[] = "vgclu";
const char kGroupId[] = "UUID-CLU-0001";

// A record of the three harness nodes (id = node + 1) at message version
// version running os, each naming both devices as its own (no path entry
// of a node yet) and lock as its lock physical volume, and the cluster's
// volume group by name.
cl *record_of(TestCluster &c, uint32_t version, const char *os, const std::string &lock, const std::string &data)
{
    cl *r = fx::new_cluster(7, "c1");
    for (int n = 0; n < 3; n++) {
        cf_node *e = fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
        e->config_message_version = version;
        snprintf(e->os_release, sizeof e->os_release, "%s", os);
        snprintf(e->node.first_lock_pv, sizeof e->node.first_lock_pv, "%s", lock.c_str());
        for (const std::string &dev : {lock, data}) {
            auto *d = cf_append<cf_device>(e->devices);
            snprintf(d->name, sizeof d->name, "%s", dev.c_str());
            snprintf(cf_append<cf_device_path>(d->paths)->path, sizeof(cf_device_path::path), "%s", dev.c_str());
        }
    }
    snprintf(cf_append<cf_cl_vg>(r->cl_vgs)->name, sizeof(cf_cl_vg::name), "%s", kGroup);
    return r;
}

// Every node's devices with their path entries, its volume groups with
// their physical volumes, then the cluster's groups.
std::string layout(cl *r)
{
    std::ostringstream s;
    for (cf_node *n : cf_each<cf_node>(r->nodes)) {
        s << "node " << ntohl(n->node.node_id) << "\n";
        for (cf_device *d : cf_each<cf_device>(n->devices)) {
            s << " device " << d->name << " type " << d->intf_type;
            for (cf_device_path *p : cf_each<cf_device_path>(d->paths))
                s << " path " << p->path << " node " << p->node_id << " type " << p->intf_type;
            s << "\n";
        }
        for (cf_vg *v : cf_each<cf_vg>(n->vgs)) {
            s << " vg " << v->name << " " << v->vg_id;
            for (cf_pv *p : cf_each<cf_pv>(v->pvs))
                s << " pv " << p->name;
            s << "\n";
        }
    }
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(r->cl_vgs)) {
        s << "cl_vg " << g->name << " " << g->vg_id << " nodes";
        for (cf_noded *d : cf_each<cf_noded>(g->nodeds))
            s << " " << d->node_id;
        s << " on_all " << g->on_all_nodes << "\n";
    }
    return s.str();
}

TEST(DiscoveryStorage, LoopDevicesOnThreeNodesRealDaemons)
{
    hmtest::LoopDevice lock_dev, data_dev;
    const std::string lock = lock_dev.path(), data = data_dev.path();
    TestCluster c(3);
    const char *path = getenv("PATH");
    std::vector<std::pair<std::string, std::string>> allow;
    for (int m = 0; m < 3; m++)
        allow.push_back({c.hostname(m), "root"});
    pid_t daemons[3];
    for (int n = 0; n < 3; n++) {
        const std::string fake = c.node_dir(n) + "/fakebin";
        ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
        std::ofstream(fake + "/vgdisplay") << "#!/bin/sh\necho '  " << kGroup << "|1|" << kGroupId << "|" << data
                                           << "'\n";
        chmod((fake + "/vgdisplay").c_str(), 0755);
        c.write_peerallow(n, allow);
        c.set_platform_var(n, "HXCFGD_LOG_LEVEL", "3");
        daemons[n] = c.start_cfgd(n, {"-d"}, "cfgd", {{"PATH", fake + ":" + (path ? path : "/usr/bin:/bin")}});
    }

    auto run = [&](uint32_t version, const char *os) {
        return hmtest::run_command_client(c, 0, "storq_test", 0, [&] {
            cl *r = record_of(c, version, os, lock, data);
            std::ostringstream s;
            errno = 0;
            int rc = cf_private_gather_storage_config(r, 0xd80, 0, nullptr);
            s << "gather rc=" << rc << " errno=" << (rc ? errno : 0) << "\n";
            hmtest::LogCapture log;
            errno = 0;
            rc = cf_private_evaluate_storage_config(r, 0xd80, 0, nullptr);
            s << "evaluate rc=" << rc << " errno=" << (rc ? errno : 0) << " unmatched "
              << log.count(std::string("Volume group ") + kGroup + " is configured differently on node") << "\n"
              << layout(r);
            fx::free_cluster(r);
            return s.str();
        });
    };
    // A loop device answers no serial number, so no node's physical volume
    // can be matched with another's: each ordered pair of nodes is
    // reported and the evaluation fails with ENXIO.
    std::string want = "gather rc=0 errno=0\nevaluate rc=-1 errno=6 unmatched 6\n";
    for (int n = 1; n <= 3; n++) {
        std::string id = std::to_string(n);
        want += "node " + id + "\n";
        for (const std::string &dev : {lock, data})
            want += " device " + dev + " type unknown path " + dev + " node " + id + " type unknown\n";
        want += std::string(" vg ") + kGroup + " " + kGroupId + " pv " + data + "\n";
    }
    want += std::string("cl_vg ") + kGroup + " " + kGroupId + " nodes 1 2 3 on_all 1\n";

    std::string got = run(CF_STORAGE_ENGINE_VERSION + 21, "Linux");
    EXPECT_EQ(got, want) << c.output_of(0, "cfgd");
    // Version 11: the older paths, one node at a time, on the same daemons
    // (the older volume-group path serves nodes of other systems only).
    got = run(CF_STORAGE_ENGINE_VERSION - 1, "Unix");
    EXPECT_EQ(got, want) << c.output_of(1, "cfgd");

    // Node 3's daemon replaced by one that never answers a disk query: the
    // older path waits for its reply only as long as it may (shortened
    // here from 60 s), gives the node up with its error and keeps what
    // nodes 1 and 2 answered.
    c.stop(daemons[2]);
    hmtest::Ready mute = c.spawn_ready(2, {hmtest::test_bin("cfgd_test_server"), "--node-id", "3", "--ignore-op", "52"},
                                       "mute", hmtest::ready_port_line(hmtest::TestCluster::kCfgPort),
                                       std::chrono::seconds(10));
    ASSERT_TRUE(mute.ok) << mute.why;
    got = hmtest::run_command_client(
        c, 0, "storq_test", 0,
        [&] {
            cf_set_older_reply_wait_for_test(2);
            cl *r = record_of(c, CF_STORAGE_ENGINE_VERSION - 1, "Linux", lock, data);
            hmtest::LogCapture log;
            errno = 0;
            int rc = cf_private_gather_storage_config(r, 0x180, 0, nullptr);
            std::ostringstream s;
            s << "gather rc=" << rc << " errno=" << (rc ? errno : 0) << " given up "
              << log.count("failed to receive device query reply from node " + c.hostname(2)) << " unanswered "
              << log.count("ERROR: Unable to receive device query message from " + c.hostname(2) + ": ") << "\n"
              << layout(r);
            fx::free_cluster(r);
            return s.str();
        },
        std::chrono::seconds(60));
    std::string two = "gather rc=-1 errno=" + std::to_string(ETIMEDOUT) + " given up 1 unanswered 1\n";
    for (int n = 1; n <= 3; n++) {
        std::string id = n < 3 ? std::to_string(n) : "0", type = n < 3 ? "unknown" : "";
        two += "node " + std::to_string(n) + "\n";
        for (const std::string &dev : {lock, data})
            two += " device " + dev + " type " + type + " path " + dev + " node " + id + " type " + type + "\n";
    }
    EXPECT_EQ(got, two + std::string("cl_vg ") + kGroup + "  nodes on_all 0\n") << c.output_of(2, "mute");
}

} // namespace
