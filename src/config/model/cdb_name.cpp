// Parsed configuration-database path names; see cdb_name.h.
#include "config/model/cdb_name.h"

#include <cstring>

#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

cdb_name* create_cdb_name(const char* path) {
  auto* n = static_cast<cdb_name*>(hm_alloc(sizeof(cdb_name)));
  n->copy = hm_strdup(path != nullptr ? path : "");
  size_t len = strlen(n->copy);
  n->elements = static_cast<char**>(hm_alloc((len / 2 + 1) * sizeof(char*)));
  char* at = n->copy;
  while (*at != '\0') {
    while (*at == '/') *at++ = '\0';
    if (*at == '\0') break;
    n->elements[n->element_count++] = at;
    while (*at != '\0' && *at != '/') at++;
  }
  return n;
}

int get_cdb_name_element_count(const cdb_name* name) { return name->element_count; }

const char* get_cdb_name_element(const cdb_name* name, int index) {
  CL_CASSERT(nullptr, CL_MOD_CNF, index < name->element_count);
  return name->elements[index];
}

void destroy_cdb_name(cdb_name* name) {
  if (name == nullptr) return;
  hm_free(name->elements);
  hm_free(name->copy);
  hm_free(name);
}
