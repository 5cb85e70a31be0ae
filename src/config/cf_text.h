// Comparisons of fixed text fields of the configuration records.
//
// Stored texts are decoded zero-terminated (bconfig_codec.h), but records
// built elsewhere may fill a field to its end; these never read past the
// field.
#pragma once

#include <cstddef>
#include <cstring>

// Exact, case-sensitive equality of a fixed field and a key.
template <size_t N>
inline bool cf_field_eq(const char (&field)[N], const char* key) {
  size_t n = strnlen(field, N);
  return strlen(key) == n && memcmp(field, key, n) == 0;
}

// Equality on at most the first n characters (storage identifiers).
inline bool cf_prefix_eq(const char* field, const char* key, size_t n) {
  return strncmp(field, key, n) == 0;
}
