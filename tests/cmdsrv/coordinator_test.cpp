// The command server over group messaging in one process: package
// commands reach a stand-in coordinator on remote port 2 (on this node,
// which the send includes), status queries go through remote port 3 to
// this node's own command server.
#include <gtest/gtest.h>

#include <string.h>

#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdsrv/support/cs_fixture.h"
#include "cmdsrv/support/standin_coordinator.h"
#include "config/cf_globals.h"
#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "pkg/pkg.h"
#include "utils/cl_event.h"
#include "utils/hm_alloc.h"

using namespace hmtest;

namespace {

// Every send of the command server: remote port and node.
std::vector<std::pair<uint32_t, uint32_t>> sends;
int recording_send(uint32_t port, uint32_t node, const void *data, uint32_t length, uint32_t flags, void *key)
{
    sends.emplace_back(port, node);
    return cs_default_env.send(port, node, data, length, flags, key);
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
        h->w.members = {{1, 1}};
        h->w.packages["pkg1"] = 7;
        ASSERT_EQ(cl_comm_bind_e(1, 3, cs_queue()), 0);
    }
    void TearDown() override
    {
        delete h;
        gmsg_stop();
        bc_local_node_id = saved_id;
    }
    // Delivers events until n commands are answered (bounded).
    void run_until_answers(size_t n)
    {
        for (int i = 0; i < 1000 && h->answers().size() < n; i++)
            cl_deliver_events();
    }
    cs_env env{};
    CsHarness *h = nullptr;
    uint32_t saved_id = 0;
};

TEST_F(CsOverGmsg, PackageStartReachesTheCoordinatorAndItsReplyTheCommand)
{
    StandinCoordinator coord(1);
    coord.reply = pm_reply_bytes(13, 4);
    cs_data d;
    cs_init_data(&d);
    snprintf(d.pkg_name, sizeof d.pkg_name, "pkg1");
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
    int32_t detail = 0;
    const auto &a = h->answers()[0];
    EXPECT_EQ(cln_check_reply_msg(a.data(), a.size(), &detail, nullptr, nullptr, nullptr), 13);
    EXPECT_EQ(detail, 4);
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
