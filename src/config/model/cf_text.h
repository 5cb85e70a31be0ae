// Comparisons of fixed text fields of the configuration records.
//
// Stored texts are decoded zero-terminated (bconfig_codec.h), but records
// built elsewhere may fill a field to its end; these never read past the
// field.
#pragma once

#include <cstddef>
#include <cstring>

// Exact, case-sensitive equality of a fixed field and a key.
// A mismatch costs one strncmp that stops at the first differing byte; the
// lengths are looked at only when the first N bytes agree.
template <size_t N>
inline bool cf_field_eq(const char (&field)[N], const char* key) {
  if (strncmp(field, key, N) != 0) return false;
  size_t kn = strnlen(key, N + 1);
  if (kn < N) return true;                        // both texts end at the same place
  return kn == N && strnlen(field, N) == N;       // a field filled to its end
}

// Equality on at most the first n characters (storage identifiers).
inline bool cf_prefix_eq(const char* field, const char* key, size_t n) {
  return strncmp(field, key, n) == 0;
}
