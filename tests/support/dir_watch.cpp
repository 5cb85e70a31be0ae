#include "support/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace hmtest {

DirWatch::DirWatch(const std::string &dir)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

DirWatch::~DirWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<DirEvent> DirWatch::take()
{
    std::vector<DirEvent> out;
    alignas(inotify_event) char buf[65536];
    for (int reads = 0; fd_ >= 0 && reads < 1000; reads++) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            out.push_back({e->mask, e->cookie, e->len > 0 ? std::string(e->name) : std::string()});
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return out;
}

std::string describe(const std::vector<DirEvent> &events)
{
    std::string seen;
    for (const DirEvent &e : events)
        seen += "\n" + std::to_string(e.mask) + " " + e.name;
    return seen;
}

} // namespace hmtest
