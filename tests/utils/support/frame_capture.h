// Captures Ethernet frames of one ethertype on an interface of the current
// network namespace (a packet socket opened at construction), for tests
// that check what the code put on the wire.
#pragma once

#include <chrono>
#include <stdint.h>
#include <string>
#include <vector>

namespace hmtest {

class FrameCapture {
  public:
    FrameCapture(const std::string &if_name, uint16_t ethertype);
    ~FrameCapture();
    FrameCapture(const FrameCapture &) = delete;
    FrameCapture &operator=(const FrameCapture &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Frames (Ethernet header included) received until the first one for
    // which keep returns true, plus those that follow within settle; gives
    // up after limit.
    std::vector<std::vector<uint8_t>> collect(std::chrono::milliseconds limit,
                                              std::chrono::milliseconds settle,
                                              bool (*keep)(const std::vector<uint8_t> &));

  private:
    int fd_ = -1;
};

} // namespace hmtest
