// The local IPC server inside hxcored on a test node: a daemon that finds
// the socket answering ends with status 1, and a running daemon serves the
// socket and connects back on an access request.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "lcomm/cl_local.h"
#include "lcomm/cl_local_access.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

std::string bin(const std::string &name) { return hmtest::program_path(name); }

// A node with its configuration daemon and a database the daemon starts
// with. The daemon is the real hxcfgd -d, or with stand_in its test
// stand-in, which never asks the cluster daemon's socket anything.
struct Node {
    explicit Node(TestCluster &c, bool stand_in = false) : c(c)
    {
        log = c.logdir(0) + "/hxcored.log";
        c.set_platform_var(0, "HXCORED_LOG_FILE", log);
        c.set_platform_var(0, "HXCORED_LOC_LOG_LEVEL", "3");
        // A node fresh from its boot: the daemon start record is empty.
        std::ofstream(c.hmrun(0) + "/.hx_start_time", std::ios::trunc).close();
        if (stand_in) {
            hmtest::Ready up = c.spawn_ready(
                0,
                {bin("tests/cfgd_test_server"), "--cluster", "lcommtest", "--cluster-id", "12", "--status", "1",
                 "--node-id", "1", "--release", "A.12.20.00", "--member", c.hostname(0) + ":1:1"},
                "cfgd", hmtest::ready_port_line(TestCluster::kCfgPort), 10s);
            EXPECT_TRUE(up.ok) << up.why;
        } else {
            hmtest::start_node_cfgd(c, 0);
        }
        cdbfx::Builder b(c.hmconf(0) + "/hxclconfig");
        b.cluster(12, "lcommtest");
        std::string me = c.hostname(0);
        b.node(me, 1);
        b.lan(me, "eth0", 1, 1);
        b.ip(me, 1, "10.77.0.1", "255.255.255.0", BCONFIG_HB_NET);
        // Membership runs on the map: the local node is its one member.
        b.text("/cluster_config", "--- v1\ncluster_name: lcommtest\nmember_timeout: 14\nquorum_method: majority\n"
                                  "autostart_timeout: 600\nmembers:\n- name: " +
                                      me + "\n  id: 1\n");
        EXPECT_EQ(0, b.commit());
    }
    std::string text() const { return hmtest::slurp(log); }
    TestCluster &c;
    std::string log;
};

// The socket is held by a listener that never answers (a hung holder):
// the real configuration daemon asks that socket for the cluster status
// before it answers a query, and so would hold the daemon's start past its
// wait; its stand-in answers at once.
TEST(HxcoredLcomm, ADaemonFindingTheSocketAnsweringExits)
{
    TestCluster c(1);
    Node n(c, true);
    // Someone answers on the daemon's socket.
    std::string path = c.hmrun(0) + "/.hxcored_local_socket";
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a)) << strerror(errno);
    ASSERT_EQ(0, listen(s, 8));
    hmtest::CommandResult r = c.run(0, {bin("hxcored"), "-j"}, 60s);
    close(s);
    EXPECT_EQ(1, r.status) << r.output;
    std::string t = n.text();
    EXPECT_NE(std::string::npos, t.find("Unable to initialize local communications.")) << t;
    EXPECT_NE(std::string::npos, t.find("hxcored is already running on this node. Daemon exiting.")) << t;
}

// In the node: the daemon's socket answers a request for a service nobody
// bound with error 2, and a root program's connect-back serves the same.
int talk_to_the_daemon()
{
    int fd = -1;
    if (cl_local_cl_connect(&fd, nullptr) != 0)
        return 1;
    lcomm_msg *reply = nullptr;
    timeval t = {10, 0};
    errno = 0;
    int rc = cl_local_cl_send(fd, 77, "x", 1, LCOMM_OP_REQUEST, &reply, &t, nullptr);
    cl_local_cl_disconnect(fd, nullptr);
    if (rc != -1 || errno != 2)
        return 2;
    if (cl_local_send_ping_req(-1, nullptr) == 0)
        return 3;
    int back = -1;
    if (cl_local_listen_and_request_access("hxtest", &back) != 0)
        return 4;
    errno = 0;
    rc = cl_local_cl_send(back, 77, "x", 1, LCOMM_OP_REQUEST, &reply, &t, nullptr);
    int err = errno;
    cl_local_cl_disconnect(back, nullptr);
    return rc == -1 && err == 2 ? 0 : 5;
}

TEST(HxcoredLcomm, ARunningDaemonServesItsSocketAndConnectsBack)
{
    TestCluster c(1);
    Node n(c);
    c.spawn(0, {bin("hxcored"), "-j"}, "hxcored");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return n.text().find("Local communication initialized") != std::string::npos;
    })) << n.text();
    EXPECT_EQ(0, c.run_in_node(0, talk_to_the_daemon, 40s)) << n.text();
    std::string t = n.text();
    EXPECT_NE(std::string::npos, t.find("Bound a CL_LOCAL_DIRECT callback to 9 with default security")) << t;
    EXPECT_NE(std::string::npos, t.find("Handling LCOMM Access attempt by root")) << t;
}

} // namespace
