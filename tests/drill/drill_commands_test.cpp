// The rehearsal commands' own rules without a cluster around them: the
// report of hxdrillshow built from target records a fake known-command
// runner hands back, the rehearsal ids every command refuses before any
// tool runs, the record of a rehearsal whose apply failed, the input and
// preparation output of hxdrillstart, and hxdrillshow -r.
//
// The tools are the stand-ins of tests/drill/ linked into the test's
// directory, where each records its calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "drill/hxdrill.h"
#include "drill/drill.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// One package entry as a target's hxdrilld reports it.
struct Pkg {
    std::string primary;
    uint32_t word;
    std::string rto;
};
// One rehearsal entry of a target's record.
struct Entry {
    std::string id;
    uint32_t overall;
    std::vector<Pkg> pkgs;
};

// The text hxdrillshow -n prints on a target with these entries.
std::string target_record(const std::string &node, const std::vector<Entry> &entries)
{
    yo *r = yo_map_create();
    drill::set_str(r, "result", "0");
    yo *l = drill::list_of(r, "rehearsal_list");
    for (const Entry &e : entries) {
        yo *m = yo_map_create();
        drill::set_str(m, "rehearsal_id", e.id.c_str());
        drill::set_num(m, "rh_overall_status", e.overall);
        yo *pl = drill::list_of(m, "drr_pkg_list");
        for (const Pkg &p : e.pkgs) {
            yo *pm = yo_map_create();
            drill::set_str(pm, "primary_pkg_name", p.primary.c_str());
            drill::set_str(pm, "rehearsal_pkg_name", ("DRxR_" + p.primary).c_str());
            drill::set_str(pm, "source_node", "src");
            drill::set_str(pm, "target_node", node.c_str());
            drill::set_num(pm, "pkg_rehearsal_status", p.word);
            if (!p.rto.empty())
                drill::set_str(pm, "package_rto", p.rto.c_str());
            yo_list_append(pl, pm);
        }
        yo_list_append(l, m);
    }
    // hxdrillshow -n prints the record's text and a newline.
    std::string t = drill::text(r) + "\n";
    yo_delete(&r);
    return t;
}

// The fake runner: every node is a member; each answers " -n" with its
// record as hxdrillshow -n prints it (the text and a line end); every call
// is counted.
struct Runner {
    std::map<std::string, std::string> records;
    std::vector<std::string> calls;
};
int fake_health(void *, const char *) { return 1; }
int fake_show(void *ctx, const char *node, const char *args, std::string *out)
{
    auto *r = static_cast<Runner *>(ctx);
    r->calls.push_back(std::string(node) + args);
    auto it = r->records.find(node);
    if (it == r->records.end())
        return 1;
    *out += it->second;
    if (strcmp(args, " -n") == 0)
        *out += "\n";
    return 0;
}
int fake_load(void *, cl *) { return 1; }

struct Rec {
    std::string id;
    std::vector<std::string> targets, passed;
};
// The report of "/rehearsal" holding recs.
std::string report(const std::vector<Rec> &recs, Runner &run)
{
    yo *v = yo_map_create();
    yo *l = drill::list_of(v, "rehearsal_ids");
    for (const Rec &r : recs) {
        yo *m = yo_map_create();
        drill::set_str(m, "rehearsal_id", r.id.c_str());
        drill::set_str(m, "scope", "site");
        drill_set_string_list(m, "targets", r.targets);
        drill_set_string_list(m, "passed_packages", r.passed);
        yo_list_append(l, m);
    }
    rhl_report_io io{fake_health, fake_show, fake_load, &run};
    std::string out = rhl_build_report(v, nullptr, &io, nullptr);
    yo_delete(&v);
    return out;
}

constexpr uint32_t kDone = RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_STORAGE_PASSED |
                           RHL_PKG_ENABLE_DONE | RHL_PKG_RUN_SUCCEEDED | RHL_PKG_COMPLETE;

