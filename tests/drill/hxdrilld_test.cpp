// hxdrilld's record without the daemon around it: rehearsals queued from
// changes of "/rehearsal" against a small cluster record, the state
// machine driven by recorded children (their exits given by the test),
// the classification of package status callbacks, the restart reset, the
// record file and the client request.
//
// The world: this host is "nodeA"; p1, p2 (ids 1, 2) have rehearsal
// packages DRxR_1, DRxR_2 whose first node is nodeA; p3's DRxR_3 belongs
// to nodeB; p4 has no rehearsal package. Children are not created: the
// fake spawn records each command and gives it a pid, and a reap answers
// what the test set for that pid.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/support/cf_fixture.h"
#include "drill/drill.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

struct Spawned {
    pid_t pid;
    rhl_command cmd;
    std::string err_file;
};

struct World {
    std::vector<Spawned> spawned;
    std::vector<std::pair<pid_t, std::string>> setres;
    std::map<pid_t, int> exits; // pid -> wait status, once set
    pid_t next = 1000;
    time_t now = 5000;
    bool spawn_fails = false;
    bool p1_up = true;
} world;

pid_t fake_spawn(const rhl_command &cmd, const std::string &err, cl *)
{
    if (world.spawn_fails) {
        errno = EAGAIN;
        return -1;
    }
    world.spawned.push_back({world.next, cmd, err});
    return world.next++;
}

pid_t fake_setres(const char *id)
{
    world.setres.push_back({world.next, id});
    return world.next++;
}

int fake_reap(pid_t pid, int *status)
{
    auto it = world.exits.find(pid);
    if (it == world.exits.end())
        return 0;
    *status = it->second;
    world.exits.erase(it);
    return 1;
}

int fake_load(cl **out, int)
{
    cl *c = fx::new_cluster(7, "drill");
    fx::add_node(c, 1, "nodeA");
    fx::add_node(c, 2, "nodeB");
    struct P {
        uint32_t id;
        const char *name;
        uint32_t first;
    } pkgs[] = {{1, "p1", 2}, {2, "p2", 2}, {3, "p3", 1}, {4, "p4", 2},
                {101, "DRxR_1", 1}, {102, "DRxR_2", 1}, {103, "DRxR_3", 2}};
    for (const P &d : pkgs) {
        pkg *p = fx::add_pkg(c, d.id, d.name);
        fx::add_pkg_node(p, d.first, 1);
        fx::add_pkg_node(p, d.first == 1 ? 2 : 1, 2);
    }
    if (world.p1_up) {
        pkg *p1 = cf_lookup_package_by_name(c, "p1");
        p1->flags |= CF_PKG_UP;
        p1->current_owner = 2;
    }
    *out = c;
    return 0;
}

time_t fake_now() { return world.now; }
std::string fake_host() { return "nodeA"; }

const hxdrilld_ops kOps = {fake_spawn, fake_setres, fake_reap, fake_load, fake_now, fake_host};

// The "/rehearsal" value: records of (id, targets, passed).
struct Rec {
    std::string id;
    std::vector<std::string> targets, passed;
};
std::string value_of(const std::vector<Rec> &recs)
{
    yo *v = yo_map_create();
    yo *l = yo_map_set(v, "rehearsal_ids", yo_list_create());
    for (const Rec &r : recs) {
        yo *m = yo_map_create();
        drill::set_str(m, "rehearsal_id", r.id.c_str());
        drill_set_string_list(m, "targets", r.targets);
        drill_set_string_list(m, "passed_packages", r.passed);
        yo_list_append(l, m);
    }
    std::string t = drill::text(v);
    yo_delete(&v);
    return t;
}

