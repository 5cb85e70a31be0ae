// Helpers shared by the per-object loaders (cf_load.h): reading an object's
// value as bytes or bounded text, and the common log lines.
#pragma once

#include <cstddef>
#include <string>

#include "cdb/cdb_object.h"
#include "utils/core/cl_log.h"

struct cdb_name;

struct cf_value {
  const void* bytes;
  size_t size;
};

inline cf_value cf_object_value(const cl_config_object* o) {
  int n = cl_config_get_value_size(o);
  const void* v = cl_config_get_value(o);
  return {v, v != nullptr && n > 0 ? static_cast<size_t>(n) : 0};
}

// The value as text, ending at its first NUL or at its size.
std::string cf_object_text(const cl_config_object* o);

struct yo;
// The value parsed as yo text (a stored value need not end in a NUL, so
// the parser gets a terminated copy); null when it does not parse.
yo* cf_object_yo(const cl_config_object* o);

struct cf_weight;
struct cl_list;
// Appends a weight, capacity or weight default to l: the value copied, the
// name given (the last path element), the value's text, the object kept.
cf_weight* cf_load_weight(cl_list& l, const char* name, cl_config_object* o);

// True when element index (below the count) of name is text.
bool cf_name_is(const cdb_name* name, int index, const char* text);

// Logs "Unknown cdb object: %s\n" (Action, level 2) and frees the object; 0.
int cf_load_unknown(cl_config_object* o, cl_clogh* log);
// Frees the object; 0.
int cf_load_skip(cl_config_object* o);
// Logs a corrupt object (External error, level 0) with the reason, frees
// it; -1.
int cf_load_corrupt(cl_config_object* o, const char* why, cl_clogh* log);
