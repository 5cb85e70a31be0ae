// Fuzzes the client's reading of a lookup reply from a cluster daemon
// (build_lookup) and of a failed commit's explanation (confp_reply_text):
// any bytes must give an object set or a refusal, and a text or none,
// never a read outside the received bytes or a fatal stop. A set handed
// out holds at least one object, each with a terminated name; a text lies
// inside the reply and ends there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdb/cdb_confp.h"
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
    const char *begin = reinterpret_cast<const char *>(reply.data()), *end = begin + reply.size();
    if (const char *text = confp_reply_text(reply.data(), reply.size()))
        if (text < begin || text >= end || memchr(text, 0, size_t(end - text)) == nullptr)
            abort();
    return 0;
}
