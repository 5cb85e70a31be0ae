// The real hxprocd under a real hxcored on one harness node, driven
// through its root socket with the vocabulary hxcored uses, its status
// entries read through the node's status database:
//  - runs: the type-2 entry's words, the process is the command's own and
//    leads its session, the environment is exactly the table's; 17, 22,
//    2, 13, 19 refusals;
//  - restarts: limit 2 and `exit 3` runs three times (RESTART_COUNT 0, 1,
//    2) and finishes with status 1 and exit value 768; an unlimited
//    failing service is suspended at its 33rd failure (pid -1) and resumes
//    after the suspension (shortened through the test platform variable
//    HXPROCD_TEST_SUSPEND_SECONDS); in maintenance it stays down and
//    "stop_maintenance" starts it with the same count;
//  - halts: SIGKILL after the 2 s halt time-out of a SIGTERM-ignoring
//    shell, flag bit 0 (5, the process lives), a second halt (10), a halt
//    during a suspension (0 at once); a client that sends half a frame is
//    dropped after 10 s while a crash-looping service keeps restarting;
//  - its status proxy: its record follows a change the cluster daemon
//    applies (a new restart limit);
//  - the commands hxsvcstart and hxsvcstop against it: their command
//    frame (log options, syslog line, table name), option refusals,
//    runs of both types, each failure's text, the non-root caller;
//  - take-back at start from a detached-services file: the same process
//    published up again and its end seen by polling, re-used pids
//    restarted below the limit and dropped at it, a file that holds no
//    list set aside.
//
// Timings: member timeout 2 s; every wait has several seconds of margin.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/hxcored_nodes.h"
#include "servsen/support/svc_client.h"
#include "support/proc_stat.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/dev_log.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::SvcConn;
using hmtest::SvcMap;
using hmtest::SvcStatus;
using hmtest::TestCluster;

constexpr uint32_t kService = 2;
constexpr uint32_t kPkgA = 1;
constexpr uint32_t kSvcA = 11;

const char *const kConfigA = "--- v1\n"
                             "service_name:\n"
                             "  - service_name: svcL\n"
                             "    service_restart: 2\n"
                             "  - service_name: svcU\n"
                             "    service_restart: unlimited\n";

class Hxprocd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h.set_packages({{"pkgA",
                         kPkgA,
                         {0},
                         {{"svcA", kSvcA, 2}, {"svcL", 12, 2}, {"svcU", 13, 2}, {"svcT", 14, 2}, {"svcE", 15, 2}},
                         0x1001,
                         kConfigA},
                        {"pkgB", 2, {0}, {{"svcB", 21, 2}}}});
        c.set_platform_var(0, "HXPROCD_LOG_LEVEL", "3");
        c.set_platform_var(0, "HXPROCD_TEST_SUSPEND_SECONDS", "4");
        before_start();
        h.use_hxcfgd();
        h.start(0);
        ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s)) << h.log(0);
        ASSERT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::has_log_line(log(), "Ready"); })) << log();
    }
    // What a test needs on the node before its cluster daemon starts.
    virtual void before_start() {}
    std::string log() { return hmtest::slurp(c.logdir(0) + "/hxprocd.log"); }
    std::string run_dir() { return c.hmrun(0); }
    // A run of a package service, as hxcored would send it.
    std::string run_text(const std::string &name, const std::string &command, int limit = 0, int flags = 0,
                         int type = kService, const std::vector<std::string> &env = {"HM_PACKAGE=pkgA"})
    {
        return hmtest::svc_text({{"op", "run"},
                                 {"service_name", name},
                                 {"restart_limit", std::to_string(limit)},
                                 {"service_flags", std::to_string(flags)},
                                 {"command", command},
                                 {"package_id", "0"},
                                 {"sdb_type", std::to_string(type)},
                                 {"first_pass", "0"},
                                 {"first_pass_time", "0"},
                                 {"restart_flag", "0"},
                                 {"last_pass_time", "0"}},
                                env);
    }
    int call(const std::string &text, std::string *reply = nullptr)
    {
        return hmtest::svc_call(run_dir(), text, reply);
    }
    int halt(const std::string &name, std::string *reply = nullptr)
    {
        return call(hmtest::svc_text({{"op", "halt"}, {"service_name", name}}), reply);
    }
    SvcStatus status(const std::string &name, uint32_t type = kService)
    {
        return hmtest::svc_status(c, 0, type, name);
    }
    std::string file(const std::string &name) { return c.node_dir(0) + "/" + name; }

    TestCluster c{1};
    HxcoredNodes h{c, {{"member_timeout", "2"}}};
};

