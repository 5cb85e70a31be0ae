// Long integers kept as decimal text in yo maps, as daemon requests and
// replies carry them.
#pragma once

#include "utils/core/yo.h"

// Room for the text of any long and its NUL.
#define LTOS_BUF_LEN 24

// Writes the decimal text of value ("%ld") into buf (LTOS_BUF_LEN bytes);
// returns buf.
char *ltos(long value, char *buf);
// Stores the decimal text of value under name.
void yo_set_long(yo *map, const char *name, long value);
// The decimal value of the text under name; 0 when the name is absent or
// its text is not a number.
long yo_get_long(yo *map, const char *name);
