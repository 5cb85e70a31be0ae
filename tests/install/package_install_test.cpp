// The package's maintainer scripts, run by dpkg on fresh machine roots
// (never on this machine's own root: every dpkg run below must leave the
// machine's /etc, /usr and /var as they were, deb_package.h): an install
// adds the system's services entries and enables its units, starting no
// cluster; a removal keeps the configuration database, the platform file
// and the logs, a purge takes them and the entries away again; a removal
// is refused while the node's cluster daemon runs; an upgrade keeps the
// database and the administrator's changes to the platform file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "install/support/deb_package.h"
#include "support/text.h"
#include "support/wait.h"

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

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// The pids of processes whose program lies below dir.
std::vector<int> processes_running_from(const std::string &dir)
{
    std::vector<int> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid > 0 && link_target("/proc/" + std::string(e->d_name) + "/exe").rfind(dir + "/", 0) == 0)
            out.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

// A dpkg run that succeeded and wrote nothing on the machine's side.
void expect_clean(const IsolatedRun &run, const std::string &what)
{
    EXPECT_EQ(run.result.status, 0) << what << ":\n" << run.result.output;
    EXPECT_TRUE(run.machine_writes.empty()) << what << " wrote outside its root: " << run.machine_writes.front();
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
    FreshRoot root("node");
    const std::string debian = debian_services();

    expect_clean(root.dpkg({"-i", deb_}), "install");
    EXPECT_EQ(root.status(), "installed");
    EXPECT_EQ(slurp(root.file("/etc/services")), debian + kOurEntries);
    for (auto unit : {"hxcfgd.service", "hxrelay.service"})
        EXPECT_EQ(link_target(root.file("/etc/systemd/system/multi-user.target.wants/") + unit),
                  std::string("/usr/lib/systemd/system/") + unit);
    EXPECT_TRUE(exists(root.file("/etc/rc2.d/S01hxrelay"))) << "the init script is not enabled";
    for (auto dir : {"/run/hexmoor", "/var/log/hexmoor"}) {
        struct stat st {};
        ASSERT_EQ(stat(root.file(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    // Installing starts no program of the package (in a root, not even
    // the configuration daemon; on a machine, no cluster daemon).
    EXPECT_EQ(processes_running_from(root.path()), std::vector<int>{});

    // Installing again adds no second entry.
    expect_clean(root.dpkg({"-i", deb_}), "second install");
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

    expect_clean(root.dpkg({"-r", "hexmoor"}), "remove");
    EXPECT_EQ(root.status(), "config-files");
    EXPECT_FALSE(exists(root.file("/usr/sbin/hxcfgd")));
    EXPECT_FALSE(exists(root.file("/usr/lib/hexmoor/hxcored")));
    EXPECT_EQ(slurp(root.file("/etc/hxcluster/hxclconfig")), "database");
    EXPECT_EQ(slurp(root.file("/var/log/hexmoor/hxcored.log")), "log line\n");
    EXPECT_EQ(slurp(root.file("/etc/hxcluster.conf")), conf);
    EXPECT_EQ(slurp(root.file("/etc/services")), debian + kOurEntries);
    EXPECT_EQ(link_target(root.file("/etc/systemd/system/hxcfgd.service")), "/dev/null") << "not masked";

    expect_clean(root.dpkg({"-P", "hexmoor"}), "purge");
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
    // A site that already moved the configuration daemon's TCP port.
    const std::string own = "hacl-cfg\t6302/tcp\t# site port\n";
    const std::string before = debian_services() + own;
    FreshRoot root("site", before);
    expect_clean(root.dpkg({"-i", deb_}), "install");
    EXPECT_EQ(slurp(root.file("/etc/services")),
              before + "hacl-cfg\t5302/udp\t\t\t# hexmoor\nhacl-local\t5304/tcp\t\t\t# hexmoor\n");
    expect_clean(root.dpkg({"-P", "hexmoor"}), "purge");
    EXPECT_EQ(slurp(root.file("/etc/services")), before);
}

TEST_F(PackageInstall, RemovalIsRefusedWhileTheClusterDaemonRuns)
{
    FreshRoot root("busy");
    expect_clean(root.dpkg({"-i", deb_}), "install");

    // A process called hxcored, named by the node's pid file.
    TempDir bin("bin");
    ASSERT_EQ(run_command({"cp", "/bin/sleep", bin.path() + "/hxcored"}).status, 0);
    pid_t pid = fork();
    if (pid == 0) {
        execl((bin.path() + "/hxcored").c_str(), "hxcored", "60", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Ended and reaped once, whatever the outcome.
    struct Reap {
        pid_t pid;
        void now()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        ~Reap() { now(); }
    } reap{pid};
    ASSERT_TRUE(wait_until(std::chrono::seconds(10),
                           [&] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "hxcored\n"; }));
    write_file(root.file("/run/hexmoor/hxcored.pid"), std::to_string(pid) + "\n");

    auto refused = root.dpkg({"-r", "hexmoor"});
    EXPECT_NE(refused.result.status, 0);
    EXPECT_NE(refused.result.output.find("halt the node (hxnodedown)"), std::string::npos) << refused.result.output;
    EXPECT_EQ(root.status(), "installed");
    EXPECT_TRUE(exists(root.file("/usr/lib/hexmoor/hxcored")));

    reap.now();
    expect_clean(root.dpkg({"-r", "hexmoor"}), "remove once halted");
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

    FreshRoot root("upgrade");
    expect_clean(root.dpkg({"-i", deb_}), "install");
    std::string conf = slurp(root.file("/etc/hxcluster.conf")) + "HXCORED_LOG_LEVEL=3\n";
    write_file(root.file("/etc/hxcluster.conf"), conf);
    write_file(root.file("/etc/hxcluster/hxclconfig"), "database");
    std::string services = slurp(root.file("/etc/services"));

    expect_clean(root.dpkg({"-i", deb2}), "upgrade");
    EXPECT_EQ(root.status(), "installed");
    EXPECT_EQ(root.version(), new_version);
    EXPECT_EQ(slurp(root.file("/etc/hxcluster.conf")), conf);
    EXPECT_EQ(slurp(root.file("/etc/hxcluster/hxclconfig")), "database");
    EXPECT_EQ(slurp(root.file("/etc/services")), services);
    EXPECT_TRUE(exists(root.file("/usr/lib/hexmoor/hxcored")));
}

} // namespace
