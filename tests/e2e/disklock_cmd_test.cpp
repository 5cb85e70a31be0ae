// The lock-device commands through the real configuration daemons of
// three harness nodes. A lock LUN is a loop device that every node sees,
// driven by the real hxlockvol in each node's $HMSBIN: the reset at apply
// runs on the local node; the start commands' check accepts a lock held
// by a running node and warns of one held by a node that is neither
// running nor being started, or by no node of the cluster. LVM lock
// groups, which hxlockvol does not drive, go to a script in its place
// that records its arguments on its node: a group activated only on node
// B is reset there with "vg:/dev/pvB", and an online change of lock 2's
// WWID initialises lock 2 again. An apply rolled back after the lock
// reset says so.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_apply.h"
#include "disklock/disklock.h"
#include "disklock/support/lun_loop.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using hmtest::TestCluster;

namespace {

struct LockNodes {
    TestCluster c{3};
    std::vector<pid_t> cfgd;
    LockNodes()
    {
        for (int n = 0; n < 3; n++) {
            hmtest::run_command({"mkdir", "-p", sbin(n)});
            c.set_platform_var(n, "HMSBIN", sbin(n));
            use_real(n);
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
        }
    }
    std::string sbin(int n) const { return c.node_dir(n) + "/sbin"; }
    std::string tool(int n) const { return sbin(n) + "/hxlockvol"; }
    void use_real(int n) const
    {
        unlink(tool(n).c_str());
        symlink(hmtest::installed_program("hxlockvol").c_str(), tool(n).c_str());
    }
    // The recording script in place of hxlockvol.
    void use_script(int n) const
    {
        unlink(tool(n).c_str());
        std::ofstream(tool(n)) << "#!/bin/sh\n. /etc/hxcluster.conf\necho \"$@\" >> \"$HMRUN/hxlockvol.calls\"\n"
                                  "[ -f \"$HMRUN/hxlockvol.owner\" ] && echo \"granted to node $(cat "
                                  "\"$HMRUN/hxlockvol.owner\")\"\nexit 0\n";
        chmod(tool(n).c_str(), 0755);
    }
    std::string calls(int n) const { return hmtest::slurp(c.hmrun(n) + "/hxlockvol.calls"); }
    size_t runs_of_hxlockvol(int n) const { return hmtest::count_of(c.output_of(n, "cfgd"), "/hxlockvol\" for node"); }
};

// A record of the three nodes with the lock flags; per node its first and
// second lock device.
cl *record_of(TestCluster &c, uint32_t flags, const std::vector<std::pair<std::string, std::string>> &devs)
{
    cl *r = fx::new_cluster(7, "c1");
    r->cluster.flags = htonl(flags);
    for (int n = 0; n < 3; n++) {
        cf_node *e = fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
        strcpy(e->node.first_lock_pv, devs[size_t(n)].first.c_str());
        strcpy(e->node.second_lock_pv, devs[size_t(n)].second.c_str());
    }
    return r;
}

// A lock group of the record held by every node, activated on one.
void lock_group(cl *r, const char *name, int active)
{
    auto *g = cf_append<cf_cl_vg>(r->cl_vgs);
    strcpy(g->name, name);
    snprintf(g->vg_id, sizeof g->vg_id, "%s-id", name);
    int i = 0;
    for (cf_node *n : cf_each<cf_node>(r->nodes)) {
        cf_append<cf_noded>(g->nodeds)->node_id = ntohl(n->node.node_id);
        auto *v = cf_append<cf_vg>(n->vgs);
        strcpy(v->name, name);
        strcpy(v->vg_id, g->vg_id);
        if (i++ == active)
            v->flags |= CF_VG_ACTIVATED;
    }
}

// Writes the lock record of sector 0: held by owner.
bool hold(const hmtest::LunLoop &loop, uint32_t owner)
{
    std::vector<unsigned char> s = loop.read_sector(0);
    if (s.size() != DL_SECTOR_SIZE)
        return false;
    dl_record rec{};
    if (dl_record_decode(s.data(), s.size(), &rec) != 0)
        return false;
    rec.state = DL_STATE_HELD;
    rec.cl_nodes[0] = owner;
    dl_record_encode(&rec, s.data());
    return loop.write_sector(0, s);
}

TEST(DisklockCmd, LockLunThroughTheRealHxlockvol)
{
    hmtest::LunLoop loop;
    ASSERT_TRUE(loop.ok());
    LockNodes k;
    TestCluster &c = k.c;
    const std::string dev = loop.path();
    auto run = [&](const std::function<std::string(cl *)> &fn) {
        return hmtest::run_command_client(c, 0, "disklock_test", 0, [&] {
            cl *r = record_of(c, 0x40, {{dev, ""}, {dev, ""}, {dev, ""}});
            std::string s = fn(r);
            fx::free_cluster(r);
            return s;
        });
    };
    // The reset at apply: on the local node only, with its lock LUN.
    std::string got = run([&](cl *r) { return "rc=" + std::to_string(cf_private_disklock_init(r, nullptr)); });
    EXPECT_EQ(got, "rc=0");
    EXPECT_EQ(loop.read_u32(0), uint32_t(DL_STATE_FREE)) << "the record was reset";
    EXPECT_EQ(k.runs_of_hxlockvol(0), 1u);
    EXPECT_EQ(k.runs_of_hxlockvol(1) + k.runs_of_hxlockvol(2), 0u);

    // Held by node 3: fine while node 3 is up; while it is down and only
    // node 1 is being started, the warning and -1.
    ASSERT_TRUE(hold(loop, 3));
    const char *starting[] = {nullptr};
    const std::string h0 = c.hostname(0);
    starting[0] = h0.c_str();
    auto check = [&](bool node3_up) {
        return run([&](cl *r) {
            hmtest::LogCapture log;
            if (node3_up)
                reinterpret_cast<cf_node *>(r->nodes.last)->flags |= CF_NODE_UP;
            int rc = cf_private_disklock_check(r, starting, 1, nullptr);
            std::ostringstream s;
            s << "rc=" << rc << " available=" << log.count("Cluster lock disk " + dev + " is available\n")
              << " owned_by=" << log.count("WARNING: Lock device " + dev + " is owned by node " + c.hostname(2) +
                                           " (id 3), which is not\n")
              << " unknown=" << log.count("is owned by node <Unknown node> (id 9)") << "\n";
            return s.str();
        });
    };
    EXPECT_EQ(check(true), "rc=0 available=1 owned_by=0 unknown=0\n");
    EXPECT_EQ(check(false), "rc=-1 available=0 owned_by=1 unknown=0\n");
    ASSERT_TRUE(hold(loop, 9));
    EXPECT_EQ(check(true), "rc=-1 available=0 owned_by=0 unknown=1\n");
    if (HasFailure())
        c.dump_logs();
}

TEST(DisklockCmd, LvmLockGroupsThroughTheScript)
{
    LockNodes k;
    TestCluster &c = k.c;
    for (int n = 0; n < 3; n++)
        k.use_script(n);
    const std::vector<std::pair<std::string, std::string>> devs = {
        {"/dev/pvA", "/dev/qA"}, {"/dev/pvB", "/dev/qB"}, {"/dev/pvC", "/dev/qC"}};

    // The first lock group is activated on node B only: reset there.
    std::string got = hmtest::run_command_client(c, 0, "disklock_test", 0, [&] {
        cl *r = record_of(c, 0x2, {{devs[0].first, ""}, {devs[1].first, ""}, {devs[2].first, ""}});
        strcpy(r->cluster.first_cluster_lock_vg, "vgL");
        lock_group(r, "vgL", 1);
        int rc = cf_private_disklock_init(r, nullptr);
        fx::free_cluster(r);
        return "rc=" + std::to_string(rc);
    });
    EXPECT_EQ(got, "rc=0");
    EXPECT_EQ(k.calls(0), "");
    EXPECT_EQ(k.calls(1), "reset vgL:/dev/pvB\n");
    EXPECT_EQ(k.calls(2), "");

    // An online change of lock 2's WWID: lock 2 is initialised again (on
    // node C, where its group is active), lock 1 is left alone.
    got = hmtest::run_command_client(c, 0, "disklock_test", 0, [&] {
        auto make = [&](const char *wwid2) {
            cl *r = record_of(c, 0x4, devs);
            strcpy(r->cluster.first_cluster_lock_vg, "vgL");
            strcpy(r->cluster.second_cluster_lock_vg, "vgM");
            lock_group(r, "vgL", 1);
            lock_group(r, "vgM", 2);
            r->cluster_config = yo_map_create();
            yo_set_string(r->cluster_config, "members/-/name", c.hostname(0).c_str());
            yo *m = yo_list_find_by_value(yo_get_yo(r->cluster_config, "members"), "name", c.hostname(0).c_str());
            yo_set_string(m, "quorum_disk_paths/-/name", "/dev/pvA");
            yo_set_string(m, "quorum_disk_paths/-/name", "/dev/qA");
            yo *paths = yo_get_yo(m, "quorum_disk_paths");
            yo_set_string(yo_list_find_by_value(paths, "name", "/dev/pvA"), "wwid", "W1");
            yo_set_string(yo_list_find_by_value(paths, "name", "/dev/qA"), "wwid", wwid2);
            return r;
        };
        cl *old = make("W2");
        cf_private_cache_cl(&cdb_cache, old, 1, nullptr);
        fx::free_cluster(old);
        cl *r = make("W2-new");
        hmtest::LogCapture log;
        int rc = cf_private_disklock_online_init(r, nullptr);
        std::ostringstream s;
        s << "rc=" << rc << " changed=" << log.count("Initialzing new 2 quorum disk as wwid has changed from old W2 to new W2-new\n")
          << " same=" << log.count("WWIDs for 1 quorum disk not chagnged\n") << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "rc=0 changed=1 same=1\n");
    EXPECT_EQ(k.calls(1), "reset vgL:/dev/pvB\n") << "lock 1 not again";
    EXPECT_EQ(k.calls(2), "reset vgM:/dev/qC\nreset vgM:/dev/qC\n") << "the comparison, then the second group";
    if (HasFailure())
        c.dump_logs();
}

int failing_applied_version(cl_config_handle *, cl_clogh *) { return -1; }

TEST(DisklockCmd, RolledBackApplyReportsTheLockReset)
{
    hmtest::LunLoop loop;
    ASSERT_TRUE(loop.ok());
    LockNodes k;
    TestCluster &c = k.c;
    std::string got = hmtest::run_command_client(c, 0, "disklock_test", 0, [&] {
        std::string text = "CLUSTER_NAME c1\nMAX_CONFIGURED_PACKAGES 300\nCONFIGURED_IO_TIMEOUT_EXTENSION 0\n";
        for (int n = 0; n < 3; n++)
            text += "NODE_NAME " + c.hostname(n) + "\n  NETWORK_INTERFACE " + c.ifname(0) + "\n    HEARTBEAT_IP " +
                    c.addr4(n) + "\n  CLUSTER_LOCK_LUN " + loop.path() + "\n";
        std::string path = c.node_dir(0) + "/cluster.ascii";
        std::ofstream(path) << text;
        cl *r = nullptr;
        hmtest::LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &r, CF_READ_ALL, nullptr) != 0 || cf_find_config(r, 0x10, 0, nullptr) != 0) {
            std::string s = "no record\n";
            for (const auto &l : log.lines())
                s += l.text;
            return s;
        }
        cf_apply_hooks hooks{failing_applied_version, nullptr};
        cf_set_apply_hooks_for_test(&hooks);
        int rc = cf_configure_cluster(r, nullptr, 0, CF_CMD_APPLY, nullptr);
        std::ostringstream s;
        s << "rc=" << rc << " reset="
          << log.count("The cluster lock was initialized before the configuration change was rolled back.\n") << "\n";
        cf_destroy_cluster(&r);
        return s.str();
    });
    EXPECT_EQ(got, "rc=-1 reset=1\n");
    EXPECT_EQ(loop.read_u32(0), uint32_t(DL_STATE_FREE));
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(access((c.hmconf(n) + "/hxclconfig").c_str(), F_OK), -1) << n;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
