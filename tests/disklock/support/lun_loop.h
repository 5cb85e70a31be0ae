// A loop device over a zero-filled temporary file, detached and removed on
// destruction, and whole-sector direct I/O on it as another node would do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hmtest {

class LunLoop {
public:
    explicit LunLoop(size_t bytes = 1 << 20);
    ~LunLoop();
    LunLoop(const LunLoop &) = delete;
    LunLoop &operator=(const LunLoop &) = delete;
    const std::string &path() const { return dev_; }
    const std::string &file() const { return file_; }
    bool ok() const { return !dev_.empty(); }
    // Whole 2048-byte sectors through O_DIRECT; empty / false on failure.
    std::vector<unsigned char> read_sector(uint32_t psn) const;
    bool write_sector(uint32_t psn, const std::vector<unsigned char> &bytes) const;
    uint32_t read_u32(uint32_t psn) const;
    bool write_u32(uint32_t psn, uint32_t v) const;
    bool detach();
    // The backing file cut to nothing and the device told so: every read
    // fails from then on, even through a descriptor opened before (a
    // detach waits for the last one to close).
    bool vanish();
    // The bytes from before vanish() back, and the device told so.
    bool restore();
    bool attach(); // the same file again, possibly under another name

private:
    void flush() const;
    std::string file_, dev_;
    std::string saved_;
};

} // namespace hmtest