// The environment a process got, less what bash itself adds to what it
// passes on (PWD, SHLVL, _).
std::set<std::string> environ_of(pid_t pid)
{
    std::string raw = hmtest::slurp("/proc/" + std::to_string(pid) + "/environ");
    std::set<std::string> out;
    std::string cur;
    for (char ch : raw) {
        if (ch != '\0') {
            cur += ch;
            continue;
        }
        std::string name = cur.substr(0, cur.find('='));
        if (name != "PWD" && name != "SHLVL" && name != "_")
            out.insert(cur);
        cur.clear();
    }
    return out;
}

TEST_F(Hxprocd, RunPublishesTheEntryOfTheCommandsOwnProcess)
{
    std::string reply;
    ASSERT_EQ(0, call(run_text("svcA", "sleep 1000", 5), &reply)) << reply << log();
    EXPECT_EQ("svcA", hmtest::svc_value(reply, "service_name"));
    EXPECT_EQ("run", hmtest::svc_value(reply, "op"));
    SvcStatus s = status("svcA");
    ASSERT_TRUE(s.found) << s.rc;
    pid_t pid = s.pid();
    EXPECT_EQ((std::vector<int32_t>{0, 3, 1, 0, int32_t(kSvcA), int32_t(kPkgA), pid, 2, 5, 0, 0, 0}), s.w);
    // The process is the command itself (no shell in between) and leads
    // a session of its own. The reply comes once the child is forked; its
    // exec may still be due.
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(pid) == "sleep 1000"; }))
        << hmtest::proc_cmdline(pid);
    pid_t sid = 0;
    ASSERT_TRUE(hmtest::proc_session(pid, &sid));
    EXPECT_EQ(pid, sid);
    // Exactly the table's environment.
    std::set<std::string> want = {"LANG=" + std::string(getenv("LANG") && *getenv("LANG") ? getenv("LANG") : "C"),
                                  "PATH=" + std::string(getenv("PATH") && *getenv("PATH")
                                                            ? getenv("PATH")
                                                            : "/bin:/usr/bin:/sbin:/usr/sbin"),
                                  "RESTART_COUNT=0", "HM_RESTART_COUNT=0", "SHELL=/bin/bash", "HM_PACKAGE=pkgA"};
    if (getenv("TZ") && *getenv("TZ"))
        want.insert(std::string("TZ=") + getenv("TZ"));
    EXPECT_EQ(want, environ_of(pid));
    // Environment values never reach the log, only their names.
    EXPECT_NE(std::string::npos, log().find("Added HM_PACKAGE as env var")) << log();
    EXPECT_EQ(std::string::npos, log().find("HM_PACKAGE=pkgA")) << log();

    // Refusals.
    struct Row {
        std::string what, text;
        int result;
    } rows[] = {
        {"the name is active", run_text("svcA", "sleep 1"), EEXIST},
        {"no service_name", hmtest::svc_text({{"op", "run"}, {"sdb_type", "2"}, {"command", "true"}}), EINVAL},
        {"halt without a name", hmtest::svc_text({{"op", "halt"}}), EINVAL},
        {"no sdb_type", hmtest::svc_text({{"op", "run"}, {"service_name", "x"}, {"command", "true"}}), EINVAL},
        {"a type-2 name no package has", run_text("nosuch", "true"), ENOENT},
        {"an unknown op", hmtest::svc_text({{"op", "dance"}, {"service_name", "svcA"}}), EINVAL},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.result, call(r.text)) << r.what;
    // "path": not executable 13, missing 19; nothing started.
    std::ofstream(file("plain")) << "#!/bin/sh\n";
    chmod(file("plain").c_str(), 0644);
    std::string with_path = run_text("svcE", "true");
    with_path += "path: \"" + file("plain") + "\"\n";
    EXPECT_EQ(EACCES, call(with_path));
    with_path = run_text("svcE", "true") + "path: \"" + file("missing") + "\"\n";
    EXPECT_EQ(ENODEV, call(with_path));
    EXPECT_FALSE(status("svcE").found);
    // The running service is untouched.
    EXPECT_EQ(pid, status("svcA").pid());
    EXPECT_TRUE(hmtest::proc_alive(pid));
}

} // namespace

