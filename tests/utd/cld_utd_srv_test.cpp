// The utility-daemon supervisor with a stand-in process start and local
// IPC server and a toy utility daemon: the start token, the handshake,
// pending sends, shutdowns, the start time-out on a fake clock, and the
// fatal ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "statdb/support/st_consumer.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utd/support/utd_stand_in.h"
#include "utils/cl_event.h"
#include "utils/cl_thread.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

using utdtest::OwnerEvent;
using utdtest::Written;

constexpr uint32_t TOKEN = 777;

std::string toy(const char *ident, const char *mode)
{
    const char *dir = getenv("HM_TEST_BIN_DIR");
    return std::string(dir ? dir : ".") + "/tests/toy_utd " + ident + " " + mode;
}

void *data(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

class UtdSupervisor : public ::testing::Test {
  protected:
    sttest::StatusDb db;
    utdtest::UtdStandIn lc{TOKEN};
    std::vector<OwnerEvent> seen;
    std::string cmd;

    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Collects owner events until pred holds on them.
    bool until(const std::function<bool(const std::vector<OwnerEvent> &)> &pred, int ms = 20000)
    {
        return lc.pump_until(
            [&] {
                for (auto &e : lc.take_owner_events())
                    seen.push_back(e);
                return pred(seen);
            },
            ms);
    }
    static size_t count(const std::vector<OwnerEvent> &v, int type)
    {
        size_t n = 0;
        for (auto &e : v)
            n += e.type == type;
        return n;
    }
    void send(const char *name, const char *type, uint32_t flags, uintptr_t owner = 0)
    {
        cl_utd_srv_send_e(name, cl_utd_request_msg_create(type), flags, data(owner));
    }
    std::vector<Written> written_of(const char *type)
    {
        std::vector<Written> out;
        for (auto &w : lc.written)
            if (w.type == type)
                out.push_back(w);
        return out;
    }
};

TEST_F(UtdSupervisor, OnDemandStartHandshakeAndPendingSends)
{
    cmd = toy("toyd", "normal");
    cl_utd_srv_start_e("toyd", cmd.c_str(), lc.owner_queue(), data(1), CL_UTD_ON_DEMAND);
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_DORMANT);
    EXPECT_EQ(lc.starts, 0);

    send("toyd", "A", CL_UTD_REPLY, 0xA);
    send("toyd", "B", CL_UTD_NO_REPLY);
    send("toyd", "C", CL_UTD_REPLY, 0xC);
    EXPECT_EQ(lc.starts, 1);
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_INITIALIZING);
    EXPECT_EQ(utd_srv_pending_count("toyd"), 3);
    EXPECT_EQ(lc.timer_seconds(UTD_STARTUP_TIMER, 1), 60u);

    // The handshake: the token from the environment came back.
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_RUNNING);
    EXPECT_FALSE(lc.timer_running(UTD_STARTUP_TIMER, 1));
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_INITIALIZED);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].owner_data, data(1));
    // The reply sends wait for their replies; the other went.
    EXPECT_EQ(utd_srv_pending_count("toyd"), 2);

    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_REPLY_EVENT) == 2 && count(v, CL_UTD_MSG_EVENT) == 1; }));
    EXPECT_EQ(utd_srv_pending_count("toyd"), 0);
    std::vector<std::string> order;
    for (const Written &w : lc.written)
        order.push_back(w.type);
    EXPECT_EQ(order, (std::vector<std::string>{CL_UTD_DAEMON_INIT_REP, "A", "B", "C"}));
    EXPECT_EQ(lc.written[0].pairs.at("CL_UTD_STATUS"), "0");
    for (const OwnerEvent &e : seen) {
        if (e.type == CL_UTD_REPLY_EVENT) {
            bool a = e.msg_type == "A_REP";
            EXPECT_TRUE(a || e.msg_type == "C_REP");
            EXPECT_EQ(e.owner_data, data(a ? 0xA : 0xC));
            EXPECT_EQ(e.pairs.at("seen"), a ? "1" : "3");
            EXPECT_EQ(e.status, 0u);
        } else if (e.type == CL_UTD_MSG_EVENT) {
            EXPECT_EQ(e.msg_type, "ECHO");
            EXPECT_EQ(e.pairs.at("of"), "B");
            EXPECT_EQ(e.pairs.at("seen"), "2");
        }
    }
}

