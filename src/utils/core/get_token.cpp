#include "utils/core/get_token.h"

#include <string.h>

#include "utils/core/hm_alloc.h"

char* getToken(const char* text, char separator, int index) {
  if (text == nullptr || *text == '\0' || index < 0) return nullptr;
  const char* start = text;
  for (int i = 0; i < index; i++) {
    const char* sep = strchr(start, separator);
    if (sep == nullptr) return nullptr;
    start = sep + 1;
  }
  const char* end = strchr(start, separator);
  if (end == nullptr) {
    end = start + strlen(start);
    if (end == start) return nullptr;  // an empty last field is missing
  }
  return hm_strndup(start, size_t(end - start));
}
