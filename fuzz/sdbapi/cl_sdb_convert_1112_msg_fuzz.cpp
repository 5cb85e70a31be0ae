// Arbitrary bytes as an acknowledgement in the A.11.12 layout: converted
// or refused, never read past; a converted one must pass the reply check
// without faults.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "lcomm/cl_sdb_1112.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/core/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::vector<uint8_t> msg(data, data + size);
    uint32_t len = 0;
    void *conv = cl_sdb_convert_1112_msg(msg.data(), static_cast<uint32_t>(msg.size()), &len);
    if (conv != nullptr)
        sdbapi_check_reply(conv, len, nullptr, nullptr);
    hm_free(conv);
    // The reply check converts by itself when the version word says so.
    void *again = nullptr;
    sdbapi_check_reply(msg.data(), static_cast<uint32_t>(msg.size()), &again, &len);
    hm_free(again);
    return 0;
}
