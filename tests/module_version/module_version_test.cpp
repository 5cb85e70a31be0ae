// Module-version agreement on one node over the real replication of a
// one-node cluster (membership and remote port 16 played by the test): the
// coordinator's query when all nodes are up, the decision over the
// replies of three nodes (a table), the one transaction that stores the
// result and what every client then sees, the retries of a refused or
// failed transaction, and the answers to peers' queries.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "module_version/module_version.h"
#include "module_version/support/mv_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_map.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

using mvtest::Reply;
using mvtest::World;
using mvtest::old_reply;
using mvtest::reply_all;
using mvtest::reply_of;

const std::vector<std::pair<uint32_t, bool>> three_up = {{1, true}, {2, true}, {3, true}};

std::vector<uint32_t> words_of(const std::vector<uint8_t> &b, size_t n)
{
    std::vector<uint32_t> w;
    for (size_t i = 0; i < n && 4 * i + 4 <= b.size(); i++)
        w.push_back(hm_get_be32(b.data() + 4 * i));
    return w;
}

TEST(ModuleVersion, TheCoordinatorStoresTheAgreedVersionsInOneTransaction)
{
    World w;
    EXPECT_STREQ("Unknown", module_version_get_configured("PACKAGE_MANAGER_MODULE_VERSION"));
    EXPECT_EQ(nullptr, module_version_get_configured("NEVER_DECLARED"));
    mvtest::publish_status(1, three_up, 1);
    mvtest::pump();
    ASSERT_EQ(1u, w.db.queries.size());
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1, 2, 0}), words_of(w.db.queries[0], 5));
    EXPECT_EQ(20u, w.db.queries[0].size());

    std::vector<uint8_t> same = reply_all("A.02.00", "A.02.00", "A.3.0.0");
    w.answer({{1, 0, same}, {2, 0, same}, {3, 0, same}});
    ASSERT_EQ(1u, w.db.commits.size());
    EXPECT_EQ(3u, w.db.commits[0].size());
    EXPECT_EQ("A.02.00", w.db.value(MV_PM));
    EXPECT_EQ("A.02.00", w.db.value(MV_CM));
    EXPECT_EQ("A.3.0.0", w.db.value(MV_SEC));
    EXPECT_EQ(0, module_version_trans_state());
    // Every client hears of it: the package manager's through a
    // reformation, membership's queue, the security module's line.
    EXPECT_EQ(1, w.db.reformations);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"CM_RCOMM_MODULE_VERSION", "A.02.00"}}),
              w.cm_events());
    EXPECT_EQ(std::vector<std::string>{"Cluster sectest capable of enhanced security.\n"}, w.security_lines);
    EXPECT_STREQ("A.02.00", module_version_get_configured("PACKAGE_MANAGER_MODULE_VERSION"));

    // The next status: asked again, nothing to change.
    mvtest::publish_status(2, three_up, 1);
    mvtest::pump();
    ASSERT_EQ(2u, w.db.queries.size());
    w.answer({{1, 0, same}, {2, 0, same}, {3, 0, same}});
    EXPECT_EQ(1u, w.db.commits.size());
    EXPECT_EQ(1, w.db.reformations);
}

TEST(ModuleVersion, NoQueryWithANodeDownOrOnAnotherNode)
{
    World w;
    hmtest::LogCapture log;
    mvtest::publish_status(1, {{1, true}, {2, false}, {3, true}}, 1);
    mvtest::pump();
    EXPECT_TRUE(w.db.queries.empty());
    EXPECT_EQ(1, log.count("One of the nodes is down."));
    mvtest::publish_status(2, three_up, 2);
    mvtest::pump();
    EXPECT_TRUE(w.db.queries.empty());
    EXPECT_EQ(1, log.count("All of the nodes are up."));
}

