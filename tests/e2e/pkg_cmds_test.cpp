// The package commands as programs on three harness nodes: real hxcfgd
// (which starts the real hxcored with hxclusterup), the real hxprocd, and
// two failover packages, p (AUTO_RUN off) and q (AUTO_RUN on), whose
// shared control script starts and halts the package's service
// "<package>_svc" (`sleep 1000`) with hxsvcstart and hxsvcstop. One
// cluster, in sequence:
// - q starts by itself on its first node, p nowhere; maintenance mode for
//   q is refused while its switching is on;
// - previews change nothing: hxpkgstart -t leaves p down, hxpkgstop -t
//   leaves the same service process running;
// - hxpkgstart -n <node 1> p answers once the control script has run: p's
//   service runs on node 1 and on no other node, and every node logs the
//   start; the same name twice is refused;
// - hxpkgstop p halts it (the service process ends) and prints the
//   AUTO_RUN hint;
// - an unknown package is refused, also in syslog (caught on a /dev/log
//   of the command's own mount namespace);
// - hxpkgset -e p: placement starts p on its first node; -d leaves it
//   running; -d and -e with -n switch p off and on for one node;
// - maintenance mode on p's node (-m on -n): its service killed there
//   changes nothing (no failure, no halt, p started nowhere else), and a
//   preview (-t) of a start or a halt is refused; -m off
//   takes it out again;
// - hxclusterdown refuses while packages run, naming them; with -f it
//   halts the packages, then every node.
//
// The cluster daemons run in their own sessions (the configuration daemons
// start them): the test ends what is left by pid file, also on failure.
// Member timeout 2 s; every wait is bounded with room for several
// reformations.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/started_daemons.h"
#include "servsen/support/svc_client.h"
#include "support/dev_log.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

constexpr uint32_t kConfigService = 2; // status type of a configured service

std::string bin(const std::string &name)
{
    return hmtest::program_path(name);
}

// The pid of package pkg's service on node n when it runs `sleep 1000`,
// else 0.
pid_t service(TestCluster &c, int n, const std::string &pkg)
{
    hmtest::SvcStatus s = hmtest::svc_status(c, n, kConfigService, pkg + "_svc");
    return s.found && s.pid() > 1 && hmtest::proc_cmdline(s.pid()) == "sleep 1000" ? s.pid() : 0;
}

