// The keyword table of module definition files.
#include <strings.h>

#include "config/pkgconf/cf_pkgconf.h"

namespace {

// Index = code - 2.
const char* const kKeywords[] = {
    "module_listing", "incompatible_with", "module_script", "start_after", "start_before",
    "module_env_prefix", "module_header", "include", "attribute_name", "prefix_attribute_name",
    "alias", "iterations", "type", "length", "legal_value",
    "legal_value_headline", "default_value", "parent", "headline", "description",
};
constexpr int kFirst = 2;
constexpr int kCount = sizeof kKeywords / sizeof kKeywords[0];

}  // namespace

int cf_map_adf_keyword(const char* token) {
  if (token[0] == '#') return 1;
  for (int i = 0; i < kCount; i++)
    if (strcasecmp(token, kKeywords[i]) == 0) return i + kFirst;
  return 0;
}

const char* cf_adf_keyword_name(int code) {
  return code >= kFirst && code < kFirst + kCount ? kKeywords[code - kFirst] : nullptr;
}
