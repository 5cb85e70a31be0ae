#include "e2e/support/command_fifo.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "utils/core/cl_select_loop.h"

namespace hmtest {

bool CommandFifo::open(const std::string &path, std::function<void(const std::string &)> on_line)
{
    path_ = path;
    on_line_ = std::move(on_line);
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0) {
        perror("mkfifo");
        return false;
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
    cl_select_add_fd_user("tool", readable, nullptr, nullptr);
    cl_select_add_read_fd("tool", fd_, this);
    return true;
}

void CommandFifo::close()
{
    cl_select_drop_fd_user("tool");
    ::close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
}

void CommandFifo::readable(int fd, void *self)
{
    auto *f = static_cast<CommandFifo *>(self);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return; // no writer now; the next one finds the fifo open
    f->pending_.append(buf, size_t(n));
    size_t pos;
    while ((pos = f->pending_.find('\n')) != std::string::npos) {
        std::string line = f->pending_.substr(0, pos);
        f->pending_.erase(0, pos + 1);
        f->on_line_(line);
    }
}

} // namespace hmtest
