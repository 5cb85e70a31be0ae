// A test program ($HM_TEST_BIN_DIR/tests/<name>, or the program at an
// absolute path) run as a child of the test, its standard output and error
// collected in a temporary file.
// On destruction it is asked to end (SIGTERM; a program that ends cleanly
// on it runs its exit-time leak check), killed after a short grace, and
// reaped; then a sanitizer report it wrote fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hmtest {

class TestProcess {
public:
    TestProcess(const std::string &name, const std::vector<std::string> &args);
    ~TestProcess();
    TestProcess(const TestProcess &) = delete;
    TestProcess &operator=(const TestProcess &) = delete;
    std::string output() const; // everything it printed so far
    // Waits for it to end and reaps it: its wait status, or -1 when it
    // is still running after limit (the destructor then ends it).
    int wait_status(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    std::string out_path_;
};

} // namespace hmtest
