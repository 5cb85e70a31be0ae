// The exit hook on each path that ends the process: the hook is called
// once, with the path's name and its status (or the signal of a stop), and
// when it returns the path ends the process as it does without a hook.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_exit_hook.h"
#include "utd/cl_utd_ext.h"
#include "utils/linux/hm_sys.h"

namespace {

void say(int code, const char *what)
{
    fprintf(stderr, "hook: %s(%d)\n", what, code);
    fflush(stderr);
}

void no_syslog(const char *, int, const char *) {}

// What a death test's child runs: no core file, the daemon log started (the
// daemon's stops log through it, and a message before its start stops the
// process) writing no line anywhere, so that standard error holds only what
// the hook says; the hook that only says what it was handed, then the path.
void with_hook(const std::function<void()> &path)
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    cl_log_use_syslog = 0;
    cl_set_syslog_func(no_syslog);
    cl_log_local_file[0] = '\0';
    cl_log_local_to_stderr = 0;
    cl_log_mutex_init();
    cl_log_init("/usr/lib/hexmoor/hxcored");
    hm_set_exit_hook(say);
    path();
}

TEST(ExitHook, EachPathCallsItOnceThenEndsTheProcessAsBefore)
{
    struct Case {
        const char *what;
        std::function<void()> path;
        std::function<bool(int)> ended;
        const char *said;
    };
    const Case cases[] = {
        {"hm_exit", [] { hm_exit(3); }, ::testing::ExitedWithCode(3), "^hook: hm_exit\\(3\\)\n$"},
        {"cl_utd_ext_exit", [] { cl_utd_ext_exit(4); }, ::testing::ExitedWithCode(4),
         "^hook: cl_utd_ext_exit\\(4\\)\n$"},
        {"cl_cassfail", [] { cl_cassfail(nullptr, CL_MOD_UTL, "x == 1", "utils/thing", 42); },
         ::testing::KilledBySignal(SIGABRT), "^hook: cl_cassfail\\(6\\)\n$"},
        {"cl_cabort", [] { cl_cabort(CL_MOD_UTL, "select is broken", "utils/thing", 7); },
         ::testing::KilledBySignal(SIGABRT), "^hook: cl_cabort\\(6\\)\n$"},
        {"cl_assfail", [] { cl_assfail(CL_MOD_UTL, "x > 0", "utils/thing", 12); },
         ::testing::KilledBySignal(SIGABRT), "^hook: cl_assfail\\(6\\)\n$"},
        {"cl_abort", [] { cl_abort(CL_MOD_UTL, "out of luck", "utils/thing", 13); },
         ::testing::KilledBySignal(SIGABRT), "^hook: cl_abort\\(6\\)\n$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(with_hook(c.path), c.ended, c.said);
    }
}

TEST(ExitHook, WithoutOneThePathsAreUnchanged)
{
    EXPECT_EXIT(
        {
            hm_set_exit_hook(nullptr);
            hm_exit(5);
        },
        ::testing::ExitedWithCode(5), "^$");
}

} // namespace
