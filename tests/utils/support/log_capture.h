// Captures what reaches the global log output (every level) for the life
// of the object, so that tests can check the exact lines.
#pragma once

#include <string>
#include <vector>

namespace hmtest {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // Number of captured lines that contain text.
    int count(const std::string &text) const;
    void clear();
};

} // namespace hmtest
