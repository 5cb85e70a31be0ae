#include "config/support/loop_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdexcept>

#include "e2e/support/harness.h"

namespace hmtest {

LoopDevice::LoopDevice(size_t bytes)
{
    char tmpl[] = "/dev/shm/hm-loop-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    image_ = tmpl;
    int rc = ftruncate(fd, static_cast<off_t>(bytes));
    close(fd);
    if (rc != 0)
        throw std::runtime_error("ftruncate");
    CommandResult r = run_command({"losetup", "-f", "--show", image_});
    if (r.status != 0) {
        unlink(image_.c_str());
        throw std::runtime_error("losetup: " + r.output);
    }
    device_ = r.output.substr(0, r.output.find('\n'));
}

LoopDevice::~LoopDevice()
{
    if (!device_.empty())
        run_command({"losetup", "-d", device_});
    unlink(image_.c_str());
}

void LoopDevice::write_at(size_t off, const void *data, size_t n) const
{
    int fd = open(device_.c_str(), O_WRONLY | O_SYNC);
    if (fd < 0 || pwrite(fd, data, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
        throw std::runtime_error("write " + device_);
    fsync(fd);
    close(fd);
}

unsigned LoopDevice::major_number() const
{
    struct stat st{};
    stat(device_.c_str(), &st);
    return major(st.st_rdev);
}

unsigned LoopDevice::minor_number() const
{
    struct stat st{};
    stat(device_.c_str(), &st);
    return minor(st.st_rdev);
}

} // namespace hmtest