class DrillCommands : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_EQ(0, mkdir((dir + "/DRxR").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir + "/tools").c_str(), 0755));
        for (const char *t : {"hxdrillprep", "hxonall", "hxdrillpurge", "hxdeploy"})
            ASSERT_EQ(0, symlink((std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/drill/" + t).c_str(),
                                 (dir + "/tools/" + t).c_str()));
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\nHMSBIN=" + dir + "/tools\nHXDRILLPREP_PATH=" + dir +
                                 "/tools/hxdrillprep\nHXONALL_PATH=" + dir + "/tools/hxonall\nHXDRILLPURGE_PATH=" +
                                 dir + "/tools/hxdrillpurge\n"));
    }
    // Whether any stand-in was run.
    bool any_tool_ran()
    {
        for (const char *t : {"hxdrillprep", "hxonall", "hxdrillpurge"})
            if (access((dir + "/tools/" + t + ".calls").c_str(), F_OK) == 0)
                return true;
        return false;
    }
    int start(const std::string &input, std::string *err)
    {
        std::ofstream(dir + "/input") << input;
        std::string path = dir + "/input";
        char *argv[] = {const_cast<char *>("hxdrillstart"), path.data(), nullptr};
        testing::internal::CaptureStderr();
        int rc = hxdrillstart_run(2, argv, nullptr);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }
    hmtest::ScratchRun scratch{"drillcmd."};
    const std::string dir = scratch.dir();
};

TEST_F(DrillCommands, TheOverallStatusJoinsWhatEveryTargetReports)
{
    const struct {
        uint32_t n1, n2;
        const char *text;
    } rows[] = {
        {RHL_STATUS_RUNNING, RHL_STATUS_FAILING, "failing"},
        {RHL_STATUS_RUNNING, RHL_STATUS_STARTING, "in progress"},
        {RHL_STATUS_RUNNING, RHL_STATUS_FAILED, "failed"},
        {RHL_STATUS_RUNNING, RHL_STATUS_RUNNING, "success"},
        {RHL_STATUS_RUNNING, RHL_STATUS_ABORTED, "aborted"},
        {RHL_STATUS_FAILED | RHL_STATUS_RESTARTED, RHL_STATUS_RUNNING, "failed"},
    };
    for (const auto &row : rows) {
        Runner run;
        run.records["n1"] = target_record("n1", {{"r1", row.n1, {{"p1", kDone, "42"}}}});
        run.records["n2"] = target_record("n2", {{"r1", row.n2, {}}});
        std::string out = report({{"r1", {"n1", "n2"}, {"p1"}}}, run);
        EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|status=" + std::string(row.text) + "\n"))
            << row.n1 << " " << row.n2 << "\n" << out;
        // A measured package shows its recovery time.
        EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|package:p1|rto=42 Seconds\n")) << out;
        EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|package:p1|status=SUCCESS\n")) << out;
        EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|package:p1|target_node=n1\n")) << out;
        bool restarted = (row.n1 | row.n2) & RHL_STATUS_RESTARTED;
        EXPECT_EQ(restarted, out.find(std::string("rehearsal_id:r1|error=") + DRILL_RESTART_TEXT + "\n") !=
                                 std::string::npos)
            << out;
    }
}

TEST_F(DrillCommands, APassedPackageNoTargetReportsIsUnknownEverywhere)
{
    Runner run;
    run.records["n1"] = target_record("n1", {{"r1", RHL_STATUS_RUNNING, {{"p1", kDone, "7"}}}});
    hmtest::LogCapture log;
    std::string out = report({{"r1", {"n1"}, {"p1", "p2"}}}, run);
    EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|status=unknown\n")) << out;
    for (const char *line : {"status=UNKNOWN", "rehearsal_package=unknown", "source_node=unknown",
                             "target_node=unknown", "rto=NA", "validation_type:compute|status=unknown",
                             "validation_type:network|status=unknown", "validation_type:storage|status=unknown",
                             "validation_type:rhl_pkg_status|status=unknown"})
        EXPECT_NE(std::string::npos, out.find(std::string("rehearsal_id:r1|package:p2|") + line + "\n"))
            << line << "\n" << out;
    EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|package:p1|rto=7 Seconds\n")) << out;
    EXPECT_EQ(1, log.count("Package p2 is not configured."));
}

TEST_F(DrillCommands, ATargetOfTwoRehearsalsIsAskedOnce)
{
    Runner run;
    run.records["n1"] = target_record(
        "n1", {{"r1", RHL_STATUS_RUNNING, {{"p1", kDone, "3"}}}, {"r2", RHL_STATUS_STARTING, {{"p2", 0, ""}}}});
    std::string out = report({{"r1", {"n1"}, {"p1"}}, {"r2", {"n1"}, {"p2"}}}, run);
    // Asked once for its record (the finished package's log is read too).
    EXPECT_EQ(1, std::count(run.calls.begin(), run.calls.end(), "n1 -n")) << ::testing::PrintToString(run.calls);
    EXPECT_NE(std::string::npos, out.find("rehearsal_id:r1|status=success\n")) << out;
    EXPECT_NE(std::string::npos, out.find("rehearsal_id:r2|status=in progress\n")) << out;
    EXPECT_NE(std::string::npos, out.find("rehearsal_id:r2|package:p2|status=in progress\n")) << out;
    // Records that cannot be rehearsal ids are skipped, their targets not asked.
    Runner none;
    hmtest::LogCapture log;
    EXPECT_EQ("", report({{"x;reboot", {"n9"}, {"p1"}}, {"..", {"n9"}, {"p1"}}, {"a/b", {"n9"}, {}}, {"", {"n9"}, {}}},
                         none));
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(4, log.count("skipped."));
}

