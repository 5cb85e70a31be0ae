// hxgresd under the real hxcored on a harness node: hxcored starts it from
// $HMLBIN, "/generic_resources" holds A (simple) and B (extended), and the
// commands run on the node set and read them through the root socket.
//  - nothing set: A reads "unknown"; A up twice changes the status entry
//    once; A with a value is refused as a simple resource;
//  - B set to 7 reads back 7;
//  - hxgresd killed: hxcored starts another, which rebuilds its list from
//    the configuration and, asked to repopulate, takes the values back from
//    the status database: A still up, B still 7;
//  - changes committed through hxcored (programs on the node reach it
//    online): B made simple has its entry reset to 0/0 and its value
//    forgotten; the object deleted takes every entry with it; created
//    again, the list is rebuilt.
// A node halt sends "shutdown" (no file is written); a detaching halt
// "detached_shutdown": the file holds A up and B 7, mode 0600, and the
// next daemon takes both back and removes it.
// And a detach file left by an earlier daemon (A up, B 7, C no longer
// configured), swept of C by hxgresd_sweep on the node, is taken back at
// the start and removed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "cl_uds/cl_uds_client.h"
#include "cmdcln/cln_request.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/node_client.h"
#include "genres/hxgresd.h"
#include "genres/support/gres_text.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kStart = 90s;

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

// A request's body: its yo text and the NUL.
std::string yo_text(const hmtest::text_pairs &kv) { return hmtest::gres_map_text(kv) + '\0'; }

std::string resources(const hmtest::text_pairs &rs) { return hmtest::gres_config_text(rs); }

// The pid of the node's hxgresd as its pid file names it, when that
// process runs exe; else 0. (Every harness node runs an hxgresd of this
// build: the node's own is the one its pid file names.)
pid_t pid_of(const TestCluster &c, const std::string &exe)
{
    pid_t p = pid_t(atoi(hmtest::slurp(c.hmrun(0) + "/hxgresd.pid").c_str()));
    if (p <= 1)
        return 0;
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 && std::string(buf, size_t(n)) == exe ? p : 0;
}

class HxgresdNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string text = resources({{"A", "simple"}, {"B", "extended"}});
        h.set_db_editor([text](cdbfx::Builder &b) { b.text("/generic_resources", text); });
        h.use_hxcfgd();
        h.prepare(0);
        c.set_platform_var(0, "HXGRESD_LOG_FILE", gres_log());
        c.set_platform_var(0, "HXGRESD_LOG_LEVEL", "2");
    }
    // The daemon's n-th start, up to its cluster: hxgresd is ready, and the
    // agents after it in the start chain have started too.
    void start(size_t n = 1)
    {
        if (n == 1)
            h.start_all(1);
        else
            h.start(0);
        ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return hmtest::count_log_lines(log(), "Ready") >= n; }))
            << h.log(0) << log();
        ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", kStart, n)) << h.log(0);
    }
    // One transaction of cdb_client OPs through the node's hxcored.
    void commit(const std::vector<std::string> &ops)
    {
        std::vector<std::string> argv = {bin("tests/cdb_client"), "commit"};
        argv.insert(argv.end(), ops.begin(), ops.end());
        auto r = c.run(0, argv, 60s);
        ASSERT_EQ(0, r.status) << r.output;
        ASSERT_NE(std::string::npos, r.output.find("mode 2\n")) << r.output; // online
        ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);
    }
    std::string detach_file() { return c.hmrun(0) + "/.hxgresd.detached_generic_resources"; }
    std::string gres_log() { return c.logdir(0) + "/hxgresd.log"; }
    std::string log() { return hmtest::slurp(gres_log()); }
    size_t count(const std::string &needle) { return hmtest::count_of(log(), needle); }
    hmtest::CommandResult cmd(const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = words;
        argv[0] = bin(words[0]);
        return c.run(0, argv, 30s);
    }
    std::string table(const std::string &name, const std::string &heading, const std::string &value)
    {
        char buf[256];
        snprintf(buf, sizeof buf, "\n%-40.40s%-9.8s\n%-40.40s%-9.10s\n", "GENERIC RESOURCE NAME", heading.c_str(),
                 name.c_str(), value.c_str());
        return buf;
    }

    // The six words of resource name's status entry on the node, or ""
    // when there is none; "error N" when it cannot be read.
    std::string words(const std::string &name)
    {
        const std::string out = c.node_dir(0) + "/words";
        unlink(out.c_str());
        int rc = c.run_in_node(0, [&] {
            cl_com_handle *self = nullptr;
            cl_com_handle *clh = hmtest::node_client_start("hxgresd_node_test", 1, &self);
            if (clh == nullptr || self == nullptr)
                return 3;
            uint32_t size = 0;
            void *v = nullptr;
            int r = cl_sdb_get_status(self, HXGRESD_STATUS_TYPE, name.c_str(), &size, &v);
            std::ofstream f(out);
            if (r == 0 && pt_check_received(v, size) == 0 && pt_get_global_size(v) == 24) {
                auto *g = static_cast<const uint8_t *>(pt_get_global(v));
                for (int i = 0; i < 6; i++)
                    f << (i ? " " : "") << hm_get_be32(g + 4 * i);
            } else if (r != CL_SDB_E_NO_ENTRY) {
                f << "error " << r;
            }
            cl_sdb_free_data(&v);
            return 0;
        }, 60s);
        return rc == 0 ? hmtest::slurp(out) : "run " + std::to_string(rc);
    }
    // Deletes the entry behind the daemon's back: 0 or the error.
    int delete_entry(const std::string &name)
    {
        return c.run_in_node(0, [&] {
            cl_com_handle *self = nullptr;
            cl_com_handle *clh = hmtest::node_client_start("hxgresd_node_test", 1, &self);
            if (clh == nullptr || self == nullptr)
                return 3;
            return cl_sdb_delete_status(self, HXGRESD_STATUS_TYPE, name.c_str(), 0, nullptr) == 0 ? 0 : 4;
        });
    }
    TestCluster c{1};
    HxcoredNodes h{c};
};

