#include "disklock/support/lun_loop.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "support/exit_sweep.h"

namespace hmtest {

namespace {

std::string run_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct Aligned {
    void *p = nullptr;
    Aligned() { (void)!posix_memalign(&p, 2048, 2048); }
    ~Aligned() { free(p); }
};

} // namespace

LunLoop::LunLoop(size_t bytes)
{
    char tmpl[] = "/tmp/hm_lockvol.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return;
    file_ = tmpl;
    // Registered before the first attach: a process that ends without the
    // destructor leaves no device bound to the file.
    sweep_loop_at_exit(file_);
    bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    close(fd);
    if (sized)
        attach();
}

LunLoop::~LunLoop()
{
    detach();
    if (!file_.empty() && dev_.empty()) {
        unlink(file_.c_str());
        sweep_forget(file_);
    }
}

bool LunLoop::attach()
{
    dev_ = run_out("losetup -f --show " + file_ + " 2>/dev/null");
    if (dev_.rfind("/dev/loop", 0) != 0) {
        dev_.clear();
        return false;
    }
    // A loop device used before may still have the previous file's blocks
    // in its buffer cache (the volume-use probe reads through it).
    flush();
    return true;
}

void LunLoop::flush() const
{
    int fd = open(dev_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, BLKFLSBUF, 0);
        close(fd);
    }
}

bool LunLoop::detach()
{
    if (dev_.empty())
        return false;
    flush();
    bool ok = system(("losetup -d " + dev_ + " 2>/dev/null").c_str()) == 0;
    // The name may go to someone else's file from now on.
    if (ok)
        dev_.clear();
    return ok;
}

bool LunLoop::vanish()
{
    if (dev_.empty())
        return false;
    saved_.clear();
    if (FILE *f = fopen(file_.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            saved_.append(buf, n);
        fclose(f);
    }
    if (truncate(file_.c_str(), 0) != 0)
        return false;
    return system(("losetup -c " + dev_ + " 2>/dev/null").c_str()) == 0;
}

bool LunLoop::restore()
{
    FILE *f = fopen(file_.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(saved_.data(), 1, saved_.size(), f) == saved_.size();
    ok = fclose(f) == 0 && ok;
    return ok && system(("losetup -c " + dev_ + " 2>/dev/null").c_str()) == 0;
}

std::vector<unsigned char> LunLoop::read_sector(uint32_t psn) const
{
    std::vector<unsigned char> out;
    int fd = open(dev_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return out;
    Aligned b;
    if (b.p != nullptr && pread(fd, b.p, 2048, static_cast<off_t>(psn) * 2048) == 2048)
        out.assign(static_cast<unsigned char *>(b.p), static_cast<unsigned char *>(b.p) + 2048);
    close(fd);
    return out;
}

bool LunLoop::write_sector(uint32_t psn, const std::vector<unsigned char> &bytes) const
{
    int fd = open(dev_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return false;
    Aligned b;
    bool ok = false;
    if (b.p != nullptr) {
        memset(b.p, 0, 2048);
        memcpy(b.p, bytes.data(), bytes.size() < 2048 ? bytes.size() : 2048);
        ok = pwrite(fd, b.p, 2048, static_cast<off_t>(psn) * 2048) == 2048;
    }
    close(fd);
    return ok;
}

uint32_t LunLoop::read_u32(uint32_t psn) const
{
    std::vector<unsigned char> s = read_sector(psn);
    uint32_t v = 0xDEADBEEF;
    if (s.size() == 2048)
        memcpy(&v, s.data(), 4);
    return v;
}

bool LunLoop::write_u32(uint32_t psn, uint32_t v) const
{
    std::vector<unsigned char> s(4);
    memcpy(s.data(), &v, 4);
    return write_sector(psn, s);
}

} // namespace hmtest
