// The checker of the failover scenarios: what the packages' services
// (tests/e2e/pkg_service_tool.cpp) wrote into their history file, what
// the client's asks of the package addresses got (pkg_client watch), what
// the configuration changes committed during a scenario left on each
// member's database, and the properties that must hold of them.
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
// package that found the package lock free. A service that found the lock
// held and ended before it wrote a start line (it could not serve the
// address) is a run too, not started, at its overlap line's time.
struct ServiceRun {
    std::string pkg, host;
    pid_t pid = 0;
    long long start = 0;      // ns, CLOCK_REALTIME (the overlap line's when not started)
    long long stop = -1;      // ns; -1 without a stop line
    bool overlapped = false;  // it found the package lock held at its start
    long long holder = 0;     // the pid that held it then
    bool started = true;      // it wrote its start line
};

// Every run of the history file: the started ones in the order of their
// start lines, then those that never started in the order of their overlap
// lines; an unreadable line is skipped (the file is the services' own
// output).
std::vector<ServiceRun> read_history(const std::string &path);
std::vector<ServiceRun> runs_of(const std::vector<ServiceRun> &runs, const std::string &pkg);
// Whether pid is a live service of package pkg (its command line names
// the service program and the package): a pid that was reused is not.
bool service_alive(pid_t pid, const std::string &pkg);
// The run of pkg that is running now: the latest start without a stop
// line whose process lives; none when there is none.
std::optional<ServiceRun> running_run(const std::vector<ServiceRun> &runs, const std::string &pkg);

// No two service intervals of one package overlap: no service found the
// package lock held (whether it went on to start or not); a stopped
// service stopped no later than the next one started; of the services
// without a stop line only the latest of each package may still run. The
// failure lists every offence and the history.
::testing::AssertionResult no_overlap(const std::vector<ServiceRun> &runs);

// The client's asks of each package's address (asks[pkg]: the lines the
// watcher wrote, "<ns> <address> <answer>" or "<ns> <address> -", ns the
// ask's start): every package was asked and answered, every answer names
// the package and came from a service of it that the history shows
// running on the answering host during the ask (which is bounded by
// ask_ms; its answer came by then).
::testing::AssertionResult answers_from_running(const std::vector<ServiceRun> &runs,
                                                const std::map<std::string, std::string> &asks, long long ask_ms);

// One line of the client's asks of a package's address (pkg_client
// watch): the ask's start (ns), the address, and the answer's package,
// host and pid; pkg "-" without an answer; well_formed false when an
// answer's host or pid is missing.
struct Ask {
    long long at = 0;
    std::string addr, pkg, host;
    long pid = 0;
    bool well_formed = true;
    std::string line;
};
// The asks of a watcher's file, in its order; an unreadable line and the
// final "<ns> end" line are no asks (*end: that line's time, -1 without
// one; may be null).
std::vector<Ask> read_asks(const std::string &text, long long *end = nullptr);

// A move of a package: a started run of it on a host other than that of
// its started run before (the first run is no move), at the run's start,
// and the first answer of the package from the new host at an ask started
// no earlier than ask_ms before that and before the package's next move
// (answered_at: that ask's start, -1 when none).
struct Move {
    std::string pkg, from, to;
    long long at = 0;
    long long answered_at = -1;
};
std::vector<Move> moves_of(const std::vector<ServiceRun> &runs, const std::map<std::string, std::string> &asks,
                           long long ask_ms);
// Every move answered by the package's new host within bound_ns of the
// move and before the first fault that began after it (fault_starts: ns,
// in any order). The failure names each move that was not, with the
// first answer from its new host if one came later.
::testing::AssertionResult moves_answered(const std::vector<Move> &moves, const std::vector<long long> &fault_starts,
                                          long long bound_ns);

// A recorder of a run's history (the client's watcher of an address, the
// scan's looks at one part of the record) as its own record shows it: the
// times of its first and last records (-1 without any), the longest time
// between two records in a row, and whether it wrote the final line it
// writes when it is stopped (a thread of the test writes none: true).
struct WatcherTrace {
    std::string name;
    long long first_ns = -1, last_ns = -1, longest_gap_ns = 0;
    bool wrote_end = true;
};
// The trace of a watcher's asks file (pkg_client watch): its asks and its
// final "end" line.
WatcherTrace asks_trace(const std::string &name, const std::string &text);
// Every watcher ran from the run's start (from_ns) to its end (to_ns):
// its first record no later than max_gap_ns after from_ns, its last at or
// after to_ns, its final line written, and never silent longer than
// max_gap_ns. The failure names each watcher that did not.
::testing::AssertionResult watchers_ran(const std::vector<WatcherTrace> &watchers, long long from_ns, long long to_ns,
                                        long long max_gap_ns);

// What the program that committed a change was told.
enum class Outcome {
    committed, // "commit 0 0"
    failed,    // an error: the change, the begin or the commit refused, or not online
    no_answer, // it ended (or was ended) without either, or its connection to
               // the daemon was lost while it waited for the commit's answer
};
// The outcome a cdb_client run reported in its output.
Outcome commit_outcome(const std::string &output);
const char *to_string(Outcome o);

// A configuration change a scenario committed: the object's path and
// value, and what its program was told.
struct Change {
    std::string path, value;
    Outcome outcome = Outcome::no_answer;
};
// The objects below folder in the database file (path -> value text, up
// to its first NUL), read with the tests' own reader (db_file_reader.h),
// not the product's; *ok false when the file cannot be read or is refused,
// the reason then in *why (may be null).
std::map<std::string, std::string> stored_below(const std::string &db_file, const std::string &folder, bool *ok,
                                                std::string *why = nullptr);
// The changes against what the members' databases hold (one map per
// member, named by members[m]): every committed change is on every member
// with its value, no failed change is on any member, a change without an
// answer is on every member or on none, and no member holds an object
// below the folder that the scenario did not try to commit.
::testing::AssertionResult changes_agree(const std::vector<Change> &changes,
                                         const std::vector<std::map<std::string, std::string>> &stored,
                                         const std::vector<std::string> &members);

// The files are the same, byte for byte (the members' database files at
// the end); the failure names the first difference. names[k] names
// paths[k].
::testing::AssertionResult same_bytes(const std::vector<std::string> &paths, const std::vector<std::string> &names);

} // namespace hmtest
