// Test fixture pieces for code that uses the safety-timer device: a private
// software device per test (its own state file in a fresh directory, no
// syslog), the interface's syslog lines captured, and a bounded wait.
#pragma once

#include "support/scratch_run.h"
#include "support/wait.h"

#include "utils/linux/deadman_soft.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hmtest {

// Points the software device of this test process at a state file of its
// own in /dev/shm ("/dev/shm/hm_test_deadman.<pid>", removed with its ".log" and
// ".wd" at exit, by the exit sweeper when the process ends without its
// exit handlers; see deadman_record.h), the device every test gets unless
// it makes its own. Every test program calls it before its tests; a test
// that pointed the device elsewhere calls it to go back.
void use_process_deadman_state();

// Points the software device at a new state file for the life of the
// object (in a directory of its own on a memory file system, /dev/shm),
// without a reset group (see deadman_soft_use_group), with resets
// that end processes only (no address taken off, never the machine), and resets
// the interface state; on destruction disarms (so that no watchdog
// outlives the test) and removes the files.
class SoftDeadman {
  public:
    SoftDeadman();
    ~SoftDeadman();
    SoftDeadman(const SoftDeadman &) = delete;
    SoftDeadman &operator=(const SoftDeadman &) = delete;

    const std::string &state_path() const { return state_; }
    // Device state; fails the test when it cannot be read.
    deadman_soft_state read() const;
    // Lines the watchdog wrote to "<state>.log".
    std::vector<std::string> watchdog_lines() const;
    // Lines the interface wrote to syslog since construction.
    static std::vector<std::string> &syslog_lines();

  private:
    // Removed after the destructor's body has disarmed the device. A death
    // test's child that aborts never destroys it: the sweeper removes it.
    // A node's record is in its $HMRUN, /run/hexmoor, a memory file
    // system, and a reset looks up what lies beside it (the list of
    // mounts, the addresses) between the end of the processes and the
    // record of its completion: on this machine's loaded disk that lookup
    // waited up to 0.7 s for the directory's block, past the deadline.
    ScratchRun dir_{"hm_deadman_", ScratchRun::swept, ScratchRun::memory};
    std::string state_;
};


} // namespace hmtest
