// Small helpers the cluster, network and package writers share (not for
// other callers).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

namespace cf_store_detail {

// The stored form of a record, as its encoder enc writes it.
template <class T>
std::vector<unsigned char> encoded(const T& rec, void (*enc)(const T*, void*)) {
  std::vector<unsigned char> b(sizeof(T));
  enc(&rec, b.data());
  return b;
}

// The serialised text of y (with its NUL), or an empty string when it
// cannot be serialised.
inline std::string serialized(const yo* y) {
  size_t len = 0;
  char* t = yo_serialize(y, &len);
  if (t == nullptr) return std::string();
  std::string s(t, len);
  hm_free(t);
  return s;
}

// Writes n bytes of v over co, the stored object at path, and keeps co in
// *keep (the previous one released).  On a failure co is destroyed and
// "Failed to update object <path> in configuration database(<error>)"
// with end after it is logged as Internal error at level 3.  0 or -1.
int update_and_keep(const char* path, const void* v, size_t n, cl_config_object* co, cl_config_object** keep,
                    const char* end, cl_config_handle* h, cl_clogh* log);

// Writes the record's cluster attributes over the stored "/cluster" object
// and keeps that object as c->cluster_object (the previous one released).
// 0; the look-up's result (ENOENT when it finds nothing); -1 when the
// update fails.  Failures are logged as Internal error at level 3.
int rewrite_cluster_object(cl* c, cl_config_handle* h, cl_clogh* log);

}  // namespace cf_store_detail
