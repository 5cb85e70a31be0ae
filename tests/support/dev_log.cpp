#include "support/dev_log.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hmtest {

bool private_dev_log(const std::string &dir, const std::string &sock_path)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::string dev = dir + "/dev";
    mkdir(dev.c_str(), 0755);
    if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return false;
    for (const char *d : {"null", "zero", "urandom", "random", "log"}) {
        std::string target = dev + "/" + d;
        close(open(target.c_str(), O_CREAT | O_WRONLY, 0666));
        std::string source = strcmp(d, "log") == 0 ? sock_path : std::string("/dev/") + d;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    // Recursive: the devices are mounts below the tmpfs.
    return mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

SyslogSocket::SyslogSocket(const std::string &path) : path_(path)
{
    sockaddr_un a = {};
    if (path.size() >= sizeof a.sun_path)
        return;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0)
        chmod(path.c_str(), 0666);
}

SyslogSocket::~SyslogSocket()
{
    if (fd_ < 0)
        return;
    close(fd_);
    unlink(path_.c_str());
}

std::vector<std::string> SyslogSocket::drain()
{
    std::vector<std::string> out;
    for (;;) {
        char buf[2048];
        ssize_t n = fd_ >= 0 ? recv(fd_, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (n <= 0)
            return out;
        out.emplace_back(buf, size_t(n));
    }
}

} // namespace hmtest
