#include "utils/fr/support/fr_env.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_dlog.h"
#include "utils/fr/fr.h"
#include "utils/core/platform_vars.h"

namespace hmtest {

namespace {

const std::function<void()> *current_body;
int current_result;

int run_body(int, char **, char **)
{
    (*current_body)();
    return current_result;
}

} // namespace

RecorderEnv::RecorderEnv()
{
    daemon_loop_setup();
    static bool once = [] {
        cl_log_use_syslog = 0;
        cl_log_local_to_stderr = 0;
        cl_log_local_file[0] = '\0';
        cl_log_mutex_init();
        cl_log_init("fr_test");
        return true;
    }();
    (void)once;
    if (scratch_.ok())
        scratch_.platform("HMCONF=" + dir() + "\nHMRUN=" + dir() + "\n");
}

RecorderEnv::~RecorderEnv() = default;

void RecorderEnv::write_config(const std::string &text) const { std::ofstream(scratch_.path("hxfrconfig")) << text; }

int RecorderEnv::run(const std::function<void()> &body, int result) const
{
    current_body = &body;
    current_result = result;
    fr_init_data init{1, "hxcored", "node1", 2};
    int rc = fr_main(&init, run_body, 0, nullptr, nullptr);
    current_body = nullptr;
    return rc;
}

} // namespace hmtest
