// A test program ($HM_TEST_BIN_DIR/tests/<name>) run as a child of the
// test, its standard output and error collected in a temporary file;
// killed and reaped on destruction.
#pragma once

#include <sys/types.h>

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
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

} // namespace hmtest
