// The hook the process-ending paths call just before they end the process:
// hm_exit, cld_exit, cl_utd_ext_exit, the fatal stops (cl_cassfail,
// cl_cabort, cl_assfail, cl_abort) and a safety-timer device that cannot
// be opened (kepd_open). A reset by the software safety timer's watchdog
// is not among them: another process kills this one (SIGKILL). A daemon
// sets none, and those paths end the process as they always have; a test
// program sets one so that code under test that ends the test process
// fails the running test with its reason instead of ending it without a
// word.
//
// The hook may return, and the path then goes on as without it; a hook
// that does not return ends the process itself. It may run on any thread,
// also inside a signal handler's stop.
#pragma once

typedef void (*hm_exit_hook_fn)(int code, const char *what);

// Sets the hook (NULL: none).
void hm_set_exit_hook(hm_exit_hook_fn fn);
// Calls the hook, when one is set, with the exit status (or the signal the
// stop raises) and the name of the path; once in a process, for the first
// path that ends it (cld_exit, which ends in hm_exit, is named cld_exit).
void hm_exit_hook_call(int code, const char *what);
