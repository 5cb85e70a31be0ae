// The quorum-server resolve machine against the test server on loopback:
// the coordinator's "get" and "set", the other members' verifies (sent
// into the connection by the server script), held verifies, duplicates on
// two paths, failures, time-outs and the device coming back.
#include "quorum/support/qs_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qtest;

class QsResolve : public QsClientTest {
  protected:
    // Server on 127.0.0.1 (and 127.0.0.2 with `two`), client configured and ready.
    void start(bool two = false, uint32_t local = 1)
    {
        std::vector<std::string> args = {"--addr", "127.0.0.1"};
        if (two) {
            args.push_back("--addr");
            args.push_back("127.0.0.2");
        }
        server = std::make_unique<TestServer>(args);
        ASSERT_TRUE(server->ok());
        configure(two ? "127.0.0.1,127.0.0.2" : "127.0.0.1",
                  {{"quorum_polling_interval", "30"}, {"quorum_timeout", "0.5"}}, local);
        ASSERT_TRUE(run_until([&] {
            return conn(0).state == QS_READY && (!two || conn(1).state == QS_READY);
        }));
    }
    // A verify request from the server on connection 1 (the first accepted).
    void verify(const std::string &vinfo, uint32_t lk, const char *op2 = "get", const char *reqn = "900",
                const char *lid = "/hm/alpha")
    {
        server->cmd(std::string("send 1 op=vrfy|;\\nop=") + op2 + "|;\\nreqN=" + reqn + "|;\\nlid=" + lid +
                    "|;\\nvinfo=" + vinfo + "|;\\nlkMsgSeq=" + std::to_string(lk) + "|;\\n@");
    }
    int sent_replies(const std::string &stat) { return server->count("RECV", "op=vrfyR|;\\n") ?
        server->count("RECV", "stat=" + stat + "|;\\n") : 0; }
    bool settle(const std::function<bool()> &pred) { return run_until(pred, 15000); }

    std::unique_ptr<TestServer> server;
};

TEST_F(QsResolve, CoordinatorGetOnTwoPathsGrantedOnce)
{
    start(true);
    uint32_t before = resolve_view().next_request_number;
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 3}, 1, 7));
    EXPECT_EQ(QS_GETTING, resolve_view().state);
    EXPECT_EQ(500000u, resolve_view().last_timer_usec);
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_SATISFIED, 0) >= 1; }));
    // One "get" per ready connection, both with one number.
    std::string body = "op=get|;\\nreqN=" + std::to_string(before) +
                       "|;\\nlid=/hm/alpha|;\\ndevNam=|;\\nfrom=n1|;\\nappls=n1|n3|;\\nvinfo=7,1,1,3|;\\nlkMsgSeq=1|;\\n";
    // The server notes the second path's request in its own time.
    settle([&] { return server->count("RECV", body) >= 2; });
    EXPECT_EQ(2, server->count("RECV", body));
    EXPECT_EQ(before + 1, resolve_view().next_request_number);
    // The server answered on both paths: the second copy is a duplicate.
    ASSERT_TRUE(settle([&] { return logs.count("Discarding duplicate message") >= 1; }));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    EXPECT_EQ(1, resolve_view().lock_state_known);
    EXPECT_EQ(1, count_reports(CL_QUORUM_SATISFIED, 0));
    EXPECT_EQ(1, logs.count("Attempt to get quorum server lock /hm/alpha at 127.0.0.1 succeeded"));
}

TEST_F(QsResolve, CoordinatorWithoutReadyServerFailsAtOnce)
{
    configure("127.0.0.1", {{"quorum_timeout", "0.5"}}); // nobody listens
    ASSERT_TRUE(run_until([&] { return conn(0).state == QS_RECONNECT_WAIT; }));
    EXPECT_EQ(CL_QUORUM_FAILED, resolve({1, 2}, 1, 3));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    EXPECT_EQ(1, logs.count("Cannot resolve quorum, server is not ready"));
    // A reset by the coordinator still answers satisfied.
    EXPECT_EQ(CL_QUORUM_SATISFIED, reset({1, 2}, 1, 4));
}

TEST_F(QsResolve, DeniedAndFailedGet)
{
    start();
    server->cmd("stat get lock_denied");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 5));
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_DENIED, 0) == 1; }));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    server->cmd("stat get disk on fire");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 6));
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_FAILED, 0) == 1; }));
    EXPECT_EQ(QS_GETTING, resolve_view().state); // stays, without timer
    EXPECT_EQ(1, logs.count("failed. Reason:disk on fire"));
}

