// Three machines on which the Debian package was installed (dpkg --root
// into a fresh root each, never into this machine's) become a cluster the
// way their administrator brings one up: the configuration daemon started
// by the command line of the package's own unit, every node trusting the
// others (hxpeerallow), a cluster file and a package file written for the
// three, and hxverify, hxdeploy and hxclusterup run from where the package
// put them. Each node runs the package's files only: its /usr shows its
// root's over this machine's (which has no Hexmoor program), its
// configuration directory and /etc/services are the ones the package and
// its scripts made, and its platform file is the installed one with the
// safety timer's machine choice taken out. The package's relocatable
// address and its service answer a client on the package network; the
// service is a test program, the only thing not from the package.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "install/support/deb_package.h"
#include "support/text.h"
#include "support/wait.h"

using namespace hmtest;

namespace {

constexpr int kMembers = 3;
constexpr int kClient = kMembers;   // one more node, on the package network only
constexpr int kHeartbeatNet = 0, kPackageNet = 1;
constexpr int kPort = 5801;
const std::string kPackage = "pkg1";

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The value of the first NAME=value line of a platform file.
std::string platform_value(const std::string &file, const std::string &name)
{
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0)
            return line.substr(name.size() + 1);
    return "";
}

// The words of a unit's ExecStart line.
std::vector<std::string> exec_start(const std::string &unit)
{
    std::istringstream in(slurp(unit));
    std::string line;
    std::vector<std::string> words;
    while (std::getline(in, line))
        if (line.rfind("ExecStart=", 0) == 0) {
            std::istringstream w(line.substr(10));
            for (std::string word; w >> word;)
                words.push_back(word);
            break;
        }
    return words;
}

// What this machine has where the package would install: none of it may
// appear or change while the nodes run.
std::string machine_state()
{
    std::string s = slurp("/etc/services") + "\n";
    for (auto path : {"/etc/hxcluster.conf", "/etc/hxcluster", "/usr/sbin/hxcfgd", "/usr/lib/hexmoor",
                      "/var/log/hexmoor", "/run/hexmoor", "/etc/systemd/system/multi-user.target.wants/hxcfgd.service"})
        s += std::string(path) + (exists(path) ? " present\n" : " absent\n");
    return s;
}

class PackageCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        deb_ = deb_path(&why);
        if (deb_.empty())
            GTEST_SKIP() << why;
    }
    std::string deb_;
};

