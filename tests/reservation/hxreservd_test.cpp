// hxreservd's decisions against records built in memory and entries built
// as the package manager publishes them, with the script runs recorded;
// and the script runner itself with the pr_util.sh stand-in.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "reservation/hxreservd.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

constexpr uint32_t kCluster = 11;
constexpr uint32_t kPkgId = 7;
constexpr uint32_t kMulti = 0x80, kModular = 0x1000;
// Package-node states.
enum : uint32_t { NO_STATUS = 0, NOT_OWNED = 1, STARTING = 2, RUNNING = 3, HALTING = 4, START_WAIT = 7, ABORT = 13 };

uint32_t key(uint32_t node) { return (kCluster << 16) | node; }

// The configuration the loader hands out (a copy per load); null makes the
// load fail.
cl *config = nullptr;
std::vector<std::vector<std::string>> runs;
int run_status = 0;

int load(cl **c)
{
    *c = nullptr;
    return config != nullptr ? cf_duplicate_cluster(config, c, nullptr) : -1;
}

int record_run(const std::vector<std::string> &words)
{
    runs.push_back(words);
    return run_status;
}

const hxreservd_env kEnv = {load, record_run};

// A package status entry value: flags in the global part, one item per
// (node, state), as the package manager lays them out.
std::string entry(uint32_t flags, const std::vector<std::pair<uint32_t, uint32_t>> &items, uint32_t item_size = 48)
{
    void *pt = alloc_passthru(48, uint32_t(items.size()), item_size);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + 28, flags);
    for (size_t i = 0; i < items.size(); i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, uint32_t(i)));
        hm_put_be32(it + 16, items[i].first);
        if (item_size >= 28)
            hm_put_be32(it + 24, items[i].second);
    }
    std::string out(static_cast<const char *>(pt), pt_get_size(pt));
    hm_free(pt);
    return out;
}

std::vector<std::string> words_for(const char *pkg, const std::vector<uint32_t> &nodes)
{
    std::vector<std::string> w = {"failed", "-p", pkg};
    char k[16];
    for (uint32_t n : nodes) {
        snprintf(k, sizeof k, "0x%x", key(n));
        w.push_back("-k");
        w.push_back(k);
    }
    return w;
}

class Reservation : public ::testing::Test {
  protected:
    void SetUp() override
    {
        runs.clear();
        run_status = 0;
        config = fx::new_cluster(kCluster, "c");
        for (uint32_t id = 1; id <= 3; id++)
            fx::add_node(config, id, ("n" + std::to_string(id)).c_str())->flags = id == 1 ? uint32_t(CF_NODE_LOCAL) : 0u;
        add_package("pkg", kPkgId, kMulti | kModular, {1, 2, 3}, "pr_enabled");
        hxreservd_set_env(&kEnv);
        ASSERT_EQ(0, hxreservd_load_first());
        ASSERT_EQ(1u, hxreservd_local_node_id());
    }
    void TearDown() override
    {
        hxreservd_reset();
        hxreservd_set_env(nullptr);
        if (config != nullptr)
            fx::free_cluster(config);
        config = nullptr;
    }
    static pkg *add_package(const char *name, uint32_t id, uint32_t flags, const std::vector<uint32_t> &nodes,
                            const char *mode)
    {
        pkg *p = fx::add_pkg(config, id, name, flags);
        uint32_t order = 1;
        for (uint32_t n : nodes)
            fx::add_pkg_node(p, n, order++);
        if (mode != nullptr) {
            p->attributes = yo_map_create();
            yo_set_string(p->attributes, "pkg_pr_mode", mode);
        }
        return p;
    }
    void publish(const char *name, const std::string &value)
    {
        hxreservd_pkg_status_handler(name, value.data(), value.size());
    }
    void publish(const std::vector<std::pair<uint32_t, uint32_t>> &items, uint32_t flags = kMulti | kModular)
    {
        publish("pkg", entry(flags, items));
    }
};

