// The configuration-change callout on three harness nodes with the real
// configuration daemon: the script runs once on every node; one node too
// old for the callout means it runs nowhere; a failing script's output
// reaches syslog line by line (its last line without a newline too); an
// empty HXCONFIG_CHANGE_CALLOUT falls back to the default script; a
// variable longer than the callout allows is refused and nothing runs; the
// installed hook runs and succeeds.
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

std::vector<std::string> syslogged;
void sink(const char *, int, const char *text)
{
    syslogged.push_back(text);
}

void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

struct CalloutNodes {
    TestCluster c{3};
    std::vector<pid_t> cfgd;
    std::string dir; // scripts shared by the nodes (one file system)

    CalloutNodes()
    {
        dir = c.node_dir(0) + "/scripts";
        hmtest::run_command({"mkdir", "-p", dir});
        for (int n = 0; n < 3; n++)
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
        // Each run leaves one line in $HMRUN/callout.<host> of the node it
        // ran on.
        write_script(dir + "/marker.sh", ". /etc/hxcluster.conf; echo ran >> \"$HMRUN/callout.$(hostname)\"");
        write_script(dir + "/failing.sh", "echo \"first on $(hostname)\"; printf 'last line'; exit 3");
    }
    std::string marker(int n) const { return hmtest::slurp(c.hmrun(n) + "/callout." + c.hostname(n)); }
    void clear_markers()
    {
        for (int n = 0; n < 3; n++)
            unlink((c.hmrun(n) + "/callout." + c.hostname(n)).c_str());
    }
    // The callout delivered from node 0 over a record of the three nodes
    // whose releases were asked first; the log lines and syslog texts that
    // match, one per line.
    std::string deliver(int verbose, const std::vector<std::string> &wanted, const std::string &conf = "")
    {
        return hmtest::run_command_client(c, 0, "callout_test", 0, [&] {
            cl_syslog_set_test_sink(sink);
            cl *r = fx::new_cluster(41, "callout");
            for (int n = 0; n < 3; n++)
                fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str());
            if (cf_private_gather_release_info(r, nullptr) != 0)
                return std::string("no releases");
            hmtest::LogCapture log;
            if (!conf.empty())
                platform_vars_set_file_for_test(conf.c_str());
            cf_deliver_config_change_callout(r, verbose, nullptr);
            std::ostringstream s;
            for (const std::string &w : wanted)
                s << "log " << log.count(w) << " " << w << "\n";
            for (const std::string &t : syslogged)
                s << "syslog " << t << "\n";
            fx::free_cluster(r);
            return s.str();
        });
    }
};

TEST(Callout, RunsOnEveryNodeOrNowhere)
{
    CalloutNodes k;
    TestCluster &c = k.c;
    c.set_platform_var(0, "HXCONFIG_CHANGE_CALLOUT", k.dir + "/marker.sh");
    std::string got = k.deliver(0, {});
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.marker(n), "ran\n") << n << " " << got;
    EXPECT_EQ(got.find("syslog"), std::string::npos) << "a script that succeeds reports nothing: " << got;

    // Node 2 reports A.11.16: nobody runs the callout.
    k.clear_markers();
    c.stop(k.cfgd[2]);
    c.set_platform_var(2, "HM_TEST_RELEASE", "A.11.16.00");
    k.cfgd[2] = hmtest::start_node_cfgd(c, 2, "cfgd-old");
    got = k.deliver(0, {"Node " + c.hostname(2) + " is prior to 1117 version that doesn't support callout mechanism.\n"});
    EXPECT_NE(got.find("log 1 Node "), std::string::npos) << got;
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.marker(n), "") << n;
    c.stop(k.cfgd[2]);
    c.set_platform_var(2, "HM_TEST_RELEASE", "A.12.20.00");
    k.cfgd[2] = hmtest::start_node_cfgd(c, 2, "cfgd-new");

    // A failing script: each node's two lines, the last without its
    // newline, reach syslog.
    c.set_platform_var(0, "HXCONFIG_CHANGE_CALLOUT", k.dir + "/failing.sh");
    got = k.deliver(0, {});
    for (int n = 0; n < 3; n++) {
        std::string h = c.hostname(n);
        EXPECT_EQ(hmtest::count_of(got, "syslog From node " + h + " - first on " + h + "\n"), 1u) << got;
        EXPECT_EQ(hmtest::count_of(got, "syslog From node " + h + " - last line\n"), 1u) << got;
    }
    EXPECT_EQ(hmtest::count_of(got, "syslog From node "), 6u) << got;

    // Empty: the default script of $HMSBIN.
    k.clear_markers();
    std::string sbin = c.node_dir(0) + "/sbin";
    hmtest::run_command({"mkdir", "-p", sbin});
    write_script(sbin + "/hxconfig_change_callout", "exec " + k.dir + "/marker.sh");
    c.set_platform_var(0, "HMSBIN", sbin);
    c.set_platform_var(0, "HXCONFIG_CHANGE_CALLOUT", " "); // blanks are dropped: empty
    got = k.deliver(0, {});
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.marker(n), "ran\n") << n << " " << got;

    // 821 characters: the platform file cannot hold such a line (its lines
    // are read in pieces of 819 characters), so nothing of it is read and
    // no script path can be made: refused, logged and syslogged, nothing
    // runs. (A value over 820 characters from elsewhere is refused by the
    // script choice itself: config/verify/start_test.cpp.)
    k.clear_markers();
    std::string conf = c.node_dir(0) + "/long.conf";
    std::string long_script = k.dir + "/marker.sh";
    long_script += "; echo " + std::string(821 - long_script.size() - 7, 'x');
    ASSERT_EQ(long_script.size(), 821u);
    std::ofstream(conf) << hmtest::slurp(c.node_dir(0) + "/etc-upper/hxcluster.conf") << "HXCONFIG_CHANGE_CALLOUT="
                        << long_script << "\n";
    got = k.deliver(0, {"Unable to  determine master script location for configuration change callout.\n"}, conf);
    EXPECT_NE(got.find("log 1 Unable to  determine master script location"), std::string::npos) << got;
    EXPECT_NE(got.find("syslog Unable to  determine master script location"), std::string::npos) << got;
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(k.marker(n), "") << n;
    if (HasFailure())
        c.dump_logs();
}

// As installed: no HXCONFIG_CHANGE_CALLOUT, $HMSBIN the install's. The
// shipped hook runs on every node and succeeds: every node's hxcfgd logs
// its exit(0), none the exit(127) of a missing script, and nothing reaches
// syslog.
TEST(Callout, TheInstalledHookRunsAndSucceeds)
{
    CalloutNodes k;
    TestCluster &c = k.c;
    const std::string got = k.deliver(0, {});
    EXPECT_EQ(got.find("syslog"), std::string::npos) << got;
    for (int n = 0; n < 3; n++) {
        const std::string log = c.output_of(n, "cfgd");
        EXPECT_NE(log.find("Child Process terminated due to an exit(0).\n"), std::string::npos) << n << " " << log;
        EXPECT_EQ(log.find("Child Process terminated due to an exit(127)."), std::string::npos) << n << " " << log;
    }
    const std::string hook = hmtest::installed_program("hxconfig_change_callout");
    EXPECT_EQ(hmtest::run_command({hook}).status, 0) << hook;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
