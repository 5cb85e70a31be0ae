// Long integers in yo maps (see yo_long.h).
#include "utils/core/yo_long.h"

#include <stdio.h>
#include <stdlib.h>

char *ltos(long value, char *buf)
{
    snprintf(buf, LTOS_BUF_LEN, "%ld", value);
    return buf;
}

void yo_set_long(yo *map, const char *name, long value)
{
    char buf[LTOS_BUF_LEN];
    yo_set_string(map, name, ltos(value, buf));
}

long yo_get_long(yo *map, const char *name)
{
    yo *n = map && yo_is_map(map) ? yo_map_get(map, name) : nullptr;
    const char *text = n && yo_is_string(n) ? yo_string_get(n) : nullptr;
    return text ? strtol(text, nullptr, 10) : 0;
}
