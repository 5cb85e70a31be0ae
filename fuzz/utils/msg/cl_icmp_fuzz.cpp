// Fuzzes the classification of a received ICMP or ICMPv6 packet: the
// first byte chooses the family (bit 0) and how many data bytes the
// caller wants (the rest), the others are the packet as received (IPv4
// with its header). Only the packet's bytes may be read; an answer must
// be 1, 0 or -1, with the reply flag set only for an echo reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "utils/msg/cl_icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int ipv6 = data[0] & 1;
    const size_t want = data[0] >> 1;
    std::vector<uint8_t> packet(data + 1, data + size);
    std::vector<uint8_t> out(want + 1, 0xEE);
    int reply = -5;
    int rc = cl_icmp_classify(packet.data(), packet.size(), ipv6, &reply, out.data(), want);
    if (rc < -1 || rc > 1 || reply < 0 || reply > 1 || (rc != 1 && reply != 0))
        abort();
    if (out[want] != 0xEE) // never written past what was asked for
        abort();
    return 0;
}
