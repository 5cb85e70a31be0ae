// Interpretation of package request results against the table of answers
// and messages, the package error texts, and the request loop's retries.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "utils/com/cl_com_handle.h"
#include "utils/support/log_capture.h"

namespace {

constexpr int E = CL_LOG_EXTERNAL_ERROR;
constexpr int V = CL_LOG_EVENT;
constexpr int I = CL_LOG_INTERNAL_ERROR;

// The one message a call logged; fails the test when there is not exactly one.
hmtest::LoggedLine only_line(const hmtest::LogCapture &cap, const std::string &what)
{
    auto lines = cap.lines();
    EXPECT_EQ(lines.size(), 1u) << what;
    return lines.empty() ? hmtest::LoggedLine{} : lines[0];
}

} // namespace

TEST(CheckResult, EveryRowOfTheTable)
{
    struct Row {
        int result;
        const char *op;
        const char *state;
        const char *node;
        const char *text; // nullptr: no message
        int category;
        int answer;
    } rows[] = {
        {0, "run", "running", "n1", nullptr, 0, 0},
        {1, "run", "running", "n1", "Unable to run package pA. Permission denied. \n", E, 1},
        {2, "halt", "halted", "n1", "Package pA is not a configured package for node n1\n", E, 1},
        {2, "halt", "halted", nullptr, "Package pA is not a configured package\n", E, 1},
        {5, "run", "running", "n1", "The package script for pA does not exist\n", E, 1},
        {6, "run", "running", "n1", "Node n1 is not an active cluster member\n", E, 1},
        {11, "run", "running", "n1", "Cannot run package pA. It depends on a  package that is  in transition\n", E, 1},
        {11, "halt", "halted", "n1", "Cannot halt package pA. A package in transition depends on it\n", E, 1},
        {11, "maintenance off", "off maintenance mode", nullptr,
         "Cannot turn off maintenance mode for package pA. Some package component has failed. You must halt the package before removing it from maintenance mode\n", E, 1},
        {11, "maintenance on", "in maintenance mode", "n1",
         "Cannot turn on maintenace mode on node n1. The package pA running on another node.\n", E, 1},
        {11, "enable", "enabled", nullptr, "Cannot enable package pA. Unexpected error 11\n", E, 1},
        {13, "clear detached", "halted", nullptr,
         "Internal error occured while halting package pA \nRe-trying the command may succeed.\n", V, 1},
        {13, "run", "running", "n1", "Package pA is already running\n", V, 1},
        {14, "run", "running", "n1", "Cannot run package pA. It is not in maintenance mode on node n1\n", E, 1},
        {14, "run", "running", nullptr, "Cannot run package pA. It is not in maintenance mode on the target node\n", E, 1},
        {14, "maintenance on", "in maintenance mode", "n1",
         "Cannot turn on maintenance mode for package pA on node n1 because it will cause some packages to halt. See syslog for more information.\n", E, 1},
        {14, "maintenance off", "off maintenance mode", nullptr,
         "Cannot turn off maintenance mode for package pA because it will cause some packages to halt. See syslog for more information.\n", E, 1},
        {14, "halt", "halted", nullptr, "Unable to halt, unknown error (14)\n", I, 1},
        {16, "maintenance off", "off maintenance mode", nullptr,
         "Package pA must be cleanly halted before it can be removed from maintenance mode\n", E, 1},
        {16, "halt", "halted", "n1", "Cannot halt package pA. The package or an instance is no longer running \n", E, 1},
        {16, "run", "running", "n1", "A package dependency is preventing run of package pA\n", E, 1},
        {17, "run", "running", "n1", "Package pA is already running on node n1\n", V, 0},
        {17, "maintenance on", "in maintenance mode", "n1", "Package pA is already in maintenance mode\n", V, 0},
        {17, "enable", "enabled", nullptr, "Package pA is already enabled\n", V, 0},
        {22, "maintenance on", "in maintenance mode", "n1",
         "Setting package pA maintenance on failed.\nEither the package pA is not disabled or one of the packages that depends on it, is not down or disabled.\n", E, 1},
        {22, "disable", "disabled", nullptr,
         "Setting package pA disable failed. \nA package that this package depends on is in maintenance.\n", E, 1},
        {22, "clear detached", "halted", nullptr,
         "Halting package pA failed. \nCheck the syslog and pkg log files for more detailed information. \n", E, 1},
        {22, "relocate", "relocated", nullptr, "Unable to relocate package pA, the request was refused (22)\n", E, 1},
        {26, "run", "running", "n1",
         "Warning: cluster reformation occurred while attempting to run package pA on node n1. retrying...\n", V, 2},
        {103, "halt", "halted", nullptr,
         "Warning: cluster reformation occurred while attempting to halt package pA. (Connection aborted) retrying...\n", V, 2},
        {107, "run", "running", "n1",
         "Warning: cluster reformation occurred while attempting to run package pA on node n1. (Socket not connected) retrying...\n", V, 2},
        {38, "run", "running", "n1", "Package pA is not configured for node n1\n", E, 1},
        {39, "maintenance on", "in maintenance mode", "n1",
         "Cannot place package pA into maintenance mode on node n1 because node n1 does not have sufficient capacity to run the package\n", E, 1},
        {39, "maintenance on", "in maintenance mode", nullptr,
         "Cannot place package pA into maintenance mode because no node name was specified.\n", E, 1},
        {39, "run", "running", "n1", "Unable to run, unknown error (39)\n", I, 1},
        {67, "run", "running", nullptr, "Unable to run package pA.\n", E, 1},
        {67, "run", "running", "n1", "Node n1 is currently unable to run package pA.\n", E, 1},
        {67, "halt", "halted", "n1", "Connection to hxcored has been broken\n", E, 1},
        {70, "run", "running", "n1", "Unable to connect to hxcored\n", E, 1},
        {114, "clear detached", "halted", nullptr,
         "Cannot initiate a transaction to update package pA in the Configuration Database. Retrying...\n", V, 2},
        {114, "run", "running", nullptr, "Unable to run, unknown error (114)\n", I, 1},
        {99, "enable", "enabled", nullptr, "Unable to enable, unknown error (99)\n", I, 1},
    };
    for (const Row &r : rows) {
        std::string what = std::to_string(r.result) + " " + r.op + (r.node ? " node" : "");
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(check_command_operation_result("pA", r.node, r.op, r.state, r.result, 19, nullptr),
                  r.answer)
            << what;
        EXPECT_EQ(errno, r.result) << what;
        if (r.text == nullptr) {
            EXPECT_TRUE(cap.lines().empty()) << what;
            continue;
        }
        hmtest::LoggedLine l = only_line(cap, what);
        EXPECT_EQ(l.text, r.text) << what;
        EXPECT_EQ(l.category, r.category) << what;
        EXPECT_EQ(l.level, 0) << what;
        EXPECT_EQ(l.module, CL_MOD_CNF) << what;
    }
}

