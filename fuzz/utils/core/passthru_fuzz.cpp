// Treats arbitrary bytes as a received pass-through container: the length
// check, then every reader, touching each byte a reader hands out (so that
// ASan sees any read outside the buffer).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "utils/core/passthru.h"

namespace {
volatile unsigned char sink;

void touch(const void *p, uint32_t n)
{
    if (p == nullptr)
        return;
    for (uint32_t i = 0; i < n; i++)
        sink = static_cast<const unsigned char *>(p)[i];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the received bytes is caught.
    std::vector<unsigned char> buf(data, data + size);
    void *pt = buf.data();
    if (pt_check_received(pt, buf.size()) != 0)
        return 0;
    touch(pt_get_global(pt), pt_get_global_size(pt));
    uint32_t item_size = pt_get_item_size(pt);
    for (uint32_t i = 0; i < pt_get_num_items(pt) && i < 4096; i++)
        touch(pt_get_item(pt, i), item_size);
    int guard = 0;
    for (void *it = pt_get_first_item(pt); it && guard < 4096; it = pt_get_next_item(pt), guard++)
        touch(it, item_size);
    log_passthru(pt, 0x40000, 6, 11);
    return 0;
}
