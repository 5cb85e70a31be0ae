// Package-manager messages as they arrive on remote port 2: the checks
// before any field is read, the version check, routing, unknown ops
// answered or acknowledged negatively, negative acknowledgements dropped,
// replies checked against the incarnation and parked during online
// changes, and the judgement of transport results.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/support/daemon_loop.h"
#include "pkg/pm_private.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using hmtest::PmCalls;
using hmtest::pm_msg_event;
using hmtest::pm_reply_bytes;
using hmtest::pm_reply_event;
using hmtest::pm_request;

struct PmRecv : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        ASSERT_EQ(1, pm_package_count());
    }
    PmCalls &calls() { return rec.calls; }
    uint32_t reply_status(size_t i) { return hm_get_be32(calls().replies.at(i).data()); }
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, {{1, 1}, {2, 2}, {3, 3}}, ""}}};
};

// Each row: the bytes, whether the sender waits, and what it gets: a reply
// of that status, a nack, or nothing.
TEST_F(PmRecv, RequestsThatCannotBeReadOrServedAreAnsweredOrDropped)
{
    auto with_word = [](std::vector<uint8_t> b, int word, uint32_t v) {
        hm_put_be32(b.data() + 4 * word, v);
        return b;
    };
    std::vector<uint8_t> text = {'e', 'n', 'v', 0};
    std::vector<uint8_t> nack(55, 0);
    hm_put_be32(nack.data(), PM_NACK_OP);
    hm_put_be32(nack.data() + 8, 1);
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        bool waits;
        int64_t reply; // -1 none
        bool nack;
    };
    const Row rows[] = {
        {"minimum version 5", with_word(pm_request(START_REQ, 7), 2, 5), true, PM_STATUS_WRONG_VERSION, false},
        {"minimum version 5, no wait", with_word(pm_request(START_REQ, 7), 2, 5), false, PM_STATUS_WRONG_VERSION,
         false},
        {"op 46, waits", pm_request(PM_CMD_START_RES, 7, text), true, PM_STATUS_UNKNOWN_MSG, false},
        {"op 46, no wait", pm_request(PM_CMD_START_RES, 7, text), false, -1, true},
        {"op 14 is not served", pm_request(SET_STATE_REQ, 7), false, -1, true},
        {"a negative acknowledgement", nack, true, -1, false},
        {"67 bytes", std::vector<uint8_t>(67, 0), true, EINVAL, false},
        // A request that cannot be read is answered whatever the flags say:
        // every package-manager request is sent wanting a reply, and group
        // messaging delivers it with flags 0.
        {"67 bytes, flags 0", std::vector<uint8_t>(67, 0), false, EINVAL, false},
        {"attachment past the end", with_word(pm_request(PM_CMD_RUN, 7, text), 9, 5), true, EINVAL, false},
        {"attachment offset past the end", with_word(pm_request(PM_CMD_RUN, 7, text), 10, 0xFFFFFFFC), true, EINVAL,
         false},
        {"attachment inside the header", with_word(pm_request(PM_CMD_RUN, 7, text), 10, 60), true, EINVAL, false},
        {"text without its zero", pm_request(PM_CMD_RUN, 7, {'a', 'b'}), true, EINVAL, false},
        {"attachment past the end, flags 0", with_word(pm_request(START_REQ, 7, text), 9, 5), false, EINVAL, false},
        {"a command's attachment past the end, flags 0", with_word(pm_request(PM_CMD_RUN, 7, text), 9, 5), false,
         EINVAL, false},
        {"a notification's attachment past the end, flags 0",
         with_word(pm_request(P_NOTIFY_RUNNING, 7, text), 9, 5), false, EINVAL, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        calls() = PmCalls{};
        uint32_t slot = pm_next_processed_msg;
        pm_event_handler(pm_msg_event(2, r.waits, r.bytes));
        ASSERT_EQ(r.reply >= 0 ? 1u : 0u, calls().replies.size());
        if (r.reply >= 0) {
            EXPECT_EQ(size_t(PM_REPLY_LEN), calls().replies[0].size());
            EXPECT_EQ(uint32_t(r.reply), reply_status(0));
            EXPECT_EQ(1u, hm_get_be32(calls().replies[0].data() + 24)) << "this node's id";
        }
        EXPECT_EQ(r.nack ? std::vector<int>{1} : std::vector<int>{}, calls().nacks);
        EXPECT_TRUE(calls().sends.empty());
        // Only a request that passed the checks is noted in the history.
        bool passed = r.nack || r.reply == PM_STATUS_UNKNOWN_MSG;
        EXPECT_EQ(passed, pm_next_processed_msg != slot);
    }
    // Bad input changed nothing: a good request is still routed and noted.
    calls() = PmCalls{};
    cl_event *good = pm_msg_event(3, true, pm_request(UPDATE_SDB_REQ, 7, {1, 2, 3}));
    uint32_t slot = pm_next_processed_msg;
    pm_event_handler(good);
    EXPECT_EQ((slot + 1) % PM_HISTORY_LEN, pm_next_processed_msg);
    EXPECT_EQ(UPDATE_SDB_REQ, pm_processed_msg_queue[slot].op);
    EXPECT_EQ(3u, pm_processed_msg_queue[slot].node_id);
    EXPECT_EQ(0u, pm_processed_msg_queue[slot].sent);
}

