// The halt of a detached package through its node's configuration daemon,
// over recording node operations: the halt script's command line,
// environment and time-out on the owner, the environment file written to
// the package's nodes and removed again, the script's status, and the
// generic resources swept only when no other package detached on the same
// owner still uses them.
#include "support/scratch_run.h"
#include "cmdutils/cf_detached.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/support/pkg_cluster.h"
#include "config/model/cf_rexec.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

using hmtest::PkgCluster;

namespace {

// One remote execution as the node operations saw it.
struct Exec {
    std::vector<std::string> nodes, argv, envp;
    int timeout_s;
};
std::vector<Exec> execs;
std::vector<std::pair<std::string, std::string>> writes; // node, path
int script_status = 0;
bool exec_fails = false;
bool write_fails = false;

std::vector<std::string> words(char *const v[])
{
    std::vector<std::string> out;
    for (int i = 0; v != nullptr && v[i] != nullptr; i++)
        out.push_back(v[i]);
    return out;
}

int rec_write(cl *, const char *node, const char *path, const char *, size_t, cl_clogh *)
{
    writes.emplace_back(node, path);
    return write_fails ? -1 : 0;
}

int rec_exec(cl *, const char *const *names, int count, char *const argv[], char *const envp[], int timeout_s,
             cmd_output **out, int *out_count, cl_clogh *)
{
    Exec e{{names, names + count}, words(argv), words(envp), timeout_s};
    execs.push_back(e);
    if (exec_fails && e.argv[0] == "/bin/sh")
        return -1;
    *out = static_cast<cmd_output *>(hm_alloc(sizeof(cmd_output) * size_t(count > 0 ? count : 1)));
    *out_count = count;
    for (int i = 0; i < count; i++)
        (*out)[i] = cmd_output{i + 1, e.argv[0] == "/bin/sh" ? script_status : 0, nullptr, 0};
    return 0;
}

const cf_mcs_node_ops kRecording = {rec_write, rec_exec, nullptr};

class Detached : public ::testing::Test {
  protected:
    void SetUp() override
    {
        execs.clear();
        writes.clear();
        script_status = 0;
        exec_fails = write_fails = false;
        cf_set_mcs_node_ops_for_test(&kRecording);
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMSBIN=/opt/hm/sbin\n"));
        // A and B detached on n3 (whose daemon is down), both listing gr1;
        // B also gr2.
        a = detached(10, "A", 0, {"gr1"});
        b = detached(11, "B", 45, {"gr1", "gr2"});
        yo *list = yo_list_create();
        resource(list, "gr1", {"A", "B"});
        resource(list, "gr2", {"B"});
        pc.record()->genres = list;
    }
    void TearDown() override
    {
        cf_set_mcs_node_ops_for_test(nullptr);
    }
    pkg *detached(uint32_t id, const char *name, uint32_t halt_timeout, std::vector<const char *> genres)
    {
        pkg *p = pc.add(id, name, PkgCluster::FAILOVER, CF_PACKAGE_DETACHED,
                        {{1, CF_PACKAGE_NODE_DOWN}, {3, CF_PACKAGE_NODE_DETACHED}});
        p->current_owner = 3;
        snprintf(p->pkg.halt_script, sizeof p->pkg.halt_script, "/etc/cl/%s.sh", name);
        p->pkg.halt_script_timeout = htonl(halt_timeout);
        p->attributes = yo_map_create();
        yo_set_string(p->attributes, "package_name", name);
        yo *l = yo_map_set(p->attributes, "generic_resource_name", yo_list_create());
        for (const char *g : genres) {
            yo *m = yo_map_create();
            yo_set_string(m, "generic_resource_name", g);
            yo_list_append(l, m);
        }
        return p;
    }
    static void resource(yo *list, const char *name, std::vector<const char *> pkgs)
    {
        yo *r = yo_map_create();
        yo_set_string(r, "genres_name", name);
        yo *l = yo_map_set(r, "pkgs", yo_list_create());
        for (const char *p : pkgs) {
            yo *m = yo_map_create();
            yo_set_string(m, "pkg_name", p);
            yo_list_append(l, m);
        }
        yo_list_append(list, r);
    }
    // The sweeps run so far: "<node> <program> <resource> <timeout>".
    static std::vector<std::string> sweeps()
    {
        std::vector<std::string> out;
        for (const Exec &e : execs)
            if (e.argv.size() == 2 && e.argv[0].find("hxgresd_sweep") != std::string::npos)
                out.push_back(e.nodes.at(0) + " " + e.argv[0] + " " + e.argv[1] + " " + std::to_string(e.timeout_s) +
                              (e.envp.empty() ? "" : " with an environment"));
        return out;
    }
    PkgCluster pc;
    pkg *a = nullptr, *b = nullptr;
    hmtest::ScratchRun scratch{"cfdetached."};
    const std::string dir = scratch.dir();
};

TEST_F(Detached, TheHaltScriptRunsOnTheOwnerWithItsFourEntriesAndTheFileGoesAfterwards)
{
    struct Row {
        const char *what;
        bool use_b;
        int status;
        bool exec_fails, write_fails;
        int rc, timeout_s;
        const char *line;
    } rows[] = {
        {"NO_TIMEOUT waits 1200 s", false, 0, false, false, 0, 1200,
         "The specified halt script timeout is NO_TIMEOUT; using 1200 seconds as timeout value.\n"},
        {"its own time-out otherwise", true, 0, false, false, 0, 45, "The specified halt script timeout is 45 seconds.\n"},
        {"the script's exit status comes back", true, 1, false, false, 1, 45, "cf_rexec_cmd returns OK\n"},
        {"a failed remote execution", false, 0, true, false, -1, 1200,
         "Failed to halt package A, halt script: /etc/cl/A.sh\n"},
        {"no environment file: nothing runs", false, 0, false, true, -1, -1,
         "Failed to create environment file for detached package A\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        execs.clear();
        writes.clear();
        script_status = r.status;
        exec_fails = r.exec_fails;
        write_fails = r.write_fails;
        pkg *p = r.use_b ? b : a;
        hmtest::LogCapture cap;
        EXPECT_EQ(r.rc, run_mscript_by_confd(pc.record(), p, nullptr, nullptr));
        EXPECT_EQ(1, cap.count(r.line));
        if (r.timeout_s < 0) {
            EXPECT_TRUE(execs.empty() || execs[0].argv[0] == "/bin/rm");
            continue;
        }
        // The file went to the package's nodes first.
        ASSERT_EQ(2u, writes.size());
        EXPECT_EQ(PkgCluster::local(), writes[0].first);
        EXPECT_EQ("n3", writes[1].first);
        const std::string file = writes[0].second;
        EXPECT_EQ(0u, file.rfind(std::string("/var/tmp/master_control_script_env.") + p->pkg.pkg_name + ".", 0));
        ASSERT_EQ(2u, execs.size());
        const Exec &run = execs[0];
        EXPECT_EQ(std::vector<std::string>{"n3"}, run.nodes);
        EXPECT_EQ((std::vector<std::string>{"/bin/sh", p->pkg.halt_script, "stop", file}), run.argv);
        EXPECT_EQ((std::vector<std::string>{"HM_COMMAND=hxpkgstop", std::string("HM_PACKAGE=") + p->pkg.pkg_name,
                                            "HM_PACKAGE_DETACHED=yes", "HM_HALT_REASON=user_halt"}),
                  run.envp);
        EXPECT_EQ(r.timeout_s, run.timeout_s);
        // And was removed from every package node afterwards.
        EXPECT_EQ((std::vector<std::string>{"/bin/rm", file}), execs[1].argv);
        EXPECT_EQ((std::vector<std::string>{PkgCluster::local(), "n3"}), execs[1].nodes);
    }
}

TEST_F(Detached, AMultiNodePackageHaltsOnTheGivenNode)
{
    pkg *m = pc.add(12, "M", PkgCluster::MULTI, CF_PACKAGE_UP,
                    {{2, CF_PACKAGE_NODE_UP}, {3, CF_PACKAGE_NODE_DETACHED}});
    snprintf(m->pkg.halt_script, sizeof m->pkg.halt_script, "/etc/cl/M.sh");
    EXPECT_EQ(0, run_mscript_by_confd(pc.record(), m, pc.node(3), nullptr));
    ASSERT_FALSE(execs.empty());
    EXPECT_EQ(std::vector<std::string>{"n3"}, execs[0].nodes);
    // Without a node there is nowhere to run it.
    execs.clear();
    hmtest::LogCapture cap;
    EXPECT_EQ(-1, run_mscript_by_confd(pc.record(), m, nullptr, nullptr));
    EXPECT_EQ(1, cap.count("Detached package M has no node in the record to halt it on.\n"));
    for (const Exec &e : execs)
        EXPECT_NE("/bin/sh", e.argv.at(0));
}

TEST_F(Detached, ASharedResourceIsSweptOnlyWhenTheLastPackageDetachedOnItsOwnerHalts)
{
    // A shares gr1 with B, still detached on the same node: nothing swept.
    hmtest::LogCapture cap;
    remove_genres_by_confd(pc.record(), a, nullptr, nullptr);
    EXPECT_TRUE(sweeps().empty());
    EXPECT_EQ(1, cap.count("Detached package A is not the only package having generic resource gr1.\n"
                           "Not removing generic resource from .hxgresd_detached_generic_resource file.\n"));

    // A halted (no longer detached): B's two resources go, on n3, 10 s,
    // without an environment.
    a->flags = CF_PACKAGE_DOWN;
    remove_genres_by_confd(pc.record(), b, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"n3 /opt/hm/sbin/hxgresd_sweep gr1 10", "n3 /opt/hm/sbin/hxgresd_sweep gr2 10"}),
              sweeps());
    EXPECT_EQ(1, cap.count("Detached package B is the only package having generic resource gr2.\n"
                           "Removing generic resource from .hxgresd_detached_generic_resource file.\n"));
}

TEST_F(Detached, ASharerDetachedElsewhereOrMissingResourcesDoNotHoldTheSweepBack)
{
    // B detached on another node does not keep A's gr1; a resource the
    // cluster's list lacks is logged and the next one still swept.
    b->current_owner = 1;
    yo *l = yo_map_get(a->attributes, "generic_resource_name");
    yo *m = yo_map_create();
    yo_set_string(m, "generic_resource_name", "gone");
    yo *first = static_cast<yo *>(cl_list2_element_get_data(cl_list2_first(yo_get_list(l))));
    yo_list_remove(l, first);
    yo_list_append(l, m);
    yo_list_append(l, first);
    hmtest::LogCapture cap;
    remove_genres_by_confd(pc.record(), a, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>{"n3 /opt/hm/sbin/hxgresd_sweep gr1 10"}, sweeps());
    EXPECT_EQ(1, cap.count("Generic resource gone of package A is not in the cluster's list; not swept.\n"));
    // A package without the list sweeps nothing.
    execs.clear();
    yo_delete(&a->attributes);
    remove_genres_by_confd(pc.record(), a, nullptr, nullptr);
    EXPECT_TRUE(execs.empty());
}

} // namespace
