// Fuzzes the reader of the identity line a node prints ("#uuid#type#smbios#",
// output of another machine) and the UUID transposition that follows it:
// a line is refused or gives two or three non-empty fields that end inside
// their buffers and came from the line; a transposed UUID is never longer
// than the UUID and holds only its characters and dashes.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/verify/cf_verify.h"
#include "utils/core/cl_log.h"

namespace {

void field_ok(const char* f, const uint8_t* data, size_t size) {
  size_t n = strnlen(f, CF_NODE_IDENTITY_FIELD_MAX);
  if (n == 0 || n >= size_t(CF_NODE_IDENTITY_FIELD_MAX)) abort();
  if (memmem(data, size, f, n) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clog_global_max_level = -1;
  cf_node_identity id;
  if (cf_parse_node_identity(reinterpret_cast<const char*>(data), size, &id) != 0) return 0;
  if (id.fields < 2 || id.fields > 3) abort();
  field_ok(id.uuid, data, size);
  field_ok(id.type, data, size);
  if (id.fields == 3) field_ok(id.smbios, data, size);
  std::string before = id.uuid;
  cf_transpose_uuid(id.uuid);
  size_t after = strlen(id.uuid);
  if (after > before.size()) abort();
  for (size_t i = 0; i < after; i++)
    if (id.uuid[i] != '-' && before.find(id.uuid[i]) == std::string::npos) abort();
  return 0;
}
