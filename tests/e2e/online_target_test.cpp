// The online target of another node: a generic client on node 0 opens it
// through node 1's configuration-daemon stand-in, which acknowledges the
// connect request and connects back from node 1's address; a refused
// request fails with the daemon's error and marks the target invalid.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "lcomm/cl_local.h"
#include "support/wait.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_msg.h"
#include "utils/cl_com_online.h"
#include "utils/cl_com_probed.h"
#include "utils/cl_com_target.h"
#include "utils/hm_net.h"

using namespace std::chrono_literals;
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

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Case {
    const char *what;
    std::vector<std::string> knobs;
    int want_errno;
};

TEST(OnlineTarget, OtherNodesDaemonConnectsBackOrRefuses)
{
    const Case cases[] = {
        {"connects back", {}, 0},
        {"refuses", {"--relay-error", "13"}, EACCES},
    };
    TestCluster c(2);
    std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
    int round = 0;
    for (const Case &k : cases) {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), k.knobs.begin(), k.knobs.end());
        std::string log = "cfgd" + std::to_string(round++);
        std::string out = c.logdir(1) + "/" + log + ".out";
        pid_t server = c.spawn(1, argv, log);
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            return read_file(out).find("ready port=5302") != std::string::npos;
        })) << k.what;
        std::string name = c.hostname(1), addr = c.addr4(1);
        EXPECT_EQ(c.run_in_node(0, [&] { return open_online(name, addr, k.want_errno); }, 30s), 0)
            << k.what;
        // The stand-in saw the connect request from node 0.
        EXPECT_NE(read_file(out).find("req op=60 "), std::string::npos) << k.what;
        if (k.want_errno == 0) {
            EXPECT_NE(read_file(out).find("relay connected " + c.addr4(0)), std::string::npos)
                << read_file(out);
        }
        c.stop(server);
    }
}

} // namespace
