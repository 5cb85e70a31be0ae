// Control scripts on real scripts: a stand-in service link
// forks the command line with /bin/sh in its own process group (as
// hxprocd runs a "PKG*<id>" service: directory "/", the environment given,
// a missing script refused 19, one without an execute bit 13), and the test
// posts the type-19 entry's "up" and "down" as the package manager sees
// them. The owner's notifications are recorded where they reach
// pm_setup_notify_request.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "support/scratch_run.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> two = {{1, 1}, {2, 2}};

// The stand-in link: what it was asked, and the process it started.
struct Link {
    pid_t pid = -1;
    int refuse = 0;            // returned instead of running
    int start_error = 0;       // posted as the "run" answer
    std::string command, path, service, action, directory;
    std::vector<std::string> env;
    uint32_t flags = 0, sdb_type = 0;
    uintptr_t cookie = 0;
};
Link *link_now = nullptr;
pm_env link_env;

int fork_link(const char *service, uint32_t, const char *path, const char *command, const char *directory,
              char *const *env, int32_t, uint32_t flags, uint32_t sdb_type, void *cookie, cl_event_queue *,
              const char *pkg_op, const char *)
{
    Link &l = *link_now;
    if (l.refuse != 0)
        return l.refuse;
    l.service = service;
    l.path = path;
    l.command = command;
    l.directory = directory;
    l.action = pkg_op;
    l.flags = flags;
    l.sdb_type = sdb_type;
    l.cookie = (uintptr_t)cookie;
    l.env.clear();
    for (char *const *e = env; e != nullptr && *e != nullptr; e++)
        l.env.push_back(*e);
    struct stat sb;
    if (stat(path, &sb) != 0)
        l.start_error = 19;
    else if ((sb.st_mode & 0111) == 0)
        l.start_error = 13;
    else
        l.start_error = 0;
    if (l.start_error != 0)
        return 0;
    l.pid = hmtest::pm_fork_script(directory, command, env);
    return 0;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct PmScript : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        m = pm_find_pkg(8);
        link_env = *pm_env_now;
        link_env.service_start = fork_link;
        pm_set_env(&link_env);
        link_now = &link;
        ASSERT_TRUE(scratch.ok());
        setenv("TZ", "UTC", 1);
        for (pm_package *p : {a, m})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
    }
    void TearDown() override
    {
        link_now = nullptr;
    }
    std::string script(const std::string &name, const std::string &body, mode_t mode = 0755)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), mode);
        return p;
    }
    void set_scripts(pm_package *p, const std::string &run, const std::string &halt, uint32_t run_to = 0,
                     uint32_t halt_to = 0)
    {
        snprintf(p->p_config->pkg.run_script, sizeof p->p_config->pkg.run_script, "%s", run.c_str());
        snprintf(p->p_config->pkg.halt_script, sizeof p->p_config->pkg.halt_script, "%s", halt.c_str());
        p->p_config->pkg.run_script_timeout = htonl(run_to);
        p->p_config->pkg.halt_script_timeout = htonl(halt_to);
    }
    void owner_state(pm_package *p, uint32_t s) { pm_set_w(p->p_owner_info[PO_STATE], s); }
    // Delivers what the link saw happen: the run answer, or "up", the end
    // of the process and "down". before_end runs while the script is up.
    void drive(pm_package *p, const std::function<void()> &before_end = {})
    {
        if (link.start_error != 0) {
            pm_event_handler(hmtest::pm_service_answer(p->id, link.start_error));
            return;
        }
        ASSERT_GT(link.pid, 0);
        pm_event_handler(hmtest::pm_script_entry(p->id, link.pid, PM_SCRIPT_STATUS_UP, 0, 0));
        if (before_end)
            before_end();
        int status = 0;
        ASSERT_EQ(link.pid, waitpid(link.pid, &status, 0));
        pm_event_handler(hmtest::pm_script_entry(p->id, link.pid, PM_SCRIPT_STATUS_DOWN, 0, (uint32_t)status));
        link.pid = -1;
    }
    // The notifications sent so far as "op reason".
    std::vector<std::string> notes() const
    {
        std::vector<std::string> out;
        for (const auto &c : parts.of("pm_setup_notify_request"))
            out.push_back(std::to_string(c.op) + " " + std::to_string((int32_t)c.status));
        return out;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, two, ""}, {"pkgM", 8, P_MULTI_NODE, two, ""}}};
    pm_package *a = nullptr, *m = nullptr;
    Link link;
    hmtest::ScratchRun scratch{"pm_script_"};
    const std::string dir = scratch.dir();
};

