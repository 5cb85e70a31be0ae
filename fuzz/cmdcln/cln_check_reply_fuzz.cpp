// Feeds arbitrary bytes, with their received length, to the request
// client's reply interpretation (every reply kind, the item decoding of a
// package acknowledgement and the appended object of a health reply) and
// to the yo reply reader. Nothing may crash, leak or read past the bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmdcln/cln_request.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    int32_t detail = -1;
    void *value = nullptr;
    uint32_t value_size = 0;
    int r = cln_check_reply_msg(copy, size, &detail, &value, &value_size, nullptr);
    if (value != nullptr && r != 0)
        abort(); // a value only comes with success
    hm_free(value);
    yo *tree = nullptr;
    if (cln_get_reply_yo_msg(copy, size, &tree, nullptr) == 0)
        yo_delete(&tree);
    free(copy);
    return 0;
}