namespace {

// Lines of a file, each a decimal number.
std::vector<int> numbers_in(const std::string &path)
{
    std::vector<int> out;
    std::istringstream in(hmtest::slurp(path));
    for (int v; in >> v;)
        out.push_back(v);
    return out;
}

TEST_F(Hxprocd, RestartsWithinTheLimitThenTheEntryGoes)
{
    hmtest::SvcWatch watch(c, 0, kService, "watch");
    // svcL: restart limit 2 in the package's configuration.
    std::string runs = file("runs");
    ASSERT_EQ(0, call(run_text("svcL", "sh -c 'echo $RESTART_COUNT >> " + runs + "; exit 3'", 2))) << log();
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return !status("svcL").found && numbers_in(runs).size() == 3; }))
        << log();
    EXPECT_EQ((std::vector<int>{0, 1, 2}), numbers_in(runs));
    ASSERT_TRUE(watch.wait("svcL", [](const auto &v) { return !v.empty() && v.back().status() == 1; }, 20s))
        << c.output_of(0, "watch");
    SvcStatus last = watch.values("svcL").back();
    EXPECT_EQ(768, last.exit_value());
    EXPECT_EQ(2, last.count());
    EXPECT_EQ(2, last.limit());
    EXPECT_NE(std::string::npos, log().find("From CDB: Service restart limit for svcL is 2")) << log();
    EXPECT_NE(std::string::npos, log().find("Automatically restarted service svcL for the 2nd time after failure."));
    EXPECT_EQ(std::string::npos, log().find("Automatically restarted service svcL for the 3rd time"));
}

// The daemon hosts the status proxy: it follows the cluster daemon, and
// its record, which runs and exits read, follows a change the cluster
// daemon applies (svcL's restart limit from 2 to 1).
class HxprocdProxy : public Hxprocd {
  protected:
    // Programs on the node reach the daemon online (the change below).
    void before_start() override { h.set_reported_status(2); }
};

TEST_F(HxprocdProxy, TheRecordFollowsAnAppliedChange)
{
    // "Ready" comes once the proxy's start is over, its change callback
    // registered (it listens a little before that).
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        return log().find("Changed state to LISTENING_FOR_STATUS") != std::string::npos &&
               hmtest::has_log_line(log(), "Ready");
    })) << log();
    const std::string changed = "--- v1\n"
                                "service_name:\n"
                                "  - service_name: svcL\n"
                                "    service_restart: 1\n"
                                "  - service_name: svcU\n"
                                "    service_restart: unlimited\n";
    const size_t reloads = hmtest::count_of(log(), "The cluster configuration was reloaded.\n");
    hmtest::CommandResult r = c.run(0,
                                    {std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cdb_client", "commit",
                                     "update:/pkgs/pkgA/config=" + changed, "create:/applied_configuration_version=2"},
                                    60s);
    ASSERT_EQ(0, r.status) << r.output << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        return hmtest::count_of(log(), "The cluster configuration was reloaded.\n") > reloads;
    })) << log();
    std::string runs = file("runs");
    ASSERT_EQ(0, call(run_text("svcL", "sh -c 'echo $RESTART_COUNT >> " + runs + "; exit 3'", 2))) << log();
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return !status("svcL").found && numbers_in(runs).size() == 2; }))
        << log();
    EXPECT_EQ((std::vector<int>{0, 1}), numbers_in(runs));
    EXPECT_NE(std::string::npos, log().find("From CDB: Service restart limit for svcL is 1")) << log();
    EXPECT_EQ(std::string::npos, log().find("From CDB: Service restart limit for svcL is 2")) << log();
}