std::string env_of(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + "=") == 0)
            return line.substr(name.size() + 1);
    return "<unset>";
}

TEST_F(PmScript, StartRunsTheRunScriptWithItsEnvironmentAndLogAndNotifiesRunning)
{
    hmtest::LogCapture log;
    std::string run = script("run", "echo \"arg=$1\"; env > \"" + dir + "/env.out\"; exit 0");
    set_scripts(a, run, script("halt", "exit 0"));
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    EXPECT_EQ(1, rec.calls.script_callbacks) << "pm_init follows the scripts' entries";
    EXPECT_EQ("PKG*7", link.service);
    EXPECT_EQ(5u, link.flags);
    EXPECT_EQ(19u, link.sdb_type);
    EXPECT_EQ("start", link.action);
    EXPECT_EQ("/", link.directory);
    EXPECT_EQ(7u, link.cookie);
    // Another node's entry of the same name is not this script.
    cl_event *other = hmtest::pm_script_entry(a->id, link.pid, PM_SCRIPT_STATUS_DOWN, 0, 0);
    static_cast<st_request *>(cl_get_event(other))->node_id = 2;
    pm_event_handler(other);
    EXPECT_NE(nullptr, a->p_current_script);
    EXPECT_EQ(uint32_t(PM_SCRIPT_LAUNCHED), a->script_state);
    drive(a);
    std::string env = slurp(dir + "/env.out");
    EXPECT_EQ("/bin/bash", env_of(env, "SHELL"));
    EXPECT_EQ("pkgA", env_of(env, "PACKAGE"));
    EXPECT_EQ("pkgA", env_of(env, "HM_PACKAGE"));
    EXPECT_EQ("node1", env_of(env, "NODE"));
    EXPECT_EQ("node1", env_of(env, "HM_NODE"));
    EXPECT_EQ(run + ".log", env_of(env, "HM_SCRIPT_LOG_FILE"));
    EXPECT_EQ("none", env_of(env, "HM_HALT_REASON"));
    EXPECT_EQ("-1", env_of(env, "HM_LAST_RUN_NODE"));
    EXPECT_EQ("UTC", env_of(env, "TZ"));
    // The output is appended to the log, which was created go-w.
    EXPECT_EQ("arg=start\n", slurp(run + ".log"));
    struct stat sb;
    ASSERT_EQ(0, stat((run + ".log").c_str(), &sb));
    EXPECT_EQ(0u, sb.st_mode & 022);
    EXPECT_EQ((std::vector<std::string>{"26 0"}), notes());
    EXPECT_EQ(nullptr, a->p_current_script);
    int rlogs = 0;
    for (const auto &s : rec.calls.acts)
        rlogs += s == "rlog Started package pkgA on node node1.\n";
    EXPECT_EQ(1, rlogs);
    EXPECT_EQ(1, log.count("Executing '" + run + " start' for package pkgA, as service PKG*7."));
    // Nothing armed without a time-out.
    for (const auto &s : rec.calls.acts)
        EXPECT_NE("timer pkg script timeout", s);
}

