// The service monitor in-process against the hxprocd stand-in (which
// records what goes on the channel and answers what it is told; the real
// hxprocd's own answers are e2e/hxprocd_test's): the start step completes
// on "init_ack"; requests go out one at a time, each answer releasing the
// next, and each requester gets hxprocd's result as it came; requests of a
// name that waits are refused by the rules of each kind; the run map's
// keys; a request too large for one message is refused; after the
// shutdown step runs are refused, and a detached shutdown says so.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/hxcored.h"
#include "daemon/support/daemon_loop.h"
#include "e2e/support/harness.h"
#include "servsen/cld_servsen.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"
#include "utils/core/yo.h"

namespace {

struct Answer {
    int type;
    void *cookie;
    std::string name;
    int result;
};
std::vector<Answer> answers;
size_t answers_wanted = 0;
int chain_status = -1;

void record(cl_event *e)
{
    Answer a{cl_get_event_type(e), nullptr, "", 0};
    if (a.type == CL_SERVICE_EVENT) {
        auto *p = static_cast<ss_service_event *>(cl_get_event(e));
        a.cookie = p->cookie;
        a.result = p->result;
    } else if (a.type == CL_SERVICE_RESET_RC_EVENT) {
        auto *p = static_cast<ss_reset_rc_event *>(cl_get_event(e));
        a = Answer{a.type, p->cookie, p->service_name, p->result};
    } else {
        auto *p = static_cast<ss_maintenance_event *>(cl_get_event(e));
        a = Answer{a.type, p->cookie, p->service_name, p->result};
    }
    answers.push_back(a);
    cl_delete_event(e);
    if (answers.size() >= answers_wanted)
        cl_select_stop(nullptr, nullptr);
}

int stop_loop(cl_chain *chain, void *, int *status, uint32_t)
{
    chain_status = *status;
    cl_delete_chain(chain);
    cl_select_stop(nullptr, nullptr);
    return 0;
}

void *cookie(int n) { return reinterpret_cast<void *>(uintptr_t(n)); }

struct Poll {
    std::function<bool()> pred;
    int left;
    bool held;
};

void poll_pop(const char *, void *data)
{
    auto *p = static_cast<Poll *>(data);
    p->held = p->pred();
    if (p->held || --p->left <= 0)
        cl_select_stop(nullptr, nullptr);
    else
        cl_timer2_start("ss link poll", 20000, poll_pop, p);
}

class SsLink : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(hmtest::TestCluster::install_hxprocd(dir, true));
        ASSERT_TRUE(scratch.platform("HMLBIN=" + dir + "\nHMRUN=" + dir + "\n"));
        setenv("HXPROCD_STANDIN_NO_STATUS", "1", 1);
        setenv("HXPROCD_STANDIN_OPS", (dir + "/ops").c_str(), 1);
        setenv("HXPROCD_STANDIN_DUMP", (dir + "/dump").c_str(), 1);
        setenv("HXPROCD_STANDIN_ANSWERS", (dir + "/answers").c_str(), 1);
        answers.clear();
        queue = cl_create_event_queue("test answers", record, CL_EVENT_QUEUE_LOW_PRIORITY);
    }
    void TearDown() override
    {
        ss_monitor_reset();
        cl_delete_event_queue(queue);
        for (const char *v :
             {"HXPROCD_STANDIN_NO_STATUS", "HXPROCD_STANDIN_OPS", "HXPROCD_STANDIN_DUMP", "HXPROCD_STANDIN_ANSWERS"})
            unsetenv(v);
    }
    // Runs the step in a chain of its own until the chain completes.
    void run_step(const char *name, cl_chain_link_func step, void *data = nullptr)
    {
        cl_chain *c = cl_create_chain(name);
        cl_chain_add_link(c, "servsen", step, nullptr, data);
        chain_status = -1;
        cl_chain_start(c, stop_loop, nullptr);
        if (chain_status == -1)
            hmtest::daemon_loop_run();
    }
    void start_link()
    {
        ASSERT_EQ(0, ss_monitor_init());
        run_step("start", ss_monitor_start);
        ASSERT_EQ(0, chain_status);
        ASSERT_EQ(SS_MON_MONITOR, ss_monitor_state());
    }
    // Runs the loop until n answers in all have come.
    void wait_answers(size_t n)
    {
        answers_wanted = n;
        if (answers.size() < n)
            hmtest::daemon_loop_run();
        ASSERT_EQ(n, answers.size());
    }
    // Runs the loop until pred (called on the loop's thread every 20 ms)
    // holds; false when it did not within 20 s.
    static bool run_until(std::function<bool()> pred)
    {
        Poll p{std::move(pred), 1000, false};
        answers_wanted = SIZE_MAX;
        cl_timer2_start("ss link poll", 20000, poll_pop, &p);
        hmtest::daemon_loop_run();
        return p.held;
    }
    int run(const std::string &name, const std::string &command, void *c, uint32_t flags = 0)
    {
        return ss_service_start_e(name.c_str(), 0, 0, "", command.c_str(), "", nullptr, 0, flags, 21, c, queue,
                                  nullptr, nullptr);
    }
    std::string ops() { return hmtest::slurp(dir + "/ops"); }
    // hxprocd's answer to the next request of op and name.
    void tell(const std::string &op, const std::string &name, int result)
    {
        std::ofstream(dir + "/answers", std::ios::app) << op << " " << name << " " << result << "\n";
    }
    hmtest::SoftDeadman deadman;
    hmtest::ScratchRun scratch{"hxss."};
    const std::string dir = scratch.dir();
    cl_event_queue *queue = nullptr;
};