TEST_F(Hxprocd, AnUnlimitedFailingServiceIsSuspendedAndResumes)
{
    hmtest::SvcWatch watch(c, 0, kService, "watch");
    ASSERT_EQ(0, call(run_text("svcU", "sh -c 'exit 1'", 0))) << log();
    // The 33rd failure (restart count 32) suspends it: pid -1, still up.
    auto suspended = [](const std::vector<SvcStatus> &v) {
        return std::any_of(v.begin(), v.end(), [](const SvcStatus &s) { return s.pid() == -1; });
    };
    ASSERT_TRUE(watch.wait("svcU", suspended, 30s)) << log();
    for (const SvcStatus &s : watch.values("svcU"))
        if (s.pid() == -1) {
            EXPECT_EQ(32, s.count());
            EXPECT_EQ(2, s.status());
            break;
        }
    EXPECT_NE(std::string::npos,
              log().find("Service svcU has failed more then 30 times in the last 4 seconds, so retries have been "
                         "suspended for 4 seconds."))
        << log();
    EXPECT_NE(std::string::npos, log().find("Automatically restarted service svcU for the 32nd time"));
    EXPECT_EQ(std::string::npos, log().find("for the 33rd time"));
    // After the suspension it runs again, with a fresh window.
    ASSERT_TRUE(watch.wait("svcU", [](const auto &v) { return !v.empty() && v.back().count() >= 33; }, 30s)) << log();
    EXPECT_NE(std::string::npos, log().find("Resuming retries of service svcU")) << log();
    EXPECT_NE(std::string::npos, log().find("Automatically restarted service svcU for the 33rd time")) << log();
    // A halt during the next suspension is answered at once: before the
    // suspension ends (which would log a second resumption and run the
    // service again first), and the suspension ends with it.
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        SvcStatus s = status("svcU");
        return s.found && s.pid() == -1;
    })) << log();
    const size_t resumed = hmtest::count_of(log(), "Resuming retries of service svcU");
    EXPECT_EQ(0, halt("svcU"));
    EXPECT_EQ(resumed, hmtest::count_of(log(), "Resuming retries of service svcU")) << log();
    EXPECT_FALSE(status("svcU").found);
}

TEST_F(Hxprocd, MaintenanceKeepsAnEndedServiceDownAndStopRestartsIt)
{
    // Fails once (restart count 1), then runs.
    std::string mark = file("mark");
    ASSERT_EQ(0, call(run_text("svcA", "sh -c 'test -e " + mark + " || { touch " + mark + "; exit 1; }; exec sleep 1000'",
                               3)))
        << log();
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        SvcStatus s = status("svcA");
        return s.found && s.count() == 1 && hmtest::proc_cmdline(s.pid()) == "sleep 1000";
    })) << log();
    const hmtest::ProcessRef before = hmtest::process_ref(status("svcA").pid());
    // Maintenance with a halt: the process ends, the entry stays down.
    std::string reply;
    ASSERT_EQ(0, call(hmtest::svc_text({{"op", "start_maintenance"}, {"service_name", "svcA"}}, {},
                                       {{{"service_name", "svcA"},
                                         {"service_halt_on_maintenance", "yes"},
                                         {"service_halt_timeout", "0"}},
                                        {{"service_name", "nosuch"}}}),
                      &reply) == ENOENT ? 0 : 1)
        << reply;
    EXPECT_NE(std::string::npos, reply.find("service_list:")) << reply;
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return status("svcA").status() == 1; })) << log();
    EXPECT_FALSE(hmtest::process_running(before));
    EXPECT_EQ(1, status("svcA").count());
    EXPECT_NE(std::string::npos,
              log().find("Not restarting the service svcA as the package this service belongs to is in maintenance "
                         "mode."))
        << log();
    // It stays down.
    usleep(500000);
    EXPECT_EQ(1, status("svcA").status());
    // Out of maintenance: started again with the same restart count.
    ASSERT_EQ(0, call(hmtest::svc_text({{"op", "stop_maintenance"}, {"service_name", "svcA"}}, {},
                                       {{{"service_name", "svcA"}}})));
    SvcStatus s = status("svcA");
    EXPECT_EQ(2, s.status());
    EXPECT_EQ(1, s.count());
    EXPECT_NE(before.pid, s.pid());
    EXPECT_TRUE(hmtest::proc_alive(s.pid()));
}

