// Field-by-field copy between stored configuration values and their records;
// see bconfig_codec.h.
#include "config/model/bconfig_codec.h"

#include <cstring>

size_t bconfig_decode(const bconfig_field* fields, size_t nfields, void* rec,
                      size_t rec_size, const void* value, size_t len) {
  auto* out = static_cast<unsigned char*>(rec);
  auto* in = static_cast<const unsigned char*>(value);
  if (in == nullptr) len = 0;
  for (size_t i = 0; i < nfields; i++) {
    const bconfig_field& f = fields[i];
    size_t have = len > f.offset ? len - f.offset : 0;
    if (have > f.width) have = f.width;
    if (have > 0) memcpy(out + f.offset, in + f.offset, have);
    memset(out + f.offset + have, 0, f.width - have);
    if (f.kind == BCONFIG_TEXT) out[f.offset + f.width - 1] = '\0';
  }
  return len < rec_size ? len : rec_size;
}

void bconfig_encode(const bconfig_field* fields, size_t nfields, const void* rec,
                    size_t /*rec_size*/, void* buf) {
  auto* out = static_cast<unsigned char*>(buf);
  auto* in = static_cast<const unsigned char*>(rec);
  for (size_t i = 0; i < nfields; i++) memcpy(out + fields[i].offset, in + fields[i].offset, fields[i].width);
}

bool bconfig_text_overlong(const void* value, size_t len, size_t offset, size_t width) {
  if (value == nullptr || len <= offset) return false;
  size_t have = len - offset;
  if (have > width) have = width;
  if (memchr(static_cast<const unsigned char*>(value) + offset, '\0', have) != nullptr) return false;
  return have == width;  // a value that ends inside the field leaves the rest zero
}