TEST_F(PackageCluster, ThreeInstalledMachinesRunAPackage)
{
    const std::string machine_before = machine_state();
    ASSERT_FALSE(exists("/usr/sbin/hxcfgd")) << "this machine has Hexmoor installed: a node could run it";

    std::vector<std::unique_ptr<FreshRoot>> roots;
    std::vector<std::string> paths;
    for (int n = 0; n < kMembers; n++) {
        roots.push_back(std::make_unique<FreshRoot>("machine" + std::to_string(n)));
        FreshRoot &r = *roots.back();
        IsolatedRun run = r.dpkg({"-i", deb_});
        ASSERT_EQ(run.result.status, 0) << run.result.output;
        ASSERT_TRUE(run.machine_writes.empty()) << "the install wrote outside its root: " << run.machine_writes.front();
        // What the nodes below rely on the maintainer scripts for: the
        // configuration daemon's services entries, which Debian's file
        // lacks, and the run-time and log directories.
        const std::string services = slurp(r.file("/etc/services"));
        for (auto entry : {"hacl-cfg\t5302/tcp", "hacl-cfg\t5302/udp", "hacl-local\t5304/tcp"})
            EXPECT_NE(services.find(entry), std::string::npos) << "machine " << n << " lacks " << entry;
        for (auto var : {"HMRUN", "HMLOG"}) {
            const std::string dir = platform_value(r.file("/etc/hxcluster.conf"), var);
            EXPECT_TRUE(!dir.empty() && exists(r.file(dir))) << var << "=" << dir << " was not made";
        }
        // The cluster daemon's start record of a node that has run none
        // since its boot: empty (without it the daemon refuses to start).
        const std::string record = r.file(platform_value(r.file("/etc/hxcluster.conf"), "HMRUN") + "/.hx_start_time");
        EXPECT_TRUE(exists(record) && slurp(record).empty()) << record;
        paths.push_back(r.path());
    }
    // The command line systemd would run.
    const std::vector<std::string> cfgd = exec_start(roots[0]->file("/usr/lib/systemd/system/hxcfgd.service"));
    ASSERT_FALSE(cfgd.empty()) << "hxcfgd.service has no ExecStart";
    ASSERT_TRUE(exists(roots[0]->file(cfgd[0]))) << cfgd[0] << " is not in the package";
    const std::string sbin = platform_value(roots[0]->file("/etc/hxcluster.conf"), "HMSBIN");
    ASSERT_FALSE(sbin.empty());

    // (Declared after the roots: the nodes end before their roots go.)
    TestCluster c(kMembers + 1, 2, "hxinst-", paths);
    c.cut(kClient, kHeartbeatNet, TestCluster::Cut::link_down);
    // Node searches for a cluster name no node holds yet answer within
    // milliseconds here: the commands need not wait the product's 30 s.
    c.set_named_search_seconds();
    for (int n = 0; n < kMembers; n++) {
        // The platform file the node reads is the installed one without the
        // machine choice, which a node sharing this machine's kernel must
        // never have.
        auto conf = c.run(n, {"cat", "/etc/hxcluster.conf"});
        ASSERT_EQ(conf.status, 0);
        EXPECT_EQ(conf.output.find("HXDEADMAN_ON_EXPIRY=machine"), std::string::npos) << conf.output;
        EXPECT_NE(conf.output.find("HMSBIN=" + sbin + "\n"), std::string::npos) << conf.output;
        EXPECT_EQ(c.run(n, {"test", "-x", cfgd[0]}).status, 0) << "node " << n << " does not see " << cfgd[0];
        std::vector<std::pair<std::string, std::string>> allow;
        for (int m = 0; m < kMembers; m++)
            allow.push_back({c.hostname(m), "root"});
        c.write_peerallow(n, allow);
        // The machine identity the cluster verification reads through
        // dmidecode (a dependency of the package, which finds no firmware
        // tables on this machine), and a /var/tmp of the node's own, where
        // the package checks leave their files.
        const std::string dmi = c.node_dir(n) + "/dmidecode";
        {
            std::ofstream f(dmi, std::ios::trunc);
            f << "#!/bin/sh\necho '# dmidecode 3.4'\necho 'SMBIOS 2.7 present.'\necho 'System Information'\n"
              << "echo '\tUUID: 4c4c4544-0000-1000-8000-00000000000" << n << "'\n";
        }
        ASSERT_EQ(chmod(dmi.c_str(), 0755), 0);
        c.bind_file(n, "/usr/sbin/dmidecode", dmi);
        c.own_dir(n, "/var/tmp");
        c.start_cfgd_command(n, cfgd);
    }

    // The administrator's files, written on node 0.
    const std::string cluster_file = c.root_dir() + "/cluster.ascii", package_file = c.root_dir() + "/pkg1.conf";
    const std::string address = c.subnet4(kPackageNet).substr(0, c.subnet4(kPackageNet).rfind('.')) + ".50";
    {
        std::ofstream f(cluster_file, std::ios::trunc);
        f << "CLUSTER_NAME installed\nMEMBER_TIMEOUT 4000000\nAUTO_START_TIMEOUT 120000000\n"
          << "NETWORK_POLLING_INTERVAL 1000000\nMAX_CONFIGURED_PACKAGES 10\n";
        for (int n = 0; n < kMembers; n++) {
            f << "NODE_NAME " << c.hostname(n) << "\n";
            for (int b : {kHeartbeatNet, kPackageNet})
                f << "  NETWORK_INTERFACE " << c.ifname(b) << "\n    HEARTBEAT_IP " << c.addr4(n, b) << "\n";
        }
    }
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    {
        std::ofstream f(package_file, std::ios::trunc);
        f << "package_name " << kPackage << "\n";
        for (auto m : {"hm/basic", "hm/failover", "hm/package_ip", "hm/service"})
            f << "module_name " << m << "\nmodule_version 1\n";
        for (int n = 0; n < kMembers; n++)
            f << "node_name " << c.hostname(n) << "\n";
        f << "auto_run yes\nip_subnet " << c.subnet4(kPackageNet) << "\nip_address " << address << "\n"
          << "service_name " << kPackage << "_svc\n"
          << "service_cmd \"" << bin << "/tests/pkg_service --history " << c.root_dir() << "/history --package "
          << kPackage << " --address " << address << " --port " << kPort << "\"\n"
          << "service_restart none\n";
    }

    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{sbin + "/hxverify", "-C", cluster_file, "-P", package_file},
          std::vector<std::string>{sbin + "/hxdeploy", "-C", cluster_file, "-P", package_file, "-f"},
          std::vector<std::string>{sbin + "/hxclusterup"}}) {
        CommandResult r = c.run(0, cmd, std::chrono::seconds(180));
        ASSERT_EQ(r.status, 0) << cmd[0] << ":\n" << r.output;
    }

    // The package starts on its first node with the cluster; its service
    // answers at the package's address, from where the node's own log files
    // say the node logs (the installed file's, through the node's /var/log).
    std::string answer;
    bool answered = wait_until(std::chrono::seconds(180), [&] {
        answer = c.run(kClient, {std::string(bin) + "/tests/pkg_client", "ask", address, std::to_string(kPort), "1000"},
                       std::chrono::seconds(5))
                     .output;
        return answer.rfind(kPackage + " ", 0) == 0;
    }, std::chrono::milliseconds(500));
    ASSERT_TRUE(answered) << "no answer at " << address << ":" << kPort << ": " << answer;
    std::istringstream words(answer);
    std::string pkg, host;
    words >> pkg >> host;
    EXPECT_EQ(host, c.hostname(0)) << answer;
    for (int n = 0; n < kMembers; n++) {
        const std::string log = roots[size_t(n)]->file(
            platform_value(roots[size_t(n)]->file("/etc/hxcluster.conf"), "HXCORED_LOG_FILE"));
        EXPECT_NE(slurp(log).find("nodes have formed a new cluster"), std::string::npos)
            << "node " << n << ": " << log;
    }
    EXPECT_EQ(machine_state(), machine_before);
}

} // namespace
