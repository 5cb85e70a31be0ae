// The command server over group messaging in one process: package
// commands reach the package coordinator on remote port 2 (on this node,
// which the send includes) and its answers become the commands' PKG_ACKs;
// status queries go through remote port 3 to this node's own command
// server.
//
// The coordinator is the real command queue of the package manager, made
// coordinator by the test (reformation is not built). A stand-in
// coordinator serves only the replies a working coordinator never gives.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdsrv/support/cs_fixture.h"
#include "cmdsrv/support/standin_coordinator.h"
#include "lcomm/cl_local.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/deadman_soft.h"
#include "utils/support/soft_deadman.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace hmtest;

namespace {

// Group messaging needs the thread layer threaded; the mode is declared
// before any test of the process uses the layer (a later change of mode is
// fatal), so that this file may share a process with files that run
// unthreaded.
const bool threaded = (hm_thread_set_threaded(1), true);

// Every send of the command server: remote port and node.
std::vector<std::pair<uint32_t, uint32_t>> sends;
int recording_send(uint32_t port, uint32_t node, const void *data, uint32_t length, uint32_t flags, void *key)
{
    sends.emplace_back(port, node);
    return cs_default_env.send(port, node, data, length, flags, key);
}

// The membership view of the package manager: nodes 1 and 2.
int summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->name = hm_strdup("east");
    for (uint32_t id = 1; id <= 2; id++) {
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = id;
        n->name = hm_strdup(("node" + std::to_string(id)).c_str());
    }
    *out = c;
    return 0;
}

class CsOverGmsg : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gmsg_process_setup();
        cl_comm_set_version(CL_CM2);
        cl_comm_init(CL_CM2, 0);
        gmsg_start({{"", 1, {{"127.0.2.1/8", "0", 1}}}}, 1);
        uint32_t me = 1;
        cl_gmsg_set_members(1, &me, 1, nullptr);
        saved_id = bc_local_node_id;
        bc_local_node_id = 1;
        env = cs_recording_env();
        env.send = recording_send;
        sends.clear();
        env.reply = cs_default_env.reply;
        h = new CsHarness;
        cs_set_env(&env);
        h->w.privileges["root"] = 40;
        h->w.members = {{1, 1}, {2, 1}};
        h->w.packages["pkg1"] = 7;
        ASSERT_EQ(cl_comm_bind_e(1, 3, cs_queue()), 0);
    }
    void TearDown() override
    {
        delete h;
        gmsg_stop();
        if (pm_started) {
            pm_reset();
            st_shutdown();
            clm_local_summary_hook = nullptr;
        }
        bc_local_node_id = saved_id;
    }
    // The package manager of this node, the package coordinator, holding
    // pkg1 (id 7, failover on nodes 1 and 2) on remote port 2.
    void start_coordinator()
    {
        pm_started = true;
        st_init();
        clm_local_summary_hook = summary;
        cl_list_init(&p_packages);
        pm_event_queue = cl_create_event_queue("Package manager Main", pm_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
        ASSERT_EQ(0, pm_default_env.comm_bind(pm_event_queue));
        pkg = pm_test_package(7, "pkg1", P_FAILOVER_TYPE, {{1, 1}, {2, 2}});
        pm_make_coordinator();
        pm_set_members({{1, 1}, {2, 1}});
    }
    // Delivers events until n commands are answered (bounded).
    void run_until_answers(size_t n)
    {
        for (int i = 0; i < 1000 && h->answers().size() < n; i++)
            cl_deliver_events();
    }
    int answer(size_t i, int32_t *detail = nullptr)
    {
        const auto &a = h->answers().at(i);
        return cln_check_reply_msg(a.data(), a.size(), detail, nullptr, nullptr, nullptr);
    }
    cs_data start_of(const char *package)
    {
        cs_data d;
        cs_init_data(&d);
        snprintf(d.pkg_name, sizeof d.pkg_name, "%s", package);
        return d;
    }
    cs_env env{};
    CsHarness *h = nullptr;
    uint32_t saved_id = 0;
    bool pm_started = false;
    pm_package *pkg = nullptr;
};

