// A request hxcfgd refuses is logged once, in its log and in syslog, with
// who was refused from which host, by which check, and what would allow
// it. One harness node runs the real hxcfgd (its syslog caught through a
// private /dev/log); the installed hxshow runs on the node, as root or as
// another user, and is refused (hxverify where only a connection meets the
// ident check); the command's own answer stays the system's ("Permission
// denied"). One row per check:
// - the trusted-host file does not name the node itself: root is refused
//   until "<node> root" is in $HMCONF/hxpeerallow;
// - the node's ident service is stopped (no answer), or answers nothing
//   (the answer is late);
// - the applied access policies give the user no role: the cluster file's
//   USER_NAME / USER_HOST / USER_ROLE lines would.
// Every refusal of one kind inside a minute is one line: a command that is
// refused several requests does not flood the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/dev_log.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

enum class Setup { peerallow_without_self, ident_stopped, ident_silent, policy_without_user };

struct RefusalCase {
    const char *name;
    Setup setup;
    const char *user;         // who runs hxshow on the node
    const char *check;        // the check the line names
    const char *remedy;       // what the line says would allow it ("%h" the host, "%c" $HMCONF)
};

const RefusalCase kCases[] = {
    {"TrustedHostFile", Setup::peerallow_without_self, "root", "by the trusted-host file check: ",
     "it is not listed in the trusted-host file %c/hxpeerallow; add '%h root' to %c/hxpeerallow to allow it."},
    {"IdentMissing", Setup::ident_stopped, "root", "by the ident check: ",
     "no ident answer from 127.0.0.1 port 113"},
    {"IdentLate", Setup::ident_silent, "root", "by the ident check: ",
     "the ident answer from 127.0.0.1 port 113 was late (none within 10 seconds)"},
    {"AccessPolicy", Setup::policy_without_user, "bin", "by the access policy check: ",
     "give bin on %h no role and the request needs monitor (the trusted-host file is not read once policies "
     "are applied); the cluster file's lines \"USER_NAME bin\", \"USER_HOST %h\", \"USER_ROLE monitor\""},
};

std::string filled(std::string text, const std::string &host, const std::string &conf)
{
    for (size_t at; (at = text.find("%h")) != std::string::npos;)
        text.replace(at, 2, host);
    for (size_t at; (at = text.find("%c")) != std::string::npos;)
        text.replace(at, 2, conf);
    return text;
}

// An applied configuration of the one node host in conf, with a policy
// giving "daemon" the monitor role there.
int write_database(const std::string &conf, const std::string &host)
{
    cdbfx::Builder b(conf + "/hxclconfig");
    b.cluster(7, "refusals", 0, 600000000u, 2000000u, 4);
    b.node(host, 1);
    b.acp_user(host, "daemon", CF_ROLE_MONITOR);
    return b.commit();
}

class CfgdRefusalLog : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CfgdRefusalLog, NamesWhoWhereWhichCheckAndWhatAllowsIt)
{
    const RefusalCase &k = GetParam();
    TestCluster c{1};
    const std::string host = c.hostname(0), conf = c.hmconf(0);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "0");
    switch (k.setup) {
    case Setup::peerallow_without_self:
        c.write_peerallow(0, {{"elsewhere", "root"}});
        break;
    case Setup::ident_stopped:
    case Setup::ident_silent:
        c.write_peerallow(0, {{host, "root"}});
        if (k.setup == Setup::ident_stopped)
            c.stop_identd(0);
        else
            c.start_ident(0, {"--silent"});
        break;
    case Setup::policy_without_user:
        // Policies decide, and theirs names another user: bin has none.
        ASSERT_EQ(write_database(conf, host), 0);
        c.write_peerallow(0, {{host, "root"}, {host, "bin"}});
        break;
    }
    hmtest::SyslogSocket syslog(c.node_dir(0) + "/log.sock");
    ASSERT_TRUE(syslog.ok());
    c.start_cfgd_command(0, {hmtest::program_path("tests/with_dev_log"), c.node_dir(0), syslog.path(),
                             hmtest::installed_program("hxcfgd"), "-d"});

    // The view of the cluster; where the ident check refuses, the check of
    // a cluster file, which asks the node over a connection (the view of
    // an unconfigured node stops at its search, which needs no ident).
    std::vector<std::string> argv = {hmtest::program_path("hxshow")};
    if (k.setup == Setup::ident_stopped || k.setup == Setup::ident_silent) {
        const std::string file = c.node_dir(0) + "/cluster.ascii";
        std::ofstream(file) << "CLUSTER_NAME refusals\nNODE_NAME " << host << "\n  NETWORK_INTERFACE "
                            << c.ifname(0) << "\n    HEARTBEAT_IP " << c.addr4(0) << "\n";
        argv = {hmtest::program_path("hxverify"), "-C", file};
    }
    const hmtest::CommandResult r = c.run_as(0, k.user, argv, 90s);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;

    const std::string who = "Refused " + std::string(k.user) + "@" + host + " (";
    const std::string remedy = filled(k.remedy, host, conf);
    std::string log;
    EXPECT_TRUE(hmtest::wait_until(20s, [&] {
        log = c.output_of(0, "hxcfgd");
        return log.find(who) != std::string::npos;
    })) << log;
    const std::vector<std::string> lines = hmtest::lines_with(log, who);
    ASSERT_EQ(lines.size(), 1u) << "one line for the command's refusals\n" << log;
    EXPECT_NE(lines[0].find(k.check), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(remedy), std::string::npos) << lines[0] << "\nwanted: " << remedy;

    std::string syslogged;
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        for (const std::string &l : syslog.drain())
            syslogged += l + "\n";
        return syslogged.find(who) != std::string::npos;
    })) << syslogged;
    const std::vector<std::string> sys = hmtest::lines_with(syslogged, who);
    ASSERT_EQ(sys.size(), 1u) << syslogged;
    EXPECT_NE(sys[0].find(k.check), std::string::npos) << sys[0];
    EXPECT_NE(sys[0].find(remedy), std::string::npos) << sys[0];
    if (HasFailure())
        c.dump_logs();
}

INSTANTIATE_TEST_SUITE_P(Checks, CfgdRefusalLog, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

} // namespace
