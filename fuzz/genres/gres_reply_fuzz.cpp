// Reads arbitrary bytes, in a block of exactly their size, as the body of
// hxgresd's reply, as the client library does. Nothing may crash, leak or
// read past the body; a reply read has a result.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "genres/hxgres_client.h"
#include "utils/core/yo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    int result = -1;
    yo *m = hxgresd_client_parse_reply(copy, size, &result);
    if (m != nullptr && result < 0)
        abort();
    yo_delete(&m);
    free(copy);
    return 0;
}