TEST_F(CsOverGmsg, TheCoordinatorRefusesAStartOfAPackageRunningElsewhere)
{
    start_coordinator();
    pm_set_w(pkg->p_coord_info[PC_STATE], P_RUNNING);
    pm_set_w(pkg->p_coord_info[PC_OWNER], 2);
    pm_set_w(pm_find_node(pkg, 2)->node_info[PN_STATE], P_RUNNING);
    cs_data d = start_of("pkg1");
    snprintf(d.environment, sizeof d.environment, "K=v");
    EXPECT_TRUE(h->local(cs_request_bytes(PKG_START_REQ, d)).empty());
    run_until_answers(1);
    ASSERT_EQ(h->answers().size(), 1u);
    int32_t detail = 0;
    EXPECT_EQ(answer(0, &detail), EACCES);
    EXPECT_EQ(detail, 2) << "the owner";
    EXPECT_EQ(sends, (std::vector<std::pair<uint32_t, uint32_t>>{{2u, 1u}}));
    EXPECT_EQ(cs_keys_alive(), 0u);
    EXPECT_EQ(0, cl_event_queue_size(pkg->p_coord_pending_cmds) + cl_event_queue_size(pkg->p_coord_running_cmds));
}

// The client library's request reaches the command server through a
// local-communication peer: its server thread hands each request to the
// test's thread, which runs it through the command server and the
// coordinator and hands the answer back. Every wait is bounded.
class ClientRelay {
  public:
    explicit ClientRelay(CsHarness *h) : h_(h)
    {
        peer_.server().serve_with(LCOMM_SERVICE_CMDSRV, [this](const std::string &request) {
            std::unique_lock<std::mutex> g(mu_);
            request_ = request;
            has_request_ = true;
            cv_.notify_all();
            if (!cv_.wait_for(g, std::chrono::seconds(20), [this] { return has_answer_; }))
                return std::string();
            has_answer_ = false;
            return answer_;
        });
    }
    // Runs call on a client thread and serves the one request it makes.
    // The client's result; the command server's answer in *answer.
    int run(const std::function<int(cl_com_handle *)> &call, std::vector<uint8_t> *answer)
    {
        int result = -1;
        std::thread client([&] { result = call(peer_.handle()); });
        std::string request;
        {
            std::unique_lock<std::mutex> g(mu_);
            if (cv_.wait_for(g, std::chrono::seconds(20), [this] { return has_request_; })) {
                has_request_ = false;
                request = request_;
            }
        }
        EXPECT_FALSE(request.empty()) << "the client sent nothing";
        size_t before = h_->answers().size();
        if (!request.empty()) {
            h_->local(std::vector<uint8_t>(request.begin(), request.end()));
            for (int i = 0; i < 1000 && h_->answers().size() == before; i++)
                cl_deliver_events();
        }
        EXPECT_EQ(before + 1, h_->answers().size());
        *answer = h_->answers().size() > before ? h_->answers().back() : std::vector<uint8_t>{};
        {
            std::lock_guard<std::mutex> g(mu_);
            answer_.assign(answer->begin(), answer->end());
            has_answer_ = true;
        }
        cv_.notify_all();
        client.join();
        return result;
    }

  private:
    // The peer points the safety-timer device at its own state file and
    // removes it when it goes; the tests after this one use the test
    // process's own again (declared before the peer: restored after it is
    // gone).
    struct ProcessDeadman {
        ~ProcessDeadman() { hmtest::use_process_deadman_state(); }
    } process_deadman_;
    CsHarness *h_;
    CmdsrvPeer peer_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::string request_, answer_;
    bool has_request_ = false, has_answer_ = false;
};