TEST(ModuleVersion, DecisionsOverThreeNodesReplies)
{
    const auto all = reply_all("A.02.00", "A.02.00", "A.3.0.0");
    std::vector<uint8_t> beyond = all;
    hm_put_be32(beyond.data() + 16, uint32_t(beyond.size())); // data length past the end
    struct Case {
        const char *what;
        std::vector<Reply> replies;
        uint32_t overall;
        const char *pm, *cm, *security; // nullptr: nothing stored
    };
    const Case cases[] = {
        {"one node lower", {{1, 0, all}, {2, 0, reply_all("A.01.00", "A.02.00", "A.3.0.0")}, {3, 0, all}}, 0,
         "A.01.00", "A.02.00", "A.3.0.0"},
        {"an older node's 56-byte reply", {{1, 0, all}, {2, 0, all}, {3, 0, old_reply("A.2.0.0")}}, 0, "A.0.0.0",
         "A.0.0.0", "A.2.0.0"},
        {"a module on two of three nodes",
         {{1, 0, all}, {2, 0, reply_of({{MV_SEC, "A.3.0.0"}, {MV_PM, "A.02.00"}})}, {3, 0, all}}, 0, "A.02.00",
         "A.0.0.0", "A.3.0.0"},
        {"an Unknown version counts as missing",
         {{1, 0, all}, {2, 0, reply_all("Unknown", "A.02.00", "A.3.0.0")}, {3, 0, all}}, 0, "A.0.0.0", "A.02.00",
         "A.3.0.0"},
        {"unknown modules are passed over",
         {{1, 0, reply_of({{MV_SEC, "A.3.0.0"}, {MV_PM, "A.02.00"}, {MV_CM, "A.02.00"}, {"/x/other", "A.01"}})},
          {2, 0, all},
          {3, 0, all}},
         0, "A.02.00", "A.02.00", "A.3.0.0"},
        {"a reply with an error status", {{1, 0, all}, {2, 107, {}}, {3, 0, all}}, 0, nullptr, nullptr, nullptr},
        {"the round timed out", {{1, 0, all}, {2, 0, all}}, 110, nullptr, nullptr, nullptr},
        {"data beyond the reply", {{1, 0, all}, {2, 0, beyond}, {3, 0, all}}, 0, nullptr, nullptr, nullptr},
        {"a reply too short to read", {{1, 0, all}, {2, 0, {0, 0, 0, 4}}, {3, 0, all}}, 0, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        World w;
        mvtest::publish_status(1, three_up, 1);
        mvtest::pump();
        ASSERT_EQ(1u, w.db.queries.size()) << c.what;
        w.answer(c.replies, c.overall);
        if (c.pm == nullptr) {
            EXPECT_TRUE(w.db.commits.empty()) << c.what;
            EXPECT_EQ(0u, w.db.begins_sent()) << c.what;
            EXPECT_STREQ("Unknown", module_version_get_configured("PACKAGE_MANAGER_MODULE_VERSION")) << c.what;
            continue;
        }
        ASSERT_EQ(1u, w.db.commits.size()) << c.what;
        EXPECT_EQ(c.pm, w.db.value(MV_PM)) << c.what;
        EXPECT_EQ(c.cm, w.db.value(MV_CM)) << c.what;
        EXPECT_EQ(c.security, w.db.value(MV_SEC)) << c.what;
    }
}

TEST(ModuleVersion, FailedTransactionsAreRetriedByTheCoordinatorOnly)
{
    World w;
    module_version_retry_usec = 200000;
    const auto all = reply_all("A.02.00", "A.02.00", "A.3.0.0");
    hmtest::LogCapture log;

    // Refused at once: waits for the retry timer, then stores.
    w.db.refuse_begins(true);
    mvtest::publish_status(1, three_up, 1);
    mvtest::pump();
    // The retry timer starts inside the last answer: the wait is measured
    // from before it. Timers run on 10 ms clock ticks, so a 200 ms timer
    // may pop up to a tick early against this clock: 180 ms leaves two.
    auto start = std::chrono::steady_clock::now();
    w.answer({{1, 0, all}, {2, 0, all}, {3, 0, all}});
    EXPECT_EQ(3, module_version_trans_state());
    EXPECT_EQ(3u, module_version_pending().size());
    EXPECT_TRUE(w.db.commits.empty());
    w.db.refuse_begins(false);
    for (int i = 0; i < 500 && w.db.commits.empty(); i++) {
        struct timeval tv{};
        cl_timer2_check(&tv);
        mvtest::pump();
        if (w.db.commits.empty())
            usleep(10000);
    }
    ASSERT_EQ(1u, w.db.commits.size());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
    EXPECT_EQ(2, log.count("Beginning module version transaction"));
    EXPECT_EQ(1u, w.db.begins_sent());
    EXPECT_EQ(0, module_version_trans_state());

    // A commit whose prepare a change callback vetoes: the coordinator
    // keeps the changes for the retry.
    w.db.store(MV_PM, "A.01.00");
    mvtest::pump();
    w.db.veto_commits(5);
    mvtest::publish_status(2, three_up, 1);
    mvtest::pump();
    w.answer({{1, 0, all}, {2, 0, all}, {3, 0, all}});
    EXPECT_EQ(1, log.count("module version commit was not successful.  Retrying."));
    EXPECT_EQ(3, module_version_trans_state());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{MV_PM, "A.02.00"}}), module_version_pending());

    // A new status in the wait drops them and starts over.
    w.db.veto_commits(0);
    mvtest::publish_status(3, three_up, 1);
    mvtest::pump();
    EXPECT_EQ(0, module_version_trans_state());
    EXPECT_TRUE(module_version_pending().empty());
    w.answer({{1, 0, all}, {2, 0, all}, {3, 0, all}});
    EXPECT_EQ(2u, w.db.commits.size());
    EXPECT_EQ("A.02.00", w.db.value(MV_PM));

    // A begin the replication's coordinator refuses, on a node that is no
    // longer the cluster coordinator: the changes are dropped.
    w.db.store(MV_PM, "A.01.00");
    mvtest::pump();
    mvtest::publish_status(4, three_up, 1);
    mvtest::pump();
    mvtest::publish_status(5, {{1, true}, {2, true}, {3, true}}, 2); // no longer the coordinator
    w.db.fail_begins(true);
    w.answer({{1, 0, all}, {2, 0, all}, {3, 0, all}});
    EXPECT_EQ(0, module_version_trans_state());
    EXPECT_TRUE(module_version_pending().empty());
    EXPECT_EQ(2u, w.db.commits.size());
}

