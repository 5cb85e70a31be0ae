// A node halt as the package manager sees it: the links of the shutdown
// chain queue their requests on "Package manager Main" (drained here by
// hand), the answers {status, link data} are read off each link's queue.
// Halt scripts are handed to the recording service link and ended by the
// test; the pre-shutdown check runs a real script through a forking link
// and follows the type-20 entry that the test writes as hxprocd would.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/hxcored.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_shutdown.h"
#include "pkg/support/pm_world.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> nodes12 = {{1, 1}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> nodes123 = {{1, 1}, {2, 2}, {3, 3}};

const uint32_t FO1 = 1, FO2 = 2, SMNP = 3;

// One link of the chain as the daemon core makes it: its queue, its record
// and (for the detach flag) a running chain link whose user data are the
// shutdown flags.
struct Link {
    explicit Link(int detach)
    {
        flags.detach = detach;
        queue = cl_create_event_queue("pkg link notify", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
        chain = cl_create_chain("shutdown");
        link = cl_chain_add_link(chain, "pkg link", [](cl_chain *, cl_chain_link *, void *) {}, nullptr, &flags);
        cl_chain_start(chain, [](cl_chain *, void *, int *, uint32_t) { return 0; }, nullptr);
        record = cld_pkg_shutdown_data{queue, chain, link};
    }
    ~Link()
    {
        cl_chain_link_done(chain, link);
        cl_delete_chain(chain);
        cl_delete_event_queue(queue);
    }
    // The statuses answered so far (each answer names this record).
    std::vector<int> answers()
    {
        while (cl_event_queue_size(queue) > 0) {
            cl_event *e = cl_dequeue_event(queue);
            EXPECT_EQ(CLD_PKG_SHUTDOWN_EVENT, cl_get_event_type(e));
            auto *r = static_cast<cld_pkg_shutdown_result *>(cl_get_event(e));
            EXPECT_EQ(&record, r->record);
            got.push_back(r->status);
            cl_delete_event(e);
        }
        return got;
    }
    cld_shutdown_flags flags{};
    cl_event_queue *queue;
    cl_chain *chain;
    cl_chain_link *link;
    cld_pkg_shutdown_data record;
    std::vector<int> got;
};

// Delivers what waits on "Package manager Main".
void drain_main()
{
    for (int i = 0; i < 100; i++) {
        cl_event *e = cl_first_event(pm_event_queue);
        if (e == nullptr)
            return;
        cl_remove_event(pm_event_queue, e);
        pm_event_handler(e);
    }
    ADD_FAILURE() << "the main queue does not run dry";
}

using Step = void (*)(cl_event_queue *, void *);

struct PmShutdown : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        fo1 = pm_find_pkg(FO1);
        fo2 = pm_find_pkg(FO2);
        smnp = pm_find_pkg(SMNP);
        ASSERT_TRUE(fo1 && fo2 && smnp);
        pkg_coordinator = 2;
    }
    void TearDown() override
    {
        pm_shutdown_reset();
        pkg_coordinator = -1;
    }
    static void set_owner(pm_package *pkg, uint32_t state) { pm_set_w(pkg->p_owner_info[PO_STATE], state); }
    static uint32_t owner(pm_package *pkg) { return pm_w(pkg->p_owner_info[PO_STATE]); }
    // Runs one link through the package manager's queue.
    static void step(Step fn, Link &link)
    {
        fn(link.queue, &link.record);
        drain_main();
    }
    // Halt scripts handed to the service link so far, by package id.
    std::vector<uint32_t> halts_begun() const
    {
        std::vector<uint32_t> ids;
        for (const auto &a : rec.calls.acts)
            if (a.rfind("run PKG*", 0) == 0)
                ids.push_back(uint32_t(std::stoul(a.substr(8))));
        return ids;
    }
    // The halt script of pkg ends (exit 0).
    static void halt_ends(pm_package *pkg) { pm_halt_script_completed(pkg, 0); }
    hmtest::PmRecorder rec;
    hmtest::PmDb db{{{"fo1", FO1, P_FAILOVER_TYPE | P_SWITCHING_ENABLED | P_UPCC, nodes12, ""},
                     {"fo2", FO2, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, nodes12, ""},
                     {"HM-CFS-pkg", SMNP, P_SYSTEM_MULTI_NODE, nodes123, ""}}};
    pm_package *fo1 = nullptr, *fo2 = nullptr, *smnp = nullptr;
};