TEST_F(PmScript, PathsAreQuotedAndNeverExpandedAndAControlCharacterIsNotRun)
{
    std::string sub = dir + "/a b $(touch hm48_should_not_exist)";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    std::string run = sub + "/run it";
    std::ofstream(run) << "#!/bin/sh\necho ran\n";
    chmod(run.c_str(), 0755);
    unlink("/hm48_should_not_exist");
    set_scripts(a, run, "/bin/true");
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    drive(a);
    EXPECT_EQ("ran\n", slurp(run + ".log"));
    EXPECT_NE(0, access("/hm48_should_not_exist", F_OK));
    EXPECT_EQ((std::vector<std::string>{"26 0"}), notes());

    // A path with a newline is never handed over: node disabled, -1.
    hmtest::LogCapture log;
    link.pid = -1;
    set_scripts(a, dir + "/x\ntouch /tmp/hm48", "/bin/true");
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    EXPECT_EQ(-1, link.pid);
    EXPECT_EQ("24 -1", notes().back());
    EXPECT_EQ(1, log.count("Unable to run start script for package pkgA."));
    EXPECT_EQ(nullptr, a->p_current_script);
}

TEST_F(PmScript, EnvVarsAreFilteredByNameLimitedAndValuesNeverLogged)
{
    hmtest::LogCapture log;
    a->env_yo = yo_map_create();
    yo *list = yo_map_set(a->env_yo, "env_vars", yo_list_create());
    for (const char *t : {"GOOD=1", "LD_PRELOAD=/evil.so", "PATH=/evil", "BASH_ENV=/evil", "IFS=x", "HM_NODE=spoof",
                          "1BAD=2", "BAD-NAME=3", "noequals", "SECRET=topsecretvalue", "V3=3", "V4=4", "V5=5",
                          "V6=6", "V7=7"})
        yo_list_append(list, yo_string_create(t));
    char *env[PM_ENV_MAX + 1];
    ASSERT_EQ(0, pm_set_environ(a, "/tmp/log", env));
    std::vector<std::string> got;
    for (int i = 0; env[i] != nullptr; i++)
        got.push_back(env[i]);
    pm_free_environ(env);
    // 15 texts of the cluster (TZ set, failover), then 6 of the package.
    ASSERT_EQ(21u, got.size());
    EXPECT_EQ("SHELL=/bin/bash", got[0]);
    EXPECT_EQ("TZ=UTC", got[7]);
    EXPECT_EQ("HM_LAST_RUN_NODE=-1", got[8]);
    EXPECT_EQ("HM_SCRIPT_LOG_FILE=/tmp/log", got[14]);
    EXPECT_EQ("GOOD=1", got[15]);
    EXPECT_EQ("SECRET=topsecretvalue", got[16]);
    EXPECT_EQ("V6=6", got[20]);
    for (const char *name : {"LD_PRELOAD", "PATH", "BASH_ENV", "IFS", "HM_NODE"})
        EXPECT_EQ(1, log.count(std::string("Refused package environment variable ") + name)) << name;
    for (const char *name : {"1BAD", "BAD-NAME", "noequals"})
        EXPECT_EQ(1, log.count(std::string("Refused package environment text ") + name)) << name;
    EXPECT_EQ(1, log.count("Dropped package environment variable V7"));
    EXPECT_EQ(0, log.count("topsecretvalue"));
    EXPECT_EQ(0, log.count("/evil"));

    // The last run node is printed whole.
    pm_set_w(a->p_coord_info[PC_LAST_RUN_NODE], 100);
    pm_set_status(a, 1);
    ASSERT_EQ(0, pm_set_environ(a, "/tmp/log", env));
    EXPECT_STREQ("HM_LAST_RUN_NODE=100", env[8]);
    pm_free_environ(env);
}

struct ExitRow {
    const char *what;
    const char *body;     // null: no script; "" with mode 0644
    uint32_t type;        // P_FAILOVER_TYPE or P_MULTI_NODE
    bool halt;
    const char *note;     // "op reason"
    const char *line;
};

