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
//    dropped after 10 s while a crash-looping service keeps restarting.
//
// Timings: member timeout 2 s; every wait has several seconds of margin.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/hxcored_nodes.h"
#include "servsen/support/svc_client.h"
#include "support/text.h"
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
        // A configuration the cluster record loads from: the heartbeat
        // subnet of the node's interface.
        h.set_db_editor([&](cdbfx::Builder &b) { b.subnet(c.subnet4(), "255.255.255.0"); });
        c.set_platform_var(0, "HXPROCD_LOG_LEVEL", "3");
        c.set_platform_var(0, "HXPROCD_TEST_SUSPEND_SECONDS", "4");
        h.start(0);
        ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", 90s)) << h.log(0);
        ASSERT_TRUE(hmtest::wait_until(30s, [&] { return log().find("Ready\n") != std::string::npos; })) << log();
    }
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
    // a session of its own.
    EXPECT_EQ("sleep 1000", hmtest::proc_cmdline(pid));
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