TEST_F(PmRecv, RepliesOfAnOlderIncarnationAreDiscarded)
{
    hmtest::LogCapture log;
    pkg_incarnation = 4;
    uint32_t slot = pm_next_processed_msg;
    pm_event_handler(pm_reply_event(UPDATE_REQ, 7, 3, {{2, 0, pm_reply_bytes(0, 2)}}));
    EXPECT_EQ(1, log.count("Discarding replies to request 2 for a package, incarnation changed from 3 to 4\n"));
    EXPECT_EQ(slot, pm_next_processed_msg) << "not noted";
    // The current incarnation is dispatched by the key's op.
    pm_event_handler(pm_reply_event(UPDATE_REQ, 7, 4, {{2, 0, pm_reply_bytes(0, 2)}}));
    EXPECT_EQ(1, log.count("Reply for package pkgA in coordinator state P_COORD_NONE dropped."));
    EXPECT_EQ(1u, pm_processed_msg_queue[slot].reply);
    pkg_incarnation = 0;
}

TEST_F(PmRecv, RepliesWaitForAnOnlineChangeOrAreIgnoredForADeletedPackage)
{
    hmtest::LogCapture log;
    pm_package *p = pm_find_pkg(7);
    p->p_config_state = P_CONFIG_BUSY;
    pm_event_handler(pm_reply_event(HALT_REQ, 7, 0, {{2, 0, pm_reply_bytes(0, 2)}}));
    pm_event_handler(pm_reply_event(UPDATE_REQ, 7, 0, {{3, 0, pm_reply_bytes(0, 3)}}));
    EXPECT_EQ(2, log.count("Postponing remote message reply event until online configuration change completes for "
                           "package pkgA.\n"));
    ASSERT_EQ(2, cl_event_queue_size(pm_postponed_events));
    // Parked in arrival order: the first parked is first.
    cl_event *first = cl_first_event(pm_postponed_events);
    EXPECT_EQ(uint32_t(HALT_REQ), static_cast<pm_reply_key *>(static_cast<cl_comm_replies *>(cl_get_event(first))->key)->op);
    p->p_config_state = P_CONFIG_NONE;

    // A package that does not exist: parked while any change runs, else
    // ignored.
    pm_config_state = PM_CONFIG_BUSY;
    pm_event_handler(pm_reply_event(HALT_REQ, 99, 0, {{2, 0, pm_reply_bytes(0, 2)}}));
    EXPECT_EQ(1, log.count("completes for package 99.\n"));
    EXPECT_EQ(3, cl_event_queue_size(pm_postponed_events));
    pm_config_state = PM_CONFIG_NONE;
    pm_event_handler(pm_reply_event(HALT_REQ, 99, 0, {{2, 0, pm_reply_bytes(0, 2)}}));
    EXPECT_EQ(1, log.count("Ignoring reply event for package 99. Probably the package was deleted.\n"));
    EXPECT_EQ(3, cl_event_queue_size(pm_postponed_events));
}

TEST_F(PmRecv, RepliesThatCannotBeReadAreRefused)
{
    hmtest::LogCapture log;
    std::vector<uint8_t> with_yo = pm_reply_bytes(0, 3);
    hm_put_be32(with_yo.data() + 84, 10); // 10 bytes of yo text that never came
    hm_put_be32(with_yo.data() + 88, 92);
    pm_event_handler(pm_reply_event(START_REQ, 7, 0,
                                    {{1, 0, pm_reply_bytes(0, 1)}, {2, 0, std::vector<uint8_t>(91, 0)}, {3, 0, with_yo}}));
    EXPECT_EQ(1, log.count("Package reply of 91 bytes from node 2 refused: shorter than 92 bytes\n"));
    EXPECT_EQ(1, log.count("Package reply of 92 bytes from node 3 refused: its yo text lies past the end"));
    EXPECT_EQ(0, log.count("from node 1 refused"));
}

