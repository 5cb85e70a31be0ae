// The database proxy for local programs, in this process: the daemon's
// local IPC server on a real Unix socket (select loop in its own thread),
// the proxy on its queue, and this node the coordinator and only member,
// so that a program's begin, commit and rollback run a whole transaction
// here. Programs are raw socket clients that write CONFP requests.
//
// Threads as in the daemon: the select loop's thread serves the sockets and
// pops timers; one other thread, this test's, delivers the queues (as the
// daemon's event thread does) and runs the in-daemon client. The loop must
// not deliver events itself: two threads would then run handlers of one
// queue at once, which the daemon never does.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_confp.h"
#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_trans.h"
#include "cdb/cld_cdb_proxy.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/repl_recorder.h"
#include "lcomm/cl_local_srv.h"
#include "lcomm/support/lcomm_raw_client.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

using hmtest::LcommBody;
using hmtest::LcommFrame;
using hmtest::LcommRawClient;

// The death test's child runs the suite's set-up again and dies in it.
std::unique_ptr<hmtest::ScratchRun> scratch;
std::string sock_dir;
std::thread loop_thread;
cdbtest::ReplRecorder *recorder;
std::string env_dir;
int privilege = 40;

int test_privilege(const char *, const char *) { return privilege; }

// One CONFP request: type, the fixed words, an id and a path.
std::string request(uint32_t type, const std::string &id = std::string(48, '\0'), const std::string &path = "",
                    uint32_t cookie = 0, uint32_t lookup_flags = 0, uint32_t flags = 0, uint32_t pid = 0)
{
    std::string b(CONFP_HEADER_SIZE + 8, '\0');
    auto *p = reinterpret_cast<uint8_t *>(b.data());
    hm_put_be32(p + CONFP_OFF_TYPE, type);
    hm_put_be32(p + CONFP_OFF_VERSION, CONFP_VERSION);
    hm_put_be32(p + CONFP_OFF_MIN_VERSION, 1);
    memcpy(p + CONFP_OFF_ID, id.data(), 48);
    if (!path.empty()) {
        hm_put_be32(p + CONFP_OFF_A, pid);
        hm_put_be32(p + CONFP_OFF_B, uint32_t(b.size()));
        hm_put_be32(p + CONFP_OFF_D, lookup_flags);
        hm_put_be32(p + CONFP_OFF_E, cookie);
        hm_put_be32(p + CONFP_OFF_H, flags);
        b += path;
        b.push_back('\0');
    }
    return b;
}

struct Answer {
    uint32_t type = 0;
    uint32_t status = 0;
    std::string id;
    bool got = false;
};