class Hxdrilld : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\nHMSBIN=" + dir + "/sbin\n"));
        world = World();
        hxdrilld_set_ops(&kOps);
        hxdrilld_set_record(nullptr);
    }
    void TearDown() override
    {
        hxdrilld_set_record(nullptr);
        hxdrilld_set_ops(nullptr);
    }
    void change(const std::vector<Rec> &recs)
    {
        std::string t = value_of(recs);
        hxdrilld_rehearsal_changed(t.c_str(), t.size() + 1);
    }
    // The last spawned command exits with status (a wait status).
    void exits(pid_t pid, int status)
    {
        world.exits[pid] = status;
        hxdrilld_sigchld_flag();
        check_sig_child();
    }
    yo *rh(const std::string &id)
    {
        for (yo *e : drill::maps(drill::list(hxdrilld_record(), "rehearsal_list")))
            if (id == drill::str(e, "rehearsal_id"))
                return e;
        return nullptr;
    }
    yo *pkg_entry(const std::string &id, const std::string &name)
    {
        for (yo *p : drill::maps(drill::list(rh(id), "drr_pkg_list")))
            if (name == drill::str(p, "rehearsal_pkg_name"))
                return p;
        return nullptr;
    }
    uint32_t overall(const std::string &id) { return drill::u32(rh(id), "rh_overall_status"); }
    uint32_t word(const std::string &id, const std::string &name)
    {
        return drill::u32(pkg_entry(id, name), "pkg_rehearsal_status");
    }
    // A package status change as the status database reports it.
    void status(const char *name, uint32_t state, uint32_t flags = DRILL_P_SWITCH_ENABLED)
    {
        hxdrilld_pkg_status(name, state, flags);
    }
    // One rehearsal r1 of p1 driven to RUN_IN_PROGRESS.
    void to_run_in_progress()
    {
        change({{"r1", {"nodeA"}, {"p1"}}});
        ASSERT_EQ(1u, world.spawned.size());
        exits(world.spawned[0].pid, 0);
        ASSERT_EQ(2u, world.spawned.size());
        exits(world.spawned[1].pid, 0);
        ASSERT_EQ(RHL_PKG_QUEUED - RHL_PKG_STORAGE_PENDING + RHL_PKG_RUN_IN_PROGRESS, word("r1", "DRxR_1"));
    }
    hmtest::ScratchRun scratch{"hxdrilld."};
    const std::string dir = scratch.dir();
};

constexpr uint32_t kChecked = RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED;

