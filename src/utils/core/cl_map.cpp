// Key/value map and its text form; see cl_map.h.
//
// Entries live in a vector in insertion order; lookups are linear, which is
// right for the handful of entries a request or record carries.
#include "utils/core/cl_map.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

struct cl_map {
    struct entry {
        std::string key;
        std::optional<std::string> value;
    };
    std::vector<entry> entries;

    const entry *find(const char *key) const
    {
        for (const entry &e : entries)
            if (e.key == key)
                return &e;
        return nullptr;
    }
};

cl_map *cl_map_create(void)
{
    cl_map *m = new (std::nothrow) cl_map;
    if (m == nullptr)
        errno = ENOMEM;
    return m;
}

void cl_map_delete(cl_map **map)
{
    if (map == nullptr)
        return;
    delete *map;
    *map = nullptr;
}

int cl_map_set_value(cl_map *map, const char *key, const char *value)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, key != NULL);
    try {
        for (cl_map::entry &e : map->entries) {
            if (e.key == key) {
                CL_CASSERT(nullptr, CL_MOD_UTL, value != NULL);
                std::string copy(value); // old value kept until the copy exists
                e.value = std::move(copy);
                return 0;
            }
        }
        cl_map::entry e{key, value ? std::optional<std::string>(value) : std::nullopt};
        map->entries.push_back(std::move(e));
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int cl_map_set_uint_value(cl_map *map, const char *key, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return cl_map_set_value(map, key, text);
}

int cl_map_set_uint64_value(cl_map *map, const char *key, uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return cl_map_set_value(map, key, text);
}

const char *cl_map_get_value(const cl_map *map, const char *key)
{
    const cl_map::entry *e = map->find(key);
    if (e == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    errno = 0;
    return e->value ? e->value->c_str() : nullptr;
}

int cl_map_does_value_exist(const cl_map *map, const char *key)
{
    const cl_map::entry *e = map->find(key);
    return e != nullptr && e->value.has_value();
}

uint32_t cl_map_get_uint_value(const cl_map *map, const char *key)
{
    const cl_map::entry *e = map->find(key);
    if (e == nullptr || !e->value) {
        errno = EINVAL;
        return static_cast<uint32_t>(-1);
    }
    errno = 0;
    return static_cast<uint32_t>(atoi(e->value->c_str()));
}

uint64_t cl_map_get_uint64_value(const cl_map *map, const char *key)
{
    const cl_map::entry *e = map->find(key);
    if (e == nullptr || !e->value) {
        errno = EINVAL;
        return 0;
    }
    uint64_t v = strtoull(e->value->c_str(), nullptr, 0);
    errno = 0;
    return v;
}

int cl_map_set_binary_value(cl_map *, const char *, const void *, size_t)
{
    CL_CABORT(CL_MOD_UTL, "TBD");
}

void *cl_map_get_binary_value(const cl_map *, const char *, size_t *)
{
    CL_CABORT(CL_MOD_UTL, "TBD");
}

void cl_map_each(const cl_map *map, void (*fn)(const char *, const char *, void *), void *arg)
{
    for (const cl_map::entry &e : map->entries)
        fn(e.key.c_str(), e.value ? e.value->c_str() : nullptr, arg);
}

size_t cl_map_size(const cl_map *map)
{
    return map->entries.size();
}

namespace {

// Whether the entry reads back exactly as written and cannot end its record
// early: a key must be non-empty without '=' or newline, a value must not
// hold an empty line.
bool writable(const cl_map::entry &e)
{
    if (e.key.empty() || e.key.find_first_of("=\n") != std::string::npos)
        return false;
    return !e.value || e.value->find("\n\n") == std::string::npos;
}

} // namespace

char *cl_map_serialize(const cl_map *map, size_t *len)
{
    *len = 0;
    try {
        std::string out;
        for (const cl_map::entry &e : map->entries) {
            if (!writable(e)) {
                errno = EINVAL;
                return nullptr;
            }
            out += e.key;
            if (e.value) {
                out += '=';
                out += *e.value;
            }
            out += "\n\n";
        }
        char *text = static_cast<char *>(hm_malloc(out.size() + 1));
        if (text == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(text, out.c_str(), out.size() + 1);
        *len = out.empty() ? 0 : out.size() + 1;
        return text;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

cl_map *cl_map_unserialize(const char *text, size_t)
{
    cl_map *map = cl_map_create();
    if (map == nullptr)
        return nullptr;
    try {
        const char *p = text;
        while (*p != '\0') {
            if (*p == '\n') { // between records
                p++;
                continue;
            }
            // The key runs from this character (even '=') to the first '='
            // or newline after it.
            const char *k = p++;
            while (*p != '\0' && *p != '=' && *p != '\n')
                p++;
            if (*p == '\0')
                break; // a record ended inside its key is dropped
            cl_map::entry e{std::string(k, static_cast<size_t>(p - k)), std::nullopt};
            if (*p == '\n') {
                map->entries.push_back(std::move(e));
                continue;
            }
            p++; // past '='
            if (p[0] == '\n' && p[1] == '\n') {
                e.value = std::string();
                p += 2;
                map->entries.push_back(std::move(e));
                continue;
            }
            while (*p == '\n')
                p++;
            const char *v = p;
            const char *end = strstr(p, "\n\n");
            if (end == nullptr) {
                // Value begun but never ended: the entry keeps no value.
                map->entries.push_back(std::move(e));
                break;
            }
            e.value = std::string(v, static_cast<size_t>(end - v));
            map->entries.push_back(std::move(e));
            p = end + 2;
        }
        return map;
    } catch (const std::bad_alloc &) {
        cl_map_delete(&map);
        errno = ENOMEM;
        return nullptr;
    }
}
