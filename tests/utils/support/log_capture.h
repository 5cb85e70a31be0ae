// Captures the messages that reach the process's global log output, for
// tests that check what core runtime code logs. While an object lives, the
// global output is a recorder and clog_global_max_level lets every level
// through; the old output and level come back on destruction (and a
// filter set with keep_only goes).
#pragma once

#include <stdarg.h>

#include <mutex>
#include <string>
#include <vector>

#include "utils/core/cl_log.h"

namespace hmtest {

struct LoggedLine {
    int category;
    int level;
    int module;
    std::string text;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LoggedLine> lines() const;
    // Number of captured messages whose text contains needle.
    int count(const std::string &needle) const;
    void clear();

    // Makes the recorder an output that keeps only what keeps says (as the
    // daemon log's masks do; registered with cl_clog_set_output_filter, so
    // cl_clog_wanted asks it); NULL keeps everything again. A message it is
    // handed and does not keep is recorded apart: work spent for nothing.
    void keep_only(cl_clog_keeps_fn keeps);
    std::vector<LoggedLine> dropped() const;
    // Number of dropped messages whose text contains needle.
    int dropped_count(const std::string &needle) const;

  private:
    static void write(void *, int category, int level, int module, const char *format, va_list ap);
    int saved_max_level_;
};

// For the child of a death test: no core file, and the global output on
// standard error so that the test sees what the stop logged.
void death_log_to_stderr();

} // namespace hmtest
