// Small helpers the cluster, network and package writers share (not for
// other callers).
#pragma once

#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

namespace cf_store_detail {

// The stored form of a record, as its encoder enc writes it.
template <class T>
std::vector<unsigned char> encoded(const T& rec, void (*enc)(const T*, void*)) {
  std::vector<unsigned char> b(sizeof(T));
  enc(&rec, b.data());
  return b;
}

// Writes the record's cluster attributes over the stored "/cluster" object
// and keeps that object as c->cluster_object (the previous one released).
// 0; the look-up's result (ENOENT when it finds nothing); -1 when the
// update fails.  Failures are logged as Internal error at level 3.
int rewrite_cluster_object(cl* c, cl_config_handle* h, cl_clogh* log);

}  // namespace cf_store_detail
