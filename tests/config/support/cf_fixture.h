// Small cluster records for the configuration-model tests and benchmarks:
// nodes with interfaces, packages with node entries, services, dependencies
// and policies, built field by field the way the loaders build them (ids
// stored in network order).  free_cluster destroys the record
// (cf_destroy_cluster).
#pragma once

#include <cstdint>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

namespace fx {

cl* new_cluster(uint32_t id, const char* name);
cf_node* add_node(cl* c, uint32_t id, const char* name);
// An interface with an IPv4 address (dotted text; "" for none).
cf_net* add_net(cf_node* n, uint32_t if_id, const char* if_name, const char* addr,
                const char* mask = "255.255.255.0");
pkg* add_pkg(cl* c, uint32_t id, const char* name, uint32_t value_flags = 0);
cf_p_node* add_pkg_node(pkg* p, uint32_t node_id, uint32_t order, uint32_t flags = 0);
cf_p_service* add_service(pkg* p, uint32_t id, const char* name);
cf_p_dep* add_dep(pkg* p, const char* name, uint32_t on_pkg_id);
cf_acp* add_acp(cl_list* acps, const char* host);
cf_acp_user* add_acp_user(cf_acp* a, const char* user, uint32_t role, uint32_t group_id);
void free_cluster(cl* c);

}  // namespace fx