TEST_F(UtdSupervisor, WrongInstancesAreNotTaken)
{
    struct Case {
        const char *what, *name, *ident, *mode;
        bool answered;
        std::string command; // kept by pointer
    } cases[] = {{"another token", "toyd", "toyd", "wrong", true, ""},
                 {"unregistered name", "toyd2", "stranger", "normal", false, ""}};
    int32_t id = 0;
    for (Case &c : cases) {
        c.command = toy(c.ident, c.mode);
        cl_utd_srv_start_e(c.name, c.command.c_str(), lc.owner_queue(), nullptr, 0);
        id++;
        lc.written.clear();
        int received = lc.received;
        if (c.answered) {
            ASSERT_TRUE(lc.pump_until([&] { return !written_of(CL_UTD_DAEMON_INIT_REP).empty(); })) << c.what;
        } else {
            // Its init request arrived and was served (dropped).
            ASSERT_TRUE(lc.pump_until([&] { return lc.received > received; })) << c.what;
            lc.pump(200);
        }
        auto reps = written_of(CL_UTD_DAEMON_INIT_REP);
        if (c.answered) {
            ASSERT_EQ(reps.size(), 1u);
            EXPECT_EQ(reps[0].pairs.at("CL_UTD_STATUS"), "1") << c.what;
        } else {
            EXPECT_TRUE(reps.empty()) << c.what;
        }
        EXPECT_EQ(utd_srv_daemon_state(c.name), UTD_USER_INITIALIZING) << c.what;
        EXPECT_TRUE(lc.timer_running(UTD_STARTUP_TIMER, id)) << c.what;
    }
    EXPECT_TRUE(lc.take_owner_events().empty());
}

TEST_F(UtdSupervisor, StartTimeOutKillsAKnownProcessAndRestartsOnDemand)
{
    cmd = toy("toyd", "silent");
    cl_utd_srv_start_e("toyd", cmd.c_str(), lc.owner_queue(), nullptr, CL_UTD_ON_DEMAND);
    send("toyd", "X", CL_UTD_NO_REPLY);
    pid_t first = lc.pid_of("toyd");
    ASSERT_GT(first, 0);
    lc.pump(100);
    ASSERT_TRUE(lc.fire(UTD_STARTUP_TIMER, 1));
    ASSERT_TRUE(lc.pump_until([&] { return lc.starts == 2; }));
    int st = lc.children[0].status;
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_INITIALIZING);
    EXPECT_NE(lc.pid_of("toyd"), first);
    EXPECT_EQ(utd_srv_pending_count("toyd"), 1); // still waiting for a running daemon
}

TEST_F(UtdSupervisor, ShutdownsCompleteWhenTheServiceHasEnded)
{
    // Dormant: at once.
    cmd = toy("toyd", "normal");
    cl_utd_srv_start_e("dormant", "unused", lc.owner_queue(), data(5), CL_UTD_ON_DEMAND);
    cl_utd_srv_shutdown_e("dormant", 30);
    auto ev = lc.take_owner_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(ev[0].status, 0u);
    EXPECT_EQ(ev[0].owner_data, data(5));

    // Running: after the daemon has exited.
    cl_utd_srv_start_e("toyd", cmd.c_str(), lc.owner_queue(), data(6), 0);
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    seen.clear();
    cl_utd_srv_shutdown_e("toyd", 30);
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_HALTING);
    EXPECT_EQ(lc.timer_seconds(UTD_SHUTDOWN_TIMER, 2), 30u);
    EXPECT_TRUE(lc.take_owner_events().empty());
    ASSERT_TRUE(until([](auto &v) { return !v.empty(); }));
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_FALSE(lc.timer_running(UTD_SHUTDOWN_TIMER, 2));
    EXPECT_TRUE(WIFEXITED(lc.exit_status("toyd")) && WEXITSTATUS(lc.exit_status("toyd")) == 0);

    // Starting: shut down once it has started, reported when it has ended.
    static const std::string cmd2 = toy("starting", "normal");
    cl_utd_srv_start_e("starting", cmd2.c_str(), lc.owner_queue(), data(7), 0);
    EXPECT_EQ(utd_srv_daemon_state("starting"), UTD_USER_INITIALIZING);
    cl_utd_srv_shutdown_e("starting", 20);
    seen.clear();
    ASSERT_TRUE(until([](auto &v) { return !v.empty(); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].owner_data, data(7));
    EXPECT_TRUE(WIFEXITED(lc.exit_status("starting")) && WEXITSTATUS(lc.exit_status("starting")) == 0);
}

TEST_F(UtdSupervisor, SendToAnOrdinaryDaemonBeforeItsHandshakeIsFatal)
{
    EXPECT_DEATH(
        {
            lc.spawn = false;
            cl_utd_srv_start_e("ord", "unused", lc.owner_queue(), nullptr, 0);
            send("ord", "X", CL_UTD_NO_REPLY);
        },
        "");
}

TEST_F(UtdSupervisor, DeathOfAnOrdinaryDaemonEndsTheDaemonWithStatusOne)
{
    cmd = toy("toyd", "normal");
    EXPECT_EXIT(
        {
            cl_utd_srv_start_e("toyd", cmd.c_str(), lc.owner_queue(), nullptr, 0);
            if (!until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }))
                _exit(9);
            send("toyd", "DIE", CL_UTD_NO_REPLY);
            lc.pump(20000);
            _exit(8);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
