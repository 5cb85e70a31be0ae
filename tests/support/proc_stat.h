// A process's line in /proc/<pid>/stat, read as the daemons read it
// (hm_proc_stat_field): field 2 is the command name in parentheses, and
// the name may itself hold blanks and ')', so the fields after it are
// counted from the last ')' of the line.
#pragma once

#include <sys/types.h>

#include <string>

namespace hmtest {

// Field n of a stat line, numbered as the kernel's documentation numbers
// them (3 the state, 4 the parent, 22 the start time; n from 3), or ""
// when the line has no such field.
std::string stat_field(const std::string &line, int n);

// The start time of pid in clock ticks since boot (field 22), or "" when
// its stat line cannot be read: with the pid, what tells one process from
// a later one given the same pid.
std::string process_start_time(pid_t pid);

} // namespace hmtest
