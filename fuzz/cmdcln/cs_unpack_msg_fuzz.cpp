// Feeds arbitrary bytes, with their received length, to the command-server
// message reader as the command server and the request client receive
// them. The bytes sit in a block of exactly their size, so a read past
// them is caught; nothing may crash, leak or read past the region.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmdcln/cs_msg.h"

static cs_data rec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    cs_unpack_msg(copy, size, &rec, nullptr);
    // Strings of the record stay terminated inside their fields.
    if (strnlen(rec.node_name, sizeof rec.node_name) == sizeof rec.node_name ||
        strnlen(rec.environment, sizeof rec.environment) == sizeof rec.environment)
        abort();
    free(copy);
    return 0;
}