TEST(ReservationClass, StatesFallIntoUpDownAndOther)
{
    const hxreservd_class expected[] = {
        HXRESERVD_DOWN, HXRESERVD_DOWN, HXRESERVD_UP,    HXRESERVD_UP, HXRESERVD_UP, HXRESERVD_OTHER, HXRESERVD_UP,
        HXRESERVD_OTHER, HXRESERVD_UP,  HXRESERVD_UP,    HXRESERVD_UP, HXRESERVD_UP, HXRESERVD_UP,    HXRESERVD_OTHER};
    for (uint32_t s = 0; s < 14; s++)
        EXPECT_EQ(expected[s], hxreservd_class_of(s)) << "state " << s;
    EXPECT_EQ(HXRESERVD_OTHER, hxreservd_class_of(99));
    EXPECT_EQ(HXRESERVD_OTHER, hxreservd_class_of(0xFFFFFFFFu));
}

// A sequence of entries on node 1 and the runs each one causes.
TEST_F(Reservation, KeysAreRevokedWhenANodeGoesFromUpOrUnclassifiedToDown)
{
    struct Step {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> items;
        std::vector<std::vector<uint32_t>> runs; // nodes per run
    } steps[] = {
        {"node 3 down from the start", {{1, RUNNING}, {2, RUNNING}, {3, NOT_OWNED}}, {{3}}},
        {"nothing changed", {{1, RUNNING}, {2, RUNNING}, {3, NOT_OWNED}}, {}},
        {"running to halting is still up", {{1, RUNNING}, {2, HALTING}, {3, NOT_OWNED}}, {}},
        {"halting to not owned", {{1, RUNNING}, {2, NOT_OWNED}, {3, NOT_OWNED}}, {{2}}},
        {"not owned to no status", {{1, RUNNING}, {2, NO_STATUS}, {3, NOT_OWNED}}, {}},
        {"start wait (other)", {{1, RUNNING}, {2, START_WAIT}, {3, NOT_OWNED}}, {}},
        {"other to not owned", {{1, RUNNING}, {2, NOT_OWNED}, {3, NOT_OWNED}}, {}},
        {"both up again", {{1, RUNNING}, {3, STARTING}, {2, RUNNING}}, {}},
        {"both down at once, in item order", {{1, RUNNING}, {3, NOT_OWNED}, {2, NO_STATUS}}, {{3, 2}}},
        {"both up again", {{1, RUNNING}, {2, RUNNING}, {3, RUNNING}}, {}},
        {"down here: nothing, whatever the others do", {{1, NOT_OWNED}, {2, NOT_OWNED}, {3, NOT_OWNED}}, {}},
        {"no item for this node counts as down", {{2, NOT_OWNED}, {3, NOT_OWNED}}, {}},
        // The changes above were not taken in: both are still up.
        {"up here again", {{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}}, {{2}}},
        {"aborted (other) to down", {{1, RUNNING}, {2, RUNNING}, {3, ABORT}}, {}},
        {"", {{1, RUNNING}, {2, RUNNING}, {3, NOT_OWNED}}, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        runs.clear();
        publish(s.items);
        std::vector<std::vector<std::string>> want;
        for (const auto &nodes : s.runs)
            want.push_back(words_for("pkg", nodes));
        EXPECT_EQ(want, runs);
    }
}

TEST_F(Reservation, OnlyMultiNodeModularPrEnabledPackagesConfiguredHereAreWatched)
{
    add_package("fo", 8, kModular, {1, 2}, "pr_enabled");
    add_package("off", 9, kMulti | kModular, {1, 2}, "pr_disabled");
    add_package("none", 10, kMulti | kModular, {1, 2}, nullptr);
    add_package("elsewhere", 11, kMulti | kModular, {2, 3}, "pr_enabled");
    hxreservd_increment_cl();
    hmtest::LogCapture log;
    const std::vector<std::pair<uint32_t, uint32_t>> down2 = {{1, RUNNING}, {2, NOT_OWNED}};
    publish("fo", entry(kModular, down2));
    EXPECT_EQ(1, log.count("Received callback from a failover pkg: fo\n"));
    publish("pkg", entry(kMulti, down2)); // the entry's flags decide, not the record's
    EXPECT_EQ(1, log.count("Received callback from a failover pkg: pkg\n"));
    publish("off", entry(kMulti | kModular, down2));
    EXPECT_EQ(1, log.count("Received callback from a multinode pkg: off which is not using iSCSI \n"));
    publish("none", entry(kMulti | kModular, down2));
    EXPECT_EQ(1, log.count("Received callback from a multinode pkg: none which is not using iSCSI \n"));
    publish("elsewhere", entry(kMulti | kModular, {{2, RUNNING}, {3, NOT_OWNED}}));
    publish("unknown", entry(kMulti | kModular, down2));
    EXPECT_EQ(1, log.count("new pkg is null \n"));
    EXPECT_TRUE(runs.empty());

    // A package added since the last load revokes nothing at its first
    // change; its nodes are classified from the next one.
    add_package("new", 12, kMulti | kModular, {1, 2, 3}, "pr_enabled");
    publish("new", entry(kMulti | kModular, {{1, RUNNING}, {2, NOT_OWNED}}));
    EXPECT_EQ(1, log.count("newly added package new \n"));
    EXPECT_TRUE(runs.empty());
    publish("new", entry(kMulti | kModular, {{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}}));
    EXPECT_EQ(std::vector<std::vector<std::string>>{words_for("new", {2})}, runs);
}

TEST_F(Reservation, AtMost73KeysARun)
{
    std::vector<uint32_t> nodes;
    for (uint32_t id = 1; id <= 76; id++)
        nodes.push_back(id);
    for (uint32_t id = 4; id <= 76; id++)
        fx::add_node(config, id, ("n" + std::to_string(id)).c_str());
    add_package("big", 20, kMulti | kModular, nodes, "pr_enabled");
    hxreservd_increment_cl();
    publish("big", entry(kMulti | kModular, {{1, RUNNING}}));
    std::vector<std::pair<uint32_t, uint32_t>> items = {{1, RUNNING}};
    for (uint32_t id = 2; id <= 76; id++)
        items.push_back({id, NOT_OWNED});
    hmtest::LogCapture log;
    publish("big", entry(kMulti | kModular, items));
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(3u + 2 * 73, runs[0].size());
    EXPECT_EQ(3u + 2 * 2, runs[1].size());
    EXPECT_EQ(words_for("big", {75, 76}), runs[1]);
    EXPECT_EQ(1, log.count("revoking keys:  -k 0xb004b  -k 0xb004c \n"));
}

TEST_F(Reservation, AFailedReloadKeepsTheLastGoodRecordAndTheClasses)
{
    publish({{1, RUNNING}, {2, RUNNING}, {3, RUNNING}});
    cl *saved = config;
    config = nullptr; // the next loads fail
    hmtest::LogCapture log;
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    EXPECT_EQ(1, log.count("Failed to get cluster configuration\n"));
    EXPECT_EQ(1, log.count("new pkg is null \n"));
    EXPECT_EQ(nullptr, hxreservd_current());
    ASSERT_NE(nullptr, hxreservd_previous());
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    EXPECT_TRUE(runs.empty());
    // Loaded again: node 2, still up in the classes, is revoked now.
    config = saved;
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    EXPECT_EQ(std::vector<std::vector<std::string>>{words_for("pkg", {2})}, runs);
    EXPECT_EQ(HXRESERVD_DOWN, hxreservd_node_class(kPkgId, 2));
}

TEST_F(Reservation, ANodeRemovedFromThePackageStartsUnclassifiedWhenAddedBack)
{
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    ASSERT_EQ(1u, runs.size());
    runs.clear();
    pkg *p = cf_lookup_package(config, kPkgId);
    cf_p_node *n2 = cf_lookup_p_node(p, 2);
    cl_list_remove(&p->nodes, n2);
    hxreservd_config_changed();
    EXPECT_EQ(HXRESERVD_NONE_YET, hxreservd_node_class(kPkgId, 2));
    // An item for a node the package does not have is skipped.
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    EXPECT_TRUE(runs.empty());
    cl_list_enqueue(&p->nodes, n2);
    hxreservd_config_changed();
    publish({{1, RUNNING}, {2, NOT_OWNED}, {3, RUNNING}});
    EXPECT_EQ(std::vector<std::vector<std::string>>{words_for("pkg", {2})}, runs);
}

TEST_F(Reservation, EntriesThatAreNotPackageStatusesAreRefused)
{
    publish({{1, RUNNING}, {2, RUNNING}, {3, RUNNING}});
    const std::string good = entry(kMulti | kModular, {{1, RUNNING}, {2, NOT_OWNED}});
    hmtest::LogCapture log;
    publish("pkg", std::string("not a container"));
    publish("pkg", good.substr(0, good.size() - 1));           // cut short
    publish("pkg", entry(kMulti | kModular, {{1, RUNNING}, {2, NOT_OWNED}}, 20)); // items without a state
    std::string small = good;
    hm_put_be32(reinterpret_cast<uint8_t *>(&small[24]), 8); // a global part without the flags word
    publish("pkg", small);
    hxreservd_pkg_status_handler("pkg", nullptr, 0);
    hxreservd_pkg_status_handler(nullptr, good.data(), good.size());
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(HXRESERVD_UP, hxreservd_node_class(kPkgId, 2));
    EXPECT_EQ(5, log.count("is not a package status; ignored.\n") + log.count("is too short"));
    // A failed run is logged and not tried again.
    run_status = 3;
    publish("pkg", good);
    EXPECT_EQ(1u, runs.size());
    EXPECT_EQ(1, log.count("Failed to revoke the keys from disk. Return value = 3"));
    publish("pkg", good);
    EXPECT_EQ(1u, runs.size());
}

// The runner with the stand-in script in $HMCONF/scripts/hm.
class ReservationScript : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_EQ(0, system(("mkdir -p " + hm).c_str()));
        std::string standin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/pr_util.sh";
        ASSERT_EQ(0, symlink(standin.c_str(), (hm + "/pr_util.sh").c_str())) << standin;
        ASSERT_TRUE(scratch.platform("HMCONF=" + dir + "\n" + HXRESERVD_TIMEOUT_VAR + "=1\n"));
    }
    std::string calls() { return hmtest::slurp(hm + "/pr_util.calls"); }
    hmtest::ScratchRun scratch{"hxreservd."};
    const std::string dir = scratch.dir(), hm = scratch.path("scripts/hm");
};

