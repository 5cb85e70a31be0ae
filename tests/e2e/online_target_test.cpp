// The online target of another node: a generic client on node 0 opens it
// through node 1's configuration daemon, which has node 1's cluster daemon
// connect back from node 1's address; while node 1 has no cluster daemon
// the open fails with the error the configuration daemon relays and the
// target is marked invalid.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "lcomm/cl_local.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/hm_net.h"

using namespace std::chrono_literals;
using hmtest::read_file;
using hmtest::TestCluster;

namespace {

// In node 0: opens node `name`'s online target at IPv4 address `addr`.
// 0 when the outcome is as expected (connected from addr, or failed with
// want_errno and the target invalid), else the number of the failed check.
int open_online(const std::string &name, const std::string &addr, int want_errno)
{
    cf_msg_init(nullptr);
    if (cl_com_am_generic_client("online_target_test", nullptr) != 0)
        return 1;
    cl_com_handle *clh = cl_com_create_cluster("c1", 5, 0, nullptr);
    if (clh == nullptr)
        return 2;
    pnode *p = cl_com_p_add_pnode(name.c_str(), nullptr, nullptr);
    p->valid_targets = CL_COM_ALL_TARGETS;
    p->best_af = PROTO_IPV4;
    inet_pton(AF_INET, addr.c_str(), p->best_addr);
    cl_com_handle *nh = cl_com_add_node(clh, name.c_str(), nullptr);
    if (nh == nullptr)
        return 3;
    int fd = -1;
    timeval t = {5, 0};
    errno = 0;
    int rc = cl_com_open_target(nh, CL_COM_ONLINE_TARGET, 0, &fd, &t, nullptr);
    if (want_errno != 0) {
        if (rc != -1 || errno != want_errno) {
            fprintf(stderr, "open: rc %d errno %s\n", rc, strerror(errno));
            return 4;
        }
        if (TARGET_MASK_IS_SET(p->valid_targets, CL_COM_ONLINE_TARGET))
            return 5;
        return 0;
    }
    if (rc != 0) {
        fprintf(stderr, "open: %s\n", strerror(errno));
        return 6;
    }
    // A local-communication connection made by node 1.
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (!cl_local_has_conn(fd) || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr || addr != text)
        return 7;
    // The auxiliary connection was given back for reuse.
    if (!p->offline_conn.open || p->offline_conn.refs != 0)
        return 8;
    if (cl_com_close_target(nh, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, nullptr) != 0 ||
        p->online_conn.open)
        return 9;
    cl_com_close_node(nh);
    cl_com_close_cluster(clh);
    return 0;
}

std::string bin(const std::string &name) { return hmtest::program_path(name); }

TEST(OnlineTarget, OtherNodesDaemonConnectsBackOrRefuses)
{
    TestCluster c(2);
    std::string name = c.hostname(1), addr = c.addr4(1);
    std::string cored_log = c.logdir(1) + "/hxcored.log";
    c.set_platform_var(1, "HXCORED_LOG_FILE", cored_log);
    c.set_platform_var(1, "HXCORED_LOC_LOG_LEVEL", "3");
    std::ofstream(c.hmrun(1) + "/.hx_start_time", std::ios::trunc).close();
    hmtest::start_node_cfgd(c, 1);
    cdbfx::Builder b(c.hmconf(1) + "/hxclconfig");
    b.cluster(12, "onlinetest");
    b.node(name, 1);
    b.lan(name, "eth0", 1, 1);
    b.ip(name, 1, addr, "255.255.255.0", BCONFIG_HB_NET);
    b.text("/cluster_config", "--- v1\ncluster_name: onlinetest\nmember_timeout: 14\n"
                              "quorum_method: majority\nautostart_timeout: 600\nmembers:\n- name: " +
                                  name + "\n  id: 1\n");
    ASSERT_EQ(0, b.commit());

    // No cluster daemon on node 1 yet: its local socket is not there, and
    // the configuration daemon relays that error in its acknowledgement.
    EXPECT_EQ(c.run_in_node(0, [&] { return open_online(name, addr, ENOENT); }, 30s), 0);

    c.spawn(1, {bin("hxcored"), "-j"}, "hxcored");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return read_file(cored_log).find("Local communication initialized") != std::string::npos;
    })) << read_file(cored_log);
    EXPECT_EQ(c.run_in_node(0, [&] { return open_online(name, addr, 0); }, 30s), 0)
        << read_file(cored_log);
    // Node 1's cluster daemon made the connection, for root.
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        return read_file(cored_log).find("Handling LCOMM Access attempt by root") != std::string::npos;
    })) << read_file(cored_log);
}

} // namespace
