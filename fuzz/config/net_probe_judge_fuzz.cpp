// Fuzzes the judge of a received network probe: the first byte chooses
// the socket's family (bit 0) and the probing run's id, the rest is the
// datagram's body exactly as received. An accepted probe must be at least
// its version's size, of a lowest version below 4, of this run from
// version 2, and name its sender when it came over IPv4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "utils/core/hm_be.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int ipv6 = data[0] & 1;
    const uint32_t probe_id = data[0] >> 1;
    const uint32_t from = 0x0a000002;
    // A copy of exactly the body's size, so that a read past it is seen.
    std::vector<uint8_t> body(data + 1, data + size);
    net_probe_msg m;
    int v = net_probe_judge(body.data(), uint32_t(body.size()), ipv6, from, probe_id, &m);
    if (v < NET_PROBE_ACCEPT || v > NET_PROBE_SPOOFED)
        abort();
    if (v == NET_PROBE_ACCEPT) {
        if (body.size() < net_probe_msg_len(m.version) || m.min_version >= 4 ||
            (m.version >= 2 && m.probe_id != probe_id) || (!ipv6 && m.src_ip != from))
            abort();
        if (m.version != hm_get_be32(body.data()))
            abort();
    }
    return 0;
}
