// The cluster verification on harness nodes on two networks, each running
// the real configuration daemon (hxcfgd -d): a new configuration read from
// a cluster file on node 0 and completed as the check command completes it
// (the nodes' state, then the discovery steps), then cf_verify_cluster in
// a client process on node 0.
// - A clean configuration of three nodes passes; the copy of the nodes that
//   discovery builds for the network comparison is asked of the daemons once
//   for the same node names (their logs show no second interface query),
//   again when a node is added.
// - More than 30 interfaces on a node, the node check's EEXIST, a fatal
//   failure outside report mode, the cluster-only switch, and the VMware
//   entries checked against the nodes' types.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/cf_cache.h"
#include "config/cf_cluster_handle.h"
#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/cf_yo_view.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/cl_com_handle.h"
#include "utils/support/log_capture.h"
#include "utils/yo.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

const char kCluster[] = "verified";
// The check command's discovery steps and flags (storage left to the
// probed copy).
constexpr int kGatherSteps = 0x1CBF;
constexpr int kGatherFlags = 0xD0;
// Report mode, verbose, the package bits of the check command, no
// placement simulation.
constexpr int kReport = CF_VERIFY_REPORT | CF_VERIFY_VERBOSE | 0x6000 | 0x800000 | 0x400;

struct Nodes {
    TestCluster c{4, 2};
    std::vector<pid_t> cfgd;

    Nodes()
    {
        for (int n = 0; n < 4; n++)
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
    }
    // The cluster file naming the given nodes, a heartbeat on each network.
    std::string file(const std::vector<int> &nodes) const
    {
        std::string s = std::string("CLUSTER_NAME ") + kCluster + "\nHOSTNAME_ADDRESS_FAMILY IPV4\n";
        for (int n : nodes) {
            s += "NODE_NAME " + c.hostname(n) + "\n";
            for (int b = 0; b < 2; b++)
                s += "  NETWORK_INTERFACE " + c.ifname(b) + "\n    HEARTBEAT_IP " + c.addr4(n, b) + "\n";
        }
        return s;
    }
    // The daemons' interface queries so far, per node.
    std::vector<size_t> queries() const
    {
        std::vector<size_t> v;
        for (int n = 0; n < 4; n++)
            v.push_back(hmtest::count_of(c.output_of(n, "cfgd"), "Querying local network interfaces"));
        return v;
    }
};

// In the client: the new record read from text and completed; null after
// the reason is added to out.
cl *new_record(Nodes &k, const std::string &text, std::string *out)
{
    const std::string path = k.c.node_dir(0) + "/cluster.ascii";
    std::ofstream(path, std::ios::trunc) << text;
    cl *r = nullptr;
    hmtest::LogCapture log;
    if (cf_read_cluster_file(path.c_str(), &r, CF_READ_ALL, nullptr) != 0 ||
        cf_find_config(r, 0x10, kGatherFlags, nullptr) != 0 || cf_find_config(r, kGatherSteps, kGatherFlags, nullptr) != 0) {
        *out += "no record\n";
        for (const auto &l : log.lines())
            *out += "  | " + l.text;
        if (r != nullptr)
            cf_destroy_cluster(&r);
        return nullptr;
    }
    return r;
}

// cf_verify_cluster of r: "rc=<rc> errno=<e>" and the captured lines
// holding one of wanted, each with its count; with dump every line of
// level 0 that is not an Action.
struct Verified {
    std::string text;
    bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
};
std::string verify(cl *r, int flags, const std::vector<std::string> &wanted, bool dump = false)
{
    hmtest::LogCapture log;
    cl_com_handle *clh = cf_private_get_cluster_handle(r, 0, nullptr);
    errno = 0;
    int rc = cf_verify_cluster(r, nullptr, flags, 1, clh, nullptr, 0, nullptr);
    int e = errno;
    std::ostringstream s;
    s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : e) << "\n";
    for (const std::string &w : wanted)
        if (int n = log.count(w))
            s << n << " " << w;
    if (dump)
        for (const auto &l : log.lines())
            if (l.level <= 1 && l.category != CL_LOG_ACTION)
                s << "  | " << l.text;
    return s.str();
}

// The record's "members" entry of node n.
yo *member(cl *r, const std::string &name)
{
    yo *m = r->cluster_config != nullptr ? yo_map_get(r->cluster_config, "members") : nullptr;
    return m != nullptr ? yo_list_find_by_value(m, "name", name.c_str()) : nullptr;
}

