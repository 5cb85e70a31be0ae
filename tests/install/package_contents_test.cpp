// What the Debian package holds, against the system's list of deliverables:
// every program at the place the system starts it from (the directories
// the package's own /etc/hxcluster.conf names), both libraries, every module
// file, every script the system runs, the init script and the units; the
// platform file readable by the system's own reader and naming the
// directories of a Debian machine; the modes the system's checks demand.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "install/support/deb_package.h"
#include "support/text.h"
#include "utils/core/platform_vars.h"

using namespace hmtest;

namespace {

// The deliverable programs and the platform variable naming the directory
// the system runs each from: the daemons that hxcfgd and hxcored start
// from $HMLBIN, every command and tool from $HMSBIN.
const std::vector<std::pair<std::string, std::string>> kPrograms = {
    {"hxcored", "HMLBIN"},       {"hxprocd", "HMLBIN"},      {"hxgresd", "HMLBIN"},
    {"hxdrilld", "HMLBIN"},      {"hxreservd", "HMLBIN"},    {"hxlockvold", "HMLBIN"},
    {"hxfiled", "HMLBIN"},       {"hxlinkd", "HMLBIN"},      {"hxrelayd", "HMLBIN"},
    {"hxjournald", "HMLBIN"},
    {"hxcfgd", "HMSBIN"},        {"hxnetset", "HMSBIN"},     {"hxlinkd_sweep", "HMSBIN"},
    {"hxprocd_sweep", "HMSBIN"}, {"hxgresd_sweep", "HMSBIN"}, {"hxdiskmon", "HMSBIN"},
    {"hxdiscover", "HMSBIN"},    {"hxverify", "HMSBIN"},     {"hxdeploy", "HMSBIN"},
    {"hxpurge", "HMSBIN"},       {"hxexport", "HMSBIN"},     {"hxshow", "HMSBIN"},
    {"hxclusterup", "HMSBIN"},   {"hxclusterdown", "HMSBIN"}, {"hxnodeup", "HMSBIN"},
    {"hxnodedown", "HMSBIN"},    {"hxpkgstart", "HMSBIN"},   {"hxpkgstop", "HMSBIN"},
    {"hxpkgset", "HMSBIN"},      {"hxcopy", "HMSBIN"},       {"hxdo", "HMSBIN"},
    {"hxtracedump", "HMSBIN"},   {"hxsvcstart", "HMSBIN"},   {"hxsvcstop", "HMSBIN"},
    {"hxgresset", "HMSBIN"},     {"hxgresget", "HMSBIN"},    {"hxdrillstart", "HMSBIN"},
    {"hxdrillshow", "HMSBIN"},   {"hxdrillclear", "HMSBIN"}, {"hxlockvol", "HMSBIN"},
};
const std::vector<std::string> kLibraries = {"libhmbase.so", "libhxgres.so"};
// Modules the system's own family must have.
const std::vector<std::string> kCoreModules = {"hm/basic", "hm/failover", "hm/multi_node", "hm/system_multi_node",
                                               "hm/pr_cntl"};

// A script the system runs, as it names it (platform variables unexpanded),
// or through a variable of the platform file that may move it elsewhere.
struct Script {
    std::string path;
    std::string moved_by; // platform variable naming another path, or ""
};
const std::vector<Script> kScripts = {
    {"$HMCONF/scripts/mscripts/master_control_script.sh", ""},
    {"$HMLIB/src_file.sh", ""},
    {"$HMCONF/scripts/hm/pr_util.sh", ""},
    {"$HMSBIN/hxonall", "HXONALL_PATH"},
    {"$HMSBIN/hxdrillprep", "HXDRILLPREP_PATH"},
    {"/opt/velorin/bin/hxdrillpurge", "HXDRILLPURGE_PATH"},
    {"/opt/velorin/bin/hxdrillstorage.py", "HXDRILLSTORAGE_PATH"},
    {"/etc/init.d/hxrelay", ""},
};

class PackageContents : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        std::string deb = deb_path(&why);
        if (deb.empty()) {
            skip_ = why;
            return;
        }
        pkg_ = new UnpackedDeb(deb);
        init_platform_var_map(&vars_);
        conf_loaded_ = populate_map_from_filename(&vars_, pkg_->file("/etc/hxcluster.conf").c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        if (pkg_ != nullptr)
            destroy_platform_var_map(&vars_);
        delete pkg_;
        pkg_ = nullptr;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(conf_loaded_) << "the package's /etc/hxcluster.conf does not load";
    }

