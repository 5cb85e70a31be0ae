// Fuzzes the client's reading of a lookup reply from a cluster daemon
// (build_lookup): any bytes must give an object set or a refusal, never a
// read outside the received bytes or a fatal stop. A set handed out holds
// at least one object, each with a terminated name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdb/cl_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the end is caught.
    std::vector<unsigned char> reply(data, data + size);
    cl_config_object_set *set = nullptr;
    if (build_lookup(reply.data(), reply.size(), &set, nullptr) == 0) {
        if (cl_config_object_count(set) < 1)
            abort();
        for (cl_config_object *co = cl_config_first_object(set); co; co = co->next)
            if (!co->handle.path_name ||
                strlen(co->handle.path_name) + 1 != static_cast<size_t>(co->handle.path_length))
                abort();
        cl_config_destroy_object_set(set);
    }
    return 0;
}