TEST(CheckResult, PackageErrorTexts)
{
    struct Row {
        int code;
        const char *text;
    } rows[] = {
        {-2, "The package script for pA timed out and was terminated via a signal. Manual cleanup is required\n"},
        {-1, "The package script for pA failed for an unknown reason\n"},
        {1, "The package script for pA failed with no restart. pA should not be restarted\n"},
        {2, "The package script for pA failed but suggested restarting. pA can be restarted on a different node\n"},
        {3, "The package script for pA failed with unknown value. pA should not be restarted\n"},
        {4, "pA cannot be run on the specified node\n"},
        {5, "The package script for pA failed with a service failure\n"},
        {6, "The package script for pA failed with a network failure\n"},
        {7, "Unable to reset realtime priority while executing the package script for pA\n"},
        {13, "The package script for pA does not have execute permission\n"},
        {14, "pA cannot be processed as an earlier command or operation is still in progress\n"},
        {15, "The package script for pA failed with a generic resource failure\n"},
        {16, "The package script for pA failed with halt failure. \n"},
        {17, "Cannot run package pA while it is in halt_aborted state. Halt the package first before trying to run it.\n"},
        {18, "Cannot enable global switching for package pA since an earlier \nonline reconfiguration on the package pA has failed.\nUse hxpkgset -f option to clear the online_modification_failed_flag first.\nThe hxpkgset -f option must be used after fixing the errors found during \nthe previous online reconfiguration of the package.\n"},
        {19, "The package script for pA does not exist\n"},
        {20, "Cannot enable maintenance mode for package pA while it is in halt_aborted state.\n"},
        {21, "Cannot run package pA while it is in detach state. Attach the node first before trying to run the package.\n"},
        {9, nullptr},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture cap;
        log_pkg_error("pA", r.code, nullptr);
        hmtest::LoggedLine l = only_line(cap, std::to_string(r.code));
        std::string want = r.text ? r.text
                                  : std::string("Unknown error returned from package manager: ") +
                                        strerror(r.code) + "\n";
        EXPECT_EQ(l.text, want) << r.code;
        EXPECT_EQ(l.category, E) << r.code;
    }
}

