// A flight recorder for in-process tests: the daemon log set up once (no
// file, no syslog) so that cl_log reaches the recorder's hook, a fresh
// directory as $HMCONF and $HMRUN per test, and fr_main run around a test
// body with the cluster daemon's init data.
#pragma once

#include <functional>
#include <string>

#include "support/scratch_run.h"

namespace hmtest {

class RecorderEnv {
  public:
    RecorderEnv();
    ~RecorderEnv();
    RecorderEnv(const RecorderEnv &) = delete;
    RecorderEnv &operator=(const RecorderEnv &) = delete;

    const std::string &dir() const { return scratch_.dir(); }
    // Writes $HMCONF/hxfrconfig.
    void write_config(const std::string &text) const;
    // Runs body inside fr_main (component "hxcored", node "node1") as a
    // main function that returns result; returns fr_main's result.
    int run(const std::function<void()> &body, int result = 0) const;

  private:
    // A death test's child makes its own and never tears down.
    ScratchRun scratch_{"hxfr.", ScratchRun::swept};
};

} // namespace hmtest
