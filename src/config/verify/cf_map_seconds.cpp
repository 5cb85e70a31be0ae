// Seconds of the cluster map as microseconds (see cf_verify_private.h).
#include <errno.h>
#include <cmath>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "config/verify/cf_verify_private.h"
#include "utils/core/yo.h"

cf_seconds_read cf_map_seconds_us(yo* map, const char* key, bool zero_ok, uint64_t* us, std::string* text) {
  *us = 0;
  if (text != nullptr) text->clear();
  yo* v = map != nullptr ? yo_map_get(map, key) : nullptr;
  if (v == nullptr) return cf_seconds_read::absent;
  const char* t = yo_is_string(v) ? yo_string_get(v) : nullptr;
  if (t == nullptr) return cf_seconds_read::invalid;
  if (text != nullptr) *text = t;
  char* end = nullptr;
  errno = 0;
  double s = strtod(t, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n')) end++;
  if (errno != 0 || end == t || (end != nullptr && *end != '\0') || !std::isfinite(s) || s < 0) return cf_seconds_read::invalid;
  double micros = std::round(s * 1e6);
  if (micros > double(UINT32_MAX) || (micros == 0 && !zero_ok)) return cf_seconds_read::invalid;
  *us = uint64_t(micros);
  return cf_seconds_read::ok;
}
