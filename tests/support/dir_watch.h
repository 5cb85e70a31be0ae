// A directory's inotify events in tests: what writers did to the names in
// it (written in place, created, renamed in or away).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hmtest {

struct DirEvent {
    uint32_t mask, cookie;
    std::string name; // "" for an event of the directory itself
};

// Every event of one directory from its construction on.
class DirWatch {
  public:
    explicit DirWatch(const std::string &dir);
    ~DirWatch();
    DirWatch(const DirWatch &) = delete;
    DirWatch &operator=(const DirWatch &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The events that came since the last call, in order.
    std::vector<DirEvent> take();

  private:
    int fd_ = -1;
};

// The events as "mask name" lines, for a failure's message.
std::string describe(const std::vector<DirEvent> &events);

} // namespace hmtest
