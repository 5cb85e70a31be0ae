// Field-by-field codec for the fixed records that are configuration-database
// values (cluster, node, network, package and policy values).
//
// Every such record is described once by a field list macro:
//     X(record type, member, offset, width, kind)
// From that list this header derives the compile-time checks (every member
// sits at its stored offset with its stored width, the fields tile the record
// without gaps) and a table that the decoder and encoder walk.  The in-memory
// record keeps integers exactly as stored (network byte order), so copying is
// byte for byte per field; callers convert a word with ntohl() where they use
// it.
//
// Callers: the value headers bconfig_cluster.h and bconfig_pkg.h, which
// declare one decode_/encode_ pair per record.  Decoding never reads past the
// given length and never writes past the record: a short value leaves the
// missing bytes zero, a long one is cut at the record's size.  Text fields are
// always left zero-terminated (a stored text that fills its whole array loses
// its last character), so a decoded record can be handed to string functions.
#pragma once

#include <cstddef>
#include <cstdint>

enum bconfig_kind : uint8_t {
  BCONFIG_WORD = 1,   // 32-bit word, kept as stored
  BCONFIG_TEXT = 2,   // zero-terminated text in a fixed array
  BCONFIG_BYTES = 3,  // raw bytes, carried whole
};

struct bconfig_field {
  uint16_t offset;
  uint16_t width;
  bconfig_kind kind;
};

// Copies the fields of a stored value of len bytes into rec (rec_size bytes);
// bytes the value does not hold are zero.  Returns the number of value bytes
// used (the smaller of len and rec_size).  value may be null when len is 0.
size_t bconfig_decode(const bconfig_field* fields, size_t nfields, void* rec,
                      size_t rec_size, const void* value, size_t len);

// Writes the fields of rec into buf, which holds at least rec_size bytes.
void bconfig_encode(const bconfig_field* fields, size_t nfields, const void* rec,
                    size_t rec_size, void* buf);

// True when the text of width bytes at offset in a stored value of len bytes
// has no terminator inside its field (it is as long as the field or longer).
// A field that the value does not reach counts as terminated.
bool bconfig_text_overlong(const void* value, size_t len, size_t offset, size_t width);

namespace bconfig_detail {
template <size_t N>
constexpr bool tiles(const bconfig_field (&f)[N], size_t size) {
  size_t at = 0;
  for (size_t i = 0; i < N; i++) {
    if (f[i].offset != at || f[i].width == 0) return false;
    if (f[i].kind == BCONFIG_WORD && f[i].width != 4) return false;
    at += f[i].width;
  }
  return at == size;
}
}  // namespace bconfig_detail

#define BCONFIG_ASSERT_FIELD_(T, m, off, w, k)                                      \
  static_assert(offsetof(T, m) == (off), #T "." #m " is not at its stored offset"); \
  static_assert(sizeof(((T*)nullptr)->m) == (w), #T "." #m " has the wrong width");
#define BCONFIG_TABLE_ROW_(T, m, off, w, k) {(off), (w), BCONFIG_##k},

// Defines the checks and the field table <T>_fields for one record, and the
// pair decode_<T> / encode_<T>.  Use once, in the record's .cpp file.
#define BCONFIG_DEFINE(T, SIZE, LIST)                                            \
  static_assert(sizeof(T) == (SIZE), #T " has the wrong size");                 \
  LIST(BCONFIG_ASSERT_FIELD_)                                                    \
  static constexpr bconfig_field T##_fields[] = {LIST(BCONFIG_TABLE_ROW_)};      \
  static_assert(bconfig_detail::tiles(T##_fields, SIZE), #T " fields leave a gap"); \
  size_t decode_##T(T* rec, const void* value, size_t len) {                     \
    return bconfig_decode(T##_fields, sizeof T##_fields / sizeof T##_fields[0], rec, \
                          sizeof(T), value, len);                                \
  }                                                                              \
  void encode_##T(const T* rec, void* buf) {                                     \
    bconfig_encode(T##_fields, sizeof T##_fields / sizeof T##_fields[0], rec,    \
                   sizeof(T), buf);                                              \
  }

// Declares decode_<T> (returns the value bytes used) and encode_<T> (writes
// exactly sizeof(T) bytes).
#define BCONFIG_DECLARE(T)                                  \
  size_t decode_##T(T* rec, const void* value, size_t len); \
  void encode_##T(const T* rec, void* buf);
