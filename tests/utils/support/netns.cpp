#include "utils/support/netns.h"

#include <atomic>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hmtest {

namespace {
std::atomic<int> serial{0};
const char *CMD_TIMEOUT = "timeout 20 ";
} // namespace

bool run_cmd(const std::string &cmd)
{
    std::string full = CMD_TIMEOUT + std::string("sh -c '") + cmd + "' >/dev/null 2>&1";
    return system(full.c_str()) == 0;
}

NetnsPair::NetnsPair()
{
    std::string base = "hmt" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    a_ = base + "a";
    b_ = base + "b";
    ok_ = run_cmd("ip netns add " + a_) && run_cmd("ip netns add " + b_) &&
          ip(a_, "link add vA type veth peer name vB netns " + b_) && ip(a_, "link set lo up") &&
          ip(b_, "link set lo up") && ip(a_, "link set vA up") && ip(b_, "link set vB up");
}

NetnsPair::~NetnsPair()
{
    run_cmd("ip netns del " + a_);
    run_cmd("ip netns del " + b_);
}

bool NetnsPair::ip(const std::string &ns, const std::string &args) const
{
    return run_cmd("ip -n " + ns + " " + args);
}

bool NetnsPair::ip_batch(const std::string &ns, const std::vector<std::string> &lines) const
{
    char path[] = "/tmp/hm_ipbatch_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    ok = ok && ip(ns, std::string("-batch ") + path);
    unlink(path);
    return ok;
}

bool NetnsPair::exec(const std::string &ns, const std::string &cmd) const
{
    return run_cmd("ip netns exec " + ns + " " + cmd);
}

NetnsScope::NetnsScope(const std::string &ns)
{
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
}

NetnsScope::~NetnsScope()
{
    if (saved_ >= 0) {
        if (setns(saved_, CLONE_NEWNET) != 0)
            abort(); // the rest of the run would act on a namespace about to vanish
        close(saved_);
    }
}

OwnLoopback::OwnLoopback()
{
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0)
        return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ok_ = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok_ = ok_ && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
}

OwnLoopback::~OwnLoopback()
{
    if (saved_ >= 0) {
        if (setns(saved_, CLONE_NEWNET) != 0)
            abort(); // the rest of the run would act in the test's private namespace
        close(saved_);
    }
}

} // namespace hmtest
