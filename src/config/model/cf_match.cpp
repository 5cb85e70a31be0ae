#include "config/model/cf_match.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

int match_ignore_case(void *text, void *key)
{
    if (text == nullptr || key == nullptr)
        return 0;
    return strcasecmp(static_cast<const char *>(text), static_cast<const char *>(key)) == 0;
}

static const char *unqualified(const char *qualified)
{
    const char *slash = strrchr(qualified, '/');
    return slash ? slash + 1 : qualified;
}

int cf_strip_attr_qualifier(const char *qualified, char *buf, size_t size)
{
    if (qualified == nullptr || buf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    snprintf(buf, size, "%s", unqualified(qualified));
    return 0;
}

int match_strip_ignore_case(void *qualified, void *key)
{
    if (qualified == nullptr || key == nullptr)
        return 0;
    return strcasecmp(unqualified(static_cast<const char *>(qualified)),
                      static_cast<const char *>(key)) == 0;
}
