// The real hxdrilld under the real hxcored on one harness node, with the
// primary packages p1, p2 and their rehearsal packages DRxR_1, DRxR_2
// configured on the node (none of them started), and the storage script's
// stand-in run by /bin/sh (tests/drill/standins/hxdrillstorage):
//  - hxcored starts it and it answers "init"; hxdrillshow -n prints its
//    record (only "result" "0" before any rehearsal); operation 2 and a
//    body that is no request are answered 22 and it goes on serving;
//  - "/rehearsal" through the commands' record operations on the node's
//    real database: created, a second record appended, the first deleted
//    (the second stays in place), the last deleted (the object goes);
//    hxdrillshow -a prints a rehearsal being started before the records;
//  - a rehearsal of p1 for this node is queued (82 and 4) and its storage
//    stand-in started; killed with kill -9, hxdrilld is restarted by
//    hxcored, which logs its warning, and the new daemon takes the record
//    back with STARTING turned into FAILED|RESTARTED;
//  - a detaching node halt sends it a plain "shutdown", answered;
//  - hxdrillstart with the preparation tool's stand-in and a failing
//    hxdeploy stand-in stores the record with its packages failed;
//    hxdrillclear then deletes it with the rehearsal's directory.
// Another case starts hxdrilld itself beside a hxcored that does not:
// "detached_shutdown" ends it without an answer (exit 0).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "cl_uds/cl_uds_client.h"
#include "cmdcln/cln_request.h"
#include "config/model/cf_cache.h"
#include "drill/drill.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utd/cl_utd2.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kStart = 90s;

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

class DrillDaemon : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h.set_packages({{"p1", 1, {0}, {}, 0}, {"p2", 2, {0}, {}, 0}, {"DRxR_1", 101, {0}, {}, 0},
                        {"DRxR_2", 102, {0}, {}, 0}});
        h.use_hxcfgd();
        h.prepare(0);
        const std::string tools = c.node_dir(0) + "/tools";
        ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
        ASSERT_EQ(0, symlink(bin("tests/drill/hxdrillstorage").c_str(), (tools + "/hxdrillstorage").c_str()));
        storage_dir = tools;
        c.set_platform_var(0, "HXDRILL_PYTHON_PATH", "/bin/sh");
        c.set_platform_var(0, "HXDRILLSTORAGE_PATH", tools + "/hxdrillstorage");
        c.set_platform_var(0, "HXDRILLD_LOG_FILE", drill_log());
        c.set_platform_var(0, "HXDRILLD_LOG_LEVEL", "5");
    }
    void TearDown() override
    {
        // The storage stand-in outlives a killed daemon.
        pid_t p = atoi(hmtest::slurp(storage_dir + "/hxdrillstorage.pid").c_str());
        if (p > 1 && hmtest::slurp("/proc/" + std::to_string(p) + "/cmdline").find("hxdrillstorage") !=
                         std::string::npos)
            kill(p, SIGKILL);
    }
    void start_node()
    {
        h.start_all(1);
        ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return hmtest::count_log_lines(log(), "Ready") >= 1; }))
            << h.log(0) << log();
    }
    std::string drill_log() { return c.logdir(0) + "/hxdrilld.log"; }
    std::string log() { return hmtest::slurp(drill_log()); }
    size_t count(const std::string &needle) { return hmtest::count_of(log(), needle); }
    hmtest::CommandResult cmd(const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = words;
        argv[0] = bin(words[0]);
        return c.run(0, argv, 60s);
    }
    // The daemon's record as hxdrillshow -n prints it.
    std::string shown()
    {
        auto r = cmd({"hxdrillshow", "-n"});
        return r.status == 0 ? r.output : "exit " + std::to_string(r.status) + ": " + r.output;
    }
    // The record operations of the commands, run as a command on the node.
    std::string records(const std::function<std::string()> &fn)
    {
        return hmtest::run_command_client(c, 0, "hxdrillstart", CF_INIT_CACHE_TARGETS, fn);
    }
    static yo *record(const std::string &id, const std::string &target, const std::vector<std::string> &passed)
    {
        yo *r = yo_map_create();
        drill::set_str(r, "rehearsal_id", id.c_str());
        drill_set_string_list(r, "targets", {target});
        drill_set_string_list(r, "passed_packages", passed);
        return r;
    }
    // The ids of the stored "/rehearsal" in order ("" without the object).
    std::string stored_ids()
    {
        std::string t = h.stored(0, "/rehearsal");
        if (t.empty() || t == "?")
            return t;
        yo *v = drill::map_from_value(t.data(), t.size());
        std::string ids;
        for (yo *r : drill::maps(drill::list(v, "rehearsal_ids")))
            ids += std::string(ids.empty() ? "" : ",") + drill::str(r, "rehearsal_id");
        if (v != nullptr)
            yo_delete(&v);
        return ids;
    }
    TestCluster c{1};
    HxcoredNodes h{c};
    std::string storage_dir;
};

