// The utility-daemon supervisor with a fake clock. With the real hxfiled,
// started on a harness node with the start token and talking to the real
// local IPC server in this process: the handshake, pending sends served in
// order, an init naming no registered daemon, shutdowns, a message in a
// daemon's name, and the death of an ordinary daemon. With a stand-in process start and local IPC server
// and a toy daemon, the faults: another token, a daemon that never starts
// (the start time-out), a send before the handshake, a connection gone
// under a send, an init answer that cannot be sent, a daemon that does not
// end when asked.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lcomm/cl_local_srv.h"
#include "lcomm/support/lcomm_raw_client.h"
#include "sdbapi/support/local_msg_copy.h"
#include "statdb/support/st_consumer.h"
#include "support/text.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utd/support/utd_live_node.h"
#include "utd/support/utd_stand_in.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/cl_thread.h"
#include "utils/support/log_capture.h"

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

// The supervisor in its surroundings and what reached its owner.
class Supervised : public ::testing::Test {
  protected:
    explicit Supervised(std::unique_ptr<utdtest::UtdStandIn> surroundings)
        : owned(std::move(surroundings)), lc(*owned)
    {
    }
    sttest::StatusDb db;
    std::unique_ptr<utdtest::UtdStandIn> owned;
    utdtest::UtdStandIn &lc;
    std::vector<OwnerEvent> seen;
    std::string cmd;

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

// The toy daemon, for the faults a real one does not commit.
class UtdSupervisor : public Supervised {
  protected:
    UtdSupervisor() : Supervised(std::make_unique<utdtest::UtdStandIn>(TOKEN)) {}
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UtdSupervisor, AnotherTokenIsNotTaken)
{
    cmd = toy("toyd", "wrong");
    cl_utd_srv_start_e("toyd", cmd.c_str(), lc.owner_queue(), nullptr, 0);
    ASSERT_TRUE(lc.pump_until([&] { return !written_of(CL_UTD_DAEMON_INIT_REP).empty(); }));
    auto reps = written_of(CL_UTD_DAEMON_INIT_REP);
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].pairs.at("CL_UTD_STATUS"), "1");
    EXPECT_EQ(utd_srv_daemon_state("toyd"), UTD_USER_INITIALIZING);
    EXPECT_TRUE(lc.timer_running(UTD_STARTUP_TIMER, 1));
    EXPECT_TRUE(lc.take_owner_events().empty());
}

// A start token is read strictly: missing, followed by something else or
// past 32 bits (an empty value never passes the form's decoder), it is refused and logged as what it is, never read
// as some number (777x would have read as 777).
TEST_F(UtdSupervisor, InitWithoutAReadableTokenIsRefused)
{
    const struct {
        const char *name; // the toy's mode after the underscore
        const char *logged;
    } rows[] = {
        {"toy_none", "Init request for toy_none from port 100 carries no start token (none); refused\n"},
        {"toy_junk", "Init request for toy_junk from port 101 carries an unreadable start token (777x); refused\n"},
        {"toy_wrapped", "Init request for toy_wrapped from port 102 carries an unreadable start token "
                        "(4294968073); refused\n"},
    };
    hmtest::LogCapture log;
    std::vector<std::string> commands;
    for (const auto &row : rows)
        commands.push_back(toy(row.name, strchr(row.name, '_') + 1));
    for (size_t i = 0; i < commands.size(); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.name);
        size_t before = written_of(CL_UTD_DAEMON_INIT_REP).size();
        cl_utd_srv_start_e(row.name, commands[i].c_str(), lc.owner_queue(), nullptr, 0);
        ASSERT_TRUE(lc.pump_until([&] { return written_of(CL_UTD_DAEMON_INIT_REP).size() > before; }));
        auto reps = written_of(CL_UTD_DAEMON_INIT_REP);
        ASSERT_EQ(reps.size(), before + 1);
        EXPECT_EQ(reps.back().pairs.at("CL_UTD_STATUS"), "1");
        EXPECT_EQ(utd_srv_daemon_state(row.name), UTD_USER_INITIALIZING);
        EXPECT_TRUE(lc.timer_running(UTD_STARTUP_TIMER, int32_t(i + 1)));
        EXPECT_EQ(1, log.count(row.logged));
    }
    EXPECT_TRUE(lc.take_owner_events().empty());
    EXPECT_EQ(0, log.count("Received an init request from the wrong instance"));
}

