// Reading the yo replies of the parallel package requests. A reply is
// peer input: a key that is missing or of another kind reads as the
// caller's default, never as an assertion.
#pragma once

#include <vector>

#include "utils/core/yo.h"

namespace cf_yo {

// The text at key of map, or null.
const char *text(yo *map, const char *key);
// The decimal number at key of map; def when it is missing or not a
// 32-bit number.
int number(yo *map, const char *key, int def);
// The maps of the list at key of map (none when it is not a list).
std::vector<yo *> maps(yo *map, const char *key);

} // namespace cf_yo