TEST(ModuleVersion, AnswersToPeersQueries)
{
    World w;
    hmtest::LogCapture log;
    struct Case {
        std::vector<uint32_t> request;
        int answer; // 2 list, 1 old, 0 error
        const char *logged;
    };
    const Case cases[] = {
        {{3, 2, 1, 2, 0}, 2, nullptr},
        {{3, 1, 2, 0, 0}, 2, nullptr},
        {{3, 1, 1, 0, 0}, 1, nullptr},
        {{3, 3, 3, 0, 0}, 0, "Incorrect message version (3) from our module version peer."},
        {{5, 2, 1, 0, 0}, 0, "Unknown message type (5) from our module peer."},
        {{3, 2}, 0, "is too short"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> req(4 * c.request.size());
        for (size_t i = 0; i < c.request.size(); i++)
            hm_put_be32(req.data() + 4 * i, c.request[i]);
        std::vector<uint8_t> r = w.ask(req);
        if (c.answer == 0) {
            EXPECT_EQ(56u, r.size());
            EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0}), words_of(r, 4));
        } else if (c.answer == 1) {
            ASSERT_EQ(56u, r.size());
            EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 0}), words_of(r, 4));
            EXPECT_STREQ("A.3.0.0", reinterpret_cast<const char *>(r.data() + 16));
        } else {
            ASSERT_GT(r.size(), 20u);
            std::vector<uint32_t> h = words_of(r, 5);
            EXPECT_EQ((std::vector<uint32_t>{4, 2, 2, 20, uint32_t(r.size() - 20)}), h);
            EXPECT_EQ('\0', r.back());
            cl_map *m = cl_map_unserialize(reinterpret_cast<const char *>(r.data() + 20), r.size() - 20);
            ASSERT_NE(nullptr, m);
            EXPECT_STREQ("3", cl_map_get_value(m, "num_modules"));
            // In declaration order: the package manager, membership, security.
            EXPECT_STREQ(MV_PM, cl_map_get_value(m, "module[0].module_id"));
            EXPECT_STREQ("A.02.00", cl_map_get_value(m, "module[0].module_version"));
            EXPECT_STREQ(MV_CM, cl_map_get_value(m, "module[1].module_id"));
            EXPECT_STREQ(MV_SEC, cl_map_get_value(m, "module[2].module_id"));
            EXPECT_STREQ("A.3.0.0", cl_map_get_value(m, "module[2].module_version"));
            cl_map_delete(&m);
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(1, log.count(c.logged));
        }
    }
}

