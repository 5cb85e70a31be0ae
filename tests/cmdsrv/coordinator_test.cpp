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
#include <string.h>

#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdsrv/support/cs_fixture.h"
#include "cmdsrv/support/standin_coordinator.h"
#include "config/cf_globals.h"
#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/cl_event.h"
#include "utils/clm_cluster.h"
#include "utils/hm_alloc.h"
#include "utils/yo.h"
#include "utils/yo_text.h"

using namespace hmtest;

namespace {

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

TEST_F(CsOverGmsg, RefusalsOfTheCoordinatorBecomePkgAcks)
{
    start_coordinator();
    h->w.packages["ghost"] = 9;
    struct Row {
        const char *what;
        std::vector<uint8_t> request;
        uint32_t reform_state;
        int status;
    };
    std::string broken = "--- v1\npackages:\n  - package_name: pkg1\n    pkg_error: -77\n";
    const Row rows[] = {
        {"a package the coordinator does not know", cs_request_bytes(PKG_START_REQ, start_of("ghost")), PM_NONE,
         ENOENT},
        {"a reformation runs", cs_request_bytes(PKG_START_REQ, start_of("pkg1")), 2, ETXTBSY},
        {"a parallel start whose package list is broken", cs_yo_request_bytes(PKG_PARALLEL_START_REQ, broken), PM_NONE,
         EINVAL},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.what);
        pm_reform_state = r.reform_state;
        h->local(r.request);
        run_until_answers(i + 1);
        pm_reform_state = PM_NONE;
        ASSERT_EQ(h->answers().size(), i + 1);
        EXPECT_EQ(word(h->answers()[i], 0), uint32_t(PKG_ACK));
        EXPECT_EQ(answer(i), r.status);
        EXPECT_EQ(0, cl_event_queue_size(pkg->p_coord_pending_cmds) + cl_event_queue_size(pkg->p_coord_running_cmds));
    }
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