// A send that ends without a reply (the daemon's connection closed before
// it answered, or no answer in time) is the daemon's doing: the send is
// dropped and its owner told, and the supervisor goes on; on-demand
// daemons keep their own path for a lost connection (sent again after the
// restart).
TEST_F(UtdSupervisor, SendEndingWithoutAReplyIsDroppedAndItsOwnerTold)
{
    const struct {
        const char *name;
        uint32_t flags;
        int32_t status;
    } rows[] = {
        {"toy_port_closed", 0, 103},
        {"toy_timed_out", 0, 110},
        {"toy_on_demand_timed_out", CL_UTD_ON_DEMAND, 110},
    };
    hmtest::LogCapture log;
    std::vector<std::string> commands;
    for (const auto &row : rows)
        commands.push_back(toy(row.name, "good"));
    for (size_t i = 0; i < commands.size(); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.name);
        cl_utd_srv_start_e(row.name, commands[i].c_str(), lc.owner_queue(), nullptr, row.flags);
        bool on_demand = row.flags == CL_UTD_ON_DEMAND;
        const uint32_t seq = lc.next_seq; // this row's request
        if (on_demand) // the send starts it
            send(row.name, "ASK", CL_UTD_REPLY, 0x10 + i);
        ASSERT_TRUE(lc.pump_until([&] { return utd_srv_daemon_state(row.name) == UTD_USER_RUNNING; }));
        if (!on_demand)
            send(row.name, "ASK", CL_UTD_REPLY, 0x10 + i);
        ASSERT_TRUE(lc.pump_until([&] { return lc.outstanding.count(seq) == 1; }));
        ASSERT_EQ(utd_srv_pending_count(row.name), 1);
        seen.clear();
        lc.take_owner_events(); // the start's
        // The local server's word that the request got no reply.
        auto *r = new cl_local_reply{lc.outstanding[seq], row.status, nullptr};
        lc.outstanding.erase(seq);
        cl_enqueue_event(lc.queue_, cl_create_event(CL_LOCAL_REPLY_EVENT, r, lmtest::local_reply_free_data));
        ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_REPLY_EVENT) == 1; }));
        EXPECT_EQ(seen[0].status, uint32_t(row.status));
        EXPECT_EQ(seen[0].owner_data, data(0x10 + i));
        EXPECT_EQ(seen[0].msg_type, "");
        EXPECT_EQ(utd_srv_pending_count(row.name), 0);
        EXPECT_EQ(utd_srv_daemon_state(row.name), UTD_USER_RUNNING);
        EXPECT_EQ(1, log.count(std::string("Invalid LCOMM Reply event for Utility Daemon ") + row.name +
                               " status=4 ret=" + std::to_string(row.status) + "; the send is dropped\n"));
        // Still served: the next send goes out.
        size_t before = written_of("ASK").size();
        send(row.name, "ASK", CL_UTD_REPLY);
        EXPECT_EQ(written_of("ASK").size(), before + 1);
    }
}

// Waits (bounded) until the child has ended, leaving it to the stand-in
// to reap: its end of the connection is closed, its end not yet seen.
bool ended_unreaped(pid_t pid)
{
    for (int i = 0; i < 1000; i++) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        usleep(10000);
    }
    return false;
}