TEST(PackageCommands, StartHaltSwitchingAndRefusalsOnThreeNodes)
{
    TestCluster c(3);
    // The nodes share the control script, as they would on a shared disk.
    const std::string script = c.node_dir(0) + "/control.sh";
    ASSERT_TRUE(hmtest::write_control_script(script));
    HxcoredNodes h(c);
    ASSERT_TRUE(hmtest::use_package_daemons(c, h));
    // p without AUTO_RUN, q with it.
    h.set_db_editor([&](cdbfx::Builder &b) {
        hmtest::add_failover_package(b, c, "p", 1, 0, script);
        hmtest::add_failover_package(b, c, "q", 2, BCONFIG_PKG_AUTO_RUN, script);
        // p's attribute map names its service, which maintenance mode
        // hands to the service daemon.
        yo *attrs = yo_map_create();
        yo *svc = yo_map_create();
        yo_set_string(svc, "service_name", "p_svc");
        yo_list_append(yo_map_set(attrs, "service_name", yo_list_create()), svc);
        size_t len = 0;
        char *text = yo_serialize(attrs, &len);
        b.text("/pkgs/p/config", text);
        hm_free(text);
        yo_delete(&attrs);
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(hmtest::prepare_package_node(c, h, i));
    hmtest::StartedDaemons d(c);
    auto run = [&](int node, std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
        argv[0] = bin(argv[0]);
        return c.run(node, argv, limit);
    };
    const std::string n0 = c.hostname(0), n1 = c.hostname(1);

    ASSERT_TRUE(hmtest::package_cluster_up(c, h));
    hmtest::CommandResult r;
    // q (AUTO_RUN) starts by itself on its first node; p does not start.
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return service(c, 0, "q") > 0; })) << h.log(0);
    const pid_t q_pid = service(c, 0, "q");
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(service(c, n, "p"), 0) << n;

    // With switching on, maintenance mode is refused before anything is
    // sent.
    r = run(0, {"hxpkgset", "-m", "on", "-n", n0, "q"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("hxpkgset: Package q needs to be disabled before placing it in or out of maintenance "
                            "mode.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(service(c, 0, "q"), q_pid);

    // A preview of the start sends nothing.
    r = run(0, {"hxpkgstart", "-t", "-n", n1, "p"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hxpkgstart: Command preview completed successfully\n"), std::string::npos) << r.output;
    EXPECT_EQ(service(c, 1, "p"), 0);

    // Without access policies an ordinary user is refused before anything
    // is asked: not named in hxpeerallow, when the cluster is opened;
    // named there, when its configuration is read (only root may read it
    // without policies). Either way the refusal is the command's own text,
    // not a failure to read the node's clock. q's service runs on as the
    // same process, p starts nowhere, and q's switching stays on (the
    // refused -d would leave q running either way).
    const std::vector<std::pair<std::string, std::string>> roots = {
        {n0, "root"}, {n1, "root"}, {c.hostname(2), "root"}};
    auto with_nobody = roots;
    with_nobody.push_back({n0, "nobody"});
    for (const auto &[allow, refusal] :
         {std::pair{roots, "User nobody on node " + n0 + " doesn't have access to view the configuration\n"},
          std::pair{with_nobody, std::string(" : Unable to retrieve local cluster configuration\n")}}) {
        for (int n = 0; n < 3; n++)
            c.write_peerallow(n, allow);
        for (const std::vector<std::string> &words : {std::vector<std::string>{"hxpkgstop", "q"},
                                                      {"hxpkgstart", "-n", n1, "p"},
                                                      {"hxpkgset", "-d", "q"}}) {
            std::vector<std::string> argv = words;
            argv[0] = bin(words[0]);
            r = c.run_as(0, "nobody", argv, 120s);
            EXPECT_EQ(r.status, 1) << words[0] << " " << allow.size() << "\n" << r.output;
            EXPECT_NE(r.output.find(refusal), std::string::npos) << words[0] << " " << allow.size() << "\n" << r.output;
            EXPECT_EQ(r.output.find("deadman"), std::string::npos) << r.output;
        }
    }
    for (int n = 0; n < 3; n++)
        c.write_peerallow(n, roots);
    EXPECT_TRUE(hmtest::proc_alive(q_pid));
    EXPECT_EQ(service(c, 0, "q"), q_pid);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(service(c, n, "p"), 0) << n;
    r = run(0, {"hxshow", "-f", "line", "-p", "q"});
    EXPECT_NE(r.output.find("autorun=enabled"), std::string::npos) << r.output;

    // The start on node 1 is answered after the control script has run.
    r = run(0, {"hxpkgstart", "-n", n1, "p"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(1);
    EXPECT_NE(r.output.find("hxpkgstart: All specified packages are running\n"), std::string::npos) << r.output;
    // (hxprocd answers a start once the child is forked; its exec may
    // still be due.)
    pid_t pid = 0;
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return (pid = service(c, 1, "p")) > 0; }))
        << hmtest::slurp(script + ".log");
    EXPECT_EQ(service(c, 0, "p"), 0);
    EXPECT_EQ(service(c, 2, "p"), 0);
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(h.wait_log(n, "Started package p on node " + n1 + ".", 30s)) << n << "\n" << h.log(n);

    // A name given twice is refused before anything is sent.
    r = run(0, {"hxpkgstart", "p", "p"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error: Duplicate name p entered on command line.\n"), std::string::npos) << r.output;
    EXPECT_EQ(service(c, 1, "p"), pid);

    // A preview of the halt leaves the same process running.
    r = run(0, {"hxpkgstop", "-t", "p"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hxpkgstop: Command preview completed successfully\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("AUTO_RUN"), std::string::npos) << r.output;
    EXPECT_EQ(service(c, 1, "p"), pid);

    // The halt ends the service and says how to have AUTO_RUN back.
    r = run(0, {"hxpkgstop", "p"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("One or more packages or package instances have been halted.\n"
                            "The failover packages have AUTO_RUN disabled and no new instance can start "
                            "automatically. To allow automatic start, enable AUTO_RUN via hxpkgset -e "
                            "<package_name>\n"
                            "hxpkgstop: Completed successfully on all packages specified\n"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return service(c, 1, "p") == 0 && !hmtest::proc_alive(pid); }));
    EXPECT_EQ(service(c, 0, "q"), q_pid);

    // An unknown package, with the command's syslog lines caught.
    hmtest::SyslogSocket syslog(c.node_dir(0) + "/log.sock");
    ASSERT_TRUE(syslog.ok());
    const std::string out = c.node_dir(0) + "/hxpkgstart_x.out";
    int status = c.run_in_node(
        0,
        [&] {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                return 125;
            if (!hmtest::private_dev_log(c.node_dir(0), syslog.path()))
                return 124;
            std::string cmd = bin("hxpkgstart");
            execl(cmd.c_str(), cmd.c_str(), "x", static_cast<char *>(nullptr));
            return 123;
        },
        60s);
    EXPECT_EQ(status, 1) << hmtest::slurp(out);
    EXPECT_NE(hmtest::slurp(out).find("hxpkgstart: Package x not found\n"), std::string::npos) << hmtest::slurp(out);
    std::string logged;
    for (const std::string &line : syslog.drain())
        logged += line + "|";
    const std::string request = "Request from root on node " + n0 + " to start package x";
    EXPECT_NE(logged.find(": " + request + "|"), std::string::npos) << logged;
    EXPECT_NE(logged.find(": " + request + " failed: unknown package x\n|"), std::string::npos) << logged;

    // Switching enabled again: placement starts p on its first node.
    r = run(0, {"hxpkgset", "-e", "p"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    EXPECT_NE(r.output.find("hxpkgset: Completed successfully on all packages specified\n"), std::string::npos)
        << r.output;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return service(c, 0, "p") > 0; })) << h.log(0);
    const pid_t p_pid = service(c, 0, "p");
    // Disabled again, it keeps running; one node switched off and on.
    for (std::vector<std::string> argv : {std::vector<std::string>{"hxpkgset", "-d", "p"},
                                          {"hxpkgset", "-d", "-n", n1, "p"},
                                          {"hxpkgset", "-e", "-n", n1, "p"}}) {
        r = run(0, argv);
        EXPECT_EQ(r.status, 0) << argv[1] << " " << argv.size() << "\n" << r.output << "\n" << h.log(0);
    }
    // Node 1 took both from the coordinator, wherever it runs.
    for (const char *verb : {"disable", "enable"})
        EXPECT_TRUE(h.wait_log(1, std::string(" to ") + verb + " node switching for package p on node " + n1 + ".",
                               30s))
            << h.log(1);
    EXPECT_EQ(service(c, 0, "p"), p_pid);

    // Maintenance mode on p's node: its service killed there changes
    // nothing for several heartbeat intervals.
    r = run(0, {"hxpkgset", "-m", "on", "-n", n0, "p"});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    const size_t halted = h.count_log(0, "Halted package p on node");
    ASSERT_EQ(kill(p_pid, SIGKILL), 0);
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return !hmtest::proc_alive(p_pid); }));
    EXPECT_FALSE(hmtest::wait_until(8s, [&] {
        return h.count_log(0, "Halted package p on node") != halted ||
               h.count_log(0, "Service p_svc in package p has gone down.") != 0 || service(c, 1, "p") > 0 ||
               service(c, 2, "p") > 0;
    }, 200ms)) << h.log(0);
    // Meanwhile a preview of a start or a halt is refused, and halts nothing.
    for (const std::string cmd : {"hxpkgstart", "hxpkgstop"}) {
        r = run(0, {cmd, "-t", "p"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(cmd + ": Cannot run -t option while package is in maintenance mode.\n"),
                  std::string::npos)
            << r.output;
    }
    EXPECT_EQ(h.count_log(0, "Halted package p on node"), halted) << h.log(0);
    // Out of maintenance again.
    r = run(0, {"hxpkgset", "-m", "off", "p"});
    EXPECT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    // The cluster with packages running: hxclusterdown names them and
    // halts nothing; with -f it halts them, then every node.
    const pid_t q_now = service(c, 0, "q");
    ASSERT_GT(q_now, 0);
    const hmtest::ProcessRef q_ref = hmtest::process_ref(q_now);
    r = run(0, {"hxclusterdown"}, 120s);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Package q is still running on " + n0 + ".\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Use the -f option to forcefully halt the cluster/node including halting packages.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(service(c, 0, "q"), q_now);
    r = run(0, {"hxclusterdown", "-f"}, 180s);
    EXPECT_EQ(r.status, 0) << r.output << "\n" << h.log(0);
    for (const char *line : {"Successfully halted package q\n", "Successfully halted all nodes specified.\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    EXPECT_FALSE(hmtest::process_running(q_ref));
    EXPECT_TRUE(hmtest::wait_until(60s, [&] { return !d.running(0) && !d.running(1) && !d.running(2); }));
    if (HasFailure())
        c.dump_logs();
}

} // namespace