    // The value the system reads for name, "" when the file has none.
    static std::string var(const char *name)
    {
        platform_var_entry *e = find_entry_by_env_name(&vars_, name);
        char buf[PLATFORM_VAR_BUF_SIZE];
        return e != nullptr && get_entry_value(e, buf) == 0 ? buf : "";
    }
    // The path as the system expands it on an installed node ($NAME
    // references through the package's platform file); "" when a name
    // is unknown.
    static std::string expand(const std::string &path)
    {
        std::string out;
        for (size_t i = 0; i < path.size(); i++) {
            if (path[i] != '$') {
                out += path[i];
                continue;
            }
            size_t j = i + 1;
            while (j < path.size() && isalnum(static_cast<unsigned char>(path[j])))
                j++;
            std::string v = var(path.substr(i + 1, j - i - 1).c_str());
            if (v.empty())
                return "";
            out += v;
            i = j - 1;
        }
        return out;
    }
    static std::string file(const std::string &abs) { return pkg_->file(abs); }

    static UnpackedDeb *pkg_;
    static platform_var_map vars_;
    static bool conf_loaded_;
    static std::string skip_;
};
UnpackedDeb *PackageContents::pkg_ = nullptr;
platform_var_map PackageContents::vars_;
bool PackageContents::conf_loaded_ = false;
std::string PackageContents::skip_;

// Why the file at path (in the unpacked tree) does not meet what the
// system's checks of a program or script demand: a regular file owned by
// root, executable by its owner, writable by no one else, in directories
// owned by root that no one else can write; "" when it does.
std::string executable_fault(const std::string &root, const std::string &abs)
{
    struct stat st {};
    if (lstat((root + abs).c_str(), &st) != 0)
        return "missing";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != 0 || st.st_gid != 0)
        return "not owned by root";
    if ((st.st_mode & 0100) == 0 || (st.st_mode & 022) != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("mode ") + mode;
    }
    for (std::string d = abs.substr(0, abs.rfind('/')); !d.empty(); d = d.substr(0, d.rfind('/'))) {
        if (lstat((root + d).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return d + " is not a directory";
        if (st.st_uid != 0 || (st.st_mode & 022) != 0)
            return d + " is writable by others than root";
    }
    return "";
}

// Every regular file below dir (absolute paths inside the tree).
void regular_files(const std::string &root, const std::string &dir, std::vector<std::string> &out)
{
    DIR *d = opendir((root + dir).c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string p = dir + "/" + name;
        struct stat st {};
        if (lstat((root + p).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            regular_files(root, p, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(p);
    }
    closedir(d);
}

// The module_script lines of a module file.
std::vector<std::string> module_scripts(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("module_script ", 0) == 0)
            out.push_back(line.substr(14));
    return out;
}

// The default value a module file gives an attribute, "" when none.
std::string default_value_of(const std::string &module_file, const std::string &attribute)
{
    std::istringstream in(slurp(module_file));
    std::string line;
    bool in_it = false;
    while (std::getline(in, line)) {
        if (line.rfind("attribute_name ", 0) == 0)
            in_it = line.substr(15) == attribute;
        else if (in_it && line.rfind("default_value ", 0) == 0)
            return line.substr(14);
    }
    return "";
}

// The rotation file's blocks: each path pattern with the first words of
// the lines of its block.
std::map<std::string, std::set<std::string>> rotation_blocks_of(const std::string &text)
{
    std::map<std::string, std::set<std::string>> out;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> open;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        std::vector<std::string> ws;
        while (words >> w)
            ws.push_back(w);
        if (ws.empty() || ws[0][0] == '#')
            continue;
        if (ws.back() == "{") {
            open.assign(ws.begin(), ws.end() - 1);
            for (auto &p : open)
                out[p];
        } else if (ws[0] == "}") {
            open.clear();
        } else {
            for (auto &p : open)
                out[p].insert(ws[0]);
        }
    }
    return out;
}

TEST_F(PackageContents, PlatformFileNamesTheDirectoriesOfADebianMachine)
{
    const std::vector<std::pair<const char *, std::string>> where = {
        {"HMCONF", "/etc/"}, {"HMRUN", "/run/"}, {"HMSBIN", "/usr/sbin"},
        {"HMLBIN", "/usr/lib/"}, {"HMLIB", "/usr/lib/"}, {"HMLOG", "/var/log/"},
    };
    for (auto &[name, prefix] : where)
        EXPECT_EQ(var(name).rfind(prefix, 0), 0u) << name << "=" << var(name) << " is not under " << prefix;
    // Every daemon log file is in the log directory, which the package
    // makes, and is rotated. The daemons keep their logs open, so a rotation
    // must cut the file in place: one that moved it away would leave them
    // writing into the moved file for good.
    const auto rotations = rotation_blocks_of(slurp(file("/etc/logrotate.d/hexmoor")));
    auto expect_rotated_in_place = [&](const std::string &log) {
        auto r = std::find_if(rotations.begin(), rotations.end(), [&](auto &kv) {
            return fnmatch(kv.first.c_str(), log.c_str(), FNM_PATHNAME) == 0;
        });
        if (r == rotations.end())
            ADD_FAILURE() << log << " is not rotated";
        else
            EXPECT_TRUE(r->second.count("copytruncate")) << log << " is rotated by moving it";
    };
    std::istringstream in(slurp(file("/etc/hxcluster.conf")));
    std::string line;
    int logs = 0;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq);
        if (name.size() > 9 && name.compare(name.size() - 9, 9, "_LOG_FILE") == 0) {
            logs++;
            const std::string log = var(name.c_str());
            EXPECT_EQ(log.rfind(var("HMLOG") + "/", 0), 0u) << line;
            expect_rotated_in_place(log);
        }
    }
    EXPECT_GT(logs, 0) << "no daemon has a log file";
    // A package's log, where the basic module puts it by default.
    std::string pkg_log = default_value_of(file(var("HMCONF") + "/modules/hm/basic.1"), "script_log_file");
    const size_t at = pkg_log.find("$HM_PACKAGE");
    ASSERT_NE(at, std::string::npos) << pkg_log;
    pkg_log = expand(pkg_log.replace(at, 11, "pkg1"));
    ASSERT_NE(pkg_log, "");
    expect_rotated_in_place(pkg_log);
    struct stat st {};
    ASSERT_EQ(lstat(file(var("HMLOG")).c_str(), &st), 0) << var("HMLOG");
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755);
    // The run-time directory is made at boot with its mode, and in it the
    // cluster daemon's empty start record, without which it refuses to
    // start.
    const std::string tmpfiles = slurp(file("/usr/lib/tmpfiles.d/hexmoor.conf"));
    EXPECT_NE(tmpfiles.find("d " + var("HMRUN") + " 0755 root root"), std::string::npos);
    EXPECT_NE(tmpfiles.find("f " + var("HMRUN") + "/.hx_start_time 0644 root root"), std::string::npos);
}