class LocalProxy : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        scratch = std::make_unique<hmtest::ScratchRun>("cdb_proxy_", hmtest::ScratchRun::swept);
        ASSERT_TRUE(scratch->ok());
        sock_dir = scratch->dir();
        ASSERT_TRUE(scratch->platform("HMRUN=" + sock_dir + "\n"));
        hm_thread_set_threaded(1);
        recorder = new cdbtest::ReplRecorder;
        env_dir = cdbtest::repl_env_up();
        cdbtest::repl_nodes({1});
        cld_config_daemon_setup();
        cl_select_init_threadedness();
        cl_msg_init(0, nullptr);
        ASSERT_EQ(0, cl_local_srv_init());
        cdb_proxy_privilege = test_privilege;
        cdb_proxy_init();
        cl_local_srv_start(nullptr, nullptr, nullptr);
        cl_select_set_manage_events(0);
        loop_thread = std::thread([] { cl_select_loop(); });
    }
    static void TearDownTestSuite()
    {
        cl_select_stop(nullptr, nullptr);
        cl_select_wakeup();
        if (loop_thread.joinable())
            loop_thread.join();
        cl_select_set_manage_events(1);
        cdbtest::pump();
        cld_config_daemon_teardown();
        cdbtest::repl_env_down(env_dir);
        delete recorder;
        recorder = nullptr;
        cdb_proxy_privilege = nullptr;
        scratch.reset();
    }
    void SetUp() override
    {
        privilege = 40;
        cdb_proxy_begin_timeout = CDB_PROXY_BEGIN_TIMEOUT_SECS;
        cdb_proxy_callback_timeout = CDB_PROXY_CALLBACK_TIMEOUT_SECS;
    }
    void TearDown() override
    {
        // Closed programs' transactions are aborted; nothing stays open.
        for (int i = 0; i < 2000 && transactions.count != 0; i++) {
            cdbtest::pump();
            usleep(10000);
        }
        EXPECT_EQ(transactions.count, 0);
    }

    static LcommRawClient client()
    {
        LcommRawClient c = LcommRawClient::unix_socket(sock_dir + "/.hxcored_local_socket");
        EXPECT_GE(c.fd(), 0);
        return c;
    }
    // Sends one request to service 10 and runs the daemon's side until the
    // reply frame arrives (bounded); got false when none came.
    static Answer ask(LcommRawClient &c, const std::string &body, uint32_t seq = 5, int rounds = 3000)
    {
        LcommBody b;
        b.service = CL_LOCAL_SVC_CDB;
        b.sequence = seq;
        b.data = body;
        EXPECT_TRUE(c.send(b));
        return wait_answer(c, rounds);
    }
    // The next frame to the program while the daemon's side runs (bounded);
    // false when none came.
    static bool next_frame(LcommRawClient &c, LcommFrame *f, int rounds = 3000)
    {
        for (int i = 0; i < rounds; i++) {
            cdbtest::pump();
            if (c.recv(f, 10))
                return true;
        }
        return false;
    }
    // Whether the daemon closes the program's port (bounded).
    static bool closed_by_daemon(LcommRawClient &c, int rounds = 3000)
    {
        for (int i = 0; i < rounds; i++) {
            cdbtest::pump();
            if (c.closed_by_peer(10))
                return true;
        }
        return false;
    }
    static Answer wait_answer(LcommRawClient &c, int rounds = 3000)
    {
        Answer a;
        for (int i = 0; i < rounds; i++) {
            LcommFrame f;
            if (!next_frame(c, &f, 1))
                continue;
            if (f.hdr.op != LCOMM_OP_REPLY || f.data.size() < CONFP_OFF_ID + 4)
                continue;
            const auto *p = reinterpret_cast<const uint8_t *>(f.data.data());
            a.type = hm_get_be32(p + CONFP_OFF_TYPE);
            if (f.data.size() >= CONFP_HEADER_SIZE) {
                a.status = hm_get_be32(p + CONFP_OFF_F);
                a.id = f.data.substr(CONFP_OFF_ID, 48);
            }
            a.got = true;
            return a;
        }
        return a;
    }
    // Serves the daemon's queues until done() holds (bounded: a loaded,
    // sanitized run may be slow, a hang still ends).
    template <class Done> static void settle(Done done)
    {
        for (int i = 0; i < 4000 && !done(); i++) {
            cdbtest::pump();
            usleep(5000);
        }
    }
};

TEST_F(LocalProxy, PrivilegeDecidesWhichRequestsPass)
{
    struct Row {
        uint32_t type;
        bool monitor_passes;
    } rows[] = {
        {CONFP_LOOKUP_REQ, true},       {CONFP_REFRSH_REQ, true},  {CONFP_LOOKUP_KIDS_REQ, true},
        {CONFP_LOOKUP_LINKS_REQ, true}, {CONFP_DATA_VERSION_REQ, true}, {CONFP_ROLLBACK_REQ, true},
        {CONFP_COMMIT_REQ, false},      {CONFP_CREATE_REQ, false}, {CONFP_DELETE_REQ, false},
        {CONFP_UPDATE_REQ, false},      {CONFP_LINK_REQ, false},   {CONFP_CREATE_CALLBACK_REQ, false},
        {CONFP_DELETE_CALLBACK_REQ, false},
    };
    LcommRawClient c = client();
    for (int priv : {10, 40}) {
        privilege = priv;
        for (const Row &r : rows) {
            SCOPED_TRACE("type " + std::to_string(r.type) + " privilege " + std::to_string(priv));
            Answer a = ask(c, request(r.type, std::string(48, '\0'), "/x"));
            ASSERT_TRUE(a.got);
            bool refused = a.type == 2 && a.status == 1;
            EXPECT_EQ(refused, priv == 10 && !r.monitor_passes);
        }
    }
    // Without any privilege even a lookup is refused.
    privilege = 0;
    Answer a = ask(c, request(CONFP_LOOKUP_REQ, std::string(48, '\0'), "/x"));
    EXPECT_TRUE(a.got && a.type == 2 && a.status == 1);
}

