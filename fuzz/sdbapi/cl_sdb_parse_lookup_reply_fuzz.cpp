// Arbitrary bytes as a status lookup acknowledgement of exactly their
// length: the parser must refuse or list, never read past, and every
// listed element must be freeable.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "lcomm/sdbapi_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::vector<uint8_t> msg(data, data + size); // exactly the bytes received
    cl_list results;
    cl_list_init(&results);
    cl_sdb_parse_lookup_reply(msg.data(), static_cast<uint32_t>(msg.size()), 1, &results, nullptr);
    cl_sdb_free_lookup_results(&results);
    sdbapi_check_reply(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, nullptr);
    return 0;
}
