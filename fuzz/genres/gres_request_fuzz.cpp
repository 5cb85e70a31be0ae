// Serves arbitrary bytes, in a block of exactly their size, as a client's
// request body to hxgresd's request code over an in-memory list of two
// resources (status entries recorded nowhere). Every body gets a reply map
// with a decimal "result"; nothing may crash, leak or read past the body.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "genres/hxgresd.h"
#include "utils/core/yo.h"

namespace {

int ok_create(const char *) { return 0; }
int ok_set(const char *, uint32_t, uint32_t) { return 0; }
int ok_remove(const char *) { return 0; }
int no_get(const char *, uint32_t *, uint32_t *) { return 1; }
const hxgresd_sdb_ops kOps = {ok_create, ok_set, ok_remove, no_get};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        hxgresd_set_sdb_ops(&kOps);
        static const char config[] =
            "- genres_name: A\n  genres_type: simple\n- genres_name: B\n  genres_type: extended\n";
        return hxgresd_apply_config_text(config, sizeof config) == 0;
    }();
    if (!ready)
        abort();
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    yo *r = hxgresd_handle_request(copy, size);
    yo *res = r != nullptr ? yo_map_get(r, "result") : nullptr;
    if (res == nullptr || !yo_is_string(res) || yo_string_get(res) == nullptr)
        abort();
    yo_delete(&r);
    free(copy);
    return 0;
}