TEST_F(PackageContents, EveryProgramIsWhereTheSystemRunsItFrom)
{
    for (auto &[name, dir] : kPrograms) {
        std::string abs = var(dir.c_str()) + "/" + name;
        EXPECT_EQ(executable_fault(pkg_->root(), abs), "") << abs;
        EXPECT_TRUE(is_elf(file(abs))) << abs;
    }
}

// (That every program finds its libraries is shown where apt installed
// the package, package_install_test.cpp.)
TEST_F(PackageContents, LibrariesArePresent)
{
    std::vector<std::string> all;
    regular_files(pkg_->root(), "", all);
    for (auto &lib : kLibraries) {
        bool found = false;
        for (auto &f : all)
            found = found || f.substr(f.rfind('/') + 1) == lib;
        EXPECT_TRUE(found) << lib;
    }
}

TEST_F(PackageContents, EveryModuleFileIsInstalledReadOnly)
{
    std::string installed = var("HMCONF") + "/modules";
    for (auto &m : kCoreModules) {
        struct stat st {};
        EXPECT_EQ(stat(file(installed + "/" + m).c_str(), &st), 0) << m;
    }
    // Every module file and link shipped in the source tree, as shipped.
    const char *data = getenv("HM_DATA_DIR");
    ASSERT_NE(data, nullptr) << "HM_DATA_DIR is not set (tests/install/tests.cmake)";
    std::string shipped = std::string(data) + "/modules";
    std::vector<std::string> files;
    regular_files(shipped, "", files);
    ASSERT_FALSE(files.empty());
    for (auto &f : files) {
        struct stat st {};
        ASSERT_EQ(lstat(file(installed + f).c_str(), &st), 0) << installed + f;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0444 && st.st_uid == 0) << installed + f;
        EXPECT_EQ(slurp(file(installed + f)), slurp(shipped + f)) << f;
    }
    for (auto &m : kCoreModules) {
        char want[256] = {}, got[256] = {};
        ASSERT_GT(readlink((shipped + "/" + m).c_str(), want, sizeof want - 1), 0) << m;
        ASSERT_GT(readlink(file(installed + "/" + m).c_str(), got, sizeof got - 1), 0) << m;
        EXPECT_STREQ(got, want) << m;
    }
    for (std::string d : {installed + "/hm", installed, var("HMCONF")}) {
        struct stat st {};
        ASSERT_EQ(lstat(file(d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
}

TEST_F(PackageContents, EveryScriptTheSystemRunsIsInstalled)
{
    std::vector<std::string> wanted;
    for (auto &s : kScripts)
        wanted.push_back(s.path);
    // The module scripts the installed module files name.
    std::vector<std::string> modules;
    regular_files(pkg_->root(), var("HMCONF") + "/modules", modules);
    for (auto &m : modules)
        for (auto &s : module_scripts(file(m)))
            wanted.push_back(s);
    std::set<std::string> seen;
    for (auto &path : wanted) {
        if (!seen.insert(path).second)
            continue;
        std::string at = expand(path);
        for (auto &s : kScripts)
            if (s.path == path && !s.moved_by.empty() && !var(s.moved_by.c_str()).empty())
                at = expand(var(s.moved_by.c_str()));
        ASSERT_FALSE(at.empty()) << path << " names a variable the platform file lacks";
        std::string fault = executable_fault(pkg_->root(), at);
        EXPECT_EQ(fault, "") << path << " (" << at << ")";
    }
}

TEST_F(PackageContents, UnitsRunTheInstalledDaemons)
{
    // The unit's command line, program first.
    auto exec_start = [&](const std::string &unit) {
        std::istringstream in(slurp(file("/usr/lib/systemd/system/" + unit)));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ExecStart=", 0) == 0)
                return line.substr(10);
        return std::string();
    };
    EXPECT_EQ(exec_start("hxcfgd.service"), var("HMSBIN") + "/hxcfgd -d");
    EXPECT_EQ(exec_start("hxrelay.service"), var("HMLBIN") + "/hxrelayd -F");
    EXPECT_NE(slurp(file("/usr/lib/systemd/system/hxcfgd.service")).find("\nRestart=on-failure\n"),
              std::string::npos);
}

TEST_F(PackageContents, EveryFileUnderEtcIsAConffile)
{
    std::vector<std::string> etc;
    regular_files(pkg_->root(), "/etc", etc);
    std::set<std::string> conffiles;
    std::istringstream in(slurp(pkg_->control("conffiles")));
    std::string line;
    while (std::getline(in, line))
        conffiles.insert(line);
    EXPECT_TRUE(conffiles.count("/etc/hxcluster.conf"));
    for (auto &f : etc)
        EXPECT_TRUE(conffiles.count(f)) << f << " is not a conffile";
    for (auto &c : conffiles)
        EXPECT_NE(std::find(etc.begin(), etc.end(), c), etc.end()) << c << " is listed but not a file";
}

// Every file, directory and link below dir: type, mode and owner, and a
// link's target (what an install lays out, apart from file contents, which
// the package's stripping changes).
void layout(const std::string &root, const std::string &dir, std::map<std::string, std::string> &out)
{
    DIR *d = opendir((root + dir).c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string p = dir + "/" + name;
        struct stat st {};
        if (lstat((root + p).c_str(), &st) != 0)
            continue;
        char mode[32];
        snprintf(mode, sizeof mode, "%o %u:%u", unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid));
        std::string what = mode;
        if (S_ISLNK(st.st_mode)) {
            char target[512] = {};
            // What the link names inside the root: a relative link of a
            // staging root and the package's absolute one are the same.
            if (readlink((root + p).c_str(), target, sizeof target - 1) > 0)
                what += " -> " + (target[0] == '/' ? std::string(target)
                                                   : (std::filesystem::path(dir.empty() ? "/" : dir) / target)
                                                         .lexically_normal()
                                                         .string());
        }
        out[p] = what;
        if (S_ISDIR(st.st_mode))
            layout(root, p, out);
    }
    closedir(d);
}

// An install of the build tree into a staging root (`cmake --install
// --prefix`, and DESTDIR with the prefix /) lays out what the package
// holds, so what this file shows of the package holds for a staged tree.
TEST_F(PackageContents, StagingInstallLaysOutWhatThePackageHolds)
{
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::map<std::string, std::string> package;
    layout(pkg_->root(), "", package);
    TempDir prefix("prefix"), destdir("destdir");
    auto r = run_command({"cmake", "--install", bin, "--prefix", prefix.path()}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_command({"env", "DESTDIR=" + destdir.path(), "cmake", "--install", bin, "--prefix", "/"},
                    std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const TempDir *staged : {&prefix, &destdir}) {
        std::map<std::string, std::string> got;
        layout(staged->path(), "", got);
        for (auto &[path, what] : package) {
            auto it = got.find(path);
            EXPECT_TRUE(it != got.end() && it->second == what)
                << staged->path() << path << ": " << (it == got.end() ? "missing" : it->second) << ", package " << what;
        }
        for (auto &[path, what] : got)
            EXPECT_TRUE(package.count(path)) << staged->path() << path << " is not in the package";
    }
}

} // namespace
