// Decodes arbitrary bytes, in a block of exactly their size, as the body
// of a metrics daemon's reply. Nothing may crash, leak or read past the
// body; an answer comes only with result 0.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "clanalytics/clanalytics.h"
#include "utils/core/yo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    yo *answer = nullptr;
    int rc = hxmetricsd_client_decode(copy, uint32_t(size), &answer, nullptr);
    if (rc != 0 && answer != nullptr)
        abort();
    if (answer != nullptr)
        yo_delete(&answer);
    free(copy);
    return 0;
}
