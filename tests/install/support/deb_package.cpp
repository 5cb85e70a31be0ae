#include "install/support/deb_package.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/text.h"

namespace hmtest {

namespace {

void must(const CommandResult &r, const std::string &what)
{
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.output);
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// Every path below dir (relative, with a leading '/'), depth first.
void walk(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
    DIR *d = opendir((dir + rel).c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back(rel + "/" + name);
        if (e->d_type == DT_DIR)
            walk(dir, rel + "/" + name, out);
    }
    closedir(d);
}

const char *const kMachineDirs[] = {"etc", "usr", "var"};

} // namespace

std::string deb_path(std::string *why)
{
    if (const char *none = getenv("HM_DEB_NONE")) {
        *why = none;
        return "";
    }
    const char *deb = getenv("HM_DEB");
    if (deb == nullptr || *deb == '\0')
        throw std::runtime_error("neither HM_DEB nor HM_DEB_NONE is set (tests/install/tests.cmake)");
    return deb;
}

TempDir::TempDir(const std::string &tag)
{
    std::string tmpl = "/tmp/hxpkg-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() { run_command({"rm", "-rf", "--one-file-system", path_}); }

UnpackedDeb::UnpackedDeb(const std::string &deb) : dir_("unpacked"), root_(dir_.path() + "/root")
{
    must(run_command({"dpkg-deb", "-x", deb, root_}, std::chrono::seconds(60)), "dpkg-deb -x " + deb);
    must(run_command({"dpkg-deb", "-e", deb, dir_.path() + "/control"}), "dpkg-deb -e " + deb);
}

IsolatedRun run_isolated(const std::vector<std::string> &argv, std::chrono::milliseconds limit)
{
    TempDir layers("layers");
    std::string script = "set -e; mount --make-rprivate /; ";
    for (const char *d : kMachineDirs) {
        std::string up = layers.path() + "/" + d + "/upper", work = layers.path() + "/" + d + "/work";
        mkdir((layers.path() + "/" + d).c_str(), 0700);
        mkdir(up.c_str(), 0755);
        mkdir(work.c_str(), 0700);
        script += std::string("mount -t overlay overlay -o lowerdir=/") + d + ",upperdir=" + up + ",workdir=" +
                  work + " /" + d + "; ";
    }
    script += "exec \"$@\"";
    std::vector<std::string> cmd = {"unshare", "--mount", "sh", "-c", script, "sh"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    IsolatedRun run;
    run.result = run_command(cmd, limit);
    for (const char *d : kMachineDirs) {
        std::vector<std::string> written;
        walk(layers.path() + "/" + d + "/upper", "", written);
        for (auto &w : written)
            run.machine_writes.push_back(std::string("/") + d + w);
    }
    return run;
}

std::string debian_services()
{
    std::istringstream in(slurp("/etc/services"));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("hacl-", 0) != 0)
            out += line + "\n";
    return out;
}

FreshRoot::FreshRoot(const std::string &tag) : FreshRoot(tag, debian_services()) {}

FreshRoot::FreshRoot(const std::string &tag, const std::string &services) : dir_(tag)
{
    const std::string &r = dir_.path();
    for (auto sub : {"/etc", "/var", "/var/lib", "/var/log", "/var/lib/dpkg", "/var/lib/dpkg/info",
                     "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
        mkdir((r + sub).c_str(), 0755);
    write_file(r + "/etc/services", services);
    // The machine's package list, each package with an empty file list:
    // dependencies resolve, and no other package owns a file of this root.
    std::string status = slurp("/var/lib/dpkg/status");
    write_file(r + "/var/lib/dpkg/status", status);
    write_file(r + "/var/lib/dpkg/available", "");
    std::istringstream in(status);
    std::string line, pkg;
    while (std::getline(in, line)) {
        if (line.rfind("Package: ", 0) == 0)
            pkg = line.substr(9);
        else if (line.rfind("Architecture: ", 0) == 0 && !pkg.empty()) {
            // dpkg names a list file after the package, with the
            // architecture for a package of several; both names are made.
            std::string arch = line.substr(14);
            write_file(r + "/var/lib/dpkg/info/" + pkg + ".list", "");
            if (arch != "all")
                write_file(r + "/var/lib/dpkg/info/" + pkg + ":" + arch + ".list", "");
            pkg.clear();
        }
    }
}

IsolatedRun FreshRoot::dpkg(const std::vector<std::string> &args) const
{
    std::vector<std::string> cmd = {"dpkg", "--root=" + path(), "--force-script-chrootless",
                                    "--log=" + path() + "/var/log/dpkg.log"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run_isolated(cmd);
}

std::string FreshRoot::status() const
{
    auto r = run_command({"dpkg-query", "--admindir=" + path() + "/var/lib/dpkg", "-W", "-f=${db:Status-Status}", "hexmoor"});
    return r.status == 0 ? r.output : "";
}

std::string FreshRoot::version() const
{
    auto r = run_command({"dpkg-query", "--admindir=" + path() + "/var/lib/dpkg", "-W", "-f=${Version}", "hexmoor"});
    return r.status == 0 ? r.output : "";
}

} // namespace hmtest
