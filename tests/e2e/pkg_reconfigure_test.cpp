// A change of a running package applied with hxdeploy, on three real nodes
// built as an administrator builds them (ScaleCluster: hxcfgd, hxcored,
// hxprocd, hxlinkd and hxfiled on each, the shipped master control script
// and module scripts), at the product's own ratios and a member timeout of
// 3 s. One package, pkg000, with address A, service pkg000 (answering
// "pkg000 <host> <pid>" on A) and an external script of hm/external:
//  - a second address B and a second service pkg000b on it are added to
//    the file while the package runs: both answer from its node, the first
//    service is the same process as before, and the node's package log
//    shows the reconfiguration ended with status 0;
//  - its node's hxcored is killed: the next node starts the package with
//    both addresses and both services (switching stayed enabled);
//  - the change is taken back there: B is on no member any more and its
//    service has ended, while A still answers from the same process;
//  - another external script, which a running package cannot take: the
//    reconfiguration ends with status 18 naming external_script, the
//    package runs on as it was, its online change shows as failed and its
//    switching is disabled.
// Every wait is bounded and allows several reformations on a loaded
// machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>


#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/scale_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ScaleCluster;

// The words of an answer line: name, host, pid.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class PkgReconfigure : public ::testing::Test {
protected:
    ScaleCluster s{3, 1};
    std::string a = s.address(0);
    std::string b = a.substr(0, a.rfind('.') + 1) + "200";
    std::string original;

    void SetUp() override
    {
        s.write_files();
        // An external script in a directory only root may change.
        const std::string ext = s.k.c.root_dir() + "/ext";
        ASSERT_EQ(0, mkdir(ext.c_str(), 0755));
        for (const char *name : {"one", "two"}) {
            hmtest::CmdNodes::put(ext + "/" + name, "#!/bin/sh\nexit 0\n");
            ASSERT_EQ(0, chmod((ext + "/" + name).c_str(), 0755));
        }
        original = hmtest::slurp(s.package_file(0));
        const std::string service = "module_name hm/service\nmodule_version 1\n";
        ASSERT_NE(std::string::npos, original.find(service));
        original.insert(original.find(service) + service.size(), "module_name hm/external\nmodule_version 1\n");
        original += "external_script " + ext + "/one\n";
        hmtest::CmdNodes::put(s.package_file(0), original);
        ASSERT_EQ("", s.deploy_and_start(300s));
    }
    // Applies text as pkg000's file.
    void deploy(const std::string &text)
    {
        hmtest::CmdNodes::put(s.package_file(0), text);
        hmtest::CommandResult r = s.k.cmd_when_free(0, {"hxdeploy", "-P", s.package_file(0), "-f"});
        ASSERT_EQ(0, r.status) << r.output;
    }
    // The answer at address once it names name on host: its words, or
    // none within limit.
    std::vector<std::string> answer_on(const std::string &address, const std::string &name, const std::string &host,
                                       std::chrono::milliseconds limit)
    {
        std::vector<std::string> w;
        hmtest::wait_until(limit, [&] {
            w = words(s.line_from(address));
            return w.size() == 3 && w[0] == name && w[1] == host;
        });
        return w.size() == 3 && w[0] == name && w[1] == host ? w : std::vector<std::string>{};
    }
    // The package's log: its default names $HMRUN, which the configuration
    // commands expand on the node that applies the file, the first member.
    std::string package_log() const { return s.k.c.hmrun(0) + "/log/pkg000.log"; }
    // The members whose interfaces hold address.
    std::vector<int> holders(const std::string &address)
    {
        std::vector<int> out;
        for (int i = 0; i < s.members(); i++) {
            const std::string text = s.k.c.run(i, {"ip", "-o", "-4", "addr", "show"}).output;
            if (text.find(" " + address + "/") != std::string::npos)
                out.push_back(i);
        }
        return out;
    }
};

TEST_F(PkgReconfigure, AddressAndServiceAddedToARunningPackageFollowItAndAreTakenBack)
{
    const int owner = s.primary(0), next = s.package_nodes(0)[1];
    const std::string owner_host = s.k.c.hostname(owner), next_host = s.k.c.hostname(next);
    const std::vector<std::string> first = answer_on(a, "pkg000", owner_host, 30s);
    ASSERT_FALSE(first.empty()) << s.line_from(a);

    // B and pkg000b added while the package runs.
    std::string changed = original;
    const std::string a_line = "ip_address " + a + "\n";
    ASSERT_NE(std::string::npos, changed.find(a_line));
    changed.replace(changed.find(a_line), a_line.size(), a_line + "ip_address " + b + "\n");
    changed += "service_name pkg000b_svc\nservice_cmd \"" + s.service_cmd("pkg000b", b) + "\"\nservice_restart none\n";
    ASSERT_NO_FATAL_FAILURE(deploy(changed));
    EXPECT_FALSE(answer_on(b, "pkg000b", owner_host, 60s).empty()) << s.line_from(b);
    // The first service ran on through the change: the same process.
    EXPECT_EQ(first, words(s.line_from(a)));
    EXPECT_EQ(std::vector<int>{owner}, holders(b));
    const std::string log = package_log();
    EXPECT_TRUE(hmtest::wait_until(30s, [&] {
        return hmtest::slurp(log).find("Package pkg000: reconfigure ends with status 0") != std::string::npos;
    })) << hmtest::slurp(log);
    EXPECT_TRUE(s.k.wait_hxcored_log(owner, "Reconfigured package pkg000 on node " + owner_host, 30s));
    EXPECT_EQ(std::string::npos,
              hmtest::slurp(s.k.hxcored_log_path(owner)).find("Online reconfiguration of package pkg000"));

    // The package moves with its new configuration.
    ASSERT_GT(s.daemon(owner), 1);
    ASSERT_EQ(0, kill(s.daemon(owner), SIGKILL));
    const std::vector<std::string> moved = answer_on(a, "pkg000", next_host, 120s);
    EXPECT_FALSE(moved.empty()) << s.line_from(a);
    EXPECT_FALSE(answer_on(b, "pkg000b", next_host, 60s).empty()) << s.line_from(b);

    // Taken back on the node that runs it now.
    ASSERT_NO_FATAL_FAILURE(deploy(original));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return holders(b).empty(); })) << holders(b)[0];
    EXPECT_TRUE(hmtest::wait_until(30s, [&] {
        return hmtest::slurp(s.history_path()).find("stop pkg000b " + next_host + " ") != std::string::npos;
    })) << hmtest::slurp(s.history_path());
    EXPECT_EQ(moved, words(s.line_from(a)));

    // A change the package cannot take while it runs.
    std::string other = original;
    other.replace(other.find("/ext/one\n"), 9, "/ext/two\n");
    ASSERT_NO_FATAL_FAILURE(deploy(other));
    const std::string next_log = package_log();
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        return hmtest::slurp(next_log).find("Package pkg000: reconfigure ends with status 18") != std::string::npos;
    })) << hmtest::slurp(next_log);
    EXPECT_NE(std::string::npos, hmtest::slurp(next_log).find("ERROR: Package pkg000: external_script of module "
                                                             "hm/external cannot change while the package runs"));
    std::string line;
    EXPECT_TRUE(hmtest::wait_until(60s, [&] {
        line = s.k.cmd(next, {"hxshow", "-f", "line", "-p", "pkg000"}).output;
        return line.find("online_modification_failed=yes") != std::string::npos;
    })) << line;
    EXPECT_NE(std::string::npos, line.find("\nautorun=disabled\n")) << line;
    EXPECT_EQ(moved, words(s.line_from(a)));
}

} // namespace