TEST_F(HxgresdNode, SetGetAndValuesSurviveARestartOfTheDaemon)
{
    start();
    auto r = cmd({"hxgresget", "-r", "A"});
    ASSERT_EQ(0, r.status) << r.output << log();
    EXPECT_EQ(table("A", "STATUS", "unknown"), r.output);

    for (int i = 0; i < 2; i++) {
        r = cmd({"hxgresset", "-r", "A", "-s", "up"});
        ASSERT_EQ(0, r.status) << r.output << log();
    }
    EXPECT_EQ(1u, count("Setting status for generic resource A to up.\n")) << log();
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output);

    r = cmd({"hxgresset", "-r", "A", "5"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("hxgresset: Generic resource A is configured as a simple resource.\n"
              "Value cannot be set for a simple resource.\n",
              r.output);
    r = cmd({"hxgresset", "-r", "B", "7"});
    ASSERT_EQ(0, r.status) << r.output << log();
    EXPECT_EQ(table("B", "VALUE", "7"), cmd({"hxgresget", "-r", "B"}).output);

    // Killed: hxcored starts another and asks it to repopulate.
    pid_t old = pid_of(c, bin("hxgresd"));
    ASSERT_GT(old, 0);
    ASSERT_EQ(0, kill(old, SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return count("Sending repopulate_ack acknowledgement.\n") >= 1; }))
        << h.log(0) << log();
    pid_t now = pid_of(c, bin("hxgresd"));
    EXPECT_GT(now, 1);
    EXPECT_NE(old, now);
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output) << log();
    EXPECT_EQ(table("B", "VALUE", "7"), cmd({"hxgresget", "-r", "B"}).output) << log();
}

TEST_F(HxgresdNode, EntriesHoldTheGlobalPartAndBadRequestsAreRefused)
{
    start();
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "A", "-s", "up"}).status) << log();
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "B", "9"}).status) << log();

    // Not a request, operation 0: 22 each; the daemon serves the next.
    std::string garbage = std::string("\x01\x02 \"not yo") + '\0';
    std::string op0 = yo_text({{"operation", "0"}, {"resource_name", "A"}});
    std::string get = yo_text({{"operation", "3"}, {"resource_name", "A"}});
    std::string replies = hmtest::uds_replies(c, 0, "hxgresd", {garbage, op0, get});
    EXPECT_EQ(2u, hmtest::count_of(replies, "result: 22|")) << replies << log();
    EXPECT_NE(std::string::npos, replies.find("status_value: 2|")) << replies;

    EXPECT_EQ("0 1 1 0 2 0", words("A"));
    EXPECT_EQ("0 1 1 0 0 9", words("B"));

    // The entry deleted behind the daemon: the set fails with the status
    // database's answer, and repeating it tries again.
    ASSERT_EQ(0, delete_entry("A"));
    for (int i = 0; i < 2; i++) {
        auto r = cmd({"hxgresset", "-r", "A", "-s", "down"});
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("hxgresset: Unable to complete command : ")) << r.output;
    }
    EXPECT_EQ(2u, count("Setting status for generic resource A to down.\n")) << log();
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output);
}