// Each row: the replies' transport statuses and reply statuses, the
// result, and the kill it causes.
TEST_F(PmRecv, TransportResultsOfReplySets)
{
    struct Row {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> replies; // transport status, reply status
        int result;
        std::vector<std::string> acts;
    };
    const Row rows[] = {
        {"all fine", {{0, 0}, {0, 13}}, 0, {}},
        {"busy owner", {{0, 0}, {0, ETXTBSY}}, ETXTBSY, {}},
        {"membership changed", {{ECONNABORTED, 0}}, ETXTBSY, {}},
        {"not connected", {{0, 0}, {ENOTCONN, 0}}, ETXTBSY, {}},
        {"transport status 5", {{0, 0}, {EIO, 0}}, ETXTBSY, {"kill 2 1 node returned message reply status 5"}},
        {"the first failure decides", {{ETIMEDOUT, 0}, {ENOTCONN, 0}}, ETXTBSY,
         {"kill 1 1 node returned message reply status 110"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        calls() = PmCalls{};
        std::vector<cl_comm_msg_t> msgs(r.replies.size());
        std::vector<std::vector<uint8_t>> bytes;
        for (size_t i = 0; i < r.replies.size(); i++)
            bytes.push_back(pm_reply_bytes(r.replies[i].second, uint32_t(i + 1)));
        for (size_t i = 0; i < r.replies.size(); i++) {
            msgs[i] = cl_comm_msg_t{};
            msgs[i].node_id = uint32_t(i + 1);
            msgs[i].status = r.replies[i].first;
            msgs[i].data = bytes[i].data();
            msgs[i].data_length = uint32_t(bytes[i].size());
        }
        EXPECT_EQ(r.result, pm_check_comm_replies(uint32_t(msgs.size()), msgs.data()));
        EXPECT_EQ(r.acts, calls().acts);
    }
    EXPECT_EQ(0, pm_check_comm_send_and_reply(0));
    EXPECT_EQ(ETXTBSY, pm_check_comm_send_and_reply(ECONNABORTED));
    EXPECT_EQ(ETXTBSY, pm_check_comm_send_and_reply(ENOTCONN));
    pm_check_comm_send(ENOTCONN); // goes on
    pm_check_comm_reply(ENOMSG);  // goes on
}

using PmRecvDeathTest = PmRecv;

TEST_F(PmRecvDeathTest, FatalTransportResults)
{
    struct Row {
        void (*check)(int);
        int rc;
        const char *expect;
    };
    const Row rows[] = {
        {pm_check_comm_send, ENOMSG, "Message send failed with error of 42(.|\n)*Aborting: .*Message send failed"},
        {pm_check_comm_send, ENOMEM, "Aborting: .*Out of memory"},
        {pm_check_comm_reply, EIO, "Message reply failed with error of 5(.|\n)*Aborting: .*Message reply failed"},
    };
    for (const Row &r : rows)
        EXPECT_DEATH((hmtest::pm_death_prepare(), r.check(r.rc)), r.expect);
    calls().kill_rc = EIO;
    std::vector<uint8_t> b = pm_reply_bytes(0, 2);
    cl_comm_msg_t m{};
    m.node_id = 2;
    m.status = EIO;
    m.data = b.data();
    m.data_length = uint32_t(b.size());
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_check_comm_replies(1, &m)),
                 "Abort node node2(.|\n)*Aborting: .*Daemon could not abort remote node");
}

TEST_F(PmRecv, BuildersOfRequestsWithKeysAndOfYoReplies)
{
    pkg_incarnation = 9;
    uint8_t msg[PM_REQ_LEN];
    pm_reply_key *key = nullptr;
    pm_build_request_internal(msg, HALT_REQ, 3, pm_find_pkg(7), 1234, &key);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(uint32_t(HALT_REQ), key->op);
    EXPECT_EQ(7u, key->package_id);
    EXPECT_EQ(1234u, key->value);
    EXPECT_EQ(9u, key->incarnation);
    EXPECT_EQ(7u, hm_get_be32(msg + 24));
    EXPECT_EQ(9u, hm_get_be32(msg + 16));
    hm_free(key);
    pkg_incarnation = 0;

    auto *cmd = static_cast<pm_command *>(hm_alloc(sizeof(pm_command)));
    cmd->yo_req = yo_map_create();
    yo_set_string(cmd->yo_req, "cmd_error", "0");
    cl_event *e = cl_create_event(CL_PRIVATE_EVENT, cmd, nullptr);
    uint8_t *reply = nullptr;
    uint32_t len = pm_build_reply_yo(&reply, e);
    ASSERT_NE(nullptr, reply);
    uint32_t text = hm_get_be32(reply + 84);
    EXPECT_EQ(93 + text, len);
    EXPECT_EQ(0u, hm_get_be32(reply)) << "the results travel in the yo";
    EXPECT_EQ(8u, hm_get_be32(reply + 4));
    EXPECT_EQ(92u, hm_get_be32(reply + 88));
    EXPECT_EQ(0, reply[92 + text]);
    EXPECT_NE(nullptr, strstr(reinterpret_cast<char *>(reply + 92), "cmd_error: 0"));
    EXPECT_EQ(nullptr, cmd->yo_req);
    hm_free(reply);
    cl_delete_event(e);
}

} // namespace
