// A process's line in /proc/<pid>/stat, read as the daemons read it
// (hm_proc_stat_field): field 2 is the command name in parentheses, and
// the name may itself hold blanks and ')', so the fields after it are
// counted from the last ')' of the line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hmtest {

// Field n of a stat line, numbered as the kernel's documentation numbers
// them (3 the state, 4 the parent, 22 the start time; n from 3), or ""
// when the line has no such field.
std::string stat_field(const std::string &line, int n);

// The command name of a stat line (field 2, without its parentheses:
// what lies between the first '(' and the last ')'), or "" when the line
// has no name in parentheses.
std::string stat_name(const std::string &line);

// The stat line of pid (/proc/<pid>/stat), or "" when it cannot be read:
// the process is gone, reaped.
std::string process_stat_line(pid_t pid);

// The start time of pid in clock ticks since boot (field 22), or "" when
// its stat line cannot be read: with the pid, what tells one process from
// a later one given the same pid.
std::string process_start_time(pid_t pid);

// The state of pid (field 3: "R", "S", "D", "T", "Z", ...), or "" when
// its stat line cannot be read or has no state.
std::string process_state(pid_t pid);

// Whether a state read by process_state is that of a process that has
// ended: none ("", the process is gone), a zombie not yet reaped (Z), or
// dead (X).
bool state_ended(const std::string &state);

// Whether pid has ended: gone, or a zombie (or dead) its parent has not
// reaped yet.
bool process_ended(pid_t pid);

// One process as it was seen: its pid and start time. Once that process
// has ended and been reaped, the kernel may give its pid to another one,
// all the more so when a test waits long (a cluster command, a failover):
// a check that a process has gone compares both.
struct ProcessRef {
    pid_t pid = 0;
    std::string start; // "" when its stat line could not be read
};
ProcessRef process_ref(pid_t pid);
// Whether the process seen still runs: its pid still has the start time
// seen, and it has not ended. False for a reference never read.
bool process_running(const ProcessRef &p);

// The processes whose parent (field 4) is pid, as a walk of /proc finds
// them: a process started or ended during the walk may be missed.
std::vector<pid_t> children_of(pid_t pid);

} // namespace hmtest
