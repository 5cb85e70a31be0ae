#include "utils/support/soft_deadman.h"

#include "support/exit_sweep.h"
#include "utils/linux/deadman.h"
#include "utils/support/deadman_record.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

namespace hmtest {

namespace {
std::mutex lines_mutex;

void capture(int, const char *text)
{
    std::lock_guard<std::mutex> lk(lines_mutex);
    SoftDeadman::syslog_lines().push_back(text);
}
} // namespace

std::vector<std::string> &SoftDeadman::syslog_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

void use_process_deadman_state()
{
    // A death test's child that aborts never reaches atexit: the sweeper
    // removes its files. On a memory file system, as a node's record is
    // (SoftDeadman).
    use_process_deadman_record("/dev/shm/hm_test_deadman", [](const std::string &file) { sweep_at_exit(file); });
}

SoftDeadman::SoftDeadman()
{
    state_ = (dir_.ok() ? dir_.dir() : std::string("/dev/shm")) + "/deadman.state";
    EXPECT_EQ(deadman_soft_configure(state_.c_str(), ""), 0);
    // The test program arms from its own process: it never moves into a
    // reset group (a test of the group switches it on for its children).
    deadman_soft_use_group(0);
    // Its network namespace is the machine's: a reset here takes no
    // address off, and it never goes beyond the processes, whatever the
    // machine's own platform file says.
    deadman_soft_use_addresses(0);
    deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_PROCESSES);
    deadman_soft_set_machine(nullptr);
    cl_kepd_reset_for_test();
    cl_kepd_set_syslog_for_test(capture);
    syslog_lines().clear();
}

SoftDeadman::~SoftDeadman()
{
    deadman_soft_drop_timer();
    deadman_soft_use_group(1);
    deadman_soft_use_addresses(1);
    deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_PLATFORM);
    deadman_soft_set_machine(nullptr);
    cl_kepd_reset_for_test();
    cl_kepd_set_syslog_for_test(nullptr);
    // The state file goes with the scratch directory: the later tests of
    // the process have the process's own again.
    use_process_deadman_state();
}

deadman_soft_state SoftDeadman::read() const
{
    deadman_soft_state st{};
    EXPECT_EQ(deadman_soft_read(&st), 0);
    return st;
}

std::vector<std::string> SoftDeadman::watchdog_lines() const
{
    std::vector<std::string> out;
    std::ifstream in(state_ + ".log");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace hmtest
