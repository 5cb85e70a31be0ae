// A package follows a generic resource on three harness nodes running the
// real hxcored, hxprocd and hxgresd: package P (failover, nodes 1-3 in
// that order, auto run) needs the simple resource "gr" up before it
// starts. The resource is set on each node with hxgresset, through that
// node's hxgresd. Every control script appends a line to a trace file that
// all nodes share.
//  - nothing is set yet: no node is eligible and P does not start; gr up
//    on node 1 makes it eligible and P starts there;
//  - gr down on node 1 under the running P: "Generic resource gr in
//    package P has gone down.", the halt script runs there, P runs on
//    node 2;
//  - node 1 stays ineligible: gr down on node 2 sends P to node 3, not
//    back to node 1; once gr is up on node 1 again it is eligible, and gr
//    down on node 3 brings P back to node 1.
//
// Timings: member timeout 2 s; every wait allows several reformations.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 120s;  // first formation of three daemons
const auto kChange = 90s; // one failover

constexpr uint32_t kPkgId = 1;
const char *const kPkg = "P";

std::string bin(const std::string &rel) { return hmtest::program_path(rel); }

// "/generic_resources": gr, simple, needed by P before it starts.
std::string resources_text()
{
    yo *list = yo_list_create();
    yo *r = yo_map_create();
    yo_set_string(r, "genres_name", "gr");
    yo_set_string(r, "genres_type", "simple");
    yo *pkgs = yo_list_create();
    yo *e = yo_map_create();
    yo_set_string(e, "pkg_name", kPkg);
    yo_set_string(e, "eval_type", "before_package_start");
    yo_list_append(pkgs, e);
    yo_map_set(r, "pkgs", pkgs);
    yo_list_append(list, r);
    size_t len = 0;
    char *t = yo_serialize(list, &len);
    std::string out = t != nullptr ? std::string(t) : std::string();
    hm_free(t);
    yo_delete(&list);
    return out;
}

class PkgGenres : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = c.node_dir(0) + "/pkgP";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string trace = dir + "/trace";
        script("run", "echo \"run $1 $(uname -n)\" >> " + trace + "\n");
        script("halt", "echo \"halt $1 $(uname -n) $HM_HALT_REASON\" >> " + trace + "\n");
        h.set_packages({{kPkg, kPkgId, {0, 1, 2}, {}, 1, "", dir + "/run", dir + "/halt"}});
        const std::string text = resources_text();
        ASSERT_FALSE(text.empty());
        h.set_db_editor([text](cdbfx::Builder &b) { b.text("/generic_resources", text); });
        h.use_hxcfgd();
        for (int i = 0; i < 3; i++) {
            h.prepare(i);
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "3");
            c.set_platform_var(i, "HXGRESD_LOG_FILE", c.logdir(i) + "/hxgresd.log");
        }
        h.start_all(3);
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", kForm)) << "node " << i << "\n"
                                                                                    << h.log(i);
            ASSERT_TRUE(h.wait_log(i, "Completion of package manager reconfiguration.", kForm)) << h.log(i);
        }
    }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string trace_text() { return hmtest::slurp(dir + "/trace"); }
    std::vector<std::string> trace()
    {
        std::vector<std::string> out;
        std::istringstream in(trace_text());
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                out.push_back(l);
        return out;
    }
    // Sets gr on node i (state 1 down, 2 up) with hxgresset on the node.
    void set_gr(int i, int state)
    {
        auto r = c.run(i, {bin("hxgresset"), "-r", "gr", "-s", state == 2 ? "up" : "down"});
        ASSERT_EQ(0, r.status) << r.output << hmtest::slurp(c.logdir(i) + "/hxgresd.log");
    }
    // P started on node i: its run script ran there, and node i logged the
    // start (the n-th time).
    bool started_on(int i, size_t n = 1)
    {
        return h.count_log(i, "Started package P on node " + c.hostname(i)) >= n;
    }
    std::string logs() { return h.log(0) + h.log(1) + h.log(2); }

    TestCluster c{3};
    HxcoredNodes h{c};
    std::string dir;
};

TEST_F(PkgGenres, ThePackageFollowsItsResourceAndANodeWithTheResourceDownIsNotEligible)
{
    const std::string n1 = c.hostname(0), n2 = c.hostname(1), n3 = c.hostname(2);
    // No entry yet on any node: P waits. Well past a reformation and a
    // placement pass, it has not started anywhere.
    EXPECT_FALSE(hmtest::wait_until(6s, [&] { return !trace_text().empty(); })) << trace_text();

    // gr up on node 1: eligible there, P starts there.
    set_gr(0, 2);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return started_on(0); })) << trace_text() << logs();
    set_gr(1, 2);
    set_gr(2, 2);
    // Nodes 2 and 3 have told the coordinator that they are eligible.
    for (int i : {1, 2})
        ASSERT_TRUE(h.wait_log(i, "pm_genres_check: notify ownership.", kChange)) << h.log(i);
    EXPECT_EQ((std::vector<std::string>{"run start " + n1}), trace());

    // gr down on node 1: P fails over to node 2, its first other node.
    set_gr(0, 1);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return started_on(1); })) << trace_text() << logs();
    EXPECT_EQ(1u, h.count_log(0, "Generic resource gr in package P has gone down.")) << h.log(0);
    std::vector<std::string> t = trace();
    ASSERT_EQ(3u, t.size()) << trace_text();
    EXPECT_EQ("halt stop " + n1, t[1].substr(0, t[1].rfind(' '))) << trace_text();
    EXPECT_EQ("run start " + n2, t[2]);

    // gr down on node 2: node 1 is still not eligible, P goes to node 3.
    set_gr(1, 1);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return started_on(2); })) << trace_text() << logs();
    t = trace();
    ASSERT_EQ(5u, t.size()) << trace_text();
    EXPECT_EQ("run start " + n3, t[4]);
    EXPECT_EQ(1u, h.count_log(0, "Started package P on node " + n1)) << h.log(0);

    // gr up again on node 1: eligible again; with node 3 losing gr, P
    // comes back to node 1.
    set_gr(0, 2);
    set_gr(2, 1);
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return started_on(0, 2); })) << trace_text() << logs();
    t = trace();
    ASSERT_EQ(7u, t.size()) << trace_text();
    EXPECT_EQ("halt stop " + n3, t[5].substr(0, t[5].rfind(' '))) << trace_text();
    EXPECT_EQ("run start " + n1, t[6]);
}

} // namespace