TEST_F(PmScript, ExitCodesOfRealScripts)
{
    const ExitRow rows[] = {
        {"run 0", "exit 0", P_FAILOVER_TYPE, false, "26 0", "Started package"},
        {"run 1", "exit 1", P_FAILOVER_TYPE, false, "23 1", "Switching disabled on package pkgA."},
        {"run 1 multi", "exit 1", P_MULTI_NODE, false, "24 1", "Disabled node node1 from running package pkgM."},
        {"run 2", "exit 2", P_FAILOVER_TYPE, false, "24 2", "run script exited with RESTART"},
        {"run 7", "exit 7", P_FAILOVER_TYPE, false, "23 3", "run script failed: exit value 7."},
        {"run 18", "exit 18", P_FAILOVER_TYPE, false, "23 3", "run script failed: exit value 18."},
        {"run 118", "exit 118", P_FAILOVER_TYPE, false, "24 2", "run script exited abnormally"},
        {"run no x bit", "", P_FAILOVER_TYPE, false, "24 13", "does not have execute permission"},
        {"run missing", nullptr, P_FAILOVER_TYPE, false, "24 19", "does not exist"},
        {"run SIGTERM", "kill -TERM $$; sleep 5", P_FAILOVER_TYPE, false, "24 -1", "died due to a signal(15)"},
        {"halt 0", "exit 0", P_FAILOVER_TYPE, true, "21 0", "Halted package"},
        {"halt 1", "exit 1", P_FAILOVER_TYPE, true, "23 1", "halt script exited with NO_RESTART"},
        {"halt 2", "exit 2", P_FAILOVER_TYPE, true, "24 2", "halt script exited with RESTART"},
        {"halt 16", "exit 16", P_FAILOVER_TYPE, true, "36 16", "halt script exited with HALT_FAILURE"},
        {"halt 16 multi", "exit 16", P_MULTI_NODE, true, "24 16", "halt script exited with HALT_FAILURE"},
        {"halt 9", "exit 9", P_FAILOVER_TYPE, true, "23 3", "halt script failed: exit value 9."},
        {"halt missing", nullptr, P_FAILOVER_TYPE, true, "23 19", "halt script"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::LogCapture log;
        parts.calls.clear();
        rec.calls.acts.clear();
        pm_package *p = row.type == P_MULTI_NODE ? m : a;
        std::string path = dir + "/s" + std::to_string(&row - rows);
        if (row.body != nullptr)
            path = script("s" + std::to_string(&row - rows), row.body[0] ? row.body : "exit 0",
                          row.body[0] ? 0755 : 0644);
        if (row.halt)
            set_scripts(p, "/bin/true", path);
        else
            set_scripts(p, path, "/bin/true");
        owner_state(p, row.halt ? P_HALTING : P_STARTING);
        if (row.halt)
            pm_halt_package(p, nullptr);
        else
            pm_run_package(p, nullptr);
        drive(p);
        EXPECT_EQ((std::vector<std::string>{row.note}), notes());
        int hits = log.count(row.line);
        for (const auto &s : rec.calls.acts)
            hits += s.find(row.line) != std::string::npos;
        EXPECT_GE(hits, 1) << row.line;
        EXPECT_EQ(nullptr, p->p_current_script);
        if (row.halt) {
            EXPECT_EQ(std::string(row.note) == "21 0" ? 0u : P_NODE_HALT_FAILED, p->p_local_flags & P_NODE_HALT_FAILED);
        }
    }
}

TEST_F(PmScript, TimeOutKillsTheScriptsGroupAndReadsTimedOut)
{
    hmtest::LogCapture log;
    // The script's own child outlives the shell once the shell is reaped:
    // this process adopts it, so a killed one is reaped here and only one
    // that is still running keeps the group alive (left to whatever reaps
    // orphans, a killed child could stay a zombie for seconds under load).
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::string run = script("run", "sleep 60 & wait");
    set_scripts(a, run, "/bin/true", 1, 0);
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    pid_t pgid = link.pid;
    drive(a, [&] {
        bool armed = false;
        for (const auto &s : rec.calls.acts)
            armed |= s == "timer pkg script timeout";
        EXPECT_TRUE(armed);
        usleep(200 * 1000);
        pm_event_handler(hmtest::pm_timer_pop("pkg script timeout", 7));
        EXPECT_EQ(1, log.count("Script for pkg pkgA has not completed. Kill the script process"));
    });
    EXPECT_EQ(1, log.count("Control script for package pkgA killed after not completing within 1 seconds."));
    EXPECT_EQ(1, log.count("Package pkgA run script timed out."));
    EXPECT_EQ((std::vector<std::string>{"23 -2"}), notes());
    // Nothing of its group is left.
    int alive = 0;
    for (int i = 0; i < 250 && (alive = kill(-pgid, 0) == 0); i++) {
        while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
        }
        usleep(20 * 1000);
    }
    EXPECT_EQ(0, alive);
    if (alive) {
        kill(-pgid, SIGKILL);
        while (waitpid(-pgid, nullptr, 0) > 0) {
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(PmScript, TimeOutSparesAProcessThatIsNoLongerTheScript)
{
    hmtest::LogCapture log;
    std::string run = script("run", "sleep 3");
    set_scripts(a, run, "/bin/true", 1, 0);
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    drive(a, [&] {
        // The pid read at "up" with another start time: not the script.
        a->script_start_ticks += 1;
        pm_event_handler(hmtest::pm_timer_pop("pkg script timeout", 7));
        EXPECT_EQ(1, log.count("is no longer running."));
        EXPECT_EQ(0, kill(link.pid, 0));
        kill(link.pid, SIGTERM);
    });
    EXPECT_EQ((std::vector<std::string>{"24 -1"}), notes());
}

TEST_F(PmScript, ReconfigureTimeOutIsTheSumCappedOrNone)
{
    // Modular packages only reconfigure.
    a->p_config->pkg.flags = htonl(ntohl(a->p_config->pkg.flags) | P_UPCC);
    std::string run = script("run", "exit 0");
    struct Row {
        uint32_t run_to, halt_to, want;
    } rows[] = {{3000, 2000, 4294}, {10, 20, 30}, {10, 0, 0}, {0, 20, 0}};
    for (const auto &r : rows) {
        set_scripts(a, run, "/bin/true", r.run_to, r.halt_to);
        owner_state(a, P_RECONFIGURING);
        pm_run_package(a, nullptr);
        EXPECT_EQ("reconfigure", link.action);
        EXPECT_EQ(r.want, a->script_timeout) << r.run_to << "+" << r.halt_to;
        drive(a);
    }
    EXPECT_EQ("26 0", notes().back());
}

TEST_F(PmScript, ARunTheLinkRefusesIsAScriptThatCouldNotBeHandedOver)
{
    std::string run = script("run", "exit 0");
    set_scripts(a, run, "/bin/true");
    owner_state(a, P_STARTING);
    link.refuse = E2BIG;
    pm_run_package(a, nullptr);
    EXPECT_EQ((std::vector<std::string>{"24 -1"}), notes());
    EXPECT_EQ(nullptr, a->p_current_script);
    // A halt script refused: disabled for the failure with -1.
    parts.calls.clear();
    owner_state(a, P_HALTING);
    pm_halt_package(a, nullptr);
    EXPECT_EQ((std::vector<std::string>{"23 -1"}), notes());
}

TEST_F(PmScript, ANodeThatCannotOwnThePackageReleasesIt)
{
    a->p_local_flags &= ~P_NODE_ENABLED;
    owner_state(a, P_STARTING);
    pm_run_package(a, nullptr);
    EXPECT_EQ((std::vector<std::string>{"28 4", "21 4"}), notes());
    EXPECT_EQ(1u, a->owner_notify_state);
    EXPECT_EQ(-1, link.pid);
}

} // namespace