TEST_F(CsOverGmsg, RefusalsOfTheCoordinatorBecomePkgAcks)
{
    start_coordinator();
    h->w.packages["ghost"] = 9;
    h->w.nodes = {{"node1", 1}, {"node2", 2}};
    ClientRelay relay(h);
    yo *broken = nullptr;
    {
        const std::string text = "--- v1\npackages:\n  - package_name: pkg1\n    pkg_error: -77\n";
        broken = yo_unserialize(text.c_str(), text.size() + 1);
        ASSERT_NE(nullptr, broken);
    }
    yo *reply = nullptr;
    struct Row {
        const char *what;
        std::function<int(cl_com_handle *)> call;
        uint32_t reform_state;
        int status;
    };
    const Row rows[] = {
        {"a package the coordinator does not know",
         [](cl_com_handle *c) { return cln_pkg_start(c, "node1", "ghost", nullptr, nullptr, nullptr, nullptr); },
         PM_NONE, ENOENT},
        {"a reformation runs",
         [](cl_com_handle *c) { return cln_pkg_start(c, "node1", "pkg1", nullptr, nullptr, nullptr, nullptr); }, 2,
         ETXTBSY},
        {"a parallel start whose package list is broken",
         [&](cl_com_handle *c) { return cln_pkg_parallel_start(c, broken, &reply, nullptr); }, PM_NONE, EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        pm_reform_state = r.reform_state;
        std::vector<uint8_t> answer;
        int result = relay.run(r.call, &answer);
        pm_reform_state = PM_NONE;
        ASSERT_GE(answer.size(), 24u);
        EXPECT_EQ(word(answer, 0), uint32_t(PKG_ACK));
        EXPECT_EQ(cln_check_reply_msg(answer.data(), answer.size(), nullptr, nullptr, nullptr, nullptr), r.status);
        EXPECT_EQ(result, r.status) << "what the client library returns";
        EXPECT_EQ(0, cl_event_queue_size(pkg->p_coord_pending_cmds) + cl_event_queue_size(pkg->p_coord_running_cmds));
    }
    if (reply != nullptr)
        yo_delete(&reply);
    yo_delete(&broken);
    EXPECT_EQ(cs_keys_alive(), 0u);
}

TEST_F(CsOverGmsg, AReplyNoCoordinatorGivesIsACorruptAnswer)
{
    StandinCoordinator coord(1);
    coord.reply.assign(40, 0); // shorter than any package-manager reply
    cs_data d = start_of("pkg1");
    snprintf(d.environment, sizeof d.environment, "K=v");
    EXPECT_TRUE(h->local(cs_request_bytes(PKG_START_REQ, d)).empty());
    run_until_answers(1);
    ASSERT_EQ(coord.commands.size(), 1u);
    const auto &cmd = coord.commands[0];
    ASSERT_EQ(cmd.size(), 72u);
    EXPECT_EQ(word(cmd, 0), uint32_t(PM_CMD_RUN));
    EXPECT_EQ(word(cmd, 6), 7u);
    EXPECT_EQ(word(cmd, 7), 1u);
    EXPECT_EQ(word(cmd, 8), 1u) << "no node named: this one";
    EXPECT_STREQ(reinterpret_cast<const char *>(cmd.data() + 68), "K=v");
    ASSERT_EQ(h->answers().size(), 1u);
    EXPECT_EQ(word(h->answers()[0], 0), uint32_t(PKG_ACK));
    EXPECT_EQ(word(h->answers()[0], 20 / 4), uint32_t(CS_CORRUPT));
    EXPECT_EQ(cs_keys_alive(), 0u);
}

TEST_F(CsOverGmsg, StatusQueryGoesThroughRemotePortThree)
{
    const std::vector<uint8_t> value(100, 0x5a);
    h->w.entries[entry_key(1, 3, "CM_STATUS_NAME")] = value;
    cs_data d;
    cs_init_data(&d);
    snprintf(d.status_name, sizeof d.status_name, "CM_STATUS_NAME");
    d.status_type = 3;
    h->local(cs_request_bytes(GET_HEALTH_REQ, d));
    run_until_answers(1);
    ASSERT_EQ(h->answers().size(), 1u);
    // One request, to this node's command server on remote port 3.
    EXPECT_EQ(sends, (std::vector<std::pair<uint32_t, uint32_t>>{{3u, 1u}}));
    void *got = nullptr;
    uint32_t size = 0;
    const auto &a = h->answers()[0];
    ASSERT_EQ(cln_check_reply_msg(a.data(), a.size(), nullptr, &got, &size, nullptr), 0);
    ASSERT_EQ(size, value.size());
    EXPECT_EQ(memcmp(got, value.data(), size), 0);
    hm_free(got);
}

} // namespace