// A send that the daemon's connection no longer takes (the daemon has
// died, its end not yet seen) is dropped and logged, and the owner of a
// send waiting for a reply is told; the daemon's end then comes in order
// (an ordinary daemon ends the cluster daemon with status 1).
TEST_F(UtdSupervisor, SendOverAConnectionThatIsGoneIsDroppedAndItsOwnerTold)
{
    const struct {
        const char *name;
        uint32_t flags;
    } rows[] = {
        {"toy_gone_reply", CL_UTD_REPLY},
        {"toy_gone_no_reply", CL_UTD_NO_REPLY},
    };
    hmtest::LogCapture log;
    lc.record_exit = true;
    std::vector<std::string> commands;
    for (const auto &row : rows)
        commands.push_back(toy(row.name, "good"));
    for (size_t i = 0; i < commands.size(); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.name);
        lc.exit_requested = -1;
        cl_utd_srv_start_e(row.name, commands[i].c_str(), lc.owner_queue(), nullptr, 0);
        ASSERT_TRUE(lc.pump_until([&] { return utd_srv_daemon_state(row.name) == UTD_USER_RUNNING; }));
        lc.take_owner_events(); // the start's
        seen.clear();
        pid_t pid = lc.pid_of(row.name);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, kill(pid, SIGKILL));
        ASSERT_TRUE(ended_unreaped(pid));

        send(row.name, "ASK", row.flags, 0x20 + i);
        EXPECT_EQ(utd_srv_pending_count(row.name), 0);
        EXPECT_EQ(1, log.count(std::string("Unable to send to Utility Daemon ") + row.name + " (" +
                               std::to_string(ECONNRESET) + "); the send is dropped\n"));
        ASSERT_TRUE(lc.pump_until([&] { return lc.exit_requested != -1; }));
        EXPECT_EQ(lc.exit_requested, 1);
        for (auto &e : lc.take_owner_events())
            seen.push_back(e);
        if (row.flags == CL_UTD_REPLY) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].type, CL_UTD_REPLY_EVENT);
            EXPECT_EQ(seen[0].status, uint32_t(ECONNRESET));
            EXPECT_EQ(seen[0].owner_data, data(0x20 + i));
            EXPECT_EQ(seen[0].msg_type, "");
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

// A daemon that ends right after its init request never gets the answer:
// its handshake is not done, so it is not taken as running, nothing is
// sent to it, and its end is that of a daemon that did not start (the
// cluster daemon ends for an ordinary one; an on-demand one is started
// again, its sends still waiting).
TEST_F(UtdSupervisor, InitAnswerThatCannotBeSentLeavesTheStartGoingOn)
{
    const struct {
        const char *name;
        uint32_t flags;
    } rows[] = {
        {"toy_quit", 0},
        {"toy_on_demand_quit", CL_UTD_ON_DEMAND},
    };
    hmtest::LogCapture log;
    lc.record_exit = true;
    std::vector<std::string> commands;
    for (const auto &row : rows)
        commands.push_back(toy(row.name, "quit"));
    for (size_t i = 0; i < commands.size(); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.name);
        const int32_t id = int32_t(i + 1);
        const bool on_demand = row.flags == CL_UTD_ON_DEMAND;
        lc.exit_requested = -1;
        const int starts = lc.starts;
        cl_utd_srv_start_e(row.name, commands[i].c_str(), lc.owner_queue(), nullptr, row.flags);
        if (on_demand) // the send starts it
            send(row.name, "ASK", CL_UTD_REPLY, 0x30 + i);
        ASSERT_EQ(lc.starts, starts + 1);
        pid_t pid = lc.pid_of(row.name);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(ended_unreaped(pid));

        const std::string logged =
            std::string("Unable to answer the init request of Utility Daemon ") + row.name;
        ASSERT_TRUE(lc.pump_until([&] { return log.count(logged) == 1; }));
        EXPECT_EQ(utd_srv_daemon_state(row.name), UTD_USER_INITIALIZING);
        EXPECT_TRUE(lc.timer_running(UTD_STARTUP_TIMER, id));
        EXPECT_TRUE(written_of("ASK").empty());
        if (on_demand) {
            ASSERT_TRUE(lc.pump_until([&] { return lc.starts == starts + 2; }));
            EXPECT_NE(lc.pid_of(row.name), pid);
            EXPECT_EQ(utd_srv_pending_count(row.name), 1);
            EXPECT_EQ(lc.exit_requested, -1);
        } else {
            ASSERT_TRUE(lc.pump_until([&] { return lc.exit_requested != -1; }));
            EXPECT_EQ(lc.exit_requested, 1);
        }
        for (auto &e : lc.take_owner_events())
            EXPECT_NE(e.type, CL_UTD_STATUS_EVENT) << "kind " << e.kind;
    }
}