// A finished package's log is read in the target's own rehearsal
// directory, where its recorded command files are; without any, in this
// node's.
TEST_F(DrillCommands, APackageLogIsReadInTheTargetsRehearsalDirectory)
{
    const std::string t = target_record("n1", {{"r1", RHL_STATUS_RUNNING, {{"p1", kDone, "5"}}}});
    Runner plain;
    plain.records["n1"] = t;
    report({{"r1", {"n1"}, {"p1"}}}, plain);
    const std::string here = "n1 -r " + dir + "/DRxR/r1/.DRxR_p1.pkglog";
    EXPECT_EQ(1, std::count(plain.calls.begin(), plain.calls.end(), here)) << ::testing::PrintToString(plain.calls);

    yo *rec = drill::map_from_value(t.data(), t.size());
    ASSERT_NE(nullptr, rec);
    yo *pkg = drill::maps(drill::list(drill::maps(drill::list(rec, "rehearsal_list")).at(0), "drr_pkg_list")).at(0);
    yo *cmd = yo_map_create();
    drill::set_num(cmd, "command_type", RHL_CMD_SWITCH);
    drill::set_str(cmd, "command_error_file", "/other/run/DRxR/r1/.DRxR_p1_error_1_2");
    yo_list_append(drill::list_of(pkg, "commands_in_progress"), cmd);
    Runner run;
    run.records["n1"] = drill::text(rec);
    yo_delete(&rec);
    report({{"r1", {"n1"}, {"p1"}}}, run);
    const std::string there = "n1 -r /other/run/DRxR/r1/.DRxR_p1.pkglog";
    EXPECT_EQ(1, std::count(run.calls.begin(), run.calls.end(), there)) << ::testing::PrintToString(run.calls);
    EXPECT_EQ(0, std::count(run.calls.begin(), run.calls.end(), here)) << ::testing::PrintToString(run.calls);
}

TEST_F(DrillCommands, InvalidRehearsalIdsAreRefusedBeforeAnyToolRuns)
{
    for (const std::string &id : std::vector<std::string>{"x;reboot", "..", ".", "a/b", "", "-r", "a b",
                                                          std::string(40, 'a')})
        EXPECT_FALSE(drill_id_valid(id.c_str())) << id;
    for (const std::string &id : std::vector<std::string>{"r1", "R_2.x-y", "9", std::string(39, 'a')})
        EXPECT_TRUE(drill_id_valid(id.c_str())) << id;

    for (const char *id : {"x;reboot", "..", "a/b", ""}) {
        std::string err;
        EXPECT_EQ(1, start(std::string("rehearsal_id:") + id + "\nscope:site\n", &err)) << id;
        EXPECT_NE(std::string::npos, err.find("Invalid rehearsal id")) << id << ": " << err;
        std::string sid = id;
        char *argv[] = {const_cast<char *>("hxdrillclear"), const_cast<char *>("-r"), sid.data(), nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, hxdrillclear_run(3, argv, nullptr)) << id;
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(any_tool_ran());
    // An input without its id line is an input error.
    std::string err;
    EXPECT_EQ(1, start("scope:site\n", &err));
    EXPECT_EQ("Error in input file. Aborting rehearsal.\n", err);
    EXPECT_FALSE(any_tool_ran());
}

// hxdrillstart ended by SIGTERM while the preparation tool runs: the tool
// is ended, asked to give the packages their switching back, the start
// file removed through the all-nodes runner, exit 1.
TEST_F(DrillCommands, ASignalBeforeTheApplyGivesTheSwitchingBack)
{
    std::ofstream(dir + "/tools/hxdrillprep.sleep") << "60\n";
    std::ofstream(dir + "/DRxR/.starting.r1") << "";
    std::ofstream(dir + "/input") << "rehearsal_id:r1\nscope:site\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string path = dir + "/input";
        char *argv[] = {const_cast<char *>("hxdrillstart"), path.data(), nullptr};
        _exit(hxdrillstart_run(2, argv, nullptr));
    }
    const std::string sleeper = dir + "/tools/hxdrillprep.sleeper";
    bool running = false;
    for (int i = 0; i < 600 && !running; i++) {
        running = !hmtest::slurp(sleeper).empty();
        if (!running)
            usleep(50000);
    }
    EXPECT_TRUE(running);
    kill(child, SIGTERM);
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    pid_t sleep_pid = atoi(hmtest::slurp(sleeper).c_str());
    if (sleep_pid > 1)
        kill(sleep_pid, SIGKILL);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_EQ("-i " + dir + "/input\n-e -r r1\n", hmtest::slurp(dir + "/tools/hxdrillprep.calls"));
    EXPECT_EQ("rm -f " + dir + "/DRxR/.starting.r1\n", hmtest::slurp(dir + "/tools/hxonall.calls"));
    EXPECT_NE(0, access((dir + "/DRxR/.starting.r1").c_str(), F_OK));
    EXPECT_NE(0, access((dir + "/tools/hxdeploy.calls").c_str(), F_OK));
}

