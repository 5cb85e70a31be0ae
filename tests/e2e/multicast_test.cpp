// One request to every node of a cluster handle across harness nodes: node
// 0 sends, nodes 1-3 run the configuration daemon. A reply function that
// sends a further request receives that node's second reply (the real
// daemons: a configuration lock, then its release on one node). Where a
// fault is injected, the daemon's stand-in: a node that refuses the
// connection gets no reply call; a silent node with dots on is counted out
// one dot a second.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "utils/com/cf_lock.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

// An op the stand-in acknowledges with GENERIC_ACK 0.
constexpr uint32_t OP_FIRST = 15;

std::vector<uint8_t> request(uint32_t op)
{
    std::vector<uint8_t> m(CF_MSG_HDR_LEN + (size_t)cf_local_hdr_length, 0);
    uint32_t off = CF_MSG_HDR_LEN;
    cf_build_msg_hdr(m.data(), op, &off);
    m.resize(off);
    return m;
}

// A configuration-lock request (or its release) for the lock file.
std::vector<uint8_t> lock_request(uint32_t op)
{
    void *msg = nullptr;
    uint32_t len = cf_build_lock_req(op, CF_LOCK_FILE, &msg);
    std::vector<uint8_t> m(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
    hm_free(msg);
    return m;
}

// What the reply function saw, in call order.
struct Call {
    std::string node;
    int error;
    uint32_t acked_op; // 0 without a reply
    uint32_t acked_error;
};

// The requests of a run: the first goes to every node, the second to
// again_node from the reply function, once.
struct Requests {
    uint32_t first_op = OP_FIRST;
    std::vector<uint8_t> first = request(OP_FIRST), second;
};

struct Ctx {
    std::vector<Call> calls;
    std::string again_node; // ask this node once more
    Requests req;
};

int on_reply(void *p, cl_com_handle *nh, int error, void *msg, uint32_t len, cl_clogh *log)
{
    Ctx *ctx = static_cast<Ctx *>(p);
    Call c{cl_com_see_node_name(nh), error, 0, 0};
    cf_generic_ack ack{};
    if (msg != nullptr && cf_check_ack_msg(msg, len, GENERIC_ACK, c.node.c_str(), log) == 0 &&
        cf_generic_ack_decode(msg, len, &ack) == 0) {
        c.acked_op = ack.acked_op;
        c.acked_error = ack.error;
    }
    ctx->calls.push_back(c);
    if (error != 0 || c.acked_op == 0)
        return -1;
    if (c.node == ctx->again_node && c.acked_op == ctx->req.first_op) {
        const std::vector<uint8_t> &m = ctx->req.second;
        if (cl_msg_tcp_send(nh->pnode->offline_conn.fd, m.data(), m.size(), log) != 0)
            return -1;
        return CF_MULTICAST_MORE;
    }
    return 0;
}

// The sender's view of one run.
struct Outcome {
    int rc = 0;
    std::string dots;
    double seconds = 0;
    Ctx ctx;
};

// In node 0: a cluster handle on the nodes at the given IPv4 addresses
// (no search: the nodes' pnodes are made here), one multicast.
Outcome multicast(const std::map<std::string, std::string> &nodes, int flags, int timeout_s,
              const std::string &again, const Requests &req)
{
    Outcome run;
    run.ctx.again_node = again;
    run.ctx.req = req;
    cf_msg_init(nullptr);
    if (cl_com_am_generic_client("multicast_test", nullptr) != 0) {
        run.rc = 100;
        return run;
    }
    cl_com_handle *clh = cl_com_create_cluster("c1", 5, 0, nullptr);
    if (clh == nullptr) {
        run.rc = 101;
        return run;
    }
    for (const auto &[name, addr] : nodes) {
        pnode *p = cl_com_p_add_pnode(name.c_str(), nullptr, nullptr);
        p->valid_targets = CL_COM_ALL_TARGETS;
        p->best_af = PROTO_IPV4;
        inet_pton(AF_INET, addr.c_str(), p->best_addr);
        cl_com_handle *nh = cl_com_add_node(clh, name.c_str(), nullptr);
        if (nh == nullptr) {
            run.rc = 102;
            return run;
        }
        cl_com_close_node(nh); // the cluster handle keeps it
    }
    // Dots go to standard output: catch them in a pipe.
    int pipefd[2];
    if (pipe2(pipefd, O_NONBLOCK) != 0) {
        run.rc = 103;
        return run;
    }
    fflush(stdout);
    int saved = dup(1);
    dup2(pipefd[1], 1);
    const std::vector<uint8_t> &m = req.first;
    auto t0 = std::chrono::steady_clock::now();
    run.rc = cf_private_multicast(clh, CL_COM_OFFLINE_TARGET, m.data(), (uint32_t)m.size(),
                                  &run.ctx, on_reply, flags, timeout_s, nullptr);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char buf[256];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0)
        run.dots.assign(buf, (size_t)n);
    close(pipefd[0]);
    close(pipefd[1]);
    cl_com_close_cluster(clh);
    return run;
}

std::string describe(const Outcome &r)
{
    std::ostringstream o;
    o << "rc=" << r.rc << " dots='" << r.dots << "' seconds=" << r.seconds << " calls:";
    for (const Call &c : r.ctx.calls)
        o << " [" << c.node << " err=" << c.error << " op=" << c.acked_op << " ack=" << c.acked_error
          << "]";
    return o.str();
}

