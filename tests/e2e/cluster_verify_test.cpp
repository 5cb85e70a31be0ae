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
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/com/cl_com_handle.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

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

// Three nodes for the checks that ask each node about a file or run a
// program there, and a record of them (ids 1-3) built here.
struct Three {
    TestCluster c{3};
    std::vector<pid_t> cfgd;
    std::string dir;

    Three()
    {
        for (int n = 0; n < 3; n++)
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
        dir = c.node_dir(0) + "/vt";
        hmtest::run_command({"mkdir", "-p", dir});
    }
    cl *record() const
    {
        cl *r = fx::new_cluster(8, kCluster);
        r->cluster_config = yo_map_create();
        yo *members = yo_map_set(r->cluster_config, "members", yo_list_create());
        for (int i = 0; i < 3; i++) {
            cf_node *n = fx::add_node(r, uint32_t(i + 1), c.hostname(i).c_str());
            snprintf(n->os_release, sizeof n->os_release, "Linux");
            yo *m = yo_map_create();
            yo_set_string(m, "name", c.hostname(i).c_str());
            yo_list_append(members, m);
        }
        return r;
    }
    // A shell command on node n (its own /etc).
    int sh(int n, const std::string &cmd) { return c.run(n, {"sh", "-c", cmd}).status; }
    // The daemon of node n's attribute requests for path so far.
    size_t asked(int n, const std::string &path) const
    {
        return hmtest::count_of(c.output_of(n, "cfgd"), "Getting file attributes for file " + path + " for node");
    }
};

TEST(ClusterVerify, GroupMembershipFiles)
{
    Three k;
    const std::string prog = "/etc/hxgmstest/hxgroupd", logs = "/etc/hxgmstest/log";
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(k.sh(n, "mkdir -p " + logs + " && printf '#!/bin/sh\\n' > " + prog + " && chmod 0755 " + prog), 0);
    // cf_private_verify_gms with the location text: "rc=<rc> errno=<e>" and
    // the External error lines.
    auto check = [&](const std::string &location) {
        return hmtest::run_command_client(k.c, 0, "cluster_verify_test", 0, [&] {
            cl *r = k.record();
            r->gms.enabled = htonl(1);
            snprintf(r->gms.location, sizeof r->gms.location, "%s", location.c_str());
            hmtest::LogCapture log;
            errno = 0;
            int rc = cf_private_verify_gms(r, 0, nullptr);
            std::string s = "rc=" + std::to_string(rc) + " errno=" + std::to_string(rc == 0 ? 0 : errno) +
                            " errors=" + std::to_string(r->verify_counts[2]) + "\n";
            for (const auto &l : log.lines())
                if (l.category == CL_LOG_EXTERNAL_ERROR)
                    s += "  | " + l.text;
            fx::free_cluster(r);
            return s;
        });
    };
    const std::string both = prog + " " + logs;
    EXPECT_EQ(check(both), "rc=0 errno=0 errors=0\n");
    // Only group and other may execute it on node 2.
    ASSERT_EQ(k.sh(1, "chmod 0611 " + prog), 0);
    EXPECT_EQ(check(both), "rc=-1 errno=" + std::to_string(ENOEXEC) + " errors=1\n  | ERROR: Execute access is not set for " +
                               prog + " on node " + k.c.hostname(1) + ".\n");
    // A directory there.
    ASSERT_EQ(k.sh(1, "rm -f " + prog + " && mkdir " + prog), 0);
    EXPECT_EQ(check(both), "rc=-1 errno=" + std::to_string(EINVAL) + " errors=1\n  | ERROR: " + prog +
                               " exists but is not a regular file on node " + k.c.hostname(1) + ".\n");
    // Missing there: node 3 is not asked.
    ASSERT_EQ(k.sh(1, "rmdir " + prog), 0);
    const size_t third = k.asked(2, prog);
    std::string got = check(both);
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), "rc=-1 errno=" + std::to_string(ENOENT) + " errors=1\n");
    EXPECT_EQ(hmtest::count_of(got, "ERROR: Unable to lookup file " + prog + " on node " + k.c.hostname(1) + ": "), 1u)
        << got;
    EXPECT_EQ(k.asked(2, prog), third);
    EXPECT_GT(third, 0u);
    // The program back; the log directory a file on node 3.
    ASSERT_EQ(k.sh(1, "printf '#!/bin/sh\\n' > " + prog + " && chmod 0755 " + prog), 0);
    ASSERT_EQ(k.sh(2, "rmdir " + logs + " && touch " + logs), 0);
    EXPECT_EQ(check(both), "rc=-1 errno=" + std::to_string(EINVAL) + " errors=1\n  | " + logs +
                               " exists but is not a directory on node " + k.c.hostname(2) + ".\n");
    // Only the program named: the log directory is not looked at.
    EXPECT_EQ(check(prog), "rc=0 errno=0 errors=0\n");
    if (HasFailure())
        k.c.dump_logs();
}