TEST_F(PmShutdown, ABusyPackageRefusesTheHaltWith16AndLeavesNoShutdownBehind)
{
    struct Row {
        uint32_t state;
        int detach;
        const char *line;
    } const rows[] = {
        {P_STARTING, 0, "Cannot halt node because package \"fo2\" is either still STARTING or RECONFIGURING.\n"},
        {P_RECONFIGURING, 0, "Cannot halt node because package \"fo2\" is either still STARTING or RECONFIGURING.\n"},
        {P_HALTING, 1, "Cannot halt node with detach because package \"fo2\" is in transitory state"},
        {P_STARTING, 1, "Cannot halt node with detach because package \"fo2\" is in transitory state"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.line) + " " + std::to_string(r.state));
        set_owner(fo1, P_RUNNING);
        set_owner(fo2, r.state);
        set_owner(smnp, P_RUNNING);
        hmtest::LogCapture log;
        Link link(r.detach);
        step(pkg_initial_shutdown, link);
        EXPECT_EQ(std::vector<int>{EBUSY}, link.answers());
        EXPECT_EQ(1, log.count(r.line));
        EXPECT_EQ(1, log.count(r.detach ? "pkg_shutdown: Detach flag TRUE.\n" : "pkg_shutdown: Detach flag FALSE.\n"));
        // Nothing halted, and requests to the node are no longer postponed.
        EXPECT_TRUE(halts_begun().empty());
        EXPECT_EQ(uint32_t(P_RUNNING), owner(fo1));
        EXPECT_EQ(0u, pm_node_shutdown_in_progress);
        EXPECT_EQ(0u, num_pkg_halting);
        EXPECT_EQ(nullptr, pm_halting_link_queue);
    }
}

TEST_F(PmShutdown, TheInitialStepHaltsAllButTheSystemMultiNodePackageTheFinalStepTheRest)
{
    for (pm_package *p : {fo1, fo2, smnp})
        set_owner(p, P_RUNNING);
    Link initial(0), final_(0);
    step(pkg_initial_shutdown, initial);
    EXPECT_EQ((std::vector<uint32_t>{FO1, FO2}), halts_begun());
    EXPECT_EQ(uint32_t(P_HALTING), owner(fo1));
    EXPECT_EQ(uint32_t(P_HALTING), owner(fo2));
    EXPECT_EQ(uint32_t(P_RUNNING), owner(smnp));
    EXPECT_EQ(1u, pm_node_shutdown_in_progress);
    EXPECT_EQ(2u, num_pkg_halting);
    // Answered only once the last of the two halt scripts has ended.
    halt_ends(fo1);
    EXPECT_TRUE(initial.answers().empty());
    halt_ends(fo2);
    EXPECT_EQ(std::vector<int>{0}, initial.answers());

    step(pkg_final_shutdown, final_);
    EXPECT_EQ((std::vector<uint32_t>{FO1, FO2, SMNP}), halts_begun());
    EXPECT_EQ(uint32_t(P_HALTING), owner(smnp));
    EXPECT_TRUE(final_.answers().empty());
    halt_ends(smnp);
    EXPECT_EQ(std::vector<int>{0}, final_.answers());
    EXPECT_EQ(std::vector<int>{0}, initial.answers()) << "answered once";
}

TEST_F(PmShutdown, APackageStillHaltingIsWaitedForWithoutASecondHalt)
{
    set_owner(fo1, P_FAILING);
    set_owner(fo2, P_NOT_OWNED);
    set_owner(smnp, P_NOT_OWNED);
    hmtest::LogCapture log;
    Link initial(0);
    step(pkg_initial_shutdown, initial);
    EXPECT_EQ(1, log.count("Package \"fo1\" is still HALTING/FAILING.\n"));
    EXPECT_TRUE(halts_begun().empty());
    EXPECT_TRUE(initial.answers().empty());
    halt_ends(fo1);
    EXPECT_EQ(std::vector<int>{0}, initial.answers());
}

TEST_F(PmShutdown, AHaltScriptThatCannotBeHandedOverStillCountsDown)
{
    pm_env refusing = *pm_env_now;
    refusing.service_start = [](const char *, uint32_t, const char *, const char *, const char *, char *const *,
                                int32_t, uint32_t, uint32_t, void *, cl_event_queue *, const char *,
                                const char *) { return EIO; };
    const pm_env *saved = pm_env_now;
    pm_set_env(&refusing);
    set_owner(fo1, P_RUNNING);
    set_owner(fo2, P_RUNNING);
    set_owner(smnp, P_NOT_OWNED);
    Link initial(0);
    step(pkg_initial_shutdown, initial);
    pm_set_env(saved);
    EXPECT_EQ(std::vector<int>{0}, initial.answers());
    EXPECT_EQ(0u, num_pkg_halting);
    EXPECT_EQ(1u, pm_node_shutdown_in_progress);
}

