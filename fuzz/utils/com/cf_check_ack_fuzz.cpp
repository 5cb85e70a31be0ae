// Treats arbitrary bytes as a reply from a configuration daemon: the first
// byte chooses the expected reply op, the rest is the reply, checked at its
// exact length so that ASan sees any read past it.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "utils/com/cl_com_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const uint32_t expected[] = {CL_QUERY_ACK, GENERIC_ACK, REXEC_ACK, IP_MODE_ACK};
    uint32_t op = expected[data[0] % 4];
    std::vector<uint8_t> reply(data + 1, data + size);
    cf_check_ack_msg(reply.data(), (uint32_t)reply.size(), op, "fuzz", nullptr);
    cf_generic_ack ack;
    cf_generic_ack_decode(reply.data(), reply.size(), &ack);
    return 0;
}