TEST_F(QsResolve, LockRequestTimeOutFailsAndRebuildsConnections)
{
    start();
    server->cmd("silent 1");
    int accepts = server->count("ACCEPT", "");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 5));
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_FAILED, 1) == 1; }));
    EXPECT_EQ(1, logs.count("Attempt to get quorum server lock /hm/alpha at 127.0.0.1 timed out"));
    ASSERT_TRUE(settle([&] { return server->count("ACCEPT", "") > accepts; }));
    EXPECT_EQ(0, resolve_view().lock_state_known);
}

TEST_F(QsResolve, NonCoordinatorConfirmsAMatchingVerify)
{
    start(false, 2);
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 8));
    EXPECT_EQ(QS_ALLOWING_GET, resolve_view().state);
    EXPECT_EQ(0, server->count("RECV", "op=get"));
    verify("8,1,1,2", 1);
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_SATISFIED, 0) == 1; }));
    // The answer reaches the server after the report: waited for.
    EXPECT_TRUE(settle([&] {
        return server->count("RECV", "op=vrfyR|;\\nrepN=900|;\\nlid=/hm/alpha|;\\nstat=ok|;\\nlkMsgSeq=1|;\\n") == 1;
    }));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    // Another view of the same sequence, another lock id, an older sequence.
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 9));
    verify("9,1,1,2,3", 2, "get", "901");
    verify("9,1,1,2", 3, "get", "902", "/hm/other");
    verify("4,1,1,2", 4, "get", "903");
    verify("4,1,1,2", 4, "get", "904"); // duplicate lkMsgSeq: dropped
    ASSERT_TRUE(settle([&] { return server->count("RECV", "stat=verify_info_mismatch") == 2; }));
    run_for(200);
    EXPECT_EQ(2, server->count("RECV", "stat=verify_info_mismatch"));
    EXPECT_EQ(1, logs.count("not this cluster's lock"));
    EXPECT_EQ(1, logs.count("Discarding duplicate message 4"));
    EXPECT_EQ(QS_ALLOWING_GET, resolve_view().state);
}

TEST_F(QsResolve, HeldVerifies)
{
    start(false, 2);
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 8));
    // 9 arrives at 8: held.
    verify("9,1,1,2", 1, "get", "901");
    ASSERT_TRUE(settle([&] { return resolve_view().state == QS_VERIFYING_GET; }));
    EXPECT_EQ(1, resolve_view().verify_held);
    // A request below the held sequence keeps it held.
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 8));
    EXPECT_EQ(QS_VERIFYING_GET, resolve_view().state);
    // The resolve for 9 answers it "ok" and is satisfied at once.
    EXPECT_EQ(CL_QUORUM_SATISFIED, resolve({1, 2}, 1, 9));
    ASSERT_TRUE(settle([&] { return server->count("RECV", "repN=901|;\\nlid=/hm/alpha|;\\nstat=ok") == 1; }));

    // 11 held, then a resolve for 12: "verify_info_mismatch".
    verify("11,1,1,2", 2, "set", "902");
    ASSERT_TRUE(settle([&] { return resolve_view().state == QS_VERIFYING_SET; }));
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 12));
    ASSERT_TRUE(settle([&] { return server->count("RECV", "repN=902|;\\nlid=/hm/alpha|;\\nstat=verify_info_mismatch") == 1; }));
    EXPECT_EQ(QS_ALLOWING_GET, resolve_view().state);

    // 13 then 14: 13 refused, 14 held; a duplicate sequence is dropped.
    verify("13,1,1,2", 3, "get", "903");
    verify("14,1,1,2", 4, "get", "904");
    verify("14,1,1,2", 5, "get", "905");
    ASSERT_TRUE(settle([&] { return server->count("RECV", "repN=903|;\\nlid=/hm/alpha|;\\nstat=verify_info_mismatch") == 1; }));
    run_for(200);
    EXPECT_EQ(0, server->count("RECV", "repN=904|;"));
    EXPECT_EQ(0, server->count("RECV", "repN=905|;"));
    EXPECT_EQ(1, logs.count("Discarding verify with duplicate sequence 14"));
    EXPECT_EQ(QS_VERIFYING_GET, resolve_view().state);

    // The device goes down with 14 held: a resolve (even for 14) cannot
    // answer it; it is dropped and the state goes IDLE.
    server->cmd("stat versn no");
    server->cmd("close 1");
    ASSERT_TRUE(settle([&] { return resolve_view().device_ready == 0; }));
    EXPECT_EQ(CL_QUORUM_FAILED, resolve({1, 2}, 1, 14));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    EXPECT_EQ(0, resolve_view().verify_held);
}