TEST_F(ReservationScript, TheWordsAreArgumentsAndTheStatusComesBack)
{
    EXPECT_EQ(0, hxreservd_run_script({"failed", "-p", "a b;touch " + dir + "/x", "-k", "0xb0002"}));
    EXPECT_EQ("[failed] [-p] [a b;touch " + dir + "/x] [-k] [0xb0002]\n", calls());
    EXPECT_NE(0, access((dir + "/x").c_str(), F_OK));
    std::ofstream(hm + "/pr_util.exit") << "4\n";
    EXPECT_EQ(4, hxreservd_run_script({"failed"}));
}

TEST_F(ReservationScript, AScriptPastTheLimitIsKilledWithWhatItStarted)
{
    std::ofstream(hm + "/pr_util.sleep") << "30\n";
    EXPECT_EQ(1, hxreservd_script_timeout_secs());
    hmtest::LogCapture log;
    EXPECT_EQ(-1, hxreservd_run_script({"failed", "-p", "pkg"}));
    EXPECT_EQ(1, log.count("ran longer than 1 seconds; killed.\n"));
    EXPECT_EQ("[failed] [-p] [pkg]\n", calls());
    // Its group went with it (the sleep it started included).
    pid_t pid = atoi(hmtest::slurp(hm + "/pr_util.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return kill(-pid, 0) == -1 && errno == ESRCH; }));
    // No script at all: a failed run.
    unlink((hm + "/pr_util.sh").c_str());
    EXPECT_EQ(127, hxreservd_run_script({"failed"}));
}

} // namespace