TEST_F(PmShutdown, WithNothingRunningBothHaltingStepsAnswerAtOnce)
{
    for (int detach : {0, 1}) {
        for (pm_package *p : {fo1, fo2, smnp})
            set_owner(p, P_NOT_OWNED);
        Link initial(detach), final_(detach);
        step(pkg_initial_shutdown, initial);
        EXPECT_EQ(std::vector<int>{0}, initial.answers()) << detach;
        step(pkg_final_shutdown, final_);
        EXPECT_EQ(std::vector<int>{0}, final_.answers()) << detach;
        EXPECT_TRUE(halts_begun().empty());
        pm_clear_shutdown_data();
    }
}

TEST_F(PmShutdown, WithDetachOnlyLegacyAndSystemMultiNodePackagesAreHalted)
{
    // fo1 is modular and stays up for the detach link; fo2 is legacy.
    ASSERT_NE(0u, pm_global_flags(fo1) & P_UPCC);
    ASSERT_EQ(0u, pm_global_flags(fo2) & P_UPCC);
    for (pm_package *p : {fo1, fo2, smnp})
        set_owner(p, P_RUNNING);
    Link initial(1), detach(1), final_(1);
    step(pkg_initial_shutdown, initial);
    EXPECT_EQ(std::vector<int>{0}, initial.answers());
    EXPECT_TRUE(halts_begun().empty());
    // The detach link records fo1 in a database transaction (the detach
    // tests show it); here the transaction is refused at once, which
    // answers the link 38 and halts nothing.
    pm_detach_hooks.trans_begin = [](cl_event_queue *) { return 1; };
    step(pkg_detach_shutdown, detach);
    pm_detach_hooks = {};
    EXPECT_EQ(std::vector<int>{PM_DETACH_REFUSED}, detach.answers());
    EXPECT_TRUE(halts_begun().empty());
    step(pkg_final_shutdown, final_);
    EXPECT_EQ((std::vector<uint32_t>{FO2, SMNP}), halts_begun());
    EXPECT_EQ(uint32_t(P_RUNNING), owner(fo1));
    halt_ends(fo2);
    EXPECT_TRUE(final_.answers().empty());
    halt_ends(smnp);
    EXPECT_EQ(std::vector<int>{0}, final_.answers());
}

TEST_F(PmShutdown, CancelForgetsTheShutdownAndReplaysThePostponedRequests)
{
    set_owner(fo1, P_RUNNING);
    set_owner(fo2, P_NOT_OWNED);
    set_owner(smnp, P_NOT_OWNED);
    Link initial(0), cancel(0);
    step(pkg_initial_shutdown, initial);
    ASSERT_EQ(1u, num_pkg_halting);
    // The coordinator's requests wait while the node halts (an inquiry
    // passes).
    hmtest::LogCapture log;
    pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_request(HALT_REQ, FO2)));
    pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_request(START_REQ, FO2)));
    EXPECT_EQ(2, log.count("Node shutdown in progress. Postponing processing package requests.\n"));
    EXPECT_EQ(2, cl_event_queue_size(pm_postponed_events));
    EXPECT_TRUE(rec.calls.replies.empty());

    step(pkg_cancel_shutdown, cancel);
    EXPECT_EQ(std::vector<int>{0}, cancel.answers());
    EXPECT_EQ(0u, pm_node_shutdown_in_progress);
    EXPECT_EQ(0u, num_pkg_halting);
    EXPECT_EQ(0, cl_event_queue_size(pm_postponed_events));
    // Both requests were handled again (and answered) by the drain.
    EXPECT_EQ(2u, rec.calls.replies.size());
    EXPECT_EQ(2, log.count("Cancel shutdown - Dequeing the events in the pm_postponed_events queue.\n"));
    // The halt under way no longer answers the cancelled link.
    halt_ends(fo1);
    EXPECT_TRUE(initial.answers().empty());
}

// ---- the pre-shutdown check

// A service link that runs the check's script for real (the test's own
// script in place of the row's path) and writes the type-20 entry "up" as
// hxprocd would; the start time of the timer and the request are kept.
struct SmpLink {
    static SmpLink *current;
    std::string script;   // what runs
    std::string name, path, command;
    uint32_t sdb_type = 0, flags = 0;
    std::string cookie;
    pid_t pid = -1;
    uint32_t timer_secs = 0;
    int timers = 0;
    pm_env env{};
    const pm_env *saved = nullptr;

