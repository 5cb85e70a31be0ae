// Fuzzes the reader of a remote log request: every record and text must
// lie inside the message and the chain must move forward, so any bytes
// give records, "no records" or a refusal, never a read outside the
// message or an endless walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/daemon/cfgd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> msg(data, data + size);
    std::vector<cfgd_log_record> records;
    if (cfgd_log_req_decode(msg.data(), (uint32_t)msg.size(), &records) == 0) {
        for (const cfgd_log_record &r : records) {
            const char *end = reinterpret_cast<const char *>(msg.data() + msg.size());
            if (r.text < reinterpret_cast<const char *>(msg.data()) || r.text >= end ||
                memchr(r.text, 0, (size_t)(end - r.text)) == nullptr)
                __builtin_trap();
        }
    }
    return 0;
}