TEST_F(DrillCommands, AFailedApplyMovesThePassedPackagesToTheFailedOnes)
{
    yo *r = yo_map_create();
    drill::set_str(r, "rehearsal_id", "r1");
    drill_set_string_list(r, "targets", {"n2"});
    drill_set_string_list(r, "passed_packages", {"p1", "p3", "p4"});
    drill_set_string_list(r, "failed_packages", {"p2"});
    // The apply: the record beside the rehearsal's file list, hxdeploy -r
    // (its stand-in fails with 1).
    EXPECT_EQ(1, apply_rehearsal_package(r, "r1", nullptr));
    EXPECT_EQ("-r r1 -fp " + dir + "/DRxR/r1/filelist\n", hmtest::slurp(dir + "/tools/hxdeploy.calls"));
    yo *written = nullptr;
    ASSERT_EQ(0, yo_read_file((dir + "/DRxR/r1/rehearsal.conf").c_str(), &written));
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(drill::text(r), drill::text(written));
    yo_delete(&written);

    apply_rehearsal_failed(r, nullptr);
    EXPECT_EQ(nullptr, drill::list(r, "passed_packages"));
    EXPECT_EQ(nullptr, drill::list(r, "targets"));
    EXPECT_EQ((std::vector<std::string>{"p2", "p1", "p3", "p4"}), drill_string_list(r, "failed_packages"));
    yo_delete(&r);
    EXPECT_EQ("p1|compute|Failed to apply package\np3|compute|Failed to apply package\n"
              "p4|compute|Failed to apply package\n",
              hmtest::slurp(dir + "/DRxR/r1/.prep_error_file"));

    // What the preparation tool prints becomes the record's lists.
    drill_prep_result p = drill_parse_prep_output("node:n2\npass:p1\nfail:p2\nnoise\nnode:\n");
    EXPECT_EQ(std::vector<std::string>{"n2"}, p.targets);
    EXPECT_EQ(std::vector<std::string>{"p1"}, p.passed);
    EXPECT_EQ(std::vector<std::string>{"p2"}, p.failed);
}

TEST_F(DrillCommands, ShowReadsOnlyTheRehearsalDirectory)
{
    ASSERT_EQ(0, mkdir((dir + "/DRxR/r1").c_str(), 0755));
    std::ofstream(dir + "/DRxR/r1/.hxdrillpurge_logs") << "r1|storage|Retry deleting the rehearsal again\n";
    std::ofstream(dir + "/secret") << "not for others\n";
    ASSERT_EQ(0, symlink((dir + "/secret").c_str(), (dir + "/DRxR/r1/link").c_str()));
    const struct {
        std::string path, out;
    } rows[] = {
        {dir + "/DRxR/r1/.hxdrillpurge_logs", "r1|storage|Retry deleting the rehearsal again\n"},
        {dir + "/DRxR/r1/missing", DRILL_READ_ERROR_LINE "\n"},
        {dir + "/secret", DRILL_READ_ERROR_LINE "\n"},
        {dir + "/DRxR/r1/link", DRILL_READ_ERROR_LINE "\n"},
        {dir + "/DRxR/r1/../../secret", DRILL_READ_ERROR_LINE "\n"},
    };
    for (const auto &row : rows) {
        std::string p = row.path;
        char *argv[] = {const_cast<char *>("hxdrillshow"), const_cast<char *>("-r"), p.data(), nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, hxdrillshow_run(3, argv, nullptr, nullptr)) << p;
        EXPECT_EQ(row.out, testing::internal::GetCapturedStdout()) << p;
    }
    // The rehearsals being started are those of the start files with ids.
    for (const char *f : {".starting.r2", ".starting.r1", ".starting.x;y", ".hxdrilld"})
        std::ofstream(dir + "/DRxR/" + f) << "";
    EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), drill_starting_ids());
}

} // namespace
