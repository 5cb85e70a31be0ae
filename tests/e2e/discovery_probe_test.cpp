// What the library asks the nodes themselves, on harness nodes: the
// releases (real daemons, one reporting A.11.20.00 through the daemon's
// test switch; the stand-in for an empty release, a silent node and a
// Windows node), the release gate, the enhanced-security query (real
// daemons answer, the stand-in predates it), the prerequisite scan and the
// volume-manager level program (test scripts on the nodes), a Windows
// node's services, and the device-group lock held on the real daemons.
//
// Nodes: 0 and 1 the real hxcfgd (1 reporting A.11.20.00); 2 the stand-in
// as a Windows node with services; 3 the stand-in answering an empty
// release with 0; 4 the stand-in silent to the release request. No node is
// in a cluster.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/com/cf_lock.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

void write_script(const std::string &path, const std::string &body)
{
    std::string dir = path.substr(0, path.rfind('/'));
    hmtest::run_command({"mkdir", "-p", dir});
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

pid_t start_stand_in(TestCluster &c, int n, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{hmtest::test_bin("cfgd_test_server"), "--node-id", std::to_string(n + 1)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    hmtest::Ready up = c.spawn_ready(n, argv, "cfgd", hmtest::ready_port_line(TestCluster::kCfgPort), 10s);
    if (!up.ok)
        throw std::runtime_error("the stand-in did not come up on node " + std::to_string(n) + ": " + up.why);
    return up.pid;
}

// A record of the named harness nodes (id = node + 1).
cl *record_of(TestCluster &c, const std::vector<int> &nodes)
{
    cl *r = fx::new_cluster(31, "probe");
    for (int n : nodes)
        fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
    return r;
}

// 1 when this process sees the configuration lock of node n held (by its
// daemon's open file description).
int lock_held(TestCluster &c, int n)
{
    int fd = open((c.hmconf(n) + "/config.lck").c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = CF_LOCK_BYTE;
    fl.l_len = 1;
    int held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

TEST(DiscoveryProbe, ReleasesSecurityScanServicesAndLocks)
{
    TestCluster c(5);
    c.set_platform_var(1, "HM_TEST_RELEASE", "A.11.20.00");
    hmtest::start_node_cfgd(c, 0);
    hmtest::start_node_cfgd(c, 1);
    start_stand_in(c, 2, {"--release-reply", "Windows Server 2019:12.2", "--service", "web:5", "--service", "Spooler:1",
                          "--service", "db:7"});
    start_stand_in(c, 3, {"--release-reply", ":0"});
    start_stand_in(c, 4, {"--ignore-op", "38"});
    // The scan and the level program, as the nodes' administrators or
    // platforms would install them.
    for (int n : {0, 1}) {
        write_script(c.hmconf(n) + "/scripts/hxprereqscan",
                     "echo \"$@\" > " + c.node_dir(n) + "/scan.args\n" + (n == 1 ? "echo missing kit; exit 127" : "exit 0"));
    }
    write_script(c.node_dir(1) + "/etc-upper/hxcluster/cfs/hxcvmlevel",
                 "echo \"$@\" > " + c.node_dir(1) + "/cvm.args; exit 0");
    auto h = [&](int n) { return c.hostname(n); };

    // Releases.
    std::string got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        cf_set_release_reply_wait_for_test(3);
        cl *r = record_of(c, {0, 1, 3, 4});
        hmtest::LogCapture log;
        std::ostringstream s;
        s << "gather rc=" << cf_private_gather_release_info(r, nullptr) << "\n";
        for (cf_node *n : cf_each<cf_node>(r->nodes))
            s << n->node.node_name << " os=[" << n->os_release << "] hm=[" << n->hm_version << "]\n";
        s << "silent lines=" << log.count("Unable to query revision information from ") << " "
          << log.count("Unable to query revision information from " + h(4)) << "\n";
        errno = 0;
        s << "verify rc=" << cf_private_verify_hm_release_info(r, nullptr, nullptr) << " errno=" << errno << "\n";
        s << "node 1 text=" << log.count("This node is at revision A.12.20.00 of Hexmoor, node " + h(1) +
                                         " is at A.11.20.\nUnable to make configuration changes")
          << "\n";
        fx::free_cluster(r);
        // A node whose release is not known does not stop the gate.
        r = record_of(c, {0, 3});
        cf_private_gather_release_info(r, nullptr);
        cf_lookup_node(r, 4)->hm_version[0] = '\0';
        s << "unknown passes rc=" << cf_private_verify_hm_release_info(r, nullptr, nullptr) << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_NE(got.find("gather rc=0\n"), std::string::npos) << got;
    EXPECT_NE(got.find(h(0) + " os=[Linux "), std::string::npos) << got;
    EXPECT_NE(got.find(h(0) + " os=[Linux"), std::string::npos) << got;
    EXPECT_NE(got.find("] hm=[A.12.20]\n" + h(1)), std::string::npos) << got;
    EXPECT_NE(got.find(h(1) + " os=[Linux "), std::string::npos) << got;
    EXPECT_NE(got.find("] hm=[A.11.20]\n"), std::string::npos) << got;
    EXPECT_NE(got.find(h(3) + " os=[B.10.00] hm=[A.10.01]\n"), std::string::npos) << got;
    EXPECT_NE(got.find(h(4) + " os=[B.10.00] hm=[A.10.01]\n"), std::string::npos) << got;
    EXPECT_NE(got.find("silent lines=1 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("verify rc=-1 errno=22\nnode 1 text=1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("unknown passes rc=0\n"), std::string::npos) << got;

    // Enhanced security: the real daemons answer; the stand-in predates
    // the request.
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        std::ostringstream s;
        hmtest::LogCapture log;
        cl *r = record_of(c, {0, 1});
        s << "real rc=" << cf_private_verify_hm_security_version_info(r, 1, nullptr) << " flag="
          << ((r->flags & CF_CL_ENHANCED_SECURITY) != 0) << "\n";
        fx::free_cluster(r);
        r = record_of(c, {0, 1, 3});
        s << "lenient rc=" << cf_private_verify_hm_security_version_info(r, 0, nullptr) << " flag="
          << ((r->flags & CF_CL_ENHANCED_SECURITY) != 0) << "\n";
        s << "unsupported=" << log.count("Node " + h(3) + " does not support enhanced security\n") << "\n";
        errno = 0;
        s << "strict rc=" << cf_private_verify_hm_security_version_info(r, 1, nullptr) << " errno=" << errno << " "
          << log.count("One or more nodes in the attempted configuration does not support enhanced security.\n")
          << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "real rc=0 flag=1\nlenient rc=0 flag=0\nunsupported=1\nstrict rc=-1 errno=22 1\n");

    // The prerequisite scan: node 1's exits 127, and only it is named.
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        std::ostringstream s;
        hmtest::LogCapture log;
        cl *r = record_of(c, {0, 1});
        const char *words[] = {"site_name", "generic_resources", nullptr};
        s << "scan rc=" << cf_verify_features(r, words, nullptr) << "\n";
        s << "node 1=" << log.count("ERROR: Unable to verify whether software prerequisites are met on node " + h(1) +
                                    ".\n")
          << " node 0=" << log.count("met on node " + h(0)) << log.count("Node " + h(0) + " does not meet")
          << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "scan rc=-1\nnode 1=1 node 0=00\n");
    EXPECT_EQ(hmtest::slurp(c.node_dir(0) + "/scan.args"), "site_name generic_resources\n");

    // The volume-manager level: only node 1 has the program.
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        std::ostringstream s;
        cl *r = record_of(c, {0, 1});
        s << "node 1=" << cf_cvm_is_version(r, cf_lookup_node(r, 2), "5.0.1+", nullptr)
          << " node 0=" << cf_cvm_is_version(r, cf_lookup_node(r, 1), "5.0.1+", nullptr)
          << " all=" << cf_is_cfs_online_timeout_change_allowed(r, nullptr) << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "node 1=1 node 0=0 all=0\n");
    EXPECT_EQ(hmtest::slurp(c.node_dir(1) + "/cvm.args"), "cvm 5.0.1+\n");

    // A Windows node's services, numbered; the restricted one is left out.
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        std::ostringstream s;
        cl *r = record_of(c, {0, 2});
        s << "release rc=" << cf_private_gather_release_info(r, nullptr);
        s << " services rc=" << cf_private_gather_service_config(r, 0, nullptr);
        s << " evaluate rc=" << cf_private_evaluate_service_config(r, nullptr) << "\n";
        cf_node *w = cf_lookup_node(r, 3);
        s << "os=[" << w->os_release << "]";
        for (cf_node_service *v : cf_each<cf_node_service>(w->services))
            s << " " << v->name << "=" << v->value << "/" << v->id;
        s << " cluster services=" << r->services.count << "\n";
        // Asked again, the node answers for the services it listed.
        if (cf_node_service *web = cf_lookup_service(w, "web"))
            web->value = 0;
        s << "again rc=" << cf_private_gather_service_config(r, 0, nullptr) << " web="
          << (cf_lookup_service(w, "web") != nullptr ? int(cf_lookup_service(w, "web")->value) : -1) << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "release rc=0 services rc=0 evaluate rc=0\nos=[Windows Server 2019] web=5/1 db=7/2 cluster "
                   "services=2\nagain rc=0 web=5\n");

    // The device-group lock: held on both real daemons until the unlock.
    got = hmtest::run_command_client(c, 0, "probe_test", 0, [&] {
        std::ostringstream s;
        cl *r = record_of(c, {0, 1});
        s << "lock rc=" << cf_dsf_group_lock_cluster(r, nullptr) << " held=" << lock_held(c, 0) << lock_held(c, 1);
        s << " unlock rc=" << cf_dsf_group_unlock_cluster(r, nullptr) << " held=" << lock_held(c, 0)
          << lock_held(c, 1) << "\n";
        fx::free_cluster(r);
        return s.str();
    });
    EXPECT_EQ(got, "lock rc=0 held=11 unlock rc=0 held=00\n");
    if (HasFailure())
        c.dump_logs();
}

} // namespace
