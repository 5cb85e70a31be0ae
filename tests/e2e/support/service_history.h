// The checker of the failover scenarios: what the packages' services
// (tests/e2e/pkg_service_tool.cpp) wrote into their history file, what
// the configuration changes committed during a scenario left on each
// member's database, and the properties that must hold of both.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hmtest {

// One service interval: a start line and, when the service was stopped,
// its stop line. A service that ended outright (SIGKILL, its node's
// reset) has no stop line; its end lies before the next start of the
// package that found the package lock free.
struct ServiceRun {
    std::string pkg, host;
    pid_t pid = 0;
    long long start = 0;      // ns, CLOCK_REALTIME
    long long stop = -1;      // ns; -1 without a stop line
    bool overlapped = false;  // it found the package lock held at its start
    long long holder = 0;     // the pid that held it then
};

// Every run of the history file in the order of the start lines; an
// unreadable line is skipped (the file is the services' own output).
std::vector<ServiceRun> read_history(const std::string &path);
std::vector<ServiceRun> runs_of(const std::vector<ServiceRun> &runs, const std::string &pkg);
// Whether pid is a live service of package pkg (its command line names
// the service program and the package): a pid that was reused is not.
bool service_alive(pid_t pid, const std::string &pkg);
// The run of pkg that is running now: the latest start without a stop
// line whose process lives; none when there is none.
std::optional<ServiceRun> running_run(const std::vector<ServiceRun> &runs, const std::string &pkg);

// No two service intervals of one package overlap: no service found the
// package lock held; a stopped service stopped no later than the next one
// started; of the services without a stop line only the latest of each
// package may still run. The failure lists every offence and the history.
::testing::AssertionResult no_overlap(const std::vector<ServiceRun> &runs);

// A configuration change a scenario committed: the object's path and
// value, and whether its commit was acknowledged (reported committed to
// the program that made it).
struct Change {
    std::string path, value;
    bool acked = false;
};
// The objects below folder in the database file (path -> value text);
// *ok false when the file cannot be read.
std::map<std::string, std::string> stored_below(const std::string &db_file, const std::string &folder, bool *ok);
// The changes against what the members' databases hold (one map per
// member, named by members[m]): every acknowledged change is on every
// member with its value, and every change (acknowledged or not) is on
// every member or on none.
::testing::AssertionResult changes_agree(const std::vector<Change> &changes,
                                         const std::vector<std::map<std::string, std::string>> &stored,
                                         const std::vector<std::string> &members);

} // namespace hmtest