TEST_F(SsLink, InitAckCompletesTheStartAndRequestsGoOutOneAtATime)
{
    ASSERT_NO_FATAL_FAILURE(start_link());
    EXPECT_EQ("init \n", ops());
    // A service that takes a second to end on SIGTERM, once its trap is set.
    const std::string ready = dir + "/ready";
    ASSERT_EQ(0, run("slow", "trap 'sleep 1; exit 0' TERM; touch " + ready + "; while :; do sleep 0.05; done",
                     cookie(1), 1));
    ASSERT_NO_FATAL_FAILURE(wait_answers(1));
    EXPECT_EQ(0, answers[0].result);
    ASSERT_TRUE(run_until([&] { return access(ready.c_str(), F_OK) == 0; }));
    // Three requests: only the halt is on the channel until it is answered.
    ASSERT_EQ(0, ss_service_halt_e("slow", cookie(2), queue));
    // (Short services: the stand-in leaves what runs when it goes.)
    ASSERT_EQ(0, run("a", "sleep 2", cookie(3)));
    ASSERT_EQ(0, run("b", "sleep 2", cookie(4)));
    EXPECT_EQ(3u, ss_pending_count());
    EXPECT_EQ(3u, ss_outstanding_count());
    // Once hxprocd has the halt, the service takes a second to end: until
    // the halt's answer (which only the loop, here stopped, can take) the
    // requests behind it stay queued, unsent.
    size_t pending_seen = 0;
    std::string ops_seen;
    ASSERT_TRUE(run_until([&] {
        ops_seen = ops();
        pending_seen = ss_pending_count();
        return ops_seen.find("halt slow") != std::string::npos;
    }));
    EXPECT_EQ(3u, pending_seen);
    EXPECT_EQ("init \nrun slow\nhalt slow\n", ops_seen) << "nothing behind the halt went out";
    ASSERT_NO_FATAL_FAILURE(wait_answers(4));
    EXPECT_EQ("init \nrun slow\nhalt slow\nrun a\nrun b\n", ops());
    std::vector<void *> order;
    for (const Answer &a : answers) {
        EXPECT_EQ(CL_SERVICE_EVENT, a.type);
        EXPECT_EQ(0, a.result);
        order.push_back(a.cookie);
    }
    EXPECT_EQ((std::vector<void *>{cookie(1), cookie(2), cookie(3), cookie(4)}), order);
    EXPECT_EQ(0u, ss_pending_count());
    EXPECT_EQ(0u, ss_outstanding_count());
}

