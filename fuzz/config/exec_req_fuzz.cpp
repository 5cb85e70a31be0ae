// Fuzzes the reader of a remote command request: the program path, the
// argument and environment tables and the audit text must lie inside the
// message, so any bytes give the fields or a refusal, never a read
// outside the message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/daemon/cfgd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> msg(data, data + size);
    cfgd_exec_req req;
    if (cfgd_exec_req_read(msg.data(), (uint32_t)msg.size(), &req) == 0) {
        if (req.args.size() > CFGD_TABLE_MAX || req.env.size() > CFGD_TABLE_MAX ||
            req.path.size() >= msg.size())
            __builtin_trap();
    }
    return 0;
}