TEST_F(LocalProxy, CommitAndRollbackAnswerByTheTransactionTheyName)
{
    LcommRawClient c = client();
    std::string unknown(48, '\x5a');
    Answer a = ask(c, request(CONFP_COMMIT_REQ, unknown));
    EXPECT_EQ(a.type, uint32_t(CONFP_COMMIT_REP));
    EXPECT_EQ(a.status, uint32_t(ENOENT));
    a = ask(c, request(CONFP_ROLLBACK_REQ, unknown));
    EXPECT_EQ(a.type, uint32_t(CONFP_ROLLBACK_REP));
    EXPECT_EQ(a.status, uint32_t(ENOENT));

    // A begin goes to the coordinator and is answered with the new id.
    Answer b = ask(c, request(CONFP_BEGIN_REQ));
    ASSERT_TRUE(b.got);
    EXPECT_EQ(b.type, uint32_t(CONFP_BEGIN_REP));
    EXPECT_EQ(b.status, 0u);
    EXPECT_NE(b.id, std::string(48, '\0'));

    // A second begin while it is open: the engine's refusal, no new record.
    LcommRawClient other = client();
    Answer second = ask(other, request(CONFP_BEGIN_REQ));
    EXPECT_EQ(second.type, uint32_t(CONFP_BEGIN_REP));
    EXPECT_NE(second.status, 0u);
    EXPECT_EQ(transactions.count, 1);

    // Another program cannot end it.
    Answer foreign = ask(other, request(CONFP_COMMIT_REQ, b.id));
    EXPECT_EQ(foreign.type, uint32_t(CONFP_COMMIT_REP));
    EXPECT_EQ(foreign.status, uint32_t(EBUSY));

    // The owner's commit carries at least the data version: committed on
    // every member (here this node), one version higher, and gone.
    uint32_t version = cdb_data_version;
    a = ask(c, request(CONFP_COMMIT_REQ, b.id));
    EXPECT_EQ(a.type, uint32_t(CONFP_COMMIT_REP));
    EXPECT_EQ(a.status, 0u);
    settle([&] { return cdb_data_version == version + 1 && transactions.count == 0; });
    EXPECT_EQ(cdb_data_version, version + 1);
    EXPECT_EQ(transactions.count, 0);

    // A rollback ends a begun transaction with 0.
    b = ask(c, request(CONFP_BEGIN_REQ));
    ASSERT_EQ(b.status, 0u);
    a = ask(c, request(CONFP_ROLLBACK_REQ, b.id));
    EXPECT_EQ(a.type, uint32_t(CONFP_ROLLBACK_REP));
    EXPECT_EQ(a.status, 0u);
    settle([&] { return transactions.count == 0; });
    EXPECT_EQ(transactions.count, 0);
}

TEST_F(LocalProxy, ACommitWhileTheBeginIsStillOutIsRefusedWithBusy)
{
    // No coordinator reachable: the begin waits for the next reformation.
    uint32_t coordinator = config_coordinator;
    config_coordinator = 0;
    LcommRawClient c = client();
    Answer none = ask(c, request(CONFP_BEGIN_REQ), 5, 20);
    EXPECT_FALSE(none.got);
    ASSERT_EQ(transactions.count, 1);
    cdb_trans *t = cdb_first<cdb_trans>(&transactions);
    std::string id(reinterpret_cast<const char *>(&t->id), 48);
    EXPECT_EQ(t->state, uint32_t(CDB_DB_TRANS_BEGINNING));
    EXPECT_EQ(cdb_proxy_suspended, 1);

    Answer busy = ask(c, request(CONFP_COMMIT_REQ, id), 6);
    EXPECT_EQ(busy.type, uint32_t(CONFP_COMMIT_REP));
    EXPECT_EQ(busy.status, uint32_t(EBUSY));
    Answer rb = ask(c, request(CONFP_ROLLBACK_REQ, id), 7);
    EXPECT_EQ(rb.type, uint32_t(CONFP_ROLLBACK_REP));
    EXPECT_EQ(rb.status, uint32_t(EBUSY));
    EXPECT_EQ(t->state, uint32_t(CDB_DB_TRANS_BEGINNING));

    // The program goes away while its begin is held; when the coordinator
    // is back the begin completes and the transaction is aborted, nobody
    // answered.
    uint32_t ports = cl_local_srv_port_count();
    c.close_now();
    settle([&] { return cl_local_srv_port_count() < ports; });
    // The close's notice is on the proxy's queue: served before the resume.
    int rounds = 0;
    settle([&] { return ++rounds > 40; });
    config_coordinator = coordinator;
    config_incarnation++;
    cdb_proxy_resume();
    settle([&] { return transactions.count == 0; });
    EXPECT_EQ(transactions.count, 0);
    config_incarnation--;
}

