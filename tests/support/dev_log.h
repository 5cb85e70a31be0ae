// Catching what a program writes to syslog: the test binds a datagram
// socket of its own, and the program's process gets a private /dev (in a
// mount namespace of its own) whose "log" is that socket, beside the usual
// character devices. Nothing of the machine's /dev changes.
#pragma once

#include <string>
#include <vector>

namespace hmtest {

// Called in the child that will run the program (root): enters a new
// mount namespace and mounts over /dev a tmpfs made in dir/dev holding
// null, zero, urandom, random and log (a bind of sock_path). false when a
// step fails.
bool private_dev_log(const std::string &dir, const std::string &sock_path);

// The datagram socket bound at path (world-writable), closed and removed
// by the destructor.
class SyslogSocket {
public:
    explicit SyslogSocket(const std::string &path);
    ~SyslogSocket();
    SyslogSocket(const SyslogSocket &) = delete;
    SyslogSocket &operator=(const SyslogSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // Every datagram queued so far, in order, without waiting. The socket
    // queues only a few: drain it after each program.
    std::vector<std::string> drain();

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace hmtest