TEST_F(DrillDaemon, ServesItsChannelItsClientsAndTheRehearsalRecord)
{
    start_node();
    // "Ready" comes before the loop reads hxcored's first message.
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return count("Sending init_ack acknowledgement.\n") >= 1; })) << log();
    EXPECT_EQ(1u, count("Sending init_ack acknowledgement.\n")) << log();
    EXPECT_EQ("--- v1\nresult: 0\n\n", shown());

    const std::string garbage = std::string("\x01\x02 \"not yo") + '\0';
    const std::string op2 = std::string("operation: 2\n") + '\0', op1 = std::string("operation: 1\n") + '\0';
    std::string replies = hmtest::uds_replies(c, 0, "hxdrilld", {garbage, op2, op1});
    EXPECT_EQ("--- v1|result: 22|\n--- v1|result: 22|\n--- v1|result: 0|\n", replies) << log();
    EXPECT_EQ(2u, count("ERROR: Invalid type of request message.\n"));

    // The record on the node's database: two records kept in order, then
    // deleted one at a time. Their target is another node: nothing queued.
    std::string out = records([&] {
        std::string t;
        for (const char *id : {"r1", "r2"}) {
            yo *r = record(id, "elsewhere", {"p1"});
            t += std::to_string(create_rehearsal_object(r, nullptr)) + " ";
            yo_delete(&r);
        }
        return t;
    });
    EXPECT_EQ("0 0 ", out);
    EXPECT_EQ("r1,r2", stored_ids());
    // The report on the node: the rehearsal being started first, then the
    // records, whose target is no member (not asked) and whose package no
    // target reported.
    const std::string drr = c.hmrun(0) + "/DRxR";
    ASSERT_TRUE(mkdir(drr.c_str(), 0755) == 0 || errno == EEXIST);
    std::ofstream(drr + "/.starting.r3") << "";
    auto a = cmd({"hxdrillshow", "-a"});
    unlink((drr + "/.starting.r3").c_str());
    EXPECT_EQ(0, a.status) << a.output;
    EXPECT_EQ(0u, a.output.find("rehearsal_id:r3|id=r3\nrehearsal_id:r3|status=starting\n\nrehearsal_id:r1|id=r1\n"))
        << a.output;
    for (const char *id : {"r1", "r2"}) {
        EXPECT_NE(std::string::npos, a.output.find(std::string("rehearsal_id:") + id + "|status=unknown\n")) << a.output;
        EXPECT_NE(std::string::npos,
                  a.output.find(std::string("rehearsal_id:") + id + "|package:p1|rehearsal_package=DRxR_1\n"))
            << a.output;
    }
    for (const char *id : {"r1", "r2"}) {
        out = records([&] {
            drill_handle dh;
            if (setup_rehearsal_handle("hxdrillclear", &dh, nullptr) != 0)
                return std::string("setup failed");
            cl_config_abort_transaction(dh.config, nullptr);
            yo *v = drill_read_object(dh.config, nullptr);
            int rc = v != nullptr ? delete_rehearsal_object(v, dh.config, id, nullptr) : -2;
            if (v != nullptr)
                yo_delete(&v);
            drill_close_handle(&dh);
            return std::to_string(rc);
        });
        EXPECT_EQ("0", out) << id;
        EXPECT_EQ(std::string(id) == "r1" ? "r2" : "", stored_ids()) << id;
    }
    // The change callbacks are not waited for by the commits: the last one
    // may still be on its way.
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return count("All rehearsal IDs are deleted.\n") >= 1; })) << log();
    EXPECT_EQ(0u, count("Local node is in target list.")) << log();
    // Every change looks at each record of the object: r1, then r1 and r2,
    // then r2 again once r1 is gone.
    EXPECT_EQ(4u, count("Local node not in target list.")) << log();
    EXPECT_EQ(1u, count("All rehearsal IDs are deleted.\n")) << log();
}

