#include "genres/support/gres_text.h"

#include <stddef.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hmtest {

namespace {

yo *map_of(const text_pairs &kv)
{
    yo *m = yo_map_create();
    for (const auto &[k, v] : kv)
        yo_map_set(m, k.c_str(), yo_string_create(v.c_str()));
    return m;
}

std::string text_of(yo *node)
{
    size_t len = 0;
    char *t = yo_serialize(node, &len);
    std::string s = t != nullptr ? std::string(t) : std::string();
    hm_free(t);
    yo_delete(&node);
    return s;
}

} // namespace

std::string gres_map_text(const text_pairs &kv)
{
    return text_of(map_of(kv));
}

std::string gres_config_text(const text_pairs &name_type)
{
    yo *l = yo_list_create();
    for (const auto &[n, t] : name_type)
        yo_list_append(l, map_of({{"genres_name", n}, {"genres_type", t}}));
    return text_of(l);
}

} // namespace hmtest