TEST_F(QsResolve, FailedSetIsSentAgainAfterTenSeconds)
{
    start();
    server->cmd("stat set try later");
    EXPECT_EQ(CL_QUORUM_SATISFIED, reset({1, 2}, 1, 5));
    ASSERT_TRUE(settle([&] { return resolve_view().state == QS_RESET_WAIT; }));
    EXPECT_EQ(10000000u, resolve_view().last_timer_usec);
    server->cmd("stat set");
    ASSERT_TRUE(run_until([&] { return logs.count("Attempt to set quorum server lock /hm/alpha at 127.0.0.1 succeeded") == 1; },
                          15000));
    // The server's lines reach the test through its reader thread, which
    // may not yet have read the second request's line.
    settle([&] { return server->count("RECV", "op=set|;") >= 2; });
    EXPECT_EQ(2, server->count("RECV", "op=set|;"));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
}

TEST_F(QsResolve, ServerBackWhileHoldingTheLockSendsSet)
{
    start();
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 5));
    ASSERT_TRUE(settle([&] { return count_reports(CL_QUORUM_SATISFIED, 0) == 1; }));
    EXPECT_EQ(1, resolve_view().lock_state_known);
    server->cmd("close 1");
    ASSERT_TRUE(settle([&] { return server->count("RECV", "op=set|;") == 1; }));
    EXPECT_EQ(1, logs.count("Device status is UP. Initiate reset"));
    ASSERT_TRUE(settle([&] { return resolve_view().state == QS_IDLE; }));
}

TEST_F(QsResolve, UnexpectedRepliesAreDropped)
{
    start();
    // A reply with no request outstanding, then one above the outstanding number.
    server->cmd("send 1 op=rply|;\\nrepN=77|;\\nstat=granted|;\\nlkMsgSeq=50|;\\n@");
    ASSERT_TRUE(settle([&] { return logs.count("Discarding reply message 77") == 1; }));
    server->cmd("silent 1");
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 5));
    uint32_t pending = resolve_view().next_request_number - 1;
    server->cmd("send 1 op=rply|;\\nrepN=" + std::to_string(pending + 5) + "|;\\nstat=granted|;\\nlkMsgSeq=51|;\\n@");
    server->cmd("send 1 op=rply|;\\nrepN=" + std::to_string(pending - 1) + "|;\\nstat=granted|;\\nlkMsgSeq=52|;\\n@");
    run_for(200);
    EXPECT_EQ(QS_GETTING, resolve_view().state);
    EXPECT_EQ(0, count_reports(CL_QUORUM_SATISFIED, 0));
    EXPECT_EQ(1, logs.count("no such request outstanding"));
    EXPECT_EQ(1, logs.count("Reply to old request"));
    // "lock_denied" to a "set" is dropped too.
    server->cmd("silent 0");
    EXPECT_EQ(CL_QUORUM_SATISFIED, reset({1, 2}, 1, 6));
    pending = resolve_view().next_request_number - 1;
    server->cmd("send 1 op=rply|;\\nrepN=" + std::to_string(pending) + "|;\\nstat=lock_denied|;\\nlkMsgSeq=53|;\\n@");
    ASSERT_TRUE(settle([&] { return logs.count("Discard lock_denied reply") == 1; }));
    EXPECT_EQ(0, count_reports(CL_QUORUM_DENIED, 0));
}

// Another node's coordinator asks the test server for the lock: the server
// verifies with this node (a member of "appls"), which confirms, and grants.
TEST_F(QsResolve, ServerVerifiesAnotherCoordinatorsGetWithThisNode)
{
    start(false, 2);
    EXPECT_EQ(CL_QUORUM_IN_PROGRESS, resolve({1, 2}, 1, 8));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1238);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    const std::string text = "op=versn|;\nreqN=1|;\nversn=2|;\n@op=appID|;\nreqN=2|;\nappID=n1|;\noldID=1|;\n"
                             "lid=/hm/alpha|;\nlkTyp=immdLk|;\n@op=get|;\nreqN=3|;\nlid=/hm/alpha|;\ndevNam=|;\n"
                             "from=n1|;\nappls=n1|n2|;\nvinfo=8,1,1,2|;\nlkMsgSeq=1|;\n@";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    ASSERT_TRUE(settle([&] { return server->count("SENT", "repN=3|;\\nstat=granted") == 1; }));
    EXPECT_EQ(1, server->count("RECV", "op=vrfyR|;\\nrepN="));
    EXPECT_EQ(1, server->count("RECV", "stat=ok|;\\n"));
    EXPECT_EQ(1, count_reports(CL_QUORUM_SATISFIED, 0));
    EXPECT_EQ(QS_IDLE, resolve_view().state);
    close(fd);
}

} // namespace
