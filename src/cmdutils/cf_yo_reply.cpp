// Reading the yo replies of the parallel package requests (see
// cf_yo_reply.h).
#include "cmdutils/cf_yo_reply.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

namespace cf_yo {

const char *text(yo *map, const char *key)
{
    yo *n = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

int number(yo *map, const char *key, int def)
{
    const char *t = text(map, key);
    if (t == nullptr || *t == '\0')
        return def;
    char *end = nullptr;
    errno = 0;
    long v = strtol(t, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return def;
    return static_cast<int>(v);
}

std::vector<yo *> maps(yo *map, const char *key)
{
    std::vector<yo *> out;
    yo *list = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    if (list == nullptr || !yo_is_list(list))
        return out;
    yo_list_each(
        list, [](yo *n, void *arg) { static_cast<std::vector<yo *> *>(arg)->push_back(n); }, &out);
    return out;
}

} // namespace cf_yo
