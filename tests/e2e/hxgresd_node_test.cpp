// hxgresd under the real hxcored on a harness node: hxcored starts it from
// $HMLBIN, "/generic_resources" holds A (simple) and B (extended), and the
// commands run on the node set and read them through the root socket.
//  - nothing set: A reads "unknown"; A up twice changes the status entry
//    once; A with a value is refused as a simple resource;
//  - B set to 7 reads back 7;
//  - hxgresd killed: hxcored starts another, which rebuilds its list from
//    the configuration and, asked to repopulate, takes the values back from
//    the status database: A still up, B still 7.
// And a detach file left by an earlier daemon (A up, B 7, C no longer
// configured), swept of C by hxgresd_sweep on the node, is taken back at
// the start and removed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kStart = 90s;

std::string bin(const std::string &rel) { return std::string(getenv("HM_TEST_BIN_DIR")) + "/" + rel; }

const char kResources[] = "- genres_name: A\n  genres_type: simple\n- genres_name: B\n  genres_type: extended\n";

// The pid of the process running exe, or 0.
pid_t pid_of(const std::string &exe)
{
    pid_t found = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        pid_t p = pid_t(atoi(e->d_name));
        if (p <= 0)
            continue;
        char buf[4096];
        ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, size_t(n)) == exe)
            found = p;
    }
    closedir(d);
    return found;
}

class HxgresdNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h.set_db_editor([](cdbfx::Builder &b) { b.text("/generic_resources", kResources); });
        h.prepare(0);
        ASSERT_EQ(0, symlink(bin("hxgresd").c_str(), (c.lbin(0) + "/hxgresd").c_str()));
        c.set_platform_var(0, "HXCORED_AGENT_LINKS", "hxgresd");
        c.set_platform_var(0, "HXGRESD_LOG_FILE", gres_log());
        c.set_platform_var(0, "HXGRESD_LOG_LEVEL", "2");
    }
    void start()
    {
        h.start_all(1);
        ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return count("Ready\n") >= 1; })) << h.log(0) << log();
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
    pid_t old = pid_of(bin("hxgresd"));
    ASSERT_GT(old, 0);
    ASSERT_EQ(0, kill(old, SIGKILL));
    ASSERT_TRUE(hmtest::wait_until(kStart, [&] { return count("Sending repopulate_ack acknowledgement.\n") >= 1; }))
        << h.log(0) << log();
    EXPECT_NE(old, pid_of(bin("hxgresd")));
    EXPECT_EQ(table("A", "STATUS", "up"), cmd({"hxgresget", "-r", "A"}).output) << log();
    EXPECT_EQ(table("B", "VALUE", "7"), cmd({"hxgresget", "-r", "B"}).output) << log();
}

TEST_F(HxgresdNode, TheDetachFileIsSweptAndTakenBack)
{
    std::ofstream(detach_file()) << "- genres_name: A\n  genres_type: simple\n  status_value: \"2\"\n"
                                    "- genres_name: C\n  genres_type: simple\n  status_value: \"2\"\n"
                                    "- genres_name: B\n  genres_type: extended\n  status_value: \"7\"\n";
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
