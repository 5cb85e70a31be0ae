// Feeds stored objects of any path and value to the per-object loaders of
// the cluster record, in the order given, and frees the record: a damaged
// database must load or be refused, never crash or stop the process.
//
// Input: records of [path text]\0[length: 2 bytes, big-endian][value].
// The top-level path element chooses the loader as the database walk does.
#include <cstdint>
#include <cstring>
#include <string>

#include "cdb/cdb_object.h"
#include "config/model/cf_load.h"
#include "utils/core/cl_list.h"

static int dispatch(cl* c, cl_config_object* o) {
  cdb_name* n = create_cdb_name(cl_config_get_name(o));
  int count = get_cdb_name_element_count(n);
  std::string top = count > 0 ? get_cdb_name_element(n, 0) : "";
  int r = 0;
  if (top == "pkgs") r = add_pkgs_object(c, n, o, count % 2 ? "A.11.17.00" : nullptr, nullptr);
  else if (top == "quorum_servers") r = add_quorum_servers_object(c, n, o, nullptr);
  else if (top == "resources") r = add_resources_object(c, n, o, nullptr);
  else if (top == "acps") r = add_acps_object(c, n, o, nullptr);
  else if (top == "module_versions") r = add_module_versions_object(c, n, o, nullptr);
  else if (top == "cluster") r = add_weight_default_object(c, n, o, nullptr);
  else if (top == "configuration_data_version") r = add_cdb_data_version_object(c, n, o, nullptr);
  else if (top == "cluster_config") r = add_cdb_yaml_config_object(c, n, o, nullptr);
  else if (top == "generic_resources") r = add_cdb_yaml_genres_object(c, n, o, nullptr);
  else cl_config_destroy_object(o);
  destroy_cdb_name(n);
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  size_t at = 0;
  while (at < size) {
    const void* nul = memchr(data + at, '\0', size - at);
    if (nul == nullptr) break;
    std::string path(reinterpret_cast<const char*>(data + at));
    at = static_cast<const uint8_t*>(nul) - data + 1;
    if (size - at < 2) break;
    size_t len = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    cl_config_object* o = cl_config_allocate_object();
    if (path.empty() || path[0] != '/' || cl_config_set_name(o, path.c_str()) != 0) {
      cl_config_destroy_object(o);
      at += len;
      continue;
    }
    if (len > 0) cl_config_set_value(o, data + at, static_cast<int>(len));
    at += len;
    if (dispatch(c, o) != 0) break;  // the walk stops at the first refusal
  }
  cf_destroy_cluster(&c);
  return 0;
}
