// Auto transactions on one node that is its own coordinator: clients join
// the shared transaction, add their operations and are told the outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auto_trans/auto_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/repl_recorder.h"
#include "pe/support/pe_fixture.h"
#include "utils/core/cl_event.h"

namespace {

using namespace cdbtest;

struct reply {
    uint32_t type;
    int result;
    cl_config_handle *trans_info;
};

class AutoTransTest : public ReplTest {
  protected:
    void SetUp() override
    {
        ReplTest::SetUp();
        nodes({1});
        cld_config_daemon_setup();
        auto_trans_setup(nullptr);
        for (const char *name : {"client a", "client b", "client c"})
            clients.push_back(cl_create_event_queue(name, nullptr, CL_EVENT_QUEUE_LOW_PRIORITY));
    }
    void TearDown() override
    {
        pump();
        auto_trans_teardown();
        for (cl_event_queue *q : clients)
            cl_delete_event_queue(q);
        cld_config_daemon_teardown();
        ReplTest::TearDown();
    }
    // Every reply a client has received, oldest first.
    std::vector<reply> replies(int client)
    {
        pump();
        std::vector<reply> v;
        while (cl_event *e = cl_first_event(clients[client])) {
            cl_remove_event(clients[client], e);
            EXPECT_EQ(cl_get_event_type(e), CL_AUTO_TRANS_EVENT);
            void *d = cl_get_event(e);
            v.push_back({auto_trans_event_get_type(d), auto_trans_event_get_result(d),
                         auto_trans_event_get_trans_info(d)});
            cl_delete_event(e);
        }
        return v;
    }
    // The order in which replies went out, by queue name.
    std::vector<std::string> sent_to()
    {
        std::vector<std::string> v;
        for (const auto &l : log.lines()) {
            size_t at = l.text.find("to event queue ");
            if (l.text.find("auto_trans_send_clinet_reply") != std::string::npos && at != std::string::npos)
                v.push_back(l.text.substr(at + 15, l.text.size() - at - 17));
        }
        return v;
    }
    void create(cl_config_handle *h, const char *path)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        cl_config_set_value(co, "1", 2);
        EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
        cl_config_destroy_object(co);
    }
    std::vector<cl_event_queue *> clients;
    pe_test::log_capture log;
};

TEST_F(AutoTransTest, JoinersShareOneCommitAndAreAnsweredInJoinOrder)
{
    // b and a join before the begin has finished, b twice.
    ASSERT_EQ(auto_trans_begin_trans_e(clients[1]), 0);
    ASSERT_EQ(auto_trans_begin_trans_e(clients[0]), 0);
    ASSERT_EQ(auto_trans_begin_trans_e(clients[1]), 0);
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_WAITING_ON_CDB_BEGIN));
    pump();
    EXPECT_EQ(sent_to(), (std::vector<std::string>{"client b", "client a", "client b"}));
    std::vector<reply> a = replies(0), b = replies(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].type, uint32_t(AUTO_TRANS_BEGIN_REPLY));
    EXPECT_EQ(a[0].result, 0);
    cl_config_handle *h = a[0].trans_info;
    ASSERT_NE(h, nullptr);
    // c joins while the transaction is open: answered at once.
    ASSERT_EQ(auto_trans_begin_trans_e(clients[2]), 0);
    std::vector<reply> c = replies(2);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].result, 0);
    create(h, "/mv/a");
    auto_trans_commit_trans_e();
    create(h, "/mv/b");
    auto_trans_commit_trans_e();
    auto_trans_commit_trans_e();
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_WAITING_ON_CLIENT_COMMIT));
    EXPECT_TRUE(rec.sent_of(CONF_COMMIT_REQ).empty());
    create(h, "/mv/c");
    auto_trans_commit_trans_e(); // the last one
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_WAITING_ON_CDB_COMMIT));
    // A join while the commit is under way is refused and changes nothing.
    errno = 0;
    EXPECT_EQ(auto_trans_begin_trans_e(clients[0]), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(auto_trans_data.clients.size(), 4u);
    pump();
    EXPECT_EQ(rec.sent_of(CONF_COMMIT_REQ).size(), 1u);
    for (int i : {0, 1, 2}) {
        std::vector<reply> r = replies(i);
        ASSERT_EQ(r.size(), i == 1 ? 2u : 1u) << i;
        for (const reply &x : r) {
            EXPECT_EQ(x.type, uint32_t(AUTO_TRANS_COMMIT_REPLY));
            EXPECT_EQ(x.result, 0);
        }
    }
    for (const char *p : {"/mv/a", "/mv/b", "/mv/c"})
        EXPECT_NE(find(p), nullptr) << p;
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_IDLE));
    EXPECT_EQ(auto_trans_data.trans_info, nullptr);
}

TEST_F(AutoTransTest, AFailedBeginReachesEveryJoinerAndNothingIsCommitted)
{
    // The coordinator refuses the begin: a member speaks an old release.
    coord_state.node_states[0].msg_version = 2;
    ASSERT_EQ(auto_trans_begin_trans_e(clients[0]), 0);
    ASSERT_EQ(auto_trans_begin_trans_e(clients[1]), 0);
    pump();
    for (int i : {0, 1}) {
        std::vector<reply> r = replies(i);
        ASSERT_EQ(r.size(), 1u) << i;
        EXPECT_EQ(r[0].type, uint32_t(AUTO_TRANS_BEGIN_REPLY));
        EXPECT_EQ(r[0].result, CDB_E_OLD_RELEASE);
    }
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_IDLE));
    EXPECT_TRUE(rec.sent_of(CONF_COMMIT_REQ).empty());
    EXPECT_EQ(transactions.count, 0);

    // A begin that cannot even be sent fails the join; the module stays idle.
    config_coordinator = 0;
    config_incarnation = 0;
    errno = 0;
    EXPECT_EQ(auto_trans_begin_trans_e(clients[2]), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(auto_trans_data.state, uint32_t(AUTO_TRANS_IDLE));
    EXPECT_TRUE(auto_trans_data.clients.empty());
    EXPECT_TRUE(replies(2).empty());
}

} // namespace