    SmpLink()
    {
        current = this;
        saved = pm_env_now;
        env = *pm_env_now;
        env.service_start = [](const char *n, uint32_t, const char *p, const char *c, const char *, char *const *,
                               int32_t, uint32_t f, uint32_t type, void *cookie, cl_event_queue *, const char *,
                               const char *) {
            SmpLink &l = *current;
            l.name = n;
            l.path = p;
            l.command = c;
            l.flags = f;
            l.sdb_type = type;
            l.cookie = static_cast<const char *>(cookie);
            pid_t pid = fork();
            if (pid == 0) {
                execl("/bin/sh", "sh", "-c", l.script.c_str(), (char *)nullptr);
                _exit(127);
            }
            l.pid = pid;
            return 0;
        };
        env.timer_start = [](const char *, int32_t, uint32_t secs, cl_event_queue *, void *) {
            current->timer_secs = secs;
            current->timers++;
        };
        env.timer_stop = [](const char *, int32_t) { current->timers--; };
        pm_set_env(&env);
    }
    ~SmpLink()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pm_set_env(saved);
        current = nullptr;
    }
};
SmpLink *SmpLink::current = nullptr;

const char SMP_SERVICE[] = "HM-CFS-pre_shutdown-check";

// Writes the check's entry: pid, status (1 down, 2 up), start error, wait
// status.
void write_entry(int32_t pid, uint32_t status, uint32_t start_error = 0, uint32_t wait_status = 0)
{
    if (!st_status_exists(0, ST_SMP_CHECK, SMP_SERVICE)) {
        ASSERT_EQ(0, st_create(0, ST_SMP_CHECK, SMP_SERVICE));
    }
    void *pt = alloc_passthru(48, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    const uint32_t w[12] = {0, 3, 1, 0, 0, 0, uint32_t(pid), status, 0, 0, start_error, wait_status};
    for (int i = 0; i < 12; i++)
        hm_put_be32(g + 4 * i, w[i]);
    ASSERT_EQ(0, st_set_status(0, ST_SMP_CHECK, SMP_SERVICE, pt_get_size(pt), pt, 0, nullptr));
    hm_free(pt);
}

// Delivers what waits on the check's queue.
void drain_check()
{
    for (int i = 0; i < 20; i++) {
        cl_event_queue *q = pm_smp_check_queue();
        cl_event *e = q != nullptr ? cl_first_event(q) : nullptr;
        if (e == nullptr)
            return;
        cl_remove_event(q, e);
        smp_event_handler(e);
    }
    ADD_FAILURE() << "the check's queue does not run dry";
}

void service_started(int32_t result)
{
    auto *a = static_cast<ss_service_event *>(hm_alloc(sizeof(ss_service_event)));
    a->cookie = const_cast<char *>("HM-CFS-pkg");
    a->result = result;
    cl_enqueue_event(pm_smp_check_queue(), cl_create_event(CL_SERVICE_EVENT, a, [](void *p) { hm_free(p); }));
    drain_check();
}

void timer_pops()
{
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    t->name = hm_strdup("smp pre shutdown timeout");
    t->user_data = const_cast<char *>("HM-CFS-pkg");
    cl_enqueue_event(pm_smp_check_queue(), cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
                         hm_free(static_cast<cl_timer2_event *>(p)->name);
                         hm_free(p);
                     }));
    drain_check();
}

struct PmSmpCheck : PmShutdown {
    void SetUp() override
    {
        PmShutdown::SetUp();
        if (HasFatalFailure())
            return;
        // The package runs here, as its status entry says.
        hmtest::pm_set_node_state(smnp, 1, P_RUNNING);
        pm_set_status(smnp, 1);
    }
    void TearDown() override
    {
        st_delete(0, ST_SMP_CHECK, SMP_SERVICE);
        PmShutdown::TearDown();
    }
    // Runs the check with script up to its "up" entry.
    void start(const std::string &script)
    {
        link.script = script;
        step(pkg_smp_shutdown, smp);
        ASSERT_NE(nullptr, pm_smp_check_queue());
        ASSERT_GT(link.pid, 0);
        write_entry(link.pid, PM_SCRIPT_STATUS_UP);
        service_started(0);
    }
    // The script ends; hxprocd writes its "down" entry.
    void script_ends()
    {
        int ws = 0;
        ASSERT_EQ(link.pid, waitpid(link.pid, &ws, 0));
        int32_t was = link.pid;
        link.pid = -1;
        write_entry(was, PM_SCRIPT_STATUS_DOWN, 0, uint32_t(ws));
        drain_check();
    }
    SmpLink link;
    Link smp{0};
};