// Requests of one name while another waits, by kind and state.
TEST_F(SsLink, RequestsOfANameThatWaitsAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_link());
    ASSERT_EQ(0, run("a", "sleep 10", cookie(1)));
    EXPECT_EQ(EEXIST, run("a", "sleep 10", cookie(2))) << "run while starting";
    EXPECT_EQ(EAGAIN, ss_service_halt_e("a", cookie(2), queue)) << "halt while starting";
    EXPECT_EQ(EBUSY, ss_reset_restart_count_e("a", cookie(2), queue)) << "reset while starting";
    ASSERT_NO_FATAL_FAILURE(wait_answers(1));
    // Answered: a new run of the name is taken, and its requester gets what
    // hxprocd answers (told here: not executable).
    tell("run", "a", EACCES);
    ASSERT_EQ(0, run("a", "sleep 10", cookie(3)));
    ASSERT_NO_FATAL_FAILURE(wait_answers(2));
    EXPECT_EQ(cookie(3), answers[1].cookie);
    EXPECT_EQ(EACCES, answers[1].result);

    ASSERT_EQ(0, ss_reset_restart_count_e("a", cookie(4), queue));
    EXPECT_EQ(EBUSY, ss_service_halt_e("a", cookie(5), queue)) << "halt during a reset";
    EXPECT_EQ(EBUSY, run("a", "x", cookie(5))) << "run during a reset";
    ASSERT_NO_FATAL_FAILURE(wait_answers(3));
    EXPECT_EQ(CL_SERVICE_RESET_RC_EVENT, answers[2].type);
    EXPECT_EQ(0, answers[2].result);

    ASSERT_EQ(0, ss_service_halt_e("a", cookie(6), queue));
    EXPECT_EQ(ECHILD, ss_service_halt_e("a", cookie(7), queue)) << "halt while halting";
    EXPECT_EQ(ECHILD, run("a", "x", cookie(7))) << "run while halting";
    yo *list = yo_list_create();
    ASSERT_EQ(0, ss_service_maintenance_e(list, "a", queue, 1)) << "maintenance beside a halt";
    ASSERT_NO_FATAL_FAILURE(wait_answers(5));
    EXPECT_EQ(cookie(6), answers[3].cookie);
    EXPECT_EQ(CL_SERVICE_MAINTENANCE_EVENT, answers[4].type);
    EXPECT_EQ(nullptr, answers[4].cookie);
    EXPECT_EQ("a", answers[4].name);
    yo_delete(&list);

    // A reset's answer carries the name cut to 40 bytes (with its NUL), and
    // hxprocd's result (told: a malformed request).
    std::string long_name(50, 'n');
    tell("reset_restart_count", long_name, EINVAL);
    ASSERT_EQ(0, ss_reset_restart_count_e(long_name.c_str(), cookie(8), queue));
    ASSERT_NO_FATAL_FAILURE(wait_answers(6));
    EXPECT_EQ(long_name.substr(0, 39), answers[5].name);
    EXPECT_EQ(cookie(8), answers[5].cookie);
    EXPECT_EQ(EINVAL, answers[5].result);
}

// The run map as it goes out: keys in order, HM_PACKAGE only for a
// package service, the package name and operation only for a control
// script.
TEST_F(SsLink, RunKeysInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start_link());
    char e1[] = "A=1", e2[] = "B=two";
    char *env[] = {e1, e2, nullptr};
    ASSERT_EQ(0, ss_service_start_e("svc", 7, 0, "/bin/true", "/bin/true", "/tmp", env, 3, 2, 2, cookie(1), queue,
                                    "start", "pkgA"));
    ASSERT_NO_FATAL_FAILURE(wait_answers(1));
    ASSERT_EQ(0, ss_service_start_e("PKG*7", 7, 0, "", "/bin/true", "", env, 0, 0, 19, cookie(2), queue, "start",
                                    "pkgA"));
    ASSERT_NO_FATAL_FAILURE(wait_answers(2));
    std::string d = hmtest::slurp(dir + "/dump");
    const std::string first =
        "--- v1\nop: run\nservice_name: svc\nrestart_limit: 3\nservice_flags: 2\ncommand: \"/bin/true\"\npackage_id: 7\n"
        "sdb_type: 2\nfirst_pass: 0\nfirst_pass_time: 0\nrestart_flag: 0\nlast_pass_time: 0\ndirectory: \"/tmp\"\n"
        "env_vars:\n  - HM_PACKAGE=pkgA\n  - A=1\n  - B=two\npath: \"/bin/true\"\n";
    const std::string second =
        "--- v1\nop: run\nservice_name: PKG*7\nrestart_limit: 0\nservice_flags: 0\ncommand: \"/bin/true\"\n"
        "package_id: 7\n"
        "sdb_type: 19\nfirst_pass: 0\nfirst_pass_time: 0\nrestart_flag: 0\nlast_pass_time: 0\npkg_name: pkgA\n"
        "pkg_op: start\nenv_vars:\n  - A=1\n  - B=two\n";
    EXPECT_NE(std::string::npos, d.find(first)) << d;
    EXPECT_NE(std::string::npos, d.find(second)) << d;
}

