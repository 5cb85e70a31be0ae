// The package installed with apt into bare Debian 12 roots (never into
// this machine's own root, deb_package.h), as the README tells an
// administrator: an install adds the system's services entries and enables
// its units, starting no cluster; a removal keeps the configuration
// database, the platform file and the logs, a purge takes them and the
// entries away again; a removal is refused while the node's cluster daemon
// runs; an upgrade keeps the database and the administrator's changes to
// the platform file. In the root apt completed from the package's
// dependencies alone, every program and library finds its libraries, and
// every program of others that the system runs is there and stays there.
#include <gtest/gtest.h>

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "install/support/deb_package.h"
#include "support/text.h"

using namespace hmtest;

namespace {

const std::string kOurEntries = "hacl-cfg\t5302/tcp\t\t\t# hexmoor\n"
                                "hacl-cfg\t5302/udp\t\t\t# hexmoor\n"
                                "hacl-local\t5304/tcp\t\t\t# hexmoor\n";

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path)
{
    char buf[512] = {};
    return readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

// Where an absolute path of the root leads, its links followed inside the
// root (the root's own links are relative, as Debian's merged /usr is);
// "" when it leads nowhere.
std::string in_root(const MachineRoot &root, const std::string &abs)
{
    char buf[PATH_MAX];
    return !abs.empty() && realpath(root.file(abs).c_str(), buf) != nullptr ? buf : "";
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// A run in a root that succeeded.
void expect_ok(const CommandResult &r, const std::string &what)
{
    EXPECT_EQ(r.status, 0) << what << ":\n" << r.output;
}

// The programs of the package among the running ones, as the line
// kRunning adds to a run's output lists them.
const std::string kRunning = "echo '---- running:'; for p in /proc/[0-9]*; do readlink \"$p/exe\"; done; true";
std::vector<std::string> package_programs_running(const std::string &output)
{
    std::vector<std::string> out;
    const size_t at = output.rfind("---- running:\n");
    std::istringstream in(at == std::string::npos ? "" : output.substr(at));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("/usr/lib/hexmoor/", 0) == 0 || line.rfind("/usr/sbin/hx", 0) == 0)
            out.push_back(line);
    return out;
}

class PackageInstall : public ::testing::Test {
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

TEST_F(PackageInstall, InstallRemovePurge)
{
    MachineRoot root("node");
    const std::string debian = debian_services();

    auto installed = root.apt_install(deb_, kRunning);
    expect_ok(installed, "apt install");
    EXPECT_EQ(root.status(), "installed");
    EXPECT_EQ(slurp(root.file("/etc/services")), debian + kOurEntries);
    // The links name the units through /lib (Debian's merged /usr: the
    // package's files in /usr/lib).
    for (std::string unit : {"hxcfgd.service", "hxrelay.service"}) {
        const std::string target = link_target(root.file("/etc/systemd/system/multi-user.target.wants/" + unit));
        EXPECT_EQ(in_root(root, target), root.file("/usr/lib/systemd/system/" + unit)) << unit << " -> " << target;
    }
    EXPECT_TRUE(exists(root.file("/etc/rc2.d/S01hxrelay"))) << "the init script is not enabled";
    for (auto dir : {"/run/hexmoor", "/var/log/hexmoor"}) {
        struct stat st {};
        ASSERT_EQ(stat(root.file(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    // Installing starts no program of the package (on a machine that
    // boots without systemd running, as this root, not even the
    // configuration daemon; on a machine, no cluster daemon): looked at
    // before the install's run ends, which ends whatever it started.
    EXPECT_EQ(package_programs_running(installed.output), std::vector<std::string>{}) << installed.output;

    // Installing again adds no second entry.
    expect_ok(root.apt_install(deb_), "second apt install");
    EXPECT_EQ(slurp(root.file("/etc/services")), debian + kOurEntries);

    // What the node's programs and its administrator wrote meanwhile.
    write_file(root.file("/etc/hxcluster/hxclconfig"), "database");
    write_file(root.file("/etc/hxcluster/.root_disk_check"), "check");
    write_file(root.file("/etc/hxcluster/hxpeerallow"), "node2 root\n");
    // More of the programs' own files (the disk probe, the set-aside and
    // staged databases, a conversion's copy, an interrupted write's
    // temporary file, the lock, a replicated file's staging copy), and the
    // administrator's cluster and package files, which a purge keeps.
    const std::vector<std::string> written = {"hxclconfig.tmp", "hxclconfig.removed", "hxclconfig.staged",
                                              "hxclconfig.convert.4242", "hxclcA1b2C3", "config.lck",
                                              "pkg1/pkg1.conf.staged"};
    const std::vector<std::string> own = {"cluster.ascii", "pkg1/pkg1.conf", "pkg1/control.sh"};
    ASSERT_EQ(mkdir(root.file("/etc/hxcluster/pkg1").c_str(), 0755), 0);
    for (const auto &f : written)
        write_file(root.file("/etc/hxcluster/" + f), "");
    for (const auto &f : own)
        write_file(root.file("/etc/hxcluster/" + f), f);
    write_file(root.file("/var/log/hexmoor/hxcored.log"), "log line\n");
    std::string conf = slurp(root.file("/etc/hxcluster.conf"));

    expect_ok(root.run("apt remove -y hexmoor"), "apt remove");
    EXPECT_EQ(root.status(), "config-files");
    EXPECT_FALSE(exists(root.file("/usr/sbin/hxcfgd")));
    EXPECT_FALSE(exists(root.file("/usr/lib/hexmoor/hxcored")));
    EXPECT_EQ(slurp(root.file("/etc/hxcluster/hxclconfig")), "database");
    EXPECT_EQ(slurp(root.file("/var/log/hexmoor/hxcored.log")), "log line\n");
    EXPECT_EQ(slurp(root.file("/etc/hxcluster.conf")), conf);
    EXPECT_EQ(slurp(root.file("/etc/services")), debian + kOurEntries);
    EXPECT_EQ(link_target(root.file("/etc/systemd/system/hxcfgd.service")), "/dev/null") << "not masked";

    expect_ok(root.run("apt purge -y hexmoor"), "apt purge");
    EXPECT_EQ(root.status(), "");
    EXPECT_EQ(slurp(root.file("/etc/services")), debian);
    EXPECT_FALSE(exists(root.file("/etc/hxcluster/hxclconfig")));
    EXPECT_FALSE(exists(root.file("/etc/hxcluster/.root_disk_check")));
    EXPECT_FALSE(exists(root.file("/etc/hxcluster.conf")));
    EXPECT_FALSE(exists(root.file("/etc/hxcluster/modules")));
    EXPECT_FALSE(exists(root.file("/var/log/hexmoor")));
    EXPECT_FALSE(exists(root.file("/run/hexmoor")));
    EXPECT_EQ(slurp(root.file("/etc/hxcluster/hxpeerallow")), "node2 root\n") << "an administrator's file went";
    for (const auto &f : written)
        EXPECT_FALSE(exists(root.file("/etc/hxcluster/" + f))) << f << " left by the purge";
    for (const auto &f : own)
        EXPECT_EQ(slurp(root.file("/etc/hxcluster/" + f)), f) << "an administrator's file went";
    for (auto gone : {"/etc/systemd/system/hxcfgd.service", "/etc/systemd/system/multi-user.target.wants/hxcfgd.service",
                      "/etc/systemd/system/multi-user.target.wants/hxrelay.service", "/etc/rc2.d/S01hxrelay"})
        EXPECT_FALSE(exists(root.file(gone))) << gone;
}

TEST_F(PackageInstall, AnAdministratorsOwnEntryStays)
{
    // A site that already moved the configuration daemon's TCP port in
    // Debian's services file.
    MachineRoot root("site");
    expect_ok(root.run("apt-get install -y netbase"), "apt-get install netbase");
    const std::string own = "hacl-cfg\t6302/tcp\t# site port\n";
    const std::string before = debian_services() + own;
    write_file(root.file("/etc/services"), before);
    expect_ok(root.apt_install(deb_), "apt install");
    EXPECT_EQ(slurp(root.file("/etc/services")),
              before + "hacl-cfg\t5302/udp\t\t\t# hexmoor\nhacl-local\t5304/tcp\t\t\t# hexmoor\n");
    expect_ok(root.run("apt purge -y hexmoor"), "apt purge");
    EXPECT_EQ(slurp(root.file("/etc/services")), before);
}

TEST_F(PackageInstall, RemovalIsRefusedWhileTheClusterDaemonRuns)
{
    MachineRoot root("busy", MachineRoot::From::installed);
    ASSERT_EQ(root.status(), "installed");

    // A process called hxcored, named by the node's pid file, in the same
    // run as the removal (the run's end ends it).
    auto refused = root.run("cp /bin/sleep /tmp/hxcored; /tmp/hxcored 60 & pid=$!; "
                            "for i in $(seq 100); do [ \"$(cat /proc/$pid/comm 2>/dev/null)\" = hxcored ] && break; "
                            "sleep 0.1; done; echo $pid >/run/hexmoor/hxcored.pid; apt remove -y hexmoor");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("halt the node (hxnodedown)"), std::string::npos) << refused.output;
    EXPECT_EQ(root.status(), "installed");
    EXPECT_TRUE(exists(root.file("/usr/lib/hexmoor/hxcored")));

    expect_ok(root.run("apt remove -y hexmoor"), "apt remove once halted");
    EXPECT_EQ(root.status(), "config-files");
}

TEST_F(PackageInstall, UpgradeKeepsTheDatabaseAndThePlatformFileChanges)
{
    // A second package of a higher version from the same build tree.
    const char *config = getenv("HM_CPACK_CONFIG");
    ASSERT_NE(config, nullptr) << "HM_CPACK_CONFIG is not set (tests/install/tests.cmake)";
    auto v1 = run_command({"dpkg-deb", "-f", deb_, "Version"});
    ASSERT_EQ(v1.status, 0) << v1.output;
    std::string old_version = v1.output.substr(0, v1.output.find('\n'));
    std::string new_version = old_version + "+1";
    ASSERT_EQ(run_command({"dpkg", "--compare-versions", new_version, "gt", old_version}).status, 0);
    TempDir out("v2");
    auto made = run_command({"cpack", "--config", config, "-R", new_version, "-B", out.path()},
                            std::chrono::seconds(240));
    ASSERT_EQ(made.status, 0) << made.output;
    std::string deb2 = out.path() + "/hexmoor_" + new_version + "_amd64.deb";
    ASSERT_TRUE(exists(deb2)) << made.output;

    MachineRoot root("upgrade", MachineRoot::From::installed);
    ASSERT_EQ(root.version(), old_version);
    std::string conf = slurp(root.file("/etc/hxcluster.conf")) + "HXCORED_LOG_LEVEL=3\n";
    write_file(root.file("/etc/hxcluster.conf"), conf);
    write_file(root.file("/etc/hxcluster/hxclconfig"), "database");
    std::string services = slurp(root.file("/etc/services"));

    expect_ok(root.apt_install(deb2), "apt install of the new version");
    EXPECT_EQ(root.status(), "installed");
    EXPECT_EQ(root.version(), new_version);
    EXPECT_EQ(slurp(root.file("/etc/hxcluster.conf")), conf);
    EXPECT_EQ(slurp(root.file("/etc/hxcluster/hxclconfig")), "database");
    EXPECT_EQ(slurp(root.file("/etc/services")), services);
    EXPECT_TRUE(exists(root.file("/usr/lib/hexmoor/hxcored")));
}

// The installed package in a bare Debian 12 that apt completed from the
// package's dependencies alone.
class InstalledPackage : public PackageInstall {};

TEST_F(InstalledPackage, EveryProgramAndLibraryFindsItsLibraries)
{
    const std::string root = roots_dir() + "/installed";
    auto listed = run_command({"dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-L", "hexmoor"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::istringstream in(listed.output);
    std::string elves;
    int count = 0;
    for (std::string f; std::getline(in, f);) {
        struct stat st {};
        if (lstat((root + f).c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_elf(root + f)) {
            elves += " " + f;
            count++;
        }
    }
    ASSERT_GT(count, 40) << listed.output;
    // ldd names each file before what it needs.
    auto r = run_in_installed("ldd" + elves);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("/work/"), std::string::npos) << "a file reaches into a build tree:\n" << r.output;
}

// The programs the system runs that are not its own, each with what runs
// it: each is installed, and its package stays as long as hexmoor does:
// essential to Debian, needed by what is (apt refuses to remove it), or
// named in hexmoor's own Depends. Another package's dependency does not
// count: what brings it today (oidentd brings iproute2) is that package's
// choice, and another ident server meets hexmoor's Depends without it.
const std::vector<std::pair<std::string, std::string>> kCalledPrograms = {
    {"oidentd", "the ident server hxcfgd asks for a caller's user (port 113)"},
    {"ip", "the package_ip module and hxlinkd: relocatable addresses, interfaces"},
    {"mount", "the filesystem module"},
    {"umount", "the filesystem module, the safety timer's reset"},
    {"findmnt", "the filesystem module"},
    {"fuser", "the filesystem module, freeing a busy mount point"},
    {"e2fsck", "the filesystem module, checking ext2-4 before a mount"},
    {"dmidecode", "the node identity hxverify -C and hxdeploy -C read"},
    {"awk", "the node identity query, the module scripts"},
    {"pgrep", "hxrelayd and the cluster commands, asking whether the metrics daemon runs"},
};

// The package names of a Depends field: each alternative, without its
// version.
std::set<std::string> depends_names(const std::string &field)
{
    std::set<std::string> out;
    std::string word;
    bool in_version = false;
    for (char ch : field + ",") {
        if (ch == '(')
            in_version = true;
        else if (ch == ')')
            in_version = false;
        else if (!in_version && (ch == ',' || ch == '|')) {
            if (!word.empty())
                out.insert(word.substr(0, word.find(':')));
            word.clear();
        } else if (!in_version && !isspace(static_cast<unsigned char>(ch)))
            word += ch;
    }
    return out;
}

TEST_F(InstalledPackage, EveryProgramTheSystemRunsIsThereAndStays)
{
    auto field = run_in_installed("dpkg-query -W -f='${Depends}' hexmoor");
    ASSERT_EQ(field.status, 0) << field.output;
    const std::set<std::string> depends = depends_names(field.output);
    for (auto &[program, by] : kCalledPrograms) {
        // The program, the package that has it, whether that package is
        // essential, and whether apt would refuse to remove it (what is
        // essential needs it).
        auto r = run_in_installed("f=$(command -v " + program + ") || { echo missing; exit 1; }; f=$(readlink -f \"$f\"); "
                                  "pkg=$(dpkg -S \"*bin/${f##*/}\" | sed -n 's/^\\([^:, ]*\\).*: .*/\\1/p' | head -n 1); "
                                  "echo \"package $pkg\"; dpkg-query -W -f='essential ${Essential}\\n' \"$pkg\"; "
                                  "apt-get -s remove \"$pkg\" 2>&1 | grep -q 'unmet dependencies' && echo 'refused'; true");
        const size_t at = r.output.find("package ");
        if (at == std::string::npos) {
            ADD_FAILURE() << program << " (" << by << ") is not installed by the package's dependencies: " << r.output;
            continue;
        }
        const std::string pkg = r.output.substr(at + 8, r.output.find('\n', at) - at - 8);
        const bool essential = r.output.find("essential yes\n") != std::string::npos;
        const bool refused = r.output.find("\nrefused\n") != std::string::npos;
        EXPECT_TRUE(essential || refused || depends.count(pkg) != 0)
            << program << " (" << by << ") is in " << pkg << ", which hexmoor's Depends (" << field.output
            << ") do not name: it may be removed, or be missing, under hexmoor\n" << r.output;
    }
}

} // namespace
