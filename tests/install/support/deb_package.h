// The Debian package of the build tree for the install tests: where it is,
// its files unpacked, and machine roots to install it into with apt.
//
// Nothing here touches this machine's own root. The roots are bare Debian
// 12 systems (minbase, tests/install/make-roots); the package is installed
// there the way the README tells an administrator, `apt install
// ./hexmoor_<version>_<arch>.deb`, run chrooted into the root, so apt
// brings what the package depends on, its maintainer scripts run as on a
// machine of its own, and a program the package needs but does not depend
// on is missing there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

// The package (HM_DEB, set by tests/install/tests.cmake). A tree that makes
// none sets HM_DEB_NONE to the reason instead, which *why receives; then
// the result is empty.
std::string deb_path(std::string *why);

// Whether the file is an ELF object (a program or a library).
bool is_elf(const std::string &path);

// A fresh directory below /tmp, removed with everything below it, also
// when the test process ends without its destructors (sweep_at_exit).
class TempDir {
public:
    explicit TempDir(const std::string &tag);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The package's files unpacked (dpkg-deb -x, owners kept) and its control
// files (dpkg-deb -e).
class UnpackedDeb {
public:
    explicit UnpackedDeb(const std::string &deb);
    const std::string &root() const { return root_; }
    std::string file(const std::string &abs) const { return root_ + abs; }
    std::string control(const std::string &name) const { return dir_.path() + "/control/" + name; }

private:
    TempDir dir_;
    std::string root_;
};

// The machine roots of the install tests (tests/install/make-roots): the
// directory HM_ROOTS names, which the ctest fixture install_package_roots
// fills once per run from the package (HM_DEB): minbase.tar, a bare
// Debian 12 as `mmdebstrap --variant=minbase bookworm` makes it;
// installed/, that root with `apt install ./<package>` done in it, shared
// read-only; archives/, the packages apt fetched for it; apt-install.log,
// what apt printed. Throws when HM_ROOTS is not set or holds no roots.
std::string roots_dir();

// A command line run by sh inside a root (make-roots run): chrooted, in a
// mount and pid namespace of its own, so that whatever it starts ends with
// it, and the root's programs only. Standard input is empty, so a question
// (a conffile prompt) fails the run instead of waiting.
CommandResult run_in_root(const std::string &root, const std::string &line,
                          std::chrono::milliseconds limit = std::chrono::seconds(180));
// The same in the shared root with the package installed, shown read-only.
CommandResult run_in_installed(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A machine of its own: a fresh copy of the minbase root (bare) or of the
// shared installed one (installed), removed with everything below it. A
// bare copy has the packages apt fetched for the shared root in its apt
// cache, so that installing needs nothing from the archive.
class MachineRoot {
public:
    enum class From { bare, installed };
    explicit MachineRoot(const std::string &tag, From from = From::bare);
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &abs) const { return dir_.path() + abs; }
    CommandResult run(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(180)) const
    {
        return run_in_root(path(), line, limit);
    }
    // `apt install -y ./<name>` in /root, the package copied there; and
    // after it, line (in the same run, so while what it started runs).
    CommandResult apt_install(const std::string &deb, const std::string &then = "") const;
    // The status of the package hexmoor in this root's database
    // (dpkg's state: "installed", "config-files", "" when unknown)
    // and its version.
    std::string status() const;
    std::string version() const;

private:
    TempDir dir_;
};

// Debian's /etc/services (netbase's, from the packages apt fetched).
std::string debian_services();

} // namespace hmtest