TEST(ClusterVerify, HostIoTimeoutOfVirtualMachineNodes)
{
    Three k;
    // The probe answers what <dir>/answer.<host> says (shell text; none:
    // it fails) and notes each run.
    std::ofstream(k.dir + "/hxguestprobe") << "#!/bin/sh\nh=$(hostname)\necho \"$h $*\" >> " << k.dir
                                           << "/runs\n[ -f " << k.dir << "/answer.$h ] || exit 1\n. " << k.dir
                                           << "/answer.$h\n";
    chmod((k.dir + "/hxguestprobe").c_str(), 0755);
    k.c.set_platform_var(0, "HMSBIN", k.dir);
    auto answer = [&](int n, const std::string &text) { std::ofstream(k.dir + "/answer." + k.c.hostname(n)) << text; };
    // cf_set_quiescence_timeout_ext on a record whose nodes 1 and 2 are
    // virtual machines (configured I/O extension 5 s): the stored word, the
    // map's value and the warning lines.
    auto run = [&](int wait_s) {
        return hmtest::run_command_client(k.c, 0, "cluster_verify_test", 0, [&] {
            cl *r = k.record();
            r->flags |= CF_CL_VM;
            r->cluster.configured_io_timeout_extension = htonl(5000000);
            for (int i = 0; i < 2; i++)
                cf_lookup_node(r, uint32_t(i + 1))->flags |= CF_NODE_VM;
            cf_set_guestprobe_wait_for_test(wait_s);
            hmtest::LogCapture log;
            int rc = cf_set_quiescence_timeout_ext(r, CF_VERIFY_REPORT, nullptr);
            const char *v = yo_get_string(r->cluster_config, "quiescence_timeout_extension");
            std::string s = "rc=" + std::to_string(rc) + " us=" + std::to_string(ntohl(r->cluster.io_timeout_extension)) +
                            " map=" + (v ? v : "-") + " warnings=" + std::to_string(r->verify_counts[3]) + "\n";
            for (const auto &l : log.lines())
                if (l.category == CL_LOG_EXTERNAL_ERROR)
                    s += "  | " + l.text;
            fx::free_cluster(r);
            return s;
        });
    };
    const std::string warning =
        "  | WARNING: Unable to obtain host IO timeout setting. Assigning the most conservative value 70 seconds...\nFor "
        "details on host IO timeout setting, please refer Managing Hexmoor manual.\n";
    answer(0, "echo 30000\n");
    answer(1, "echo 'x:1:2:3:4:5:6:7:8:9:10:11:45000'\n");
    answer(2, "echo 99999\n");  // not a virtual machine: never asked
    EXPECT_EQ(run(0), "rc=0 us=50000000 map=50.000000000 warnings=0\n");
    std::string runs = hmtest::slurp(k.dir + "/runs");
    EXPECT_EQ(runs, k.c.hostname(0) + " -M\n" + k.c.hostname(1) + " -M\n");
    // A failing probe on node 2: the default and the warning.
    answer(1, "exit 3\n");
    EXPECT_EQ(run(0), "rc=0 us=75000000 map=75.000000000 warnings=1\n" + warning);
    // A probe past its limit (here 2 s): the error, the default, the warning.
    answer(1, "sleep 8; echo 1000\n");
    std::string got = run(2);
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), "rc=0 us=75000000 map=75.000000000 warnings=1\n");
    EXPECT_EQ(hmtest::count_of(got, "ERROR: Unable to execute command " + k.dir + "/hxguestprobe on node " +
                                        k.c.hostname(1) + ". Check syslog for more details.\n"),
              1u)
        << got;
    EXPECT_EQ(hmtest::count_of(got, warning), 1u) << got;
    if (HasFailure())
        k.c.dump_logs();
}