TEST_F(Hxdrilld, ARehearsalIsQueuedForItsFirstNodeAndTakesTheNormalRoad)
{
    change({{"r1", {"nodeB", "nodeA"}, {"p1", "p3"}}});
    // p3's rehearsal package belongs to nodeB: one entry, queued at 82.
    ASSERT_NE(nullptr, rh("r1"));
    EXPECT_EQ(1, yo_list_size(drill::list(rh("r1"), "drr_pkg_list")));
    yo *e = pkg_entry("r1", "DRxR_1");
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("p1", drill::str(e, "primary_pkg_name"));
    EXPECT_STREQ("nodeB", drill::str(e, "source_node"));
    EXPECT_STREQ("nodeA", drill::str(e, "target_node"));
    EXPECT_STREQ("NA", drill::str(e, "package_rto"));
    // The first pass started the storage preparation.
    EXPECT_EQ(RHL_STATUS_STARTING, overall("r1"));
    EXPECT_EQ(82u | RHL_PKG_COMMAND_STATUS_RUNNING, word("r1", "DRxR_1"));
    ASSERT_EQ(1u, world.spawned.size());
    const rhl_command &storage = world.spawned[0].cmd;
    EXPECT_EQ(RHL_CMD_STORAGE, storage.type);
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/python", "/opt/velorin/bin/hxdrillstorage.py", "START", "p1",
                                        "r1", "2"}),
              storage.argv);
    EXPECT_EQ(0u, world.spawned[0].err_file.find(dir + "/DRxR/r1/.DRxR_1_storage_error_")) << world.spawned[0].err_file;

    exits(world.spawned[0].pid, 0);
    ASSERT_EQ(2u, world.spawned.size());
    EXPECT_EQ(RHL_CMD_SWITCH, world.spawned[1].cmd.type);
    EXPECT_EQ(RHL_SW_ENABLE, world.spawned[1].cmd.op);
    EXPECT_EQ("DRxR_1", world.spawned[1].cmd.pkg);
    EXPECT_EQ("nodeA", world.spawned[1].cmd.node);
    EXPECT_EQ(kChecked | RHL_PKG_ENABLE_RUNNING | RHL_PKG_COMMAND_STATUS_RUNNING, word("r1", "DRxR_1"));
    EXPECT_EQ(5000, drill::num(pkg_entry("r1", "DRxR_1"), "package_rto"));

    exits(world.spawned[1].pid, 0);
    EXPECT_EQ(kChecked | RHL_PKG_RUN_IN_PROGRESS, word("r1", "DRxR_1"));
    // The cluster starts it: first seen starting, then running 42 s after
    // the enable.
    status("DRxR_1", drill::P_STARTING);
    world.now = 5042;
    status("DRxR_1", drill::P_RUNNING);
    EXPECT_EQ(RHL_STATUS_RUNNING, overall("r1"));
    EXPECT_EQ(42, drill::num(pkg_entry("r1", "DRxR_1"), "package_rto"));
    ASSERT_EQ(3u, world.spawned.size());
    EXPECT_EQ(RHL_SW_DISABLE, world.spawned[2].cmd.op);
    exits(world.spawned[2].pid, 0);
    EXPECT_EQ(kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_DONE, word("r1", "DRxR_1"));
    EXPECT_EQ(RHL_STATUS_RUNNING, overall("r1"));

    // Every finished command stays with pid -1; the file holds the record.
    auto cmds = drill::maps(drill::list(pkg_entry("r1", "DRxR_1"), "commands_in_progress"));
    ASSERT_EQ(3u, cmds.size());
    for (yo *c : cmds) {
        EXPECT_EQ(-1, drill::num(c, "command_pid"));
        EXPECT_EQ(0, drill::num(c, "command_exit_status", 9));
    }
    yo *file = nullptr;
    ASSERT_EQ(0, yo_read_file((dir + "/DRxR/.hxdrilld").c_str(), &file));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(drill::text(hxdrilld_record()), drill::text(file));
    yo_delete(&file);
    struct stat st {};
    ASSERT_EQ(0, stat((dir + "/DRxR/.hxdrilld").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Under load the package can be up before the enable command's end is
// seen: the run then counts from the package's last status instead of
// waiting for a callback that has come already.
TEST_F(Hxdrilld, APackageRunningBeforeItsEnableEndedIsMeasuredThenSetDown)
{
    change({{"r1", {"nodeA"}, {"p1"}}});
    ASSERT_EQ(1u, world.spawned.size());
    exits(world.spawned[0].pid, 0);
    ASSERT_EQ(2u, world.spawned.size());
    EXPECT_EQ(RHL_SW_ENABLE, world.spawned[1].cmd.op);
    status("DRxR_1", drill::P_STARTING);
    world.now = 5030;
    status("DRxR_1", drill::P_RUNNING);
    EXPECT_EQ(kChecked | RHL_PKG_ENABLE_RUNNING | RHL_PKG_COMMAND_STATUS_RUNNING, word("r1", "DRxR_1"));
    EXPECT_EQ(RHL_STATUS_STARTING, overall("r1"));

    exits(world.spawned[1].pid, 0);
    EXPECT_EQ(RHL_STATUS_RUNNING, overall("r1"));
    EXPECT_EQ(30, drill::num(pkg_entry("r1", "DRxR_1"), "package_rto"));
    ASSERT_EQ(3u, world.spawned.size());
    EXPECT_EQ(RHL_SW_DISABLE, world.spawned[2].cmd.op);
    exits(world.spawned[2].pid, 0);
    EXPECT_EQ(kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_DONE, word("r1", "DRxR_1"));
}

TEST_F(Hxdrilld, AFailedStorageFailsTheRehearsalAndGivesThePrimaryItsNodeSwitchingBack)
{
    status("p1", drill::P_RUNNING); // nothing recorded yet: ignored
    change({{"r1", {"nodeA"}, {"p1"}}});
    status("p1", drill::P_RUNNING);
    exits(world.spawned[0].pid, 1 << 8);
    const uint32_t failed = kChecked | RHL_PKG_COMPLETE | RHL_PKG_NODE_ENABLE_PENDING | RHL_PKG_STORAGE_FAILED;
    // STARTING -> FAILING -> FAILED in the pass that followed, which also
    // started the node switching enable of p1 on this node.
    EXPECT_EQ(RHL_STATUS_FAILED, overall("r1"));
    EXPECT_EQ(failed | RHL_PKG_COMMAND_STATUS_RUNNING, word("r1", "DRxR_1"));
    ASSERT_EQ(2u, world.spawned.size());
    EXPECT_EQ(RHL_SW_NODE_ENABLE, world.spawned[1].cmd.op);
    EXPECT_EQ("p1", world.spawned[1].cmd.pkg);
    EXPECT_EQ("nodeA", world.spawned[1].cmd.node);
    exits(world.spawned[1].pid, 0);
    EXPECT_EQ(failed - RHL_PKG_NODE_ENABLE_PENDING + RHL_PKG_NODE_ENABLE_DONE, word("r1", "DRxR_1"));
    auto cmds = drill::maps(drill::list(pkg_entry("r1", "DRxR_1"), "commands_in_progress"));
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ(1, drill::num(cmds[0], "command_exit_status"));
}

TEST_F(Hxdrilld, ThePrimaryDownKeepsItsNodeSwitchingAsItWas)
{
    change({{"r1", {"nodeA"}, {"p1"}}});
    status("p1", drill::P_NOT_OWNED, 0); // halted by its operator
    exits(world.spawned[0].pid, 1 << 8);
    EXPECT_EQ(RHL_STATUS_FAILED, overall("r1"));
    EXPECT_EQ(1u, world.spawned.size());
}

TEST_F(Hxdrilld, TwoPackagesStayStartingUntilBothSettle)
{
    change({{"r1", {"nodeA"}, {"p1", "p2"}}});
    ASSERT_EQ(2u, world.spawned.size());
    for (int i = 0; i < 2; i++)
        exits(world.spawned[size_t(i)].pid, 0);
    for (int i = 2; i < 4; i++)
        exits(world.spawned[size_t(i)].pid, 0);
    status("DRxR_1", drill::P_STARTING);
    status("DRxR_1", drill::P_RUNNING);
    EXPECT_EQ(RHL_STATUS_STARTING, overall("r1"));
    status("DRxR_2", drill::P_STARTING);
    status("DRxR_2", drill::P_NOT_OWNED); // down while awaited
    EXPECT_EQ(RHL_STATUS_FAILED, overall("r1"));
    EXPECT_TRUE(word("r1", "DRxR_2") & RHL_PKG_RUN_FAILED);
    EXPECT_TRUE(word("r1", "DRxR_1") & RHL_PKG_RUN_SUCCEEDED);
}

TEST_F(Hxdrilld, ARehearsalWithoutPackagesHereRunsAtItsFirstPass)
{
    change({{"r1", {"nodeA"}, {"p3"}}});
    EXPECT_EQ(0, yo_list_size(drill::list(rh("r1"), "drr_pkg_list")));
    EXPECT_EQ(RHL_STATUS_RUNNING, overall("r1"));
    // Targets without passed packages: the same, logged.
    hmtest::LogCapture log;
    change({{"r1", {"nodeA"}, {"p3"}}, {"r2", {"nodeA"}, {}}});
    EXPECT_EQ(RHL_STATUS_RUNNING, overall("r2"));
    EXPECT_EQ(1, log.count("Rehearsal r2 names target nodes but no passed packages."));
    EXPECT_TRUE(world.spawned.empty());
}

TEST_F(Hxdrilld, APrimaryFailureWhileRunningAbortsWithOneSetDown)
{
    to_run_in_progress();
    status("DRxR_1", drill::P_STARTING);
    status("DRxR_1", drill::P_RUNNING);
    exits(world.spawned[2].pid, 0); // the disable
    ASSERT_EQ(RHL_STATUS_RUNNING, overall("r1"));
    status("p1", drill::P_NOT_OWNED, DRILL_P_SWITCH_ENABLED);
    // Aborting; the same pass started the set-down and, every package
    // being settled, ended the rehearsal aborted.
    EXPECT_EQ(RHL_STATUS_ABORTED | RHL_RESOURCE_DOWN_RUNNING, overall("r1"));
    ASSERT_EQ(1u, world.setres.size());
    EXPECT_EQ("r1", world.setres[0].second);
    EXPECT_TRUE(word("r1", "DRxR_1") & RHL_PKG_ABORT_MARK);
    status("p1", drill::P_NOT_OWNED, DRILL_P_SWITCH_ENABLED);
    EXPECT_EQ(1u, world.setres.size());
    exits(world.setres[0].first, 0);
    EXPECT_EQ(RHL_STATUS_ABORTED | RHL_RESOURCE_DOWN_DONE, overall("r1"));
    EXPECT_EQ(-1, drill::num(rh("r1"), "rehearsal_setres_cmd_pid"));
}

TEST_F(Hxdrilld, AFailedSetDownIsStartedAgainOnlyByALaterEvent)
{
    change({{"r1", {"nodeA"}, {"p1", "p2"}}});
    for (int i = 0; i < 4; i++)
        exits(world.spawned[size_t(i)].pid, 0);
    status("DRxR_1", drill::P_STARTING);
    status("DRxR_1", drill::P_RUNNING); // DRxR_2 still awaited
    exits(world.spawned[4].pid, 0);
    status("p1", drill::P_NOT_OWNED);
    ASSERT_EQ(RHL_STATUS_ABORTING | RHL_RESOURCE_DOWN_RUNNING, overall("r1"));
    ASSERT_EQ(1u, world.setres.size());
    exits(world.setres[0].first, 1 << 8);
    EXPECT_EQ(RHL_STATUS_ABORTING | RHL_RESOURCE_DOWN_FAILED, overall("r1"));
    EXPECT_EQ(1u, world.setres.size());
    status("DRxR_2", drill::P_STARTING);
    status("DRxR_2", drill::P_RUNNING);
    EXPECT_EQ(2u, world.setres.size());
    EXPECT_EQ(RHL_STATUS_ABORTED | RHL_RESOURCE_DOWN_RUNNING, overall("r1"));
}

// The callbacks that change nothing, and those that do.
TEST_F(Hxdrilld, StatusCallbacksAreClassified)
{
    struct Row {
        const char *what;
        std::vector<std::tuple<const char *, uint32_t, uint32_t>> changes;
        bool rh_failed, aborted;
    } rows[] = {
        {"first NOT_OWNED of the rehearsal package", {{"DRxR_1", drill::P_NOT_OWNED, 1}}, false, false},
        {"NOT_OWNED again after NOT_OWNED",
         {{"DRxR_1", drill::P_NOT_OWNED, 1}, {"DRxR_1", drill::P_NOT_OWNED, 1}},
         false,
         false},
        {"NOT_OWNED after STARTING",
         {{"DRxR_1", drill::P_STARTING, 1}, {"DRxR_1", drill::P_NOT_OWNED, 1}},
         true,
         false},
        {"halted by its operator",
         {{"DRxR_1", drill::P_STARTING, 1}, {"DRxR_1", drill::P_HALT_WAIT, 1}, {"DRxR_1", drill::P_NOT_OWNED, 1}},
         false,
         false},
        {"the primary fails", {{"p1", drill::P_NOT_OWNED, 1}}, false, true},
        {"the primary halted, then enabled while down",
         {{"p1", drill::P_NOT_OWNED, 0}, {"p1", drill::P_NOT_OWNED, 1}},
         false,
         false},
        {"a multi-node package of that name", {{"p1", drill::P_NOT_OWNED, 0x81}}, false, false},
        {"an unrelated package", {{"zz", drill::P_NOT_OWNED, 1}, {"DRxR_9", drill::P_NOT_OWNED, 1}}, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        hxdrilld_set_record(nullptr);
        world = World();
        to_run_in_progress();
        for (const auto &[name, state, flags] : row.changes)
            status(name, state, flags);
        uint32_t w = word("r1", "DRxR_1");
        EXPECT_EQ(row.rh_failed, (w & RHL_PKG_RUN_FAILED) != 0) << std::hex << w;
        EXPECT_EQ(row.aborted, (overall("r1") & RHL_STATUS_ABORTING) != 0) << std::hex << overall("r1");
        if (!row.rh_failed && !row.aborted) {
            EXPECT_EQ(RHL_STATUS_STARTING, overall("r1"));
            EXPECT_TRUE(w & RHL_PKG_RUN_IN_PROGRESS);
        }
    }
}

TEST_F(Hxdrilld, AChangeThatDeletesOneRehearsalQueuesTheOneItAdds)
{
    change({{"r1", {"nodeA"}, {"p1"}}});
    ASSERT_NE(nullptr, rh("r1"));
    change({{"r2", {"nodeA"}, {"p2"}}});
    EXPECT_EQ(nullptr, rh("r1"));
    ASSERT_NE(nullptr, rh("r2"));
    ASSERT_EQ(2u, world.spawned.size());
    EXPECT_EQ("p2", world.spawned[1].cmd.pkg);
    // The same record again is not queued twice.
    change({{"r2", {"nodeA"}, {"p2"}}});
    EXPECT_EQ(1, yo_list_size(drill::list(hxdrilld_record(), "rehearsal_list")));
    // The object deleted: record and file go.
    hxdrilld_rehearsal_deleted();
    EXPECT_EQ(nullptr, hxdrilld_record());
    EXPECT_NE(0, access((dir + "/DRxR/.hxdrilld").c_str(), F_OK));
}

TEST_F(Hxdrilld, RecordsThatAreNotForThisNodeOrNotValidQueueNothing)
{
    hmtest::LogCapture log;
    for (const char *id : {"x;reboot", "..", "a/b", ""})
        change({{id, {"nodeA"}, {"p1"}}});
    EXPECT_EQ(4, log.count("skipped: not a valid rehearsal id."));
    change({{"r1", {"nodeB"}, {"p1"}}});
    change({{"r2", {}, {"p1"}}});
    EXPECT_EQ(nullptr, hxdrilld_record());
    EXPECT_TRUE(world.spawned.empty());
    EXPECT_NE(0, access((dir + "/DRxR/.hxdrilld").c_str(), F_OK));
    // A record that is not for this node does not hold back one that is.
    change({{"r1", {"nodeB"}, {"p1"}}, {"r3", {"nodeA"}, {"p2"}}});
    ASSERT_NE(nullptr, rh("r3"));
    EXPECT_EQ(1u, world.spawned.size());
}

TEST_F(Hxdrilld, AMissingRehearsalPackageRefusesTheRehearsal)
{
    change({{"r1", {"nodeA"}, {"p4", "p1"}}});
    EXPECT_EQ(257u, overall("r1"));
    EXPECT_NE(nullptr, pkg_entry("r1", "DRxR_1"));
    EXPECT_EQ(82u, word("r1", "DRxR_1"));
    EXPECT_TRUE(world.spawned.empty());
}

TEST_F(Hxdrilld, ACommandThatCannotStartTakesTheFailureOfItsStep)
{
    world.spawn_fails = true;
    change({{"r1", {"nodeA"}, {"p1"}}});
    EXPECT_EQ(kChecked | RHL_PKG_COMPLETE | RHL_PKG_NODE_ENABLE_PENDING | RHL_PKG_STORAGE_FAILED,
              word("r1", "DRxR_1"));
    EXPECT_EQ(RHL_STATUS_FAILED, overall("r1"));
    auto cmds = drill::maps(drill::list(pkg_entry("r1", "DRxR_1"), "commands_in_progress"));
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(-1, drill::num(cmds[0], "command_pid"));
    EXPECT_EQ(EAGAIN, drill::num(cmds[0], "command_exit_status"));
}

// A state that cannot arise (a step due without its command in a failing
// rehearsal) marks the package failed and complete, logged.
TEST_F(Hxdrilld, AnImpossibleStateMarksThePackageFailed)
{
    change({{"r1", {"nodeA"}, {"p1"}}});
    yo *e = pkg_entry("r1", "DRxR_1");
    drill::set_num(e, "pkg_rehearsal_status", kChecked | RHL_PKG_ENABLE_RUNNING);
    drill::set_num(rh("r1"), "rh_overall_status", RHL_STATUS_FAILING);
    hmtest::LogCapture log;
    hxdrill_set_rh_state_and_queue_cmds(rh("r1"));
    EXPECT_EQ(1, log.count("is in an impossible state"));
    EXPECT_EQ(kChecked | RHL_PKG_ENABLE_FAILED | RHL_PKG_COMPLETE, word("r1", "DRxR_1"));
    EXPECT_EQ(RHL_STATUS_FAILED, overall("r1"));
}

TEST_F(Hxdrilld, TheRestartResetEndsEveryTransitionalState)
{
    struct Row {
        uint32_t before, after;
    } overall_rows[] = {
        {RHL_STATUS_STARTING, RHL_STATUS_FAILED | RHL_STATUS_RESTARTED},
        {RHL_STATUS_ABORTING | RHL_RESOURCE_DOWN_DONE, RHL_STATUS_ABORTED | RHL_RESOURCE_DOWN_DONE | RHL_STATUS_RESTARTED},
        {RHL_STATUS_FAILING, RHL_STATUS_FAILED | RHL_STATUS_RESTARTED},
        {RHL_STATUS_STOPPING, RHL_STATUS_FAILED | RHL_STATUS_RESTARTED},
        {RHL_STATUS_RUNNING, RHL_STATUS_RUNNING},
        {RHL_STATUS_FAILED, RHL_STATUS_FAILED},
        {257, 257},
    };
    Row pkg_rows[] = {
        {82 | RHL_PKG_COMMAND_STATUS_RUNNING, kChecked | RHL_PKG_STORAGE_FAILED | RHL_PKG_COMPLETE},
        {kChecked | RHL_PKG_ENABLE_RUNNING, kChecked | RHL_PKG_ENABLE_FAILED | RHL_PKG_COMPLETE},
        {kChecked | RHL_PKG_RUN_IN_PROGRESS, kChecked | RHL_PKG_RUN_FAILED | RHL_PKG_COMPLETE},
        {kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_PENDING,
         kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_FAILED},
        {kChecked | RHL_PKG_COMPLETE | RHL_PKG_STORAGE_FAILED | RHL_PKG_NODE_ENABLE_PENDING,
         kChecked | RHL_PKG_COMPLETE | RHL_PKG_STORAGE_FAILED | RHL_PKG_NODE_ENABLE_FAILED},
        {kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_DONE,
         kChecked | RHL_PKG_COMPLETE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_DISABLE_DONE},
    };
    yo *r = yo_map_create();
    yo *list = yo_map_set(r, "rehearsal_list", yo_list_create());
    for (const Row &o : overall_rows) {
        yo *e = yo_map_create();
        drill::set_num(e, "rh_overall_status", o.before);
        yo *pl = yo_map_set(e, "drr_pkg_list", yo_list_create());
        for (const Row &p : pkg_rows) {
            yo *pe = yo_map_create();
            drill::set_num(pe, "pkg_rehearsal_status", p.before);
            yo_list_append(pl, pe);
        }
        yo_list_append(list, e);
    }
    hxdrilld_reset_transitional_rehearsal_status(r);
    auto entries = drill::maps(list);
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(overall_rows[i].after, drill::u32(entries[i], "rh_overall_status")) << i;
        auto pkgs = drill::maps(drill::list(entries[i], "drr_pkg_list"));
        for (size_t k = 0; k < pkgs.size(); k++)
            EXPECT_EQ(pkg_rows[k].after, drill::u32(pkgs[k], "pkg_rehearsal_status")) << i << " " << k;
    }
    yo_delete(&r);
}

TEST_F(Hxdrilld, TheRecordFileIsTakenBackResetOrSetAside)
{
    change({{"r1", {"nodeA"}, {"p1"}}});
    hxdrilld_set_record(nullptr);
    ASSERT_EQ(0, hxdrilld_take_back_record());
    EXPECT_EQ(RHL_STATUS_FAILED | RHL_STATUS_RESTARTED, overall("r1"));
    EXPECT_EQ(kChecked | RHL_PKG_STORAGE_FAILED | RHL_PKG_COMPLETE, word("r1", "DRxR_1"));

    // A file that does not parse is kept aside; the daemon starts empty.
    hxdrilld_set_record(nullptr);
    std::ofstream(dir + "/DRxR/.hxdrilld", std::ios::trunc) << "rehearsal_list:\n  - rehearsal_id: \"r1\n";
    EXPECT_EQ(-1, hxdrilld_take_back_record());
    EXPECT_EQ(nullptr, hxdrilld_record());
    EXPECT_EQ(0, access((dir + "/DRxR/.hxdrilld.bad").c_str(), F_OK));
    EXPECT_NE(0, access((dir + "/DRxR/.hxdrilld").c_str(), F_OK));
    // An entry with an id that is not valid is dropped.
    std::ofstream(dir + "/DRxR/.hxdrilld", std::ios::trunc)
        << "rehearsal_list:\n  - rehearsal_id: \"x;y\"\n    rh_overall_status: 8\n  - rehearsal_id: r2\n"
           "    rh_overall_status: 8\n";
    ASSERT_EQ(0, hxdrilld_take_back_record());
    EXPECT_EQ(1, yo_list_size(drill::list(hxdrilld_record(), "rehearsal_list")));
    EXPECT_NE(nullptr, rh("r2"));
}

TEST_F(Hxdrilld, RequestsAreAnsweredWithTheRecordOrRefused)
{
    auto ask = [](const std::string &body) {
        yo *r = hxdrilld_handle_request(body.data(), body.size());
        std::string t = drill::text(r);
        yo_delete(&r);
        return t;
    };
    const std::string op1 = std::string("operation: 1\n") + '\0';
    EXPECT_EQ("--- v1\nresult: 0\n", ask(op1));
    for (const std::string &bad : {std::string("operation: 2\n") + '\0', std::string("x: 1\n") + '\0',
                                   std::string("\x01\x02 not yo"), std::string()})
        EXPECT_EQ("--- v1\nresult: 22\n", ask(bad));
    change({{"r1", {"nodeA"}, {"p1"}}});
    std::string t = ask(op1);
    EXPECT_NE(std::string::npos, t.find("rehearsal_id: r1\n")) << t;
    EXPECT_NE(std::string::npos, t.find("result: 0\n")) << t;
}

} // namespace
