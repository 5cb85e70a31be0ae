// Code under test that ends the test process (cld_exit when an agent cannot
// be restarted, a fatal stop, hm_exit) fails the running test instead of
// ending the program without a word: the exit hook (utils/core/
// hm_exit_hook.h) adds a failure to the running test naming the path and
// its status, with the last log lines of level 0 to 2 (the reason is
// usually among them), prints GoogleTest's failed line for that test, and
// ends the process with status 1.
//
// Only the process that runs the tests reports so: a child a test forks
// (a death test's among them) and a death test's re-executed child end as
// the code under test ends them, which is what such a test checks.
//
// The log lines are kept by a log tap (cl_clog_set_tap) in a ring of the
// last 24, written without locks from any logging thread; a line being
// written while the process ends is left out, and so are the lines logged
// before the running test started.
#pragma once

namespace hmtest {

// Sets the hook and the tap for this process (the shared main, once,
// before the tests).
void report_process_ends();

} // namespace hmtest