TEST_F(PmSmpCheck, TheScriptRunsAsTheRowsServiceAndItsExitCodeDecides)
{
    struct Row {
        const char *script;
        int answer;
    } const rows[] = {
        {"exit 0", 0},
        {"exit 2", EAGAIN},
        {"exit 1", 24},
        {"kill -9 $$", 0}, // ended by a signal: cannot be judged
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.script);
        pm_node_shutdown_in_progress = 1;
        smp.got.clear();
        start(r.script);
        EXPECT_EQ(SMP_SERVICE, link.name);
        EXPECT_EQ("/etc/hxcluster/cfs/HM-CFS-pkg-preshutdown.sh", link.path);
        EXPECT_EQ(link.path, link.command);
        EXPECT_EQ(uint32_t(ST_SMP_CHECK), link.sdb_type);
        EXPECT_EQ(2u, link.flags);
        EXPECT_EQ("HM-CFS-pkg", link.cookie);
        EXPECT_EQ(120u, link.timer_secs);
        EXPECT_TRUE(smp.answers().empty());
        script_ends();
        EXPECT_EQ(std::vector<int>{r.answer}, smp.answers());
        EXPECT_EQ(nullptr, pm_smp_check_queue());
        EXPECT_EQ(0, link.timers) << "the timer is stopped";
        // A refusal clears the shutdown; a go-ahead keeps it.
        EXPECT_EQ(r.answer == 0 ? 1u : 0u, pm_node_shutdown_in_progress);
        st_delete(0, ST_SMP_CHECK, SMP_SERVICE);
    }
}

TEST_F(PmSmpCheck, ASilentScriptIsKilledAtTheTimeOutAndTheHaltGoesOn)
{
    hmtest::LogCapture log;
    start("exec sleep 60");
    timer_pops();
    EXPECT_EQ(std::vector<int>{0}, smp.answers());
    EXPECT_EQ(1, log.count("failed to respond within timeout.\n"));
    int ws = 0;
    ASSERT_EQ(link.pid, waitpid(link.pid, &ws, 0));
    link.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    EXPECT_EQ(nullptr, pm_smp_check_queue());
}

TEST_F(PmSmpCheck, TheTimeOutKillsNoProcessThatIsNotTheScriptSeenAtUp)
{
    // The script is gone (reaped) while its entry still says up: its pid
    // may belong to anyone now.
    start("exit 0");
    int ws = 0;
    ASSERT_EQ(link.pid, waitpid(link.pid, &ws, 0));
    link.pid = -1;
    hmtest::LogCapture log;
    timer_pops();
    EXPECT_EQ(std::vector<int>{0}, smp.answers());
    EXPECT_EQ(1, log.count("has no process of its own left; nothing to kill.\n"));

    // The entry names another process than the one seen at up.
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    smp.got.clear();
    start("exec sleep 60");
    write_entry(other, PM_SCRIPT_STATUS_UP);
    drain_check();
    timer_pops();
    EXPECT_EQ(std::vector<int>{0}, smp.answers());
    EXPECT_EQ(0, waitpid(other, &ws, WNOHANG)) << "the other process lives";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST_F(PmSmpCheck, WithoutARunningStoragePackageOrAStartTheHaltGoesOnAtOnce)
{
    // Not running here.
    hmtest::pm_set_node_state(smnp, 1, P_NOT_OWNED);
    pm_set_status(smnp, 1);
    hmtest::LogCapture log;
    step(pkg_smp_shutdown, smp);
    EXPECT_EQ(std::vector<int>{0}, smp.answers());
    EXPECT_EQ(1, log.count("HM-CFS-pkg is not owned on this node.\n"));
    EXPECT_EQ(1, log.count("VxVM-CVM-pkg is not configured.\n"));
    EXPECT_EQ(-1, link.pid);
    // Running, but hxprocd cannot start the script.
    hmtest::pm_set_node_state(smnp, 1, P_RUNNING);
    pm_set_status(smnp, 1);
    smp.got.clear();
    link.script = "exit 2";
    step(pkg_smp_shutdown, smp);
    ASSERT_NE(nullptr, pm_smp_check_queue());
    service_started(ENOENT);
    EXPECT_EQ(std::vector<int>{0}, smp.answers());
    EXPECT_EQ(1, log.count("Will attempt to halt HM-CFS-pkg. If that fails then system might TOC.\n"));
    EXPECT_EQ(nullptr, pm_smp_check_queue());
    EXPECT_EQ(0, link.timers);
}

} // namespace
