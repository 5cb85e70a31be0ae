#include "config/cf_match.h"

#include <strings.h>

int match_ignore_case(void *text, void *key)
{
    if (text == nullptr || key == nullptr)
        return 0;
    return strcasecmp(static_cast<const char *>(text), static_cast<const char *>(key)) == 0;
}
