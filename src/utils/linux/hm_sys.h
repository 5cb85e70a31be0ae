// System functions: the local user name, a last-occurrence search, the
// process exit that can also halt the node, and the core-size limit.
//
// hm_exit is how the system's immediate exits end the process; hm_exit(-1)
// halts the node through the safety timer (deadman.h), which on a node
// without the driver means the software device's watchdog kills this
// process and everything it started.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Binds getpwuid and endpwent for hm_local_user_name; called at start-up.
void hm_load_pw_funcs(void);
// The real user's name, looked up once and kept; "root" when the password
// functions were never bound; NULL when the lookup fails (tried again on
// the next call). The text belongs to this module.
const char *hm_local_user_name(void);
// The last occurrence of pattern in text (occurrences may overlap), or
// NULL; an empty pattern gives the end of the text.
char *strrstr(const char *text, const char *pattern);
// Any status but -1: _exit(status) at once. -1: force a node reset within
// 8 seconds, sync the system log from a child, and wait for the reset.
[[noreturn]] void hm_exit(int status);
// Field n of a /proc/<pid>/stat line of len bytes, numbered as the
// kernel's documentation numbers them (3 the state, 4 the parent, 22 the
// start time; n from 3): its offset and length, or false when the line
// has no such field. Field 2, the command name in parentheses, may itself
// hold blanks and ')' (a process names itself what it likes), so fields
// are counted from the last ')' of the line; each blank ends one field, so
// two blanks in a row make an empty one. Allocates nothing.
bool hm_proc_stat_field(const char *line, size_t len, int n, size_t *at, size_t *field_len);
// Sets RLIMIT_CORE (soft and hard) to unlimited; setrlimit's result.
int hm_setup_core_limit(void);

#ifdef __cplusplus
}
#endif
