#include "utils/support/frame_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace hmtest {

FrameCapture::FrameCapture(const std::string &if_name, uint16_t ethertype)
{
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    if (fd_ < 0)
        return;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ethertype);
    ll.sll_ifindex = (int)if_nametoindex(if_name.c_str());
    if (ll.sll_ifindex == 0 || bind(fd_, (sockaddr *)&ll, sizeof ll) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

FrameCapture::~FrameCapture()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::vector<uint8_t>> FrameCapture::collect(std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds settle,
                                                        bool (*keep)(const std::vector<uint8_t> &))
{
    using clock = std::chrono::steady_clock;
    std::vector<std::vector<uint8_t>> out;
    auto end = clock::now() + limit;
    bool found = false;
    while (clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left.count() + 1) <= 0)
            continue;
        uint8_t buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < ETH_HLEN)
            continue;
        std::vector<uint8_t> frame(buf, buf + n);
        if (!keep(frame))
            continue;
        out.push_back(frame);
        if (!found) {
            found = true;
            end = clock::now() + settle;
        }
    }
    return out;
}

} // namespace hmtest
