// Test helper: captures the lines of the process's global log output.
//
// While a capture object lives, every message that reaches the global output
// (up to the given level) is formatted and kept; assertion texts are also
// copied to standard error so that death tests can match them.
#pragma once

#include <string>
#include <vector>

namespace hmtest {

class LogCapture {
  public:
    explicit LogCapture(int max_level = 6);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // Lines seen so far.
    std::vector<std::string> lines() const;
    // Number of lines containing text.
    int count(const std::string &text) const;
    void clear();
};

// Sends the global output to standard error (for death tests).
void log_to_stderr();

} // namespace hmtest
