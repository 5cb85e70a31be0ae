// A loop device made from a file of its own for one test: attached with
// "losetup -f --show" and detached by its name (never all loop devices) on
// destruction, the file removed with it. The file is in /dev/shm: a disk
// under test is the test's, not this machine's, whose writes and flushes
// take seconds while other tests load it: the file-system failover test's
// service syncs each answer to its disk before sending it, within the
// client's 2 s, and a node's reset unmounts that disk within its deadline.
#pragma once

#include <stddef.h>

#include <string>

namespace hmtest {

class LoopDevice {
public:
    explicit LoopDevice(size_t bytes = 4 << 20);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &path() const { return device_; }
    // Writes n bytes at off through the device (synchronously).
    void write_at(size_t off, const void *data, size_t n) const;
    unsigned major_number() const;
    unsigned minor_number() const;

private:
    std::string image_, device_;
};

} // namespace hmtest