// A daemon that does not end when asked is killed when the shutdown's time
// is up; the owner learns once that the shutdown ran out of time, and the
// daemon's end after it is no death.
TEST_F(UtdSupervisor, ShutdownOutOfTimeKillsTheDaemonAndIsToldOnce)
{
    const struct {
        const char *name;
        uint32_t flags;
    } rows[] = {
        {"toy_stays", 0},
        {"toy_on_demand_stays", CL_UTD_ON_DEMAND},
    };
    lc.record_exit = true;
    std::vector<std::string> commands;
    for (const auto &row : rows)
        commands.push_back(toy(row.name, "good"));
    for (size_t i = 0; i < commands.size(); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.name);
        const int32_t id = int32_t(i + 1);
        cl_utd_srv_start_e(row.name, commands[i].c_str(), lc.owner_queue(), data(0x40 + i), row.flags);
        if (row.flags == CL_UTD_ON_DEMAND)
            send(row.name, "X", CL_UTD_NO_REPLY);
        ASSERT_TRUE(lc.pump_until([&] { return utd_srv_daemon_state(row.name) == UTD_USER_RUNNING; }));
        lc.take_owner_events(); // the start's
        seen.clear();
        cl_utd_srv_shutdown_e(row.name, 5);
        ASSERT_EQ(utd_srv_daemon_state(row.name), UTD_USER_HALTING);
        ASSERT_EQ(lc.timer_seconds(UTD_SHUTDOWN_TIMER, id), 5u);
        lc.pump(100);
        ASSERT_EQ(lc.exit_status(row.name), -1); // it stays

        ASSERT_TRUE(lc.fire(UTD_SHUTDOWN_TIMER, id));
        ASSERT_TRUE(until([](auto &v) { return !v.empty(); }));
        EXPECT_EQ(seen[0].type, CL_UTD_STATUS_EVENT);
        EXPECT_EQ(seen[0].kind, uint32_t(CL_UTD_STATUS_SHUT_DOWN));
        EXPECT_EQ(seen[0].status, uint32_t(ETIMEDOUT));
        EXPECT_EQ(seen[0].owner_data, data(0x40 + i));
        // The process is gone, by the kill.
        ASSERT_TRUE(lc.pump_until([&] { return lc.exit_status(row.name) != -1; }));
        int st = lc.exit_status(row.name);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), SIGKILL);
        // Its end, seen after that, is told no more and is no death.
        lc.pump(200);
        for (auto &e : lc.take_owner_events())
            seen.push_back(e);
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(lc.exit_requested, -1);
        EXPECT_EQ(utd_srv_daemon_state(row.name), UTD_USER_HALTING);
    }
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

// One node for the suite (utd_live_node.h).
utdtest::LiveNode *node;

class UtdSupervisorLive : public Supervised {
  protected:
    UtdSupervisorLive() : Supervised(std::make_unique<utdtest::UtdStandIn>(TOKEN, node->launcher()))
    {
        lc.record_exit = true;
        cmd = std::string(getenv("HM_TEST_BIN_DIR")) + "/hxfiled";
    }
    static void SetUpTestSuite() { node = new utdtest::LiveNode; }
    static void TearDownTestSuite()
    {
        delete node;
        node = nullptr;
    }
    void SetUp() override { dir = node->scratch(); }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "%s\n", hmtest::slurp(node->hxfiled_log()).c_str());
    }
    // A save of dir/file with its name as the contents.
    void save(const std::string &file, const char *type, uint32_t flags, uintptr_t owner = 0)
    {
        cl_utd_msg *m = cl_utd_request_msg_create(type);
        cl_utd_msg_set_str_value(m, "FILE_NAME", (dir + "/" + file).c_str());
        cl_utd_msg_set_ubit32_value(m, "FILE_MODE", 0100600);
        cl_utd_msg_set_ubit32_value(m, "FILE_UID", 0);
        cl_utd_msg_set_ubit32_value(m, "FILE_GID", 0);
        cl_utd_msg_set_binary_value(m, file.data(), uint32_t(file.size()));
        cl_utd_srv_send_e("hxfiled", m, flags, data(owner));
    }
    std::string written(const std::string &file) { return hmtest::slurp(dir + "/" + file); }
    std::string dir;
};