// The daemon's other users: the logging daemon (type 23, restart limit
// -1, flags 2, platform variables expanded; a refusal by hxprocd, told
// here, still comes back as the answer) and the utility-daemon supervisor
// (type 21, restart limit 0, its cookie back).
TEST_F(SsLink, TheLoggingDaemonAndTheSupervisorRunThroughTheLink)
{
    ASSERT_NO_FATAL_FAILURE(start_link());
    tell("run", "hxjournald", EACCES);
    ASSERT_EQ(0, cld_ss_service_start("hxjournald", "$HMLBIN/hxjournald", "$HMRUN", {"LOG_LEVEL=3"}, queue));
    ASSERT_NO_FATAL_FAILURE(wait_answers(1));
    EXPECT_EQ(EACCES, answers[0].result) << "hxprocd's answer: not executable";
    char token[] = "CL_UTD_INIT_MSG_TOKEN=5";
    char *env[] = {token, nullptr};
    ASSERT_EQ(0, cld_ss_utd_service_start("hxlinkd", "/bin/true", dir.c_str(), env, cookie(9), queue));
    ASSERT_NO_FATAL_FAILURE(wait_answers(2));
    EXPECT_EQ(cookie(9), answers[1].cookie);
    EXPECT_EQ(0, answers[1].result);
    std::string d = hmtest::slurp(dir + "/dump");
    EXPECT_NE(std::string::npos, d.find("service_name: hxjournald\nrestart_limit: \"-1\"\nservice_flags: 2\ncommand: \"" +
                                        dir + "/hxjournald\"\npackage_id: 0\nsdb_type: 23\n"))
        << d;
    EXPECT_NE(std::string::npos, d.find("directory: \"" + dir + "\"\nenv_vars:\n  - LOG_LEVEL=3\npath: \"" + dir +
                                        "/hxjournald\"\n"))
        << d;
    EXPECT_NE(std::string::npos, d.find("service_name: hxlinkd\nrestart_limit: 0\nservice_flags: 2\n")) << d;
    EXPECT_NE(std::string::npos, d.find("sdb_type: 21\n")) << d;
}

TEST_F(SsLink, ARequestTooLargeForOneMessageIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_link());
    hmtest::LogCapture log;
    EXPECT_EQ(E2BIG, run("big", std::string(10000, 'x'), cookie(1)));
    EXPECT_EQ(0u, ss_pending_count());
    EXPECT_EQ(0u, ss_outstanding_count());
    EXPECT_EQ(1, log.count("is too large for hxprocd"));
    // Nothing was sent, and the name is free.
    ASSERT_EQ(0, run("big", "true", cookie(2)));
    ASSERT_NO_FATAL_FAILURE(wait_answers(1));
    EXPECT_EQ(cookie(2), answers[0].cookie);
    EXPECT_EQ("init \nrun big\n", ops());
}

TEST_F(SsLink, AfterTheShutdownStepRunsAreRefused)
{
    for (int detach : {0, 1}) {
        SCOPED_TRACE(detach);
        ss_monitor_reset();
        unlink((dir + "/ops").c_str());
        ASSERT_NO_FATAL_FAILURE(start_link());
        cld_shutdown_flags flags{0, detach, 0};
        cl_chain *c = cl_create_chain("shutdown");
        cl_chain_add_link(c, "servsen", ss_monitor_shutdown, nullptr, &flags);
        chain_status = -1;
        cl_chain_start(c, stop_loop, nullptr);
        EXPECT_EQ(1, ss_mon_halt_status());
        EXPECT_EQ(ENOTCONN, run("late", "true", cookie(1)));
        if (chain_status == -1)
            hmtest::daemon_loop_run();
        EXPECT_EQ(0, chain_status);
        EXPECT_EQ(detach ? "init \ndetached_shutdown \n" : "init \nshutdown \n", ops());
    }
}

} // namespace