TEST(ModuleVersion, DeclarationsAndClients)
{
    World w;
    hmtest::LogCapture log;
    w.db.store(MV_CM, "A.01.00");
    mvtest::pump();
    EXPECT_EQ(0, w.db.reformations); // membership's client has a queue
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"CM_RCOMM_MODULE_VERSION", "A.01.00"}}),
              w.cm_events());
    // A second registration of the same queue changes nothing; after
    // unregistering nothing arrives.
    module_version_reg_callback("CM_RCOMM_MODULE_VERSION", w.cm_queue);
    w.db.store(MV_CM, "A.02.00");
    mvtest::pump();
    EXPECT_EQ(1u, w.cm_events().size());
    module_version_unreg_callback("CM_RCOMM_MODULE_VERSION", w.cm_queue);
    w.db.store(MV_CM, "A.03.00");
    mvtest::pump();
    EXPECT_TRUE(w.cm_events().empty());
    EXPECT_STREQ("A.03.00", module_version_get_configured("CM_RCOMM_MODULE_VERSION"));

    module_version_set_supported("CM_RCOMM_MODULE_VERSION", "A.04.00");
    EXPECT_EQ(1, log.count("Update module /module_versions/CM_RCOMM_MODULE_VERSION with version A.04.00 in local list."));
    // A module declared when the database has its object reads it.
    w.db.store("/module_versions/NEW_MODULE", "A.09.00");
    module_version_set_supported("NEW_MODULE", "A.10.00");
    EXPECT_STREQ("A.09.00", module_version_get_configured("NEW_MODULE"));

    // The transaction callback sees the open transaction and the version.
    static std::vector<std::string> seen;
    seen.clear();
    module_version_reg_trans_callback("NEW_MODULE", [](void *trans, const char *version) {
        EXPECT_NE(nullptr, trans);
        seen.push_back(version);
    });
    mvtest::publish_status(1, three_up, 1);
    mvtest::pump();
    auto r = reply_of({{MV_SEC, "A.3.0.0"},
                       {MV_PM, "A.02.00"},
                       {MV_CM, "A.03.00"},
                       {"/module_versions/NEW_MODULE", "A.10.00"}});
    w.answer({{1, 0, r}, {2, 0, r}, {3, 0, r}});
    EXPECT_EQ(std::vector<std::string>{"A.10.00"}, seen);
    EXPECT_EQ("A.10.00", w.db.value("/module_versions/NEW_MODULE"));
    module_version_unreg_trans_callback("NEW_MODULE");
}

TEST(ModuleVersionDeathTest, MisuseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            World w;
            hmtest::death_log_to_stderr();
            module_version_set_supported("NO_DEFAULT_FOR_THIS", nullptr);
        },
        "module_version_map\\[i\\].module_id != NULL");
    EXPECT_DEATH(
        {
            World w;
            hmtest::death_log_to_stderr();
            auto fn = [](void *, const char *) {};
            module_version_reg_trans_callback("PACKAGE_MANAGER_MODULE_VERSION", fn);
            module_version_reg_trans_callback("PACKAGE_MANAGER_MODULE_VERSION", fn);
        },
        "NULL == module_data->trans_callback");
}

} // namespace