TEST_F(UtdSupervisorLive, OnDemandStartHandshakeAndPendingSends)
{
    cl_utd_srv_start_e("hxfiled", cmd.c_str(), lc.owner_queue(), data(1), CL_UTD_ON_DEMAND);
    EXPECT_EQ(utd_srv_daemon_state("hxfiled"), UTD_USER_DORMANT);
    EXPECT_EQ(lc.starts, 0);

    save("a", "FILE_SAVE_REQUEST_W_REPLY", CL_UTD_REPLY, 0xA);
    save("b", "FILE_SAVE_REQUEST", CL_UTD_NO_REPLY);
    save("c", "FILE_SAVE_REQUEST_W_REPLY", CL_UTD_REPLY, 0xC);
    EXPECT_EQ(lc.starts, 1);
    EXPECT_EQ(utd_srv_daemon_state("hxfiled"), UTD_USER_INITIALIZING);
    EXPECT_EQ(utd_srv_pending_count("hxfiled"), 3);
    EXPECT_EQ(lc.timer_seconds(UTD_STARTUP_TIMER, 1), 60u);

    // The handshake: the token from the environment came back.
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    EXPECT_EQ(utd_srv_daemon_state("hxfiled"), UTD_USER_RUNNING);
    EXPECT_FALSE(lc.timer_running(UTD_STARTUP_TIMER, 1));
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_INITIALIZED);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].owner_data, data(1));
    // The reply sends wait for their replies; the other went.
    EXPECT_EQ(utd_srv_pending_count("hxfiled"), 2);

    // Served in order: a's reply first, and b was written before c's
    // reply came.
    std::string b_at_c_reply;
    ASSERT_TRUE(until([&](auto &v) {
        if (count(v, CL_UTD_REPLY_EVENT) == 2 && b_at_c_reply.empty())
            b_at_c_reply = written("b") + ".";
        return count(v, CL_UTD_REPLY_EVENT) == 2;
    }));
    EXPECT_EQ(b_at_c_reply, "b.");
    EXPECT_EQ(utd_srv_pending_count("hxfiled"), 0);
    std::vector<std::string> order;
    for (const Written &w : lc.written)
        order.push_back(w.type);
    EXPECT_EQ(order, (std::vector<std::string>{CL_UTD_DAEMON_INIT_REP, "FILE_SAVE_REQUEST_W_REPLY",
                                               "FILE_SAVE_REQUEST", "FILE_SAVE_REQUEST_W_REPLY"}));
    EXPECT_EQ(lc.written[0].pairs.at("CL_UTD_STATUS"), "0");
    std::vector<void *> replied;
    for (const OwnerEvent &e : seen) {
        if (e.type == CL_UTD_REPLY_EVENT) {
            replied.push_back(e.owner_data);
            EXPECT_EQ(e.msg_type, "FILE_SAVE_REPLY");
            EXPECT_EQ(e.status, 0u);
        }
    }
    EXPECT_EQ(replied, (std::vector<void *>{data(0xA), data(0xC)}));
    for (const char *f : {"a", "b", "c"})
        EXPECT_EQ(written(f), f);
}

// hxfiled names itself: started under another name, its init request names
// no registered daemon and is dropped; the start goes on waiting.
TEST_F(UtdSupervisorLive, InitNamingNoRegisteredDaemonIsNotTaken)
{
    cl_utd_srv_start_e("hxfiled2", cmd.c_str(), lc.owner_queue(), nullptr, 0);
    ASSERT_TRUE(lc.pump_until([&] { return lc.received > 0; }));
    lc.pump(200);
    EXPECT_TRUE(written_of(CL_UTD_DAEMON_INIT_REP).empty());
    EXPECT_EQ(utd_srv_daemon_state("hxfiled2"), UTD_USER_INITIALIZING);
    EXPECT_TRUE(lc.timer_running(UTD_STARTUP_TIMER, 1));
    EXPECT_TRUE(lc.take_owner_events().empty());
}