TEST_F(Hxprocd, HaltsEscalateOrGiveUpAndSecondHaltsAreRefused)
{
    // svcT ignores SIGTERM (and so does its sleep); halt time-out 2 s.
    ASSERT_EQ(0, call(run_text("svcT", "sh -c 'trap \"\" TERM; touch " + file("t") + "; sleep 1000'"))) << log();
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return access(file("t").c_str(), F_OK) == 0; }));
    pid_t pid = status("svcT").pid();
    SvcConn first(run_dir());
    ASSERT_TRUE(first.send_text(hmtest::svc_text({{"op", "halt"}, {"service_name", "svcT"}})));
    auto t0 = std::chrono::steady_clock::now();
    // A second halt meanwhile: 10 at once, while the first is under way
    // (its service alive, its answer not yet sent).
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return log().find("Halting service svcT") != std::string::npos; }));
    EXPECT_EQ(ECHILD, halt("svcT"));
    EXPECT_TRUE(hmtest::proc_alive(pid));
    EXPECT_EQ("", first.receive(0ms)) << "the first halt was answered before the second";
    std::string reply = first.receive(15s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ("0", hmtest::svc_value(reply, "result")) << reply << log();
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(hmtest::proc_alive(pid));
    EXPECT_FALSE(status("svcT").found);

    // svcE with flag bit 0: never SIGKILL; 5 after the time-out, the
    // process lives on.
    ASSERT_EQ(0, call(run_text("svcE", "trap '' TERM; touch " + file("e") + "; exec sleep 1000", 0, 1))) << log();
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return access(file("e").c_str(), F_OK) == 0; }));
    pid = status("svcE").pid();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(EIO, halt("svcE"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_NE(std::string::npos, log().find("Service svcE at pid: " + std::to_string(pid) + " did not terminate."));
    EXPECT_TRUE(hmtest::proc_alive(pid));
    EXPECT_FALSE(status("svcE").found);
    hmtest::kill_group(pid);
    // A halt of a service that is not running: 2.
    EXPECT_EQ(ENOENT, halt("svcE"));
}

TEST_F(Hxprocd, AHalfFrameIsDroppedAfterTenSecondsWhileTheLoopGoesOn)
{
    // A crash-looping service (type 21: its own limit, unlimited).
    ASSERT_EQ(0, call(run_text("crashy", "sh -c 'sleep 0.5; exit 1'", -1, 0, 21, {}))) << log();
    SvcConn half(run_dir());
    ASSERT_TRUE(half.ok());
    ASSERT_TRUE(half.send_text(hmtest::svc_text({{"op", "halt"}, {"service_name", "crashy"}}), 20));
    auto t0 = std::chrono::steady_clock::now();
    size_t restarts_before = hmtest::count_of(log(), "Automatically restarted service crashy");
    // Meanwhile other clients are served: each answered while the half
    // frame's client is still connected.
    for (int i = 0; i < 3; i++) {
        usleep(1000000);
        EXPECT_EQ(0, call(hmtest::svc_text({{"op", "reset_restart_count"}, {"service_name", "crashy"}})));
        EXPECT_FALSE(half.closed_within(0ms)) << "answered only once the half frame was dropped";
    }
    EXPECT_TRUE(half.closed_within(15s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 14s);
    EXPECT_NE(std::string::npos, log().find("did not send a whole request within 10 seconds; dropping it."));
    EXPECT_GE(hmtest::count_of(log(), "Automatically restarted service crashy"), restarts_before + 10) << log();
    EXPECT_TRUE(status("crashy", 21).found);
    EXPECT_EQ(0, halt("crashy"));
}

} // namespace

namespace {

std::string program(const std::string &name) { return hmtest::program_path(name); }

TEST_F(Hxprocd, ServiceCommandsStartHaltAndReportEachFailure)
{
    auto start = [&](std::vector<std::string> args, const std::map<std::string, std::string> &env = {}) {
        args.insert(args.begin(), program("hxsvcstart"));
        return c.run(0, args, 60s, env);
    };
    auto stop = [&](const std::string &name, bool verbose = false) {
        std::vector<std::string> args = {program("hxsvcstop")};
        if (verbose)
            args.push_back("-v");
        args.push_back(name);
        return c.run(0, args, 60s);
    };
    const std::string usage =
        "usage: hxsvcstart [-v] [-r number_of_restarts | -R] service_name service_command_string\n";
    hmtest::CommandResult r = start({"-r", "3x", "s", "c"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Illegal service restart parameter \"3x\" encountered\n" + usage, r.output);
    r = start({"-r", "2", "-R", "s", "c"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("hxsvcstart: Duplicate option R specified.\n" + usage, r.output);

    // A service of the configuration, with the package in the environment.
    r = start({"-v", "svcA", "sleep 1000"}, {{"HM_PACKAGE", "pkgA"}});
    ASSERT_EQ(0, r.status) << r.output << log();
    EXPECT_EQ("Begin running service svcA using sleep 1000.\nDone.\n", r.output);
    SvcStatus s = status("svcA");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(2, s.status());
    EXPECT_EQ(0, s.limit());
    // The reply comes once the child is forked; its exec may still be due.
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(s.pid()) == "sleep 1000"; }))
        << hmtest::proc_cmdline(s.pid());
    EXPECT_EQ(1u, environ_of(s.pid()).count("HM_PACKAGE=pkgA"));
    pid_t pid = s.pid();

    struct Row {
        std::string what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string output;
    } rows[] = {
        {"running", {"svcA", "sleep 1"}, {}, "hxsvcstart: Unable to start service svcA (it is already active)\n"},
        {"unknown", {"nosuch", "true"}, {}, "hxsvcstart: Service name nosuch does not exist.\n"},
        {"-m without a package",
         {"-m", "m1", "true"},
         {},
         "hxsvcstart: Unable to complete command : " + std::string(strerror(EINVAL)) + "\n"},
    };
    for (const Row &row : rows) {
        r = start(row.args, row.env);
        EXPECT_EQ(1, r.status) << row.what;
        EXPECT_EQ(row.output, r.output) << row.what;
    }
    // Not root: hxprocd listens on its root socket only.
    r = c.run_as(0, "65534", {program("hxsvcstart"), "x", "y"}, 60s, {}, "65534");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("hxsvcstart: Unable to connect to daemon: " + std::string(strerror(ECOMM)) +
                  "\nhxsvcstart: Use the \"hxnodeup\" command to start the daemon on this node\n",
              r.output);

    // A service of the package (type 25), unlimited restarts.
    r = start({"-m", "-R", "m1", "sleep 1000"}, {{"PACKAGE", "pkgA"}});
    ASSERT_EQ(0, r.status) << r.output << log();
    SvcStatus m = status("m1", 25);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(-1, m.limit());
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(m.pid()) == "sleep 1000"; }));
    EXPECT_EQ(1u, environ_of(m.pid()).count("HM_PACKAGE=pkgA"));

    // Halts: done, then not running (0); a process that outlives SIGKILL
    // cannot be made here, so one that is never sent SIGKILL (flag bit 0)
    // stands for it.
    r = stop("svcA", true);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("Begin halting service svcA.\nDone.\n", r.output);
    EXPECT_FALSE(hmtest::proc_alive(pid));
    EXPECT_FALSE(status("svcA").found);
    r = stop("svcA");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("hxsvcstop: Service name svcA is not running.\n", r.output);
    EXPECT_EQ(0, stop("m1").status);
    EXPECT_FALSE(status("m1", 25).found);

    ASSERT_EQ(0, call(run_text("svcE", "trap '' TERM; touch " + file("e") + "; exec sleep 1000", 0, 1))) << log();
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return access(file("e").c_str(), F_OK) == 0; }));
    pid = status("svcE").pid();
    r = stop("svcE");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("hxsvcstop: Unable to halt service svcE.\n", r.output);
    hmtest::kill_group(pid);
}

