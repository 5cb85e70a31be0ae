// Fuzzes the decoders of the file requests and replies: the first byte
// picks the decoder (0 read request, 1 write request, 2 read reply, 3
// attribute reply), the rest is the received message. A decoded message
// must point only inside the bytes received, with its path terminated at
// its stated length; anything else must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_msg.h"

namespace {

bool inside(const uint8_t *b, size_t len, const void *p, size_t n)
{
    auto *q = static_cast<const uint8_t *>(p);
    return q >= b && q + n <= b + len;
}

void check_path(const uint8_t *b, size_t len, const char *path, uint32_t plen)
{
    if (path == nullptr)
        return;
    if (plen == 0 || !inside(b, len, path, plen) || path[plen - 1] != 0 || strlen(path) + 1 != plen)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    // An exact-size copy, so any read past the message is caught.
    std::vector<uint8_t> msg(data + 1, data + size);
    const uint8_t *b = msg.data();
    size_t len = msg.size();
    switch (data[0] & 3) {
    case 0: {
        cf_getf_req q;
        if (cf_decode_getf_req(b, (uint32_t)len, &q) == 0)
            check_path(b, len, q.path, q.path_len);
        break;
    }
    case 1: {
        cf_send_req q;
        if (cf_decode_send_req(b, (uint32_t)len, &q) == 0) {
            check_path(b, len, q.path, q.path_len);
            if (q.data_len != 0 && !inside(b, len, q.data, q.data_len))
                abort();
        }
        break;
    }
    default: {
        cf_file_reply r;
        uint32_t op = (data[0] & 3) == 2 ? GET_FILE_ACK : GET_FILE_ATTR_ACK;
        if (cf_decode_file_reply(b, (uint32_t)len, op, &r, nullptr) == 0) {
            check_path(b, len, r.path, r.path_len);
            if (r.data_len != 0 && !inside(b, len, r.data, r.data_len))
                abort();
        }
        break;
    }
    }
    return 0;
}