namespace {

std::vector<int> answers;
size_t next_answer = 0;
int sends = 0;
std::vector<unsigned> slept;

int scripted_send(void *, int32_t *detail)
{
    ++sends;
    *detail = 4;
    int r = answers[next_answer < answers.size() ? next_answer : answers.size() - 1];
    ++next_answer;
    return r;
}

void record_sleep(unsigned s)
{
    slept.push_back(s);
}

class Loop : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sends = 0;
        next_answer = 0;
        slept.clear();
        cln_set_sleep_for_test(record_sleep);
    }
    void TearDown() override { cln_set_sleep_for_test(nullptr); }
    int run(const std::vector<int> &script, const char *os, cf_pkg_request_outcome *o)
    {
        answers = script;
        cl_com_handle h{};
        h.magic_number = CL_COM_NODE_MAGIC;
        strncpy(h.os_release, os, sizeof h.os_release - 1);
        return cf_pkg_request_loop(&h, "pA", "n1", "run", "running", scripted_send, nullptr, o,
                                   nullptr);
    }
};

} // namespace

TEST_F(Loop, RetriesWhileReformingAtMostTenTimes)
{
    hmtest::LogCapture cap;
    cf_pkg_request_outcome o{};
    EXPECT_EQ(run({26}, "Linux 6.1", &o), 2);
    EXPECT_EQ(sends, 10);
    EXPECT_EQ(slept, std::vector<unsigned>(10, 5));
    EXPECT_EQ(o.result, 26);
    EXPECT_EQ(errno, 26);

    sends = 0;
    next_answer = 0;
    slept.clear();
    EXPECT_EQ(run({103, 26, 17}, "Linux 6.1", &o), 0);
    EXPECT_EQ(sends, 3);
    EXPECT_EQ(slept.size(), 2u);

    sends = 0;
    next_answer = 0;
    EXPECT_EQ(run({5}, "Linux", &o), 1);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(o.detail, 4);
    EXPECT_EQ(cap.count("pA cannot be run on the specified node\n"), 1);
}

TEST_F(Loop, Result235CountsAsNotConnectedOnlyOnOtherSystems)
{
    struct Row {
        const char *os;
        int result;
        int answer;
    } rows[] = {
        {"X-OS 1.0", 107, 2},
        {"Linux 5.14", 235, 1},
        {"Windows", 235, 1},
        {"", 235, 1},
    };
    for (const Row &r : rows) {
        sends = 0;
        next_answer = 0;
        cf_pkg_request_outcome o{};
        EXPECT_EQ(run({235, 0}, r.os, &o), r.answer == 2 ? 0 : 1) << r.os;
        EXPECT_EQ(sends, r.answer == 2 ? 2 : 1) << r.os;
        if (r.answer != 2) {
            EXPECT_EQ(o.result, r.result) << r.os;
        }
    }
}

TEST(States, TextsAndSetters)
{
    EXPECT_STREQ(pkg_state_to_string(0x20 | 0x10), "starting");
    EXPECT_STREQ(pkg_state_to_string(0x100 | 0x2), "waiting to relocate");
    EXPECT_STREQ(pkg_state_to_string(0x800000), "reconfiguring");
    EXPECT_STREQ(pkg_state_to_string(0x1), "unknown");
    EXPECT_STREQ(cf_pkg_node_state_to_string(0x400 | 0x10), "waiting to start");
    EXPECT_STREQ(cf_pkg_node_state_to_string(0x200 | 0x100), "waiting to fail");
    EXPECT_STREQ(cf_pkg_node_state_to_string(0x4), "unknown");
    EXPECT_STREQ(op_string(CF_OP_MAINTENANCE_ON), "set maintenance on");
    EXPECT_STREQ(progressive_op_string(CF_OP_MAINTENANCE_ON), "unknown operation");
    EXPECT_STREQ(progressive_op_string(CF_OP_RESET_RESTART_COUNT), "resetting of restart count");
    EXPECT_STREQ(op_string(8), "unknown operation");
    pkg p{};
    p.flags = 0x8000000 | 0x4000 | 0x20 | 0x2000 | 0x800000;
    cf_set_pkg_state(&p, CF_PACKAGE_UP);
    EXPECT_EQ(p.flags, 0x8000000u | 0x4000 | 0x4);
    cf_p_node pn{};
    pn.flags = 0x40 | 0x1000 | 0x10000 | 0x20 | 0x20000 | 0x4000;
    cf_set_pkg_node_state(&pn, CF_PACKAGE_NODE_UP);
    EXPECT_EQ(pn.flags, 0x40u | 0x1000 | 0x10000 | 0x4);
}
