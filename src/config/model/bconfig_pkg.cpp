// Field lists of a package's stored values (see bconfig_codec.h).
#include "config/model/bconfig_pkg.h"

#include <arpa/inet.h>

#define PKG_FIELDS(X)                                   \
  X(bconfig_pkg, pkg_id, 0, 4, WORD)                    \
  X(bconfig_pkg, spare_4, 4, 4, WORD)                   \
  X(bconfig_pkg, spare_8, 8, 4, WORD)                   \
  X(bconfig_pkg, pkg_name, 12, 44, TEXT)                \
  X(bconfig_pkg, flags, 56, 4, WORD)                    \
  X(bconfig_pkg, run_script, 60, 1024, TEXT)            \
  X(bconfig_pkg, run_script_timeout, 1084, 4, WORD)     \
  X(bconfig_pkg, halt_script, 1088, 1024, TEXT)         \
  X(bconfig_pkg, halt_script_timeout, 2112, 4, WORD)    \
  X(bconfig_pkg, priority, 2116, 4, WORD)               \
  X(bconfig_pkg, successor_halt_timeout, 2120, 4, WORD)
BCONFIG_DEFINE(bconfig_pkg, 2124, PKG_FIELDS)

#define P_NODE_FIELDS(X)                        \
  X(bconfig_p_node, node_id, 0, 4, WORD)        \
  X(bconfig_p_node, spare_4, 4, 4, WORD)        \
  X(bconfig_p_node, order, 8, 4, WORD)
BCONFIG_DEFINE(bconfig_p_node, 12, P_NODE_FIELDS)

#define P_SERVICE_FIELDS(X)                             \
  X(bconfig_p_service, service_id, 0, 4, WORD)          \
  X(bconfig_p_service, service_name, 4, 40, TEXT)       \
  X(bconfig_p_service, flags, 44, 4, WORD)              \
  X(bconfig_p_service, halt_timeout, 48, 4, WORD)       \
  X(bconfig_p_service, spare_52, 52, 4, WORD)
BCONFIG_DEFINE(bconfig_p_service, 56, P_SERVICE_FIELDS)

#define P_SUBNET_FIELDS(X)                                  \
  X(bconfig_p_subnet, subnet, 0, 4, WORD)                   \
  X(bconfig_p_subnet, cluster_interconnect, 4, 4, WORD)     \
  X(bconfig_p_subnet, spare_8, 8, 4, WORD)                  \
  X(bconfig_p_subnet, access, 12, 4, WORD)
BCONFIG_DEFINE(bconfig_p_subnet, 16, P_SUBNET_FIELDS)

#define P_SUBNET6_FIELDS(X)                                 \
  X(bconfig_p_subnet6, subnet, 0, 16, BYTES)                \
  X(bconfig_p_subnet6, spare_16, 16, 4, WORD)               \
  X(bconfig_p_subnet6, access, 20, 4, WORD)                 \
  X(bconfig_p_subnet6, cluster_interconnect, 24, 4, WORD)
BCONFIG_DEFINE(bconfig_p_subnet6, 28, P_SUBNET6_FIELDS)

#define P_STG_GRP_FIELDS(X)                     \
  X(bconfig_p_stg_grp, name, 0, 40, TEXT)       \
  X(bconfig_p_stg_grp, kind, 40, 4, WORD)
BCONFIG_DEFINE(bconfig_p_stg_grp, 44, P_STG_GRP_FIELDS)

#define P_DEP_FIELDS(X)                     \
  X(bconfig_p_dep, pkg_id, 0, 4, WORD)      \
  X(bconfig_p_dep, spare_4, 4, 4, WORD)     \
  X(bconfig_p_dep, spare_8, 8, 4, WORD)     \
  X(bconfig_p_dep, flags, 12, 4, WORD)
BCONFIG_DEFINE(bconfig_p_dep, 16, P_DEP_FIELDS)

size_t decode_stored_p_dep(bconfig_p_dep* dep, const void* bytes, size_t size) {
  *dep = bconfig_p_dep{};
  if (size < BCONFIG_P_DEP_MIN_SIZE) return 0;
  if (size < sizeof(bconfig_p_dep)) {
    // Only the words before the flags are read from a short value.
    decode_bconfig_p_dep(dep, bytes, BCONFIG_P_DEP_MIN_SIZE);
    dep->flags = htonl(BCONFIG_DEP_SAME_NODE);
    return BCONFIG_P_DEP_MIN_SIZE;
  }
  return decode_bconfig_p_dep(dep, bytes, size);
}

#define P_RESOURCE_FIELDS(X)                            \
  X(bconfig_p_resource, resource_id, 0, 4, WORD)        \
  X(bconfig_p_resource, polling_interval, 4, 4, WORD)   \
  X(bconfig_p_resource, flags, 8, 4, WORD)
BCONFIG_DEFINE(bconfig_p_resource, 12, P_RESOURCE_FIELDS)

#define RES_CRIT_FIELDS(X)                          \
  X(bconfig_res_crit, spare_0, 0, 8, BYTES)         \
  X(bconfig_res_crit, value1, 8, 136, TEXT)         \
  X(bconfig_res_crit, op1, 144, 4, WORD)            \
  X(bconfig_res_crit, value2, 148, 140, TEXT)       \
  X(bconfig_res_crit, op2, 288, 4, WORD)            \
  X(bconfig_res_crit, spare_292, 292, 4, WORD)
BCONFIG_DEFINE(bconfig_res_crit, 296, RES_CRIT_FIELDS)
