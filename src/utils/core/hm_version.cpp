// Release versions (hm_version.h).
#include "utils/core/hm_version.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct parsed_version {
    char letter = 0;
    int level[HM_VERSION_LEVELS] = {0, 0, 0};
};

parsed_version parse(const char *text)
{
    parsed_version v;
    sscanf(text, "%c.%d.%d.%d", &v.letter, &v.level[0], &v.level[1], &v.level[2]);
    return v;
}

} // namespace

int version_ncompare(const char *a, const char *b, int num_levels)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, num_levels <= HM_VERSION_LEVELS);
    bool a_known = a && *a;
    bool b_known = b && *b;
    if (!a_known)
        return b_known ? -1 : 0;
    if (!b_known)
        return 1;
    parsed_version va = parse(a);
    parsed_version vb = parse(b);
    if (va.letter != vb.letter)
        return (unsigned char)va.letter - (unsigned char)vb.letter;
    for (int i = 0; i < num_levels; i++)
        if (va.level[i] != vb.level[i])
            return va.level[i] - vb.level[i];
    return 0;
}

int version_compare(const char *a, const char *b)
{
    return version_ncompare(a, b, HM_VERSION_LEVELS);
}

float version_to_float(const char *text)
{
    const char *dot = text ? strchr(text, '.') : nullptr;
    if (!dot)
        return 0.0f;
    char *end;
    float v = strtof(dot + 1, &end);
    return end == dot + 1 ? 0.0f : v;
}

char *version_from_float(float v)
{
    char *text = static_cast<char *>(hm_alloc(MAX_VERSION_LENGTH));
    snprintf(text, MAX_VERSION_LENGTH, "A.%2.2f", (double)v);
    return text;
}

void version_copy(char *destination, const char *source)
{
    if (!source)
        source = "";
    CL_CASSERT(nullptr, CL_MOD_UTL, version_size(source) < MAX_VERSION_LENGTH);
    memcpy(destination, source, version_size(source));
}

char *version_clone(const char *text)
{
    char *copy = static_cast<char *>(hm_alloc(MAX_VERSION_LENGTH));
    version_copy(copy, text);
    return copy;
}

void version_free(char *text) { hm_free(text); }

void version_clear(char *buffer) { buffer[0] = 0; }

size_t version_size(const char *text) { return strlen(text) + 1; }

int version_initialized(const char *text) { return text && *text ? 1 : 0; }

int version_is_valid(const char *text, size_t len)
{
    if (!text)
        return 0;
    size_t n = strnlen(text, len < MAX_VERSION_LENGTH ? len : MAX_VERSION_LENGTH);
    return n < len && n + 1 < MAX_VERSION_LENGTH ? 1 : 0;
}