TEST_F(UtdSupervisorLive, ShutdownsCompleteWhenTheServiceHasEnded)
{
    // Dormant: at once.
    cl_utd_srv_start_e("dormant", "unused", lc.owner_queue(), data(5), CL_UTD_ON_DEMAND);
    cl_utd_srv_shutdown_e("dormant", 30);
    auto ev = lc.take_owner_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(ev[0].status, 0u);
    EXPECT_EQ(ev[0].owner_data, data(5));

    // Running: after the daemon has exited.
    cl_utd_srv_start_e("hxfiled", cmd.c_str(), lc.owner_queue(), data(6), 0);
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    seen.clear();
    cl_utd_srv_shutdown_e("hxfiled", 30);
    EXPECT_EQ(utd_srv_daemon_state("hxfiled"), UTD_USER_HALTING);
    EXPECT_EQ(lc.timer_seconds(UTD_SHUTDOWN_TIMER, 2), 30u);
    EXPECT_TRUE(lc.take_owner_events().empty());
    ASSERT_TRUE(until([](auto &v) { return !v.empty(); }));
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_FALSE(lc.timer_running(UTD_SHUTDOWN_TIMER, 2));
    EXPECT_TRUE(WIFEXITED(lc.exit_status("hxfiled")) && WEXITSTATUS(lc.exit_status("hxfiled")) == 0);
    EXPECT_EQ(lc.exit_requested, -1);
}

TEST_F(UtdSupervisorLive, ShutdownWhileStartingCompletesOnceItHasEnded)
{
    cl_utd_srv_start_e("hxfiled", cmd.c_str(), lc.owner_queue(), data(7), 0);
    EXPECT_EQ(utd_srv_daemon_state("hxfiled"), UTD_USER_INITIALIZING);
    cl_utd_srv_shutdown_e("hxfiled", 20);
    ASSERT_TRUE(until([](auto &v) { return !v.empty(); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, (uint32_t)CL_UTD_STATUS_SHUT_DOWN);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].owner_data, data(7));
    EXPECT_TRUE(WIFEXITED(lc.exit_status("hxfiled")) && WEXITSTATUS(lc.exit_status("hxfiled")) == 0);
    EXPECT_EQ(lc.exit_requested, -1);
}

// hxfiled sends nothing of its own: a local client's message in its name
// stands for one.
TEST_F(UtdSupervisorLive, MessageOfARunningDaemonReachesItsOwner)
{
    cl_utd_srv_start_e("hxfiled", cmd.c_str(), lc.owner_queue(), nullptr, 0);
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    hmtest::LcommRawClient client =
        hmtest::LcommRawClient::unix_socket(node->hmrun() + "/.hxcored_local_socket");
    ASSERT_GE(client.fd(), 0);
    cl_utd_msg *m = cl_utd_request_msg_create("ECHO");
    cl_utd_msg_set_str_value(m, "of", "B");
    uint32_t size = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(m, &size, "hxfiled");
    cl_utd_msg_free(&m);
    hmtest::LcommBody body;
    body.op = LCOMM_OP_MESSAGE;
    body.service = CL_LOCAL_SVC_UTD;
    body.data.assign(reinterpret_cast<const char *>(form), size);
    hm_free(form);
    ASSERT_TRUE(client.send(body));
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_MSG_EVENT) == 1; }));
    for (const OwnerEvent &e : seen)
        if (e.type == CL_UTD_MSG_EVENT) {
            EXPECT_EQ(e.msg_type, "ECHO");
            EXPECT_EQ(e.pairs.at("of"), "B");
        }
}

TEST_F(UtdSupervisorLive, DeathOfAnOrdinaryDaemonEndsTheDaemonWithStatusOne)
{
    cl_utd_srv_start_e("hxfiled", cmd.c_str(), lc.owner_queue(), nullptr, 0);
    ASSERT_TRUE(until([](auto &v) { return count(v, CL_UTD_STATUS_EVENT) == 1; }));
    ASSERT_EQ(0, kill(lc.pid_of("hxfiled"), SIGKILL));
    ASSERT_TRUE(lc.pump_until([&] { return lc.exit_requested != -1; }));
    EXPECT_EQ(lc.exit_requested, 1);
}

} // namespace
