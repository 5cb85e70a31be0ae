// The Debian package of the build tree for the install tests: where it is,
// its files unpacked, and fresh machine roots to install it into with dpkg.
//
// Nothing here touches this machine's own root. The package is installed
// with `dpkg --root=<fresh root> --force-script-chrootless`, so the
// maintainer scripts run with DPKG_ROOT set to that root; each such run
// sees the machine's /etc, /usr and /var through overlays whose upper
// layers are thrown away afterwards, and reports whatever a script wrote
// there (it should have written under DPKG_ROOT): a script that forgets the
// root fails its test instead of changing the machine.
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

// A fresh directory below /tmp, removed with everything below it.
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

// What a command run through run_isolated did.
struct IsolatedRun {
    CommandResult result;
    // Paths below /etc, /usr or /var that the command created or changed
    // on the machine's side (in the thrown-away upper layers).
    std::vector<std::string> machine_writes;
};
// Runs argv (no shell) in a mount namespace of its own in which /etc, /usr
// and /var are overlays of the machine's with empty upper layers.
IsolatedRun run_isolated(const std::vector<std::string> &argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

// A fresh machine root for dpkg: its package database knows the packages
// this machine has installed (so the package's dependencies are met) but
// holds none of their files; /etc/services is Debian's (this machine's,
// without any hacl- entry) unless services says otherwise.
class FreshRoot {
public:
    explicit FreshRoot(const std::string &tag);
    FreshRoot(const std::string &tag, const std::string &services);
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &abs) const { return dir_.path() + abs; }
    // dpkg with the given action arguments (e.g. {"-i", deb}, {"-r",
    // "hexmoor"}) on this root; standard input is empty, so a question
    // (a conffile prompt) fails the run instead of waiting.
    IsolatedRun dpkg(const std::vector<std::string> &args) const;
    // The status of the package hexmoor in this root's database
    // (dpkg's state: "installed", "config-files", "" when unknown)
    // and its version.
    std::string status() const;
    std::string version() const;

private:
    TempDir dir_;
};

// The machine's /etc/services without its hacl- lines: the file a fresh
// Debian machine has.
std::string debian_services();

} // namespace hmtest
