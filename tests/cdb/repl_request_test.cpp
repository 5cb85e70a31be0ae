// The home node's requests to the coordinator and the in-daemon client's
// begin and commit. This node (1) is the coordinator and the only member
// unless a test says otherwise, so a whole transaction runs in the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_access.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_event.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/repl_recorder.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

namespace {

using namespace cdbtest;

const uint32_t INC = 7;

class RequestTest : public ReplTest {
  protected:
    void SetUp() override
    {
        ReplTest::SetUp();
        nodes({1});
        cld_config_daemon_setup();
        client = cl_create_event_queue("client", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    }
    void TearDown() override
    {
        if (h)
            cl_config_disconnect(&h, nullptr);
        pump();
        cl_delete_event_queue(client);
        cld_config_daemon_teardown();
        ReplTest::TearDown();
    }
    // The next result the client received: type and result.
    std::pair<uint32_t, int> result()
    {
        pump();
        cl_event *e = cl_first_event(client);
        if (!e)
            return {99, -1};
        cl_remove_event(client, e);
        EXPECT_EQ(cl_get_event_type(e), CL_CONFIG_TRANSACTION_EVENT);
        auto *r = static_cast<cdb_trans_result *>(cl_get_event(e));
        std::pair<uint32_t, int> out{r->type, r->result};
        EXPECT_EQ(r->key, &key);
        cl_delete_event(e);
        return out;
    }
    void create(const char *path, const char *value)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        cl_config_set_value(co, value, int(strlen(value) + 1));
        EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
        cl_config_destroy_object(co);
    }
    cl_config_handle *h = nullptr;
    cl_event_queue *client = nullptr;
    int key = 0;
};

TEST_F(RequestTest, ABeginBeforeTheFirstReformationFailsAndSendsNothing)
{
    config_coordinator = 0;
    config_incarnation = 0;
    ASSERT_EQ(cl_config_connect(nullptr, &h, 1, nullptr, nullptr), 0);
    errno = 0;
    EXPECT_EQ(cl_config_begin_transaction_e(h, &key, client, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(transactions.count, 0); // dropped again
    // The handle keeps the id: a second begin on it is refused.
    EXPECT_EQ(cl_config_begin_transaction_e(h, &key, client, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(RequestTest, ACommitWithoutOperationsIsNotSent)
{
    cdb_trans_id id{};
    ASSERT_EQ(cdb_proxy_begin(&id, 0), 0);
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    t->state = CDB_DB_TRANS_BEGUN; // the begin has been answered
    cdb_proxy_set_proxy_state(t, CDB_PROXY_NO_PENDING_REQ);
    cdb_proxy_set_proxy_state(t, CDB_PROXY_RECEIVED_COMMIT_REQ);
    EXPECT_EQ(cdb_proxy_start_coord_commit(t), ENODATA);
    EXPECT_EQ(t->coord_status, ENODATA);
    EXPECT_TRUE(rec.sent.empty());
    // Only one transaction of this node at a time.
    cdb_trans_id other{};
    EXPECT_EQ(cdb_proxy_begin(&other, 0), CDB_E_OTHER_TRANS);
    cdb_acc_rollback(&id, nullptr);
}

TEST_F(RequestTest, TheCoordinatorsAnswerIsChecked)
{
    cdb_trans_id id = make_id(1);
    struct row {
        const char *what;
        bytes reply;
        uint32_t transport;
        int want;
    };
    const std::vector<row> table = {
        {"success", trans_reply(CONF_BEGIN_REP, id, 0, INC), 0, 0},
        {"failure with text", trans_reply(CONF_BEGIN_REP, id, 3014, INC, 0, "Another transaction is already in progress"),
         0, 3014},
        {"earlier incarnation", trans_reply(CONF_BEGIN_REP, id, 0, INC - 1), 0, ENOTCONN},
        {"old incarnation reply",
         cdb_encode_simple_reply(cdb_simple_reply_msg{cdb_msg_header(CDB_OLD_INCARNATION_REP, INC), 0}), 0, ENOTCONN},
        {"coordinator reforming",
         cdb_encode_simple_reply(cdb_simple_reply_msg{cdb_msg_header(CDB_RECONFIG_REP, INC), 0}), 0, ETXTBSY},
        {"another reply type", trans_reply(CONF_COMMIT_REP, id, 0, INC), 0, EIO},
        {"transport failure", {}, ECONNABORTED, ECONNABORTED},
    };
    for (const row &r : table) {
        cl_comm_msg_t *m = ReplRecorder::received(r.reply, 1);
        m->status = r.transport;
        EXPECT_EQ(cdb_check_conf_reply(m, INC, CONF_BEGIN_REP), r.want) << r.what;
        cl_comm_free(&m, 1);
    }
    EXPECT_TRUE(rec.kills.empty());
    // A reply whose text does not end inside it is refused; its sender is killed.
    bytes broken = trans_reply(CONF_BEGIN_REP, id, 5, INC, 0, "abc");
    broken.back() = 'x';
    cl_comm_msg_t *m = ReplRecorder::received(broken, 1);
    EXPECT_EQ(cdb_check_conf_reply(m, INC, CONF_BEGIN_REP), EIO);
    cl_comm_free(&m, 1);
    ASSERT_EQ(rec.kills.size(), 1u);
    EXPECT_EQ(rec.kills[0].core, 1);
}

TEST_F(RequestTest, AWholeTransactionCommitsOnThisNode)
{
    ASSERT_EQ(cl_config_connect(nullptr, &h, 1, nullptr, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{0, 0}));
    create("/n", "one");
    create("/n/m", "two");
    // Lookups see the committed database only.
    EXPECT_EQ(find("/n"), nullptr);
    ASSERT_EQ(cl_config_commit_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{1, 0}));
    ASSERT_NE(find("/n/m"), nullptr);
    EXPECT_EQ(value_of(find("/n/m")), std::string("two", 4));
    EXPECT_EQ(cdb_data_version, 11u);
    ASSERT_NE(find("/configuration_data_version"), nullptr);
    // Everything is over: the completion reached the coordinator.
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_NO_TRANS));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(member_state.completing, 0);
    EXPECT_EQ(transactions.count, 0);
    EXPECT_EQ(rec.sent_of(CONF_COMPLETION_IND).size(), 1u);
    FILE *f = fopen(binary_cdb_file, "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST_F(RequestTest, RequestsDuringAReformationWaitForItsEnd)
{
    ASSERT_EQ(cl_config_connect(nullptr, &h, 1, nullptr, nullptr), 0);
    reform_data.state = CDB_REFORM_INFLIGHT;
    ASSERT_EQ(cl_config_begin_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result().first, 99u); // nothing yet
    EXPECT_TRUE(rec.sent.empty());
    reform_data.state = CDB_REFORM_IDLE;
    cdb_proxy_resume();
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{0, 0}));
    create("/w", "x");
    reform_data.state = CDB_REFORM_SYNC_1;
    ASSERT_EQ(cl_config_commit_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result().first, 99u);
    EXPECT_TRUE(rec.sent_of(CONF_COMMIT_REQ).empty());
    reform_data.state = CDB_REFORM_IDLE;
    cdb_proxy_resume();
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{1, 0}));
    EXPECT_NE(find("/w"), nullptr);
}

void veto(cl_event *event)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    ev->result = ev->data->phase == CDB_PHASE_PREPARE ? EEXIST : 0;
    cdb_db_event_done(ev);
    cl_delete_event(event);
}

TEST_F(RequestTest, AVetoedCommitReachesTheClientAndChangesNothing)
{
    cl_event_queue *owner = cl_create_event_queue("vetoing owner", veto, CL_EVENT_QUEUE_LOW_PRIORITY);
    ASSERT_EQ(cdb_acc_create_callback("veto", "/n", 1, 0, nullptr, nullptr, owner, 0, nullptr), 0);
    ASSERT_EQ(cl_config_connect(nullptr, &h, 1, nullptr, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{0, 0}));
    create("/n", "one");
    ASSERT_EQ(cl_config_commit_transaction_e(h, &key, client, nullptr), 0);
    EXPECT_EQ(result(), (std::pair<uint32_t, int>{1, EEXIST}));
    EXPECT_EQ(find("/n"), nullptr);
    EXPECT_EQ(cdb_data_version, 10u);
    EXPECT_EQ(coord_state.trans_state, uint32_t(CDB_COORD_NO_TRANS));
    pump();
    cl_delete_event_queue(owner);
}

} // namespace