TEST_F(LocalProxy, CallbacksAreRegisteredOncePerPortCookieFlagsAndPath)
{
    LcommRawClient c = client();
    uint32_t before = cdb_proxy_callback_count();
    Answer a = ask(c, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cb", 9, 0));
    EXPECT_EQ(a.type, uint32_t(CONFP_CREATE_CALLBACK_REP));
    EXPECT_EQ(a.status, 0u);
    a = ask(c, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cb", 9, 0));
    EXPECT_EQ(a.status, uint32_t(EEXIST));
    a = ask(c, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cb", 9, 1));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(cdb_proxy_callback_count(), before + 2);

    // Ids never come out as 0, also when the counter wraps.
    next_available_cdb_proxy_callback_id = 0xFFFFFFFFu;
    a = ask(c, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/wrap", 9, 0));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(next_available_cdb_proxy_callback_id, 1u);

    a = ask(c, request(CONFP_DELETE_CALLBACK_REQ, std::string(48, '\0'), "/cb", 9, 1));
    EXPECT_EQ(a.type, uint32_t(CONFP_DELETE_CALLBACK_REP));
    EXPECT_EQ(a.status, 0u);
    a = ask(c, request(CONFP_DELETE_CALLBACK_REQ, std::string(48, '\0'), "/cb", 9, 1));
    EXPECT_EQ(a.status, uint32_t(ENOENT));

    // The port closes: its callbacks go.
    c.close_now();
    for (int i = 0; i < 2000 && cdb_proxy_callback_count() != before; i++) {
        cdbtest::pump();
        usleep(10000);
    }
    EXPECT_EQ(cdb_proxy_callback_count(), before);
}

// An in-daemon transaction of creates, run to its end: its result.
int daemon_commit(const std::vector<std::string> &paths)
{
    cl_event_queue *q = cl_create_event_queue("test client", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_config_handle *h = nullptr;
    int key = 0;
    auto next_result = [&](int *out) {
        for (int i = 0; i < 1000; i++) {
            cdbtest::pump();
            if (cl_event *e = cl_first_event(q)) {
                cl_remove_event(q, e);
                *out = static_cast<cdb_trans_result *>(cl_get_event(e))->result;
                cl_delete_event(e);
                return true;
            }
            usleep(5000);
        }
        return false;
    };
    int result = -1;
    if (cl_config_connect(nullptr, &h, 1, nullptr, nullptr) == 0 &&
        cl_config_begin_transaction_e(h, &key, q, nullptr) == 0 && next_result(&result) && result == 0) {
        for (const std::string &p : paths) {
            cl_config_object *co = cl_config_allocate_object();
            cl_config_set_name(co, p.c_str());
            cl_config_set_value(co, "v", 2);
            EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << p;
            cl_config_destroy_object(co);
        }
        result = -1;
        if (cl_config_commit_transaction_e(h, &key, q, nullptr) != 0 || !next_result(&result))
            result = -2;
    }
    if (h)
        cl_config_disconnect(&h, nullptr);
    cdbtest::pump();
    cl_delete_event_queue(q);
    return result;
}

TEST_F(LocalProxy, AProgramSilentOnABegunTransactionHasItAborted)
{
    cdb_proxy_begin_timeout = 1;
    LcommRawClient c = client();
    Answer b = ask(c, request(CONFP_BEGIN_REQ));
    // Begun (its one-second timer may already have run out on a slow run).
    ASSERT_EQ(b.status, 0u);
    for (int i = 0; i < 2000 && transactions.count != 0; i++) {
        cdbtest::pump();
        usleep(10000);
    }
    EXPECT_EQ(transactions.count, 0);
    // Its late commit finds nothing.
    Answer late = ask(c, request(CONFP_COMMIT_REQ, b.id));
    EXPECT_EQ(late.type, uint32_t(CONFP_COMMIT_REP));
    EXPECT_EQ(late.status, uint32_t(ENOENT));
}

TEST_F(LocalProxy, CallbacksSeeThePhasesTheyAskForAndSilenceInThePrepareIsAVeto)
{
    // An asynchronous callback is told of the commit only.
    LcommRawClient async = client();
    Answer a = ask(async, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cba/*", 3, 0,
                                  CDB_PROXY_CALLBACK_ASYNC));
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(daemon_commit({"/cba", "/cba/x"}), 0);
    LcommFrame f;
    ASSERT_TRUE(next_frame(async, &f));
    EXPECT_EQ(f.hdr.op, LCOMM_OP_MESSAGE);
    ASSERT_GE(f.data.size(), 36u);
    const auto *p = reinterpret_cast<const uint8_t *>(f.data.data());
    EXPECT_EQ(hm_get_be32(p), uint32_t(CONFP_CALLBACK_REQ));
    EXPECT_EQ(hm_get_be32(p + 28), 3u);                 // its cookie
    EXPECT_EQ(hm_get_be32(p + 32), uint32_t(CDB_PHASE_COMMIT));
    EXPECT_FALSE(next_frame(async, &f, 20)) << "one message only";

    // A program that does not answer the prepare refuses the change; its
    // port is dropped and the daemon goes on.
    cdb_proxy_callback_timeout = 1;
    LcommRawClient silent = client();
    a = ask(silent, request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cbs/*", 4, 0));
    ASSERT_EQ(a.status, 0u);
    uint32_t version = cdb_data_version;
    EXPECT_EQ(daemon_commit({"/cbs", "/cbs/x"}), ETIMEDOUT);
    EXPECT_EQ(cdb_data_version, version);
    ASSERT_TRUE(next_frame(silent, &f));
    EXPECT_EQ(f.hdr.op, LCOMM_OP_REQUEST);
    ASSERT_GE(f.data.size(), 36u);
    EXPECT_EQ(hm_get_be32(reinterpret_cast<const uint8_t *>(f.data.data()) + 32), uint32_t(CDB_PHASE_PREPARE));
    EXPECT_TRUE(closed_by_daemon(silent));
    // The next transaction goes through.
    EXPECT_EQ(daemon_commit({"/after"}), 0);
    EXPECT_EQ(cdb_data_version, version + 1);
}

// A program that registers a callback on /cbc/* claiming its own pid,
// accepts every prepare and stays silent on the commit; on SIGABRT it
// leaves the file `marker` and ends.
std::string abort_marker;
void on_abort(int)
{
    int fd = open(abort_marker.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0)
        close(fd);
    _exit(0);
}

pid_t silent_on_commit_program()
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    signal(SIGABRT, on_abort);
    LcommRawClient c = LcommRawClient::unix_socket(sock_dir + "/.hxcored_local_socket");
    LcommBody b;
    b.service = CL_LOCAL_SVC_CDB;
    b.sequence = 1;
    b.data = request(CONFP_CREATE_CALLBACK_REQ, std::string(48, '\0'), "/cbc/*", 6, 0, 0, uint32_t(getpid()));
    if (!c.send(b))
        _exit(1);
    for (int i = 0; i < 3000; i++) {
        LcommFrame f;
        if (!c.recv(&f, 100)) {
            if (c.closed_by_peer(0)) {
                // The daemon drops the port before it sends the signal:
                // stay for it (bounded) rather than end first.
                for (int j = 0; j < 300; j++)
                    usleep(100000);
                _exit(3);
            }
            continue;
        }
        if (f.hdr.op != LCOMM_OP_REQUEST || f.data.size() < 36)
            continue;
        if (hm_get_be32(reinterpret_cast<const uint8_t *>(f.data.data()) + 32) != CDB_PHASE_PREPARE)
            continue; // silent on the commit
        std::string r(72, '\0');
        hm_put_be32(reinterpret_cast<uint8_t *>(r.data()), CONFP_CALLBACK_REP);
        hm_put_be32(reinterpret_cast<uint8_t *>(r.data()) + 8, 1);
        LcommBody rep;
        rep.op = LCOMM_OP_REPLY;
        rep.service = CL_LOCAL_SVC_CDB;
        rep.sequence = f.hdr.sequence;
        rep.data = r;
        c.send(rep);
    }
    _exit(2);
}

// In this suite (its set-up binds the local server once per process).
TEST_F(LocalProxy, ACallbackSilentInTheCommitIsAbortedAndTheDaemonStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string marker = "/tmp/cdb_proxy_abort_" + std::to_string(getpid());
    unlink(marker.c_str());
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            abort_marker = "/tmp/cdb_proxy_abort_" + std::to_string(getppid());
            cdb_proxy_callback_timeout = 1;
            pid_t program = silent_on_commit_program();
            for (int i = 0; i < 3000 && cdb_proxy_callback_count() == 0; i++) {
                cdbtest::pump();
                usleep(10000);
            }
            daemon_commit({"/cbc", "/cbc/x"});
            for (int i = 0; i < 3000; i++) {
                cdbtest::pump();
                usleep(10000);
            }
            kill(program, SIGKILL);
        },
        "external process has timed out");
    bool marked = false;
    for (int i = 0; i < 500 && !marked; i++) {
        marked = access(marker.c_str(), F_OK) == 0;
        usleep(20000);
    }
    EXPECT_TRUE(marked) << "the program was not sent SIGABRT";
    unlink(marker.c_str());
}

} // namespace