// Both commands begin with the command frame: the frame's options are
// taken before their own parsing (-D and -O give the command log, with its
// time-stamped lines), the command line goes to syslog without them, and
// a program started under a name the command table lacks ends at once.
TEST_F(Hxprocd, ServiceCommandsBeginWithTheCommandFrame)
{
    hmtest::SyslogSocket syslog(c.node_dir(0) + "/log.sock");
    ASSERT_TRUE(syslog.ok());
    // The command on the node with its syslog caught: its status, its
    // output in *out.
    auto framed = [&](const std::string &path, const std::vector<std::string> &args, std::string *out) {
        const std::string out_file = file("framed.out");
        int status = c.run_in_node(
            0,
            [&] {
                int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
                if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                    return 125;
                if (!hmtest::private_dev_log(c.node_dir(0), syslog.path()))
                    return 124;
                std::vector<char *> argv = {const_cast<char *>(path.c_str())};
                for (const std::string &a : args)
                    argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);
                execv(path.c_str(), argv.data());
                return 123;
            },
            60s);
        *out = hmtest::slurp(out_file);
        return status;
    };
    auto syslog_text = [&] {
        std::string all;
        for (const std::string &line : syslog.drain())
            all += line.substr(line.find(": ") + 2) + "|";
        return all;
    };
    const std::string start = program("hxsvcstart"), stop = program("hxsvcstop"), cmd_log = file("cmd.log");
    std::string out;
    ASSERT_EQ(0, framed(start, {"-D", "1", "-O", cmd_log, "-v", "svcA", "sleep 1000"}, &out)) << out << log();
    EXPECT_EQ("Begin running service svcA using sleep 1000.\nDone.\n", out);
    EXPECT_TRUE(status("svcA").found);
    EXPECT_EQ(start + " -v svcA sleep 1000 |", syslog_text());
    ASSERT_EQ(0, framed(stop, {"-O", cmd_log, "-D", "1", "svcA"}, &out)) << out << log();
    EXPECT_EQ("", out);
    EXPECT_FALSE(status("svcA").found);
    EXPECT_EQ(stop + " svcA |", syslog_text());
    // One line per reply, each after the time stamp and process id the
    // command log puts before its lines.
    const std::string lines = hmtest::slurp(cmd_log);
    const std::regex stamped("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[[0-9]+\\] "
                             "Reply recieved for service svcA with result 0\\.\n");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(lines.begin(), lines.end(), stamped), std::sregex_iterator()))
        << lines;

    // Not a name of the command table.
    const std::string renamed = file("hxsvcstart.old");
    ASSERT_EQ(0, symlink(start.c_str(), renamed.c_str()));
    EXPECT_EQ(1, framed(renamed, {"svcA", "true"}, &out));
    EXPECT_EQ("hxsvcstart.old: Unable to determine which command to run.\n", out);
    EXPECT_FALSE(status("svcA").found);
    EXPECT_EQ("", syslog_text());
}

} // namespace

