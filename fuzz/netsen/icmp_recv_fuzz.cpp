// Arbitrary bytes as a packet received on one of the network monitor's
// probe sockets, read by cl_icmp_recv through the monitor's read handler
// and handed to the IP monitor, with the sockets' system calls in memory
// (the receive hands over the input; the sockets are plain descriptors).
// The local node has 10.1.0.5 and 2001:db8:1::5 on subnets it polls its
// peer 10.1.0.6 / 2001:db8:1::6 on, and 10.2.0.5 on a subnet it polls the
// target 10.2.0.254 on.
//
// The first byte chooses the socket (bits 0-1: 10.1.0.5, 2001:db8:1::5,
// 10.2.0.5, a descriptor of no address), the sender (bits 2-3: the peer of
// the family, the target, a stranger, an address of another family),
// whether the receive fails (bit 4) and whether a polling pass follows
// (bit 5); the rest is the packet as the socket hands it over (IPv4 with
// its IP header). Nothing may crash or leak; a reply is counted at most
// once, and only when it is an echo reply with the system's identifier and
// "IPMON" in the packet's bytes, behind a well-formed IPv4 header, from a
// peer of a peer-polled subnet or a target of a target-polled one.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../tests/netsen/support/ip_world.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ipmon.h"
#include "utils/msg/cl_icmp.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_net_sys.h"

namespace {

const char *const LOCALS[] = {"10.1.0.5", "2001:db8:1::5", "10.2.0.5"};

// What the next receive hands over.
struct Arrival {
    const uint8_t *data = nullptr;
    size_t len = 0;
    sockaddr_storage from = {};
    socklen_t from_len = 0;
    bool fail = false;
} arrival;

ssize_t fake_recvfrom(int, void *buf, size_t size, int, sockaddr *from, socklen_t *from_len)
{
    if (arrival.fail) {
        errno = ECONNREFUSED;
        return -1;
    }
    size_t n = arrival.len < size ? arrival.len : size; // a datagram is cut to the buffer
    memcpy(buf, arrival.data, n);
    if (from != nullptr && from_len != nullptr) {
        socklen_t l = arrival.from_len < *from_len ? arrival.from_len : *from_len;
        memcpy(from, &arrival.from, l);
        *from_len = arrival.from_len;
    }
    return ssize_t(n);
}

int open_probe(int, const char *) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
int record_send(const char *, const char *, const void *, size_t) { return CL_ICMP_REQUEST_LEN; }

void set_from(const char *text)
{
    arrival.from = {};
    if (text == nullptr) { // another family
        arrival.from.ss_family = AF_UNIX;
        arrival.from_len = sizeof(sa_family_t);
    } else if (strchr(text, ':') != nullptr) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&arrival.from);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a->sin6_addr);
        arrival.from_len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&arrival.from);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a->sin_addr);
        arrival.from_len = sizeof *a;
    }
}

int spare_fd = -1; // a descriptor that belongs to no local address

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    clog_global_max_level = -1;
    auto *w = new ipworld::World;
    w->cluster = ipworld::make_cluster(
        {{ipworld::local_name(),
          {{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64"}}, {2, "eth1", "10.2.0.5", 24, true, {}}}},
         {"peer", {{1, "eth0", "10.1.0.6", 24, true, {"2001:db8:1::6/64"}}}}},
        0, {"10.1.0.0", "2001:db8:1::", "10.2.0.0"}, {{"10.2.0.0", {"10.2.0.254"}}});
    ipworld::install(w);
    hm_net_sys.recvfrom = fake_recvfrom;
    hxlinkd_icmp_set_open(open_probe);
    hxlinkd_ip_monitor_set_send(record_send);
    hxlinkd_ip_update_config();
    hxlinkd_icmp_init(hxlinkd_ip_monitor_msg_callback);
    hxlinkd_ip_monitor_update_config();
    for (const char *l : LOCALS) {
        const icmp_ip *r = hxlinkd_icmp_lookup(l);
        if (r == nullptr || r->socket < 0 || hxlinkd_ip_monitor_lookup_ip(l) == nullptr)
            abort(); // the world is not what the checks below assume
    }
    spare_fd = open_probe(0, nullptr);
}

// Whether the packet is one the monitor may count: an echo reply with our
// identifier and the payload within the received bytes.
bool countable(const uint8_t *p, size_t len, int ipv6)
{
    size_t at = 0;
    if (!ipv6) {
        if (len < 1)
            return false;
        at = 4u * (p[0] & 0x0f);
        if (at < 20)
            return false;
    }
    return len >= at + 8 + 5 && p[at] == (ipv6 ? 129 : 0) && hm_get_be16(p + at + 4) == CL_ICMP_ID &&
           memcmp(p + at + 8, "IPMON", 5) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    const int which = data[0] & 3, sender = (data[0] >> 2) & 3;
    arrival.fail = (data[0] & 0x10) != 0;
    arrival.data = data + 1;
    arrival.len = size - 1;
    const bool v6 = which == 1;
    const char *from[] = {v6 ? "2001:db8:1::6" : "10.1.0.6", "10.2.0.254", v6 ? "2001:db8:1::77" : "10.1.0.77",
                          nullptr};
    set_from(from[sender]);

    std::vector<uint32_t> before;
    for (const char *l : LOCALS)
        before.push_back(hxlinkd_ip_monitor_lookup_ip(l)->received);
    handle_icmp_fd(which == 3 ? spare_fd : hxlinkd_icmp_lookup(LOCALS[which])->socket, nullptr);

    // Only the receiving address may count it, once, and only when it is
    // a reply it accepts from that sender.
    const bool known = which == 2 ? sender == 1 : sender == 0;
    const size_t got = arrival.len < CL_ICMP_RECV_MAX ? arrival.len : CL_ICMP_RECV_MAX;
    for (int i = 0; i < 3; i++) {
        uint32_t now = hxlinkd_ip_monitor_lookup_ip(LOCALS[i])->received;
        bool may = i == which && known && !arrival.fail && countable(arrival.data, got, v6);
        if (now != before[size_t(i)] + (may ? 1 : 0))
            abort();
    }
    if (data[0] & 0x20)
        hxlinkd_do_ip_monitor();
    return 0;
}
