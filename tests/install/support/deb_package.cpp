#include "install/support/deb_package.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/exit_sweep.h"

namespace hmtest {

namespace {

void must(const CommandResult &r, const std::string &what)
{
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.output);
}

// The script that makes the roots and runs commands in them (HM_MAKE_ROOTS).
std::string make_roots()
{
    const char *p = getenv("HM_MAKE_ROOTS");
    if (p == nullptr || *p == '\0')
        throw std::runtime_error("HM_MAKE_ROOTS is not set (tests/install/tests.cmake)");
    return p;
}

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

bool is_elf(const std::string &path)
{
    char head[4] = {};
    FILE *f = fopen(path.c_str(), "rb");
    const bool elf = f != nullptr && fread(head, 1, 4, f) == 4 && memcmp(head, "\x7f" "ELF", 4) == 0;
    if (f != nullptr)
        fclose(f);
    return elf;
}

TempDir::TempDir(const std::string &tag)
{
    std::string tmpl = "/tmp/hxpkg-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
    // A machine root is some 300 MB: removed however the test ends.
    sweep_at_exit(path_);
}

TempDir::~TempDir()
{
    sweep_forget(path_);
    run_command({"rm", "-rf", "--one-file-system", path_});
}

UnpackedDeb::UnpackedDeb(const std::string &deb) : dir_("unpacked"), root_(dir_.path() + "/root")
{
    must(run_command({"dpkg-deb", "-x", deb, root_}, std::chrono::seconds(60)), "dpkg-deb -x " + deb);
    must(run_command({"dpkg-deb", "-e", deb, dir_.path() + "/control"}), "dpkg-deb -e " + deb);
}

std::string roots_dir()
{
    const char *d = getenv("HM_ROOTS");
    if (d == nullptr || *d != '/')
        throw std::runtime_error("HM_ROOTS is not set (tests/install/tests.cmake)");
    const std::string dir = d;
    struct stat st {};
    if (stat((dir + "/installed/usr").c_str(), &st) != 0 || stat((dir + "/minbase.tar").c_str(), &st) != 0)
        throw std::runtime_error("no machine roots in " + dir + " (the test install_package_roots makes them)");
    return dir;
}

CommandResult run_in_root(const std::string &root, const std::string &line, std::chrono::milliseconds limit)
{
    return run_command({"bash", make_roots(), "run", root, "/bin/sh", "-c", line}, limit);
}

CommandResult run_in_installed(const std::string &line, std::chrono::milliseconds limit)
{
    return run_command({"bash", make_roots(), "run-ro", roots_dir() + "/installed", "/bin/sh", "-c", line}, limit);
}

MachineRoot::MachineRoot(const std::string &tag, From from) : dir_(tag)
{
    const std::string roots = roots_dir();
    if (from == From::installed) {
        must(run_command({"cp", "-a", roots + "/installed/.", path()}, std::chrono::seconds(120)),
             "copying the installed root");
        return;
    }
    must(run_command({"tar", "-C", path(), "-xf", roots + "/minbase.tar"}, std::chrono::seconds(120)),
         "unpacking the minbase root");
    must(run_command({"sh", "-c", "cp \"$0\"/*.deb \"$1\"", roots + "/archives", file("/var/cache/apt/archives")}),
         "filling the apt cache");
}

CommandResult MachineRoot::apt_install(const std::string &deb, const std::string &then) const
{
    const std::string name = deb.substr(deb.rfind('/') + 1);
    must(run_command({"cp", deb, file("/root/" + name)}), "copying " + deb);
    return run("cd /root && apt install -y ./" + name + (then.empty() ? "" : " && " + then));
}

std::string debian_services()
{
    auto r = run_command({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\"/netbase_*.deb | tar -xO ./etc/services",
                          roots_dir() + "/archives"});
    must(r, "reading netbase's /etc/services");
    return r.output;
}

std::string MachineRoot::status() const
{
    auto r = run_command({"dpkg-query", "--admindir=" + path() + "/var/lib/dpkg", "-W", "-f=${db:Status-Status}", "hexmoor"});
    return r.status == 0 ? r.output : "";
}

std::string MachineRoot::version() const
{
    auto r = run_command({"dpkg-query", "--admindir=" + path() + "/var/lib/dpkg", "-W", "-f=${Version}", "hexmoor"});
    return r.status == 0 ? r.output : "";
}

} // namespace hmtest