class Multicast : public ::testing::Test {
protected:
    TestCluster c{4};
    std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
    std::vector<pid_t> servers;

    // The stand-in on nodes 1-3, node i with knobs[i-1]; waits until each
    // listens.
    void start_servers(const std::vector<std::vector<std::string>> &knobs)
    {
        for (int i = 1; i <= 3; ++i) {
            std::vector<std::string> argv = {bin};
            argv.insert(argv.end(), knobs[i - 1].begin(), knobs[i - 1].end());
            hmtest::Ready up = c.spawn_ready(i, argv, "cfgd", hmtest::ready_port_line(TestCluster::kCfgPort), 10s);
            servers.push_back(up.pid);
            ASSERT_TRUE(up.ok) << "node " << i << ": " << up.why;
        }
    }
    // The real configuration daemon on nodes 1-3.
    void start_daemons()
    {
        for (int i = 1; i <= 3; ++i)
            servers.push_back(hmtest::start_node_cfgd(c, i));
    }
    std::map<std::string, std::string> nodes() const
    {
        std::map<std::string, std::string> m;
        for (int i = 1; i <= 3; ++i)
            m[c.hostname(i)] = c.addr4(i);
        return m;
    }
    // Runs the multicast in node 0; the run's result as seen there.
    Outcome run_in_node0(int flags, int timeout_s, const std::string &again = "",
                         const Requests &req = {})
    {
        // The child reports through a file: the run, one field a line.
        std::string out = c.node_dir(0) + "/run.txt";
        auto ns = nodes();
        int status = c.run_in_node(
            0,
            [&] {
                Outcome r = multicast(ns, flags, timeout_s, again, req);
                std::ofstream f(out);
                f << r.rc << "\n" << r.dots << "\n" << r.seconds << "\n";
                for (const Call &call : r.ctx.calls)
                    f << call.node << " " << call.error << " " << call.acked_op << " "
                      << call.acked_error << "\n";
                return 0;
            },
            40s);
        Outcome r;
        EXPECT_EQ(status, 0);
        std::ifstream f(out);
        std::string line;
        std::getline(f, line);
        r.rc = atoi(line.c_str());
        std::getline(f, r.dots);
        std::getline(f, line);
        r.seconds = atof(line.c_str());
        while (std::getline(f, line)) {
            std::istringstream l(line);
            Call call{};
            l >> call.node >> call.error >> call.acked_op >> call.acked_error;
            r.ctx.calls.push_back(call);
        }
        return r;
    }
};

TEST_F(Multicast, RefusingNodeGetsNoReplyCallAndFailsTheRun)
{
    // Node 3's daemon refuses the connection at its token request.
    start_servers({{}, {}, {"--op-error", "63:13"}});
    Outcome r = run_in_node0(0, 10);
    EXPECT_EQ(r.rc, -1) << describe(r);
    ASSERT_EQ(r.ctx.calls.size(), 2u) << describe(r);
    for (const Call &call : r.ctx.calls) {
        EXPECT_NE(call.node, c.hostname(3)) << describe(r);
        EXPECT_EQ(call.error, 0);
        EXPECT_EQ(call.acked_op, OP_FIRST);
    }
    EXPECT_EQ(r.dots, "");
}

TEST_F(Multicast, SilentNodeIsCountedOutOneDotASecond)
{
    // Node 2 takes the connection but never answers the request.
    start_servers({{}, {"--ignore-op", std::to_string(OP_FIRST)}, {}});
    Outcome r = run_in_node0(CF_MULTICAST_DOTS, 3);
    EXPECT_EQ(r.rc, -1) << describe(r);
    EXPECT_EQ(r.dots, "...") << describe(r);
    EXPECT_GE(r.seconds, 2.5) << describe(r);
    std::map<std::string, int> errors;
    for (const Call &call : r.ctx.calls)
        errors[call.node] = call.error;
    EXPECT_EQ(errors, (std::map<std::string, int>{{c.hostname(1), 0},
                                                  {c.hostname(2), ETIMEDOUT},
                                                  {c.hostname(3), 0}}))
        << describe(r);
}

TEST_F(Multicast, ReplyFunctionAskingAgainReceivesTheSecondReply)
{
    start_daemons();
    Requests req;
    req.first_op = CONF_LOCK_REQ;
    req.first = lock_request(CONF_LOCK_REQ);
    req.second = lock_request(CONF_UNLOCK_REQ);
    Outcome r = run_in_node0(0, 10, c.hostname(2), req);
    EXPECT_EQ(r.rc, 0) << describe(r);
    // Every daemon granted the lock; node 2's also released it.
    std::map<std::string, std::vector<uint32_t>> ops;
    for (const Call &call : r.ctx.calls) {
        ops[call.node].push_back(call.acked_op);
        EXPECT_EQ(call.acked_error, 0u) << describe(r);
    }
    const std::vector<uint32_t> lock = {CONF_LOCK_REQ};
    EXPECT_EQ(ops, (std::map<std::string, std::vector<uint32_t>>{
                       {c.hostname(1), lock},
                       {c.hostname(2), {CONF_LOCK_REQ, CONF_UNLOCK_REQ}},
                       {c.hostname(3), lock}}))
        << describe(r);
}

} // namespace