// A running cluster of three harness nodes: the real configuration daemons
// start the real cluster daemons (hxclusterup, which runs
// cf_start_cluster); the stored configuration (heartbeats on the first
// network, polled every 2 s, member timeout 14 s, no cluster lock) is
// loaded as the check command loads it, copied, gathered, changed and
// verified.  No verification writes anything: every node's database file
// stays as it was.
TEST(ClusterVerify, ChangesOfARunningCluster)
{
    TestCluster c{3};
    hmtest::HxcoredNodes h{
        c, {{"member_timeout", "14"}, {"network_polling_interval", "2"}, {"hostname_address_family", "IPV4"}}};
    hmtest::StartedDaemons d{c};
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(symlink(hmtest::installed_program("hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()),
                  0);
    h.use_hxcfgd();
    h.set_auto_start_timeout_s(120);
    h.set_network_polling_us(2000000);
    h.set_cluster_flags(CF_LOCK_NONE);
    h.set_membership_version(4);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(hmtest::set_empty_sbin(c, i));
        h.prepare(i);
    }
    auto up = c.run(0, {hmtest::installed_program("hxclusterup")}, 180s);
    ASSERT_EQ(up.status, 0) << up.output;
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(h.wait_log(n, "3 nodes have formed a new cluster", 120s)) << n << "\n" << h.log(n);
    auto files = [&] {
        std::vector<std::string> v;
        for (int n = 0; n < 3; n++)
            v.push_back(hmtest::slurp(c.hmconf(n) + "/hxclconfig"));
        return v;
    };
    const std::vector<std::string> before = files();
    ASSERT_FALSE(before[0].empty());

    // The stored configuration changed by edit after the gathering.
    auto change = [&](const std::function<void(cl *)> &edit, const std::vector<std::string> &wanted) {
        return hmtest::run_command_client(c, 0, "cluster_verify_test", 0, [&] {
            cl *current = hmtest::load_stored_cluster(hmtest::HxcoredNodes::kClusterName);
            cl *r = nullptr;
            if (current == nullptr || cf_duplicate_cluster(current, &r, nullptr) != 0)
                return std::string("no configuration\n");
            if (cf_find_config(r, 0x10, kGatherFlags, nullptr) != 0 || cf_find_config(r, kGatherSteps, kGatherFlags, nullptr) != 0)
                return std::string("not gathered\n");
            edit(r);
            hmtest::LogCapture log;
            cl_com_handle *clh = cl_com_open_cluster(hmtest::HxcoredNodes::kClusterName, nullptr, nullptr);
            errno = 0;
            int rc = cf_verify_cluster(r, current, kReport, 1, clh, nullptr, 0, nullptr);
            std::ostringstream s;
            s << "rc=" << rc << " errno=" << (rc == 0 ? 0 : errno) << "\n";
            for (const std::string &w : wanted)
                if (int n = log.count(w))
                    s << n << " " << w;
            cf_destroy_cluster(&r);
            return s.str();
        }, 300s);
    };
    const std::string node2 = c.hostname(1);
    const std::string illegal = "Illegal modifications to the configuration of existing node ";
    const std::string online = "Cluster " + std::string(hmtest::HxcoredNodes::kClusterName) + " is online.\n";

    // The polling interval: a note; the node check reports the existing
    // cluster (EEXIST, which the commands take as success).
    const std::string note = "Modifying NETWORK_POLLING_INTERVAL value from 2000000 to 1000000 while cluster " +
                             std::string(hmtest::HxcoredNodes::kClusterName) + " is running.\n";
    EXPECT_EQ(change([](cl *r) {
                  r->cluster.network_polling_interval = htonl(1000000);
                  yo_set_string(r->cluster_config, "network_polling_interval", "1");
              },
                     {online, note, illegal, kOk}),
              "rc=-1 errno=17\n1 " + online + "1 " + note + "1 " + kOk);
    EXPECT_EQ(files(), before);

    // Node 2's heartbeat address.
    const std::string moved = "HEARTBEAT_IP address for NETWORK_INTERFACE " + c.ifname(0) + " cannot be modified from " +
                              c.addr4(1) + " to 10.99.0.7 for node " + node2 + " while cluster is running.\n";
    EXPECT_EQ(change([&](cl *r) {
                  cf_net *e = reinterpret_cast<cf_net *>(cf_lookup_node_by_name(r, node2.c_str())->nets.first);
                  inet_pton(AF_INET, "10.99.0.7", &e->net.ip_addr);
              },
                     {moved, illegal + node2 + ".\n"}),
              "rc=-1 errno=22\n1 " + moved + "1 " + illegal + node2 + ".\n");
    EXPECT_EQ(files(), before);

    // The only heartbeat subnet removed: every node's interface on it.
    const std::string last = "There must be at least one heartbeat subnet that is not being changed in cluster "
                             "configuration while cluster is running.\n";
    EXPECT_EQ(change([&](cl *r) {
                  for (cf_node *n : cf_each<cf_node>(r->nodes))
                      while (cf_net *e = reinterpret_cast<cf_net *>(n->nets.first))
                          cf_private_remove_network_interface(r, n, e);
              },
                     {last, illegal}),
              "rc=-1 errno=22\n3 " + last + "3 " + illegal);
    EXPECT_EQ(files(), before);
    if (HasFailure())
        c.dump_logs();
}

} // namespace
