// Record readers and writers (see drill/drill.h).
#include "drill/drill.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

namespace drill {

const char *str(yo *m, const char *key)
{
    yo *n = m != nullptr && yo_is_map(m) ? yo_map_get(m, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

long long num(yo *m, const char *key, long long dflt)
{
    const char *s = str(m, key);
    if (s == nullptr || *s == '\0')
        return dflt;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    return end != s ? v : dflt;
}

uint32_t u32(yo *m, const char *key) { return static_cast<uint32_t>(num(m, key, 0)); }

void set_str(yo *m, const char *key, const char *value)
{
    yo *n = yo_map_get(m, key);
    if (n != nullptr && yo_is_string(n))
        yo_string_set(n, value);
    else
        yo_map_set(m, key, yo_string_create(value));
}

void set_num(yo *m, const char *key, long long value) { set_str(m, key, std::to_string(value).c_str()); }

yo *list(yo *m, const char *key)
{
    yo *n = m != nullptr && yo_is_map(m) ? yo_map_get(m, key) : nullptr;
    return n != nullptr && yo_is_list(n) ? n : nullptr;
}

yo *list_of(yo *m, const char *key)
{
    yo *n = list(m, key);
    return n != nullptr ? n : yo_map_set(m, key, yo_list_create());
}

std::vector<yo *> items(yo *l)
{
    std::vector<yo *> out;
    if (l == nullptr || !yo_is_list(l))
        return out;
    for (cl_list2_element *e = yo_get_list(l)->first; e != nullptr; e = e->next)
        out.push_back(static_cast<yo *>(e->data));
    return out;
}

std::vector<yo *> maps(yo *l)
{
    std::vector<yo *> out;
    for (yo *e : items(l))
        if (yo_is_map(e))
            out.push_back(e);
    return out;
}

void remove(yo *m, const char *key)
{
    yo *n = m != nullptr && yo_is_map(m) ? yo_map_get(m, key) : nullptr;
    if (n != nullptr)
        yo_delete(&n);
}

std::string text(const yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    if (t == nullptr)
        return std::string();
    std::string s(t, len > 0 ? len - 1 : 0);
    hm_free(t);
    return s;
}

yo *map_from_value(const void *value, size_t len)
{
    if (value == nullptr)
        return nullptr;
    const char *v = static_cast<const char *>(value);
    while (len > 0 && v[len - 1] == '\0')
        len--;
    while (len > 1 && v[len - 1] == '\n' && v[len - 2] == '\n')
        len--;
    std::string t(v, len);
    if (t.find('\0') != std::string::npos)
        return nullptr;
    yo *m = yo_unserialize(t.c_str(), t.size() + 1);
    if (m != nullptr && !yo_is_map(m))
        yo_delete(&m);
    return m;
}

} // namespace drill
