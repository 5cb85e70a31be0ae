// The cluster's resource list: one record (and one id) per resource name
// (see cf_records.h).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cdb/cdb_object.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_records.h"
#include "utils/core/hm_alloc.h"

int cf_check_and_add_resource(cl* c, cf_resource** out, const char* name) {
  uint32_t next = 1;
  for (cf_resource* r : cf_each<cf_resource>(c->resources)) {
    if (strcmp(r->resource.name, name) == 0) {
      *out = r;
      return 0;
    }
    uint32_t id = ntohl(r->resource.resource_id);
    if (id >= next) next = id + 1;
  }
  auto* r = cf_append<cf_resource>(c->resources);
  snprintf(r->resource.name, sizeof r->resource.name, "%s", name);
  r->resource.resource_id = htonl(next);
  *out = r;
  return 0;
}

int cf_destroy_resource(cl* c, cf_resource** r) {
  if (r == nullptr || *r == nullptr) return 0;
  cl_config_destroy_object((*r)->object);
  (*r)->object = nullptr;
  if (c != nullptr && cf_find<cf_resource>(c->resources, [&](cf_resource* e) { return e == *r; }) != nullptr)
    cl_list_remove(&c->resources, *r);
  hm_free(*r);
  *r = nullptr;
  return 0;
}