namespace {

// hxprocd starting with a detached-services file left by an earlier one:
// a process still running under its pid is taken back (published up with
// the same pid) and its end is seen by polling; a pid another process now
// holds is restarted below the restart limit and dropped at it; a file
// that does not parse is set aside.
class HxprocdTakeBack : public Hxprocd {
  protected:
    std::string detach_file() { return c.hmrun(0) + "/.hxprocd.detached_services"; }
    void before_start() override
    {
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        if (std::string(t->name()).find("Garbage") != std::string::npos) {
            std::ofstream(detach_file()) << garbage;
            return;
        }
        alive = c.spawn(0, {"sleep", "1000"}, "alive");
        other = c.spawn(0, {"sleep", "1001"}, "other");
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            return hmtest::proc_cmdline(alive) == "sleep 1000" && hmtest::proc_cmdline(other) == "sleep 1001";
        }));
        auto entry = [](const std::string &name, int sid, pid_t pid, const std::string &start, int limit,
                        int count) {
            return "- service_name: \"" + name + "\"\n  sdb_type: \"2\"\n  service_id: \"" + std::to_string(sid) +
                   "\"\n  package_id: \"1\"\n  package_name: \"pkgA\"\n  pid: \"" + std::to_string(pid) +
                   "\"\n  service_start_time: \"" + start + "\"\n  sdb_status: \"5\"\n  restart_limit: \"" +
                   std::to_string(limit) + "\"\n  restart_count: \"" + std::to_string(count) +
                   "\"\n  service_flags: \"0\"\n  command: \"sleep 1000\"\n  env_vars:\n    - \"HM_PACKAGE=pkgA\"\n";
        };
        std::ofstream(detach_file()) << "--- v1\n"
                                     << entry("svcA", 11, alive, hmtest::process_start_time(alive), 0, 0)
                                     << entry("svcL", 12, other, "1", 2, 1) << entry("svcU", 13, other, "1", 2, 2);
        chmod(detach_file().c_str(), 0600);
    }
    // Not a list of services.
    const std::string garbage = "--- v1\nservice_name: \"svcA\"\npid: \"1\"\n";
    pid_t alive = -1, other = -1;
};

