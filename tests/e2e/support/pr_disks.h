// Pretend disks with persistent reservations for harness nodes: the
// scripts of hm/pr_cntl as shipped (data/scripts/hm/pr_cntl.sh and
// pr_util.sh in the node's $HMCONF/scripts/hm) and, since this machine has
// no SCSI, the sg_persist stand-in of tests/reservation in the node's
// $HMSBIN, which the scripts find first on their path. Every node handed to
// install() shares one folder of disks, so a registration one node makes
// is what the others read. The disks' state is read back from that folder
// as the stand-in keeps it.
#pragma once

#include <string>

#include "e2e/support/harness.h"

namespace hmtest {

class PrDisks {
public:
    // The disks live in <dir>/disks (made here).
    explicit PrDisks(const std::string &dir);
    // Gives node n the shipped scripts and the stand-in (its $HMSBIN is
    // sbin, which must exist and be the node's HMSBIN). Throws on failure.
    void install(TestCluster &c, int n, const std::string &sbin) const;
    // A disk at path that answers the requests (unsupported: one that
    // refuses every one of them, as a device without reservations does).
    void add(const std::string &path, bool unsupported = false) const;
    // What a node's own requests would have left on a disk: the key of
    // host registered, the reservation held by key with the type.
    void registered(const std::string &path, const std::string &host, const std::string &key) const;
    void reserved(const std::string &path, const std::string &key, int type) const;
    // The registrations of a disk ("HOST KEY" lines), its reservation
    // ("KEY TYPE", "" when none) and every call of the stand-in so far
    // ("HOST: ARGS" lines).
    std::string keys(const std::string &path) const;
    std::string reservation(const std::string &path) const;
    std::string calls() const;
    // Every call of the stand-in sleeps this many seconds (0: none).
    void set_sleep(int seconds) const;
    // The shipped script's path on node n.
    static std::string script(const TestCluster &c, int n, const std::string &name);

private:
    std::string disk_dir(const std::string &path) const;
    std::string dir_;
};

} // namespace hmtest
