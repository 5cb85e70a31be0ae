// A client request body through hxdrilld's request handler (no record
// held): every body gets a reply whose "result" is "0" (operation 1) or
// "22", and the reply can be written.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "drill/drill.h"
#include "utils/core/yo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    yo *reply = hxdrilld_handle_request(data, size);
    if (reply == nullptr)
        __builtin_trap();
    const char *result = drill::str(reply, "result");
    if (result == nullptr || (strcmp(result, "0") != 0 && strcmp(result, "22") != 0))
        __builtin_trap();
    if (drill::text(reply).empty())
        __builtin_trap();
    yo_delete(&reply);
    return 0;
}