// Changes committed through the node's hxcored reach the daemon by its
// configuration callback.
TEST_F(HxgresdNode, ConfigurationChangesReachTheDaemon)
{
    start();
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "A", "-s", "up"}).status) << log();
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "B", "7"}).status) << log();

    // B made simple: its entry back to 0/0, its value forgotten.
    commit({"update:/generic_resources=" + resources({{"A", "simple"}, {"B", "simple"}})});
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return words("B") == "0 1 1 0 0 0"; })) << words("B") << log();
    EXPECT_EQ(table("B", "STATUS", "unknown"), cmd({"hxgresget", "-r", "B"}).output) << log();
    EXPECT_EQ("0 1 1 0 2 0", words("A"));
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "B", "-s", "up"}).status) << log();

    // The object deleted: every entry goes, the daemon knows no resource.
    commit({"delete:/generic_resources"});
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return words("A").empty() && words("B").empty(); }))
        << words("A") << "|" << words("B") << log();
    auto r = cmd({"hxgresget", "-r", "A"});
    EXPECT_EQ(1, r.status) << r.output;

    // Created again: the list is rebuilt, the value unknown until set.
    commit({"create:/generic_resources=" + resources({{"A", "simple"}})});
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return cmd({"hxgresget", "-r", "A"}).status == 0; })) << log();
    EXPECT_EQ(table("A", "STATUS", "unknown"), cmd({"hxgresget", "-r", "A"}).output) << log();
    ASSERT_EQ(0, cmd({"hxgresset", "-r", "A", "-s", "up"}).status) << log();
    EXPECT_EQ("0 1 1 0 2 0", words("A"));
}

TEST_F(HxgresdNode, AHaltShutsTheDaemonDownAndADetachingHaltWritesTheDetachFile)
{
    for (int mode : {CLN_NODE_DISABLE_NORMAL, 2}) {
        SCOPED_TRACE(mode == 2 ? "detaching" : "plain");
        ASSERT_NO_FATAL_FAILURE(start(mode == 2 ? 2 : 1));
        ASSERT_EQ(0, cmd({"hxgresset", "-r", "A", "-s", "up"}).status) << log();
        ASSERT_EQ(0, cmd({"hxgresset", "-r", "B", "7"}).status) << log();
        const std::string host = c.hostname(0);
        hmtest::HeldClient halt(c, 0, 1, [host, mode](cl_com_handle *clh) {
            return cln_node_disable(clh, host.c_str(), mode, nullptr, nullptr);
        });
        halt.release();
        const size_t halted = mode == 2 ? 2 : 1;
        EXPECT_TRUE(hmtest::wait_until(kStart, [&] {
            return count("Generic resource assistant daemon halted.\n") == halted;
        })) << log() << h.log(0);
        EXPECT_TRUE(hmtest::wait_until(kStart, [&] { return HxcoredNodes::gone(h.pid(0)); })) << h.log(0);
        halt.result(kStart);
        struct stat st{};
        if (mode != 2) {
            EXPECT_NE(0, stat(detach_file().c_str(), &st));
            EXPECT_EQ(1u, count("Sending shutdown_ack acknowledgement.\n")) << log();
            continue;
        }
        ASSERT_EQ(0, stat(detach_file().c_str(), &st)) << log();
        EXPECT_EQ(0600u, st.st_mode & 0777);
        yo *l = nullptr;
        ASSERT_EQ(0, yo_read_file(detach_file().c_str(), &l));
        ASSERT_NE(nullptr, l);
        std::vector<std::string> held;
        for (cl_list2_element *e = yo_get_list(l)->first; e != nullptr; e = e->next) {
            yo *m = static_cast<yo *>(e->data);
            held.push_back(std::string(yo_get_string(m, "genres_name")) + "=" + yo_get_string(m, "status_value"));
        }
        yo_delete(&l);
        EXPECT_EQ((std::vector<std::string>{"A=2", "B=7"}), held);
    }
    // Started again, the new daemon takes both back and removes the file.
    ASSERT_NO_FATAL_FAILURE(start(3));
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output) << log();
    EXPECT_EQ(table("B", "VALUE", "7"), cmd({"hxgresget", "-r", "B"}).output) << log();
    EXPECT_NE(0, access(detach_file().c_str(), F_OK));
}

TEST_F(HxgresdNode, TheDetachFileIsSweptAndTakenBack)
{
    {
        yo *l = yo_list_create();
        for (auto [n, t, v] : {std::tuple{"A", "simple", "2"}, {"C", "simple", "2"}, {"B", "extended", "7"}}) {
            yo *m = yo_map_create();
            yo_map_set(m, "genres_name", yo_string_create(n));
            yo_map_set(m, "genres_type", yo_string_create(t));
            yo_map_set(m, "status_value", yo_string_create(v));
            yo_list_append(l, m);
        }
        ASSERT_EQ(0, yo_write_to_file(detach_file().c_str(), l));
        yo_delete(&l);
    }
    auto r = cmd({"hxgresd_sweep", "C"});
    ASSERT_EQ(0, r.status) << r.output;
    std::string left = hmtest::slurp(detach_file());
    EXPECT_EQ(std::string::npos, left.find("genres_name: C")) << left;
    EXPECT_NE(std::string::npos, left.find("genres_name: B")) << left;
    EXPECT_EQ(1, cmd({"hxgresd_sweep", "-D", "-1", "C"}).status);
    EXPECT_EQ(1, cmd({"hxgresd_sweep", "A", "B"}).status);

    start();
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output) << log();
    EXPECT_EQ(table("B", "VALUE", "7"), cmd({"hxgresget", "-r", "B"}).output) << log();
    EXPECT_NE(0, access(detach_file().c_str(), F_OK));
}

} // namespace