void drop_probed_copies()
{
    while (cl *e = reinterpret_cast<cl *>(probe_cache.first)) {
        cl_list_remove(&probe_cache, e);
        cf_destroy_cluster(&e);
    }
}

bool grew(const std::vector<size_t> &before, const std::vector<size_t> &after, const std::vector<int> &nodes)
{
    for (int n : nodes)
        if (after[size_t(n)] <= before[size_t(n)])
            return false;
    return true;
}

const std::string kOk = std::string("Cluster parameter checks completed") + std::string(70 - 34, ' ') + "[OK]\n\n";
const std::string kFailed = std::string("Cluster parameter checks completed") + std::string(70 - 34, ' ') + "[FAILED]\n\n";
const std::string kPkgFailed = std::string("Package parameter checks completed") + std::string(70 - 34, ' ') + "[FAILED]\n\n";

TEST(ClusterVerify, CleanConfigurationAndTheProbedCopy)
{
    Nodes k;
    TestCluster &c = k.c;
    std::string got = hmtest::run_command_client(c, 0, "cluster_verify_test", 0, [&] {
        std::string out;
        cl *r = new_record(k, k.file({0, 1, 2}), &out);
        if (r == nullptr)
            return out;
        // Built once for these node names, then used again.  (The gathering
        // left a copy of its own: dropped, so that the verification builds
        // one.)
        drop_probed_copies();
        const std::vector<size_t> q0 = k.queries();
        out += "first:" + verify(r, kReport, {kOk, "Begin cluster parameter checks\n", "Checking for inconsistencies\n"});
        const std::vector<size_t> q1 = k.queries();
        out += "second:" + verify(r, kReport, {kOk});
        const std::vector<size_t> q2 = k.queries();
        out += "built:" + std::to_string(grew(q0, q1, {0, 1, 2}) && q1[3] == q0[3]) +
               " reused:" + std::to_string(q1 == q2) + "\n";
        out += "mode:" + std::string(cf_get_pr_mode(r->cluster_config) ? cf_get_pr_mode(r->cluster_config) : "-") + "\n";

        // The node check finds the configuration of an existing cluster.
        cf_private_cache_cl(&cdb_cache, r, 1, nullptr);
        out += "existing:" + verify(r, kReport, {kOk});
        cf_private_cache_unconfigured_cl(&cdb_cache, r, nullptr);
        while (cl *e = reinterpret_cast<cl *>(cdb_cache.first)) {
            cl_list_remove(&cdb_cache, e);
            cf_destroy_cluster(&e);
        }

        // Cluster checks only: a package that fails is not looked at.
        pkg *p = fx::add_pkg(r, 5, "pkgA");
        p->flags |= CF_PKG_NEW;
        fx::add_pkg_node(p, 9, 1);  // no such node
        out += "cluster only:" + verify(r, kReport | CF_VERIFY_CLUSTER_ONLY, {"Begin package parameter checks\n"});
        out += "with packages:" + verify(r, kReport, {"Begin package parameter checks\n", kPkgFailed});
        cf_destroy_package(r, &p);

        // More than 30 interfaces: fatal; outside report mode the
        // reservation mode is not set.
        cl *wide = nullptr;
        cf_duplicate_cluster(r, &wide, nullptr);
        cf_node *n2 = cf_lookup_node_by_name(wide, c.hostname(1).c_str());
        for (uint32_t i = 0; i < 29; i++)
            fx::add_net(n2, 100 + i, ("veth" + std::to_string(i)).c_str(), "");
        yo *mode = yo_map_get(wide->cluster_config, "cluster_pr_mode");
        yo_delete(&mode);
        const std::string lines[] = {"ERROR: Cannot support more than 30 lan interfaces.\n",
                                     "ERROR: Node " + c.hostname(1) + " has unsupported lan configuration.\n"};
        out += "31 outside:" + verify(wide, CF_VERIFY_VERBOSE, {lines[0], lines[1]});
        out += "mark:" + std::to_string((wide->flags & CF_CL_VERIFIED_OUTSIDE_REPORT) != 0) +
               " mode:" + std::string(cf_get_pr_mode(wide->cluster_config) ? "set" : "-") + "\n";
        out += "31 report:" + verify(wide, kReport, {lines[0], kFailed});
        out += "mode:" + std::string(cf_get_pr_mode(wide->cluster_config) ? cf_get_pr_mode(wide->cluster_config) : "-") + "\n";
        cf_destroy_cluster(&wide);
        cf_duplicate_cluster(r, &wide, nullptr);
        n2 = cf_lookup_node_by_name(wide, c.hostname(1).c_str());
        for (uint32_t i = 0; i < 28; i++)
            fx::add_net(n2, 100 + i, ("veth" + std::to_string(i)).c_str(), "");
        out += "30:" + verify(wide, kReport, {lines[0]}).substr(0, 0) +
               std::to_string(hmtest::count_of(verify(wide, kReport, {lines[0]}), lines[0])) + "\n";
        cf_destroy_cluster(&wide);

        // VMware entries against the nodes' types: one of two guests
        // without its host; then hosts removed while a package uses VMFS
        // disks, which ends the verification.
        cf_duplicate_cluster(r, &wide, nullptr);
        for (int n = 0; n < 2; n++)
            snprintf(cf_lookup_node_by_name(wide, c.hostname(n).c_str())->virtualization, 40, "VMWare");
        yo_set_string(member(wide, c.hostname(0)), "esx_name", "esx1");
        out += "esx:" + verify(wide, kReport, {"ERROR: Missing ESX_HOST entry. ESX_HOST entry not provided for node(s): " +
                                                   c.hostname(1) + " .\n"});
        yo *esx = yo_map_get(member(wide, c.hostname(0)), "esx_name");
        yo_delete(&esx);
        pkg *vm = fx::add_pkg(wide, 6, "vmpkg");
        vm->attributes = yo_map_create();
        yo_set_string(vm->attributes, "vmdk_file_name/-/vmdk_file_name", "d1.vmdk");
        out += "vmdk:" + verify(wide, kReport, {"removed when VMFS disks are configured in any of the packages.\n", "Checking for inconsistencies\n"});
        cf_destroy_cluster(&wide);

        // A fourth node: the copy of the three is built again, asking every
        // node.  (The gathering's copy of the four is dropped, and the copy
        // of the three made again.)
        cl *four = new_record(k, k.file({0, 1, 2, 3}), &out);
        if (four == nullptr)
            return out;
        drop_probed_copies();
        verify(r, kReport, {});
        const std::vector<size_t> q3 = k.queries();
        out += "four:" + verify(four, kReport, {kOk});
        const cl *kept = reinterpret_cast<cl *>(probe_cache.first);
        out += "rebuilt:" + std::to_string(grew(q3, k.queries(), {0, 1, 2, 3})) +
               " cached:" + std::to_string(probe_cache.count) + "/" + std::to_string(kept ? kept->nodes.count : 0) + "\n";
        cf_destroy_cluster(&four);
        cf_destroy_cluster(&r);
        return out;
    }, 600s);
    const std::string want = "first:rc=0 errno=0\n1 " + kOk + "1 Begin cluster parameter checks\n1 Checking for inconsistencies\n"
                             "second:rc=0 errno=0\n1 " + kOk +
                             "built:1 reused:1\n"
                             "mode:pr_enabled\n"
                             "existing:rc=-1 errno=17\n1 " + kOk +
                             "cluster only:rc=0 errno=0\n"
                             "with packages:rc=-1 errno=22\n1 Begin package parameter checks\n1 " + kPkgFailed +
                             "31 outside:rc=-1 errno=22\n1 " + "ERROR: Cannot support more than 30 lan interfaces.\n" +
                             "1 ERROR: Node " + c.hostname(1) + " has unsupported lan configuration.\n"
                             "mark:1 mode:-\n"
                             "31 report:rc=-1 errno=22\n1 ERROR: Cannot support more than 30 lan interfaces.\n1 " + kFailed +
                             "mode:pr_enabled\n"
                             "30:0\n"
                             "esx:rc=-1 errno=22\n1 ERROR: Missing ESX_HOST entry. ESX_HOST entry not provided for node(s): " +
                             c.hostname(1) + " .\n"
                             "vmdk:rc=-1 errno=22\n1 removed when VMFS disks are configured in any of the packages.\n"
                             "four:rc=0 errno=0\n1 " + kOk + "rebuilt:1 cached:1/4\n";
    EXPECT_EQ(got, want);
    if (HasFailure())
        c.dump_logs();
}

} // namespace