TEST_F(DrillDaemon, AKilledDaemonIsRestartedAndTakesItsRecordBack)
{
    std::ofstream(storage_dir + "/hxdrillstorage.sleep") << "300\n";
    start_node();
    const std::string host = c.hostname(0);
    std::string out = records([&] {
        yo *r = record("r1", host, {"p1"});
        int rc = create_rehearsal_object(r, nullptr);
        yo_delete(&r);
        return std::to_string(rc);
    });
    ASSERT_EQ("0", out);
    // Queued at 82 and 4, the storage stand-in running.
    const std::string running = std::to_string(82u | RHL_PKG_COMMAND_STATUS_RUNNING);
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::slurp(storage_dir + "/hxdrillstorage.calls").find("START p1 r1 2 ") != std::string::npos;
    })) << log();
    std::string s = shown();
    EXPECT_NE(std::string::npos, s.find("rh_overall_status: 4\n")) << s;
    EXPECT_NE(std::string::npos, s.find("pkg_rehearsal_status: " + running + "\n")) << s;
    EXPECT_NE(std::string::npos, s.find("rehearsal_pkg_name: DRxR_1\n")) << s;
    EXPECT_NE(std::string::npos, s.find("target_node: " + host + "\n")) << s;

    pid_t old = pid_t(atoi(hmtest::slurp(c.hmrun(0) + "/hxdrilld.pid").c_str()));
    ASSERT_GT(old, 1);
    ASSERT_EQ(0, kill(old, SIGKILL));
    ASSERT_TRUE(h.wait_log(0, "WARNING: hxdrilld was killed by an external process, restarting hxdrilld...\n", 60s))
        << h.log(0);
    ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return hmtest::count_log_lines(log(), "Ready") >= 2; })) << log();
    EXPECT_NE(old, pid_t(atoi(hmtest::slurp(c.hmrun(0) + "/hxdrilld.pid").c_str())));
    s = shown();
    const uint32_t restarted = RHL_STATUS_FAILED | RHL_STATUS_RESTARTED;
    const uint32_t pkg = RHL_PKG_COMPUTE_PASSED | RHL_PKG_NETWORK_PASSED | RHL_PKG_STORAGE_FAILED | RHL_PKG_COMPLETE;
    EXPECT_NE(std::string::npos, s.find("rh_overall_status: " + std::to_string(restarted) + "\n")) << s;
    EXPECT_NE(std::string::npos, s.find("pkg_rehearsal_status: " + std::to_string(pkg) + "\n")) << s;

    // A detaching halt of the node: hxdrilld is sent a plain shutdown.
    hmtest::HeldClient halt(c, 0, 1, [host](cl_com_handle *clh) {
        return cln_node_disable(clh, host.c_str(), 2, nullptr, nullptr);
    });
    halt.release();
    EXPECT_TRUE(hmtest::wait_until(kStart, [&] { return count("DR Rehearsal assistant daemon halted.\n") == 1; }))
        << log() << h.log(0);
    EXPECT_EQ(1u, count("Sending shutdown_ack acknowledgement.\n")) << log();
    EXPECT_EQ(0u, count("Unexpected message from hxcored")) << log();
    halt.result(kStart);
}

