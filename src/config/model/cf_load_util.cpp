// Helpers of the per-object loaders; see cf_load_util.h.
#include "config/model/cf_load_util.h"

#include <cstring>

#include "config/model/cdb_name.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

std::string cf_object_text(const cl_config_object* o) {
  cf_value v = cf_object_value(o);
  if (v.size == 0) return {};
  const char* s = static_cast<const char*>(v.bytes);
  return std::string(s, strnlen(s, v.size));
}

yo* cf_object_yo(const cl_config_object* o) {
  std::string text = cf_object_text(o);
  return yo_unserialize(text.c_str(), text.size() + 1);
}

cf_weight* cf_load_weight(cl_list& l, const char* name, cl_config_object* o) {
  auto* w = cf_append<cf_weight>(l);
  cf_value v = cf_object_value(o);
  decode_bconfig_weight(&w->weight, v.bytes, v.size);
  w->name = hm_strdup(name);
  w->value = hm_strdup(w->weight.value);
  w->object = o;
  return w;
}

bool cf_name_is(const cdb_name* name, int index, const char* text) {
  return strcmp(get_cdb_name_element(name, index), text) == 0;
}

int cf_load_unknown(cl_config_object* o, cl_clogh* log) {
  const char* name = cl_config_get_name(o);
  cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Unknown cdb object: %s\n", name != nullptr ? name : "");
  cl_config_destroy_object(o);
  return 0;
}

int cf_load_skip(cl_config_object* o) {
  cl_config_destroy_object(o);
  return 0;
}

int cf_load_corrupt(cl_config_object* o, const char* why, cl_clogh* log) {
  const char* name = cl_config_get_name(o);
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Corrupt configuration object %s (%d bytes): %s.\n", name != nullptr ? name : "",
          cl_config_get_value_size(o), why);
  cl_config_destroy_object(o);
  return -1;
}