TEST_F(HxprocdTakeBack, RunningProcessesAreTakenBackAndReusedPidsRestartedOrDropped)
{
    // The same process, published up again.
    SvcStatus a = status("svcA");
    ASSERT_TRUE(a.found) << log();
    EXPECT_EQ((std::vector<int32_t>{0, 3, 1, 0, 11, 1, alive, 2, 0, 0, 0, 0}), a.w);
    EXPECT_NE(std::string::npos, log().find("Reattaching service svcA, pid " + std::to_string(alive))) << log();
    // Below its limit: started anew, not the other process.
    SvcStatus l = status("svcL");
    ASSERT_TRUE(l.found) << log();
    EXPECT_EQ(2, l.status());
    EXPECT_NE(other, l.pid());
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(l.pid()) == "sleep 1000"; }));
    EXPECT_NE(std::string::npos, log().find("Automatically restarted service svcL after failure.")) << log();
    // At its limit: down, and the other process is left alone.
    SvcStatus u = status("svcU");
    EXPECT_TRUE(!u.found || u.status() == 1) << log();
    EXPECT_TRUE(hmtest::proc_alive(other));
    // The file has been taken.
    EXPECT_NE(0, access(detach_file().c_str(), F_OK));
    // The taken-back process is no child of hxprocd: its end is seen by
    // polling (every 3 s), and with no restarts left the entry goes.
    ASSERT_GT(alive, 1);
    kill(alive, SIGKILL);
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return !status("svcA").found; })) << log();
    // A halt of the restarted one works as for any other.
    EXPECT_EQ(0, halt("svcL"));
    EXPECT_FALSE(status("svcL").found);
}

TEST_F(HxprocdTakeBack, AGarbageFileIsSetAside)
{
    EXPECT_NE(std::string::npos, log().find("cannot be read; it is set aside as")) << log();
    EXPECT_NE(0, access(detach_file().c_str(), F_OK));
    EXPECT_EQ(garbage, hmtest::slurp(detach_file() + ".bad"));
    // The daemon serves requests all the same.
    ASSERT_EQ(0, call(run_text("svcA", "sleep 1000"))) << log();
    EXPECT_EQ(0, halt("svcA"));
}

} // namespace