// hxdrillstart on the node: the preparation stand-in names a target, a
// passed and a failed package; hxdeploy -r (its stand-in) fails, so the
// passed package joins the failed ones and the record is stored without
// targets, exit 0.
TEST_F(DrillDaemon, AFailedApplyIsRecordedThenCleared)
{
    for (const char *t : {"hxdrillprep", "hxonall", "hxdeploy"})
        ASSERT_EQ(0, symlink(bin(std::string("tests/drill/") + t).c_str(), (storage_dir + "/" + t).c_str()));
    c.set_platform_var(0, "HXDRILLPREP_PATH", storage_dir + "/hxdrillprep");
    c.set_platform_var(0, "HXONALL_PATH", storage_dir + "/hxonall");
    c.set_platform_var(0, "HMSBIN", storage_dir);
    std::ofstream(storage_dir + "/hxdrillprep.out") << "node:n2\npass:p1\nfail:p2\n";
    const std::string input = c.node_dir(0) + "/input";
    std::ofstream(input) << "rehearsal_id:r1\nscope:site\n";
    start_node();

    auto r = cmd({"hxdrillstart", input});
    EXPECT_EQ(0, r.status) << r.output << log();
    const std::string rh = c.hmrun(0) + "/DRxR/r1";
    EXPECT_EQ("-r r1 -fp " + rh + "/filelist\n", hmtest::slurp(storage_dir + "/hxdeploy.calls"));
    EXPECT_EQ("-i " + input + "\n-e -r r1\n", hmtest::slurp(storage_dir + "/hxdrillprep.calls"));
    EXPECT_EQ("rm -f " + c.hmrun(0) + "/DRxR/.starting.r1\n", hmtest::slurp(storage_dir + "/hxonall.calls"));
    EXPECT_EQ("p1|compute|Failed to apply package\n", hmtest::slurp(rh + "/.prep_error_file"));
    ASSERT_EQ("r1", stored_ids());
    std::string t = h.stored(0, "/rehearsal");
    yo *v = drill::map_from_value(t.data(), t.size());
    ASSERT_NE(nullptr, v);
    yo *rec = drill::maps(drill::list(v, "rehearsal_ids")).at(0);
    EXPECT_EQ((std::vector<std::string>{"p2", "p1"}), drill_string_list(rec, "failed_packages"));
    EXPECT_TRUE(drill_string_list(rec, "passed_packages").empty());
    EXPECT_TRUE(drill_string_list(rec, "targets").empty());
    EXPECT_STREQ("site", drill::str(rec, "scope"));
    yo_delete(&v);

    // Cleared: no rehearsal package to delete, so the record alone goes
    // and the all-nodes runner removes the directory and the start file.
    unlink((storage_dir + "/hxonall.calls").c_str());
    auto clear = cmd({"hxdrillclear", "-r", "r1"});
    EXPECT_EQ(0, clear.status) << clear.output;
    EXPECT_EQ("", stored_ids());
    EXPECT_EQ("rm -rf " + rh + "\nrm -f " + c.hmrun(0) + "/DRxR/.starting.r1\n",
              hmtest::slurp(storage_dir + "/hxonall.calls"));
    EXPECT_NE(0, access(rh.c_str(), F_OK));
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return count("All rehearsal IDs are deleted.\n") == 1; })) << log();
}

// hxdrilld started by the test beside a hxcored that leaves it out: the
// test holds the other end of its channel.
TEST_F(DrillDaemon, DetachedShutdownEndsItUnanswered)
{
    c.set_platform_var(0, "HXCORED_TEST_AGENTS_OFF", "hxdrilld");
    h.start_all(1);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", kStart)) << h.log(0);
    const std::string out = c.node_dir(0) + "/channel";
    int rc = c.run_in_node(0, [&] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 2;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(sv[1], UTD2_AGENT_FD);
            std::string p = bin("hxdrilld");
            execl(p.c_str(), p.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        std::ofstream f(out);
        auto send = [&](const char *op) {
            yo *m = yo_map_create();
            yo_set_string(m, "op", op);
            int r = cl_utd2_send(sv[0], m, nullptr);
            yo_delete(&m);
            return r;
        };
        if (send("init") != 0)
            return 3;
        yo *ack = cl_utd2_receive(sv[0], nullptr);
        f << (ack != nullptr && drill::str(ack, "op") ? drill::str(ack, "op") : "none") << "\n";
        if (ack != nullptr)
            yo_delete(&ack);
        if (send("detached_shutdown") != 0)
            return 4;
        yo *none = cl_utd2_receive(sv[0], nullptr); // the channel closes, nothing sent
        f << (none == nullptr ? "closed" : "answered") << "\n";
        if (none != nullptr)
            yo_delete(&none);
        int st = 0;
        for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) == 0; i++)
            usleep(100000);
        f << (WIFEXITED(st) ? WEXITSTATUS(st) : -1) << "\n";
        return 0;
    }, 90s);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("init_ack\nclosed\n0\n", hmtest::slurp(out)) << log();
    EXPECT_EQ(1u, count("Unexpected message from hxcored\n")) << log();
    EXPECT_EQ(1u, count("DR Rehearsal assistant daemon halted.\n")) << log();
}

} // namespace
