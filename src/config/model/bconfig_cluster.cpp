// Field lists of the cluster's stored values.  Each list states the stored
// offset and width of every member; BCONFIG_DEFINE turns it into compile-time
// layout checks and the decode_/encode_ pair (bconfig_codec.h).
#include "config/model/bconfig_cluster.h"

#define CLUSTER_FIELDS(X)                                        \
  X(bconfig_cluster, cluster_id, 0, 4, WORD)                     \
  X(bconfig_cluster, config_version, 4, 4, WORD)                 \
  X(bconfig_cluster, membership_version, 8, 4, WORD)             \
  X(bconfig_cluster, cluster_name, 12, 40, TEXT)                 \
  X(bconfig_cluster, flags, 52, 4, WORD)                         \
  X(bconfig_cluster, heartbeat_interval, 56, 4, WORD)            \
  X(bconfig_cluster, spare_60, 60, 20, BYTES)                    \
  X(bconfig_cluster, node_timeout, 80, 4, WORD)                  \
  X(bconfig_cluster, configured_io_timeout_extension, 84, 4, WORD) \
  X(bconfig_cluster, max_configured_packages, 88, 4, WORD)       \
  X(bconfig_cluster, spare_92, 92, 4, WORD)                      \
  X(bconfig_cluster, io_timeout_extension, 96, 4, WORD)          \
  X(bconfig_cluster, spare_100, 100, 12, BYTES)                  \
  X(bconfig_cluster, quiescence_timeout, 112, 4, WORD)           \
  X(bconfig_cluster, auto_start_timeout, 116, 4, WORD)           \
  X(bconfig_cluster, spare_120, 120, 4, WORD)                    \
  X(bconfig_cluster, spare_124, 124, 4, WORD)                    \
  X(bconfig_cluster, network_polling_interval, 128, 4, WORD)     \
  X(bconfig_cluster, first_cluster_lock_vg, 132, 40, TEXT)       \
  X(bconfig_cluster, second_cluster_lock_vg, 172, 40, TEXT)      \
  X(bconfig_cluster, safety_time_interval, 212, 4, WORD)         \
  X(bconfig_cluster, spare_216, 216, 40, BYTES)
BCONFIG_DEFINE(bconfig_cluster, 256, CLUSTER_FIELDS)

#define NODE_FIELDS(X)                                  \
  X(bconfig_node, node_id, 0, 4, WORD)                  \
  X(bconfig_node, spare_4, 4, 4, WORD)                  \
  X(bconfig_node, node_name, 8, 40, TEXT)               \
  X(bconfig_node, first_lock_pv, 48, 40, TEXT)          \
  X(bconfig_node, first_lock_pv_type, 88, 40, TEXT)     \
  X(bconfig_node, second_lock_pv, 128, 40, TEXT)        \
  X(bconfig_node, second_lock_pv_type, 168, 40, TEXT)
BCONFIG_DEFINE(bconfig_node, 208, NODE_FIELDS)

#define LAN_FIELDS(X)                               \
  X(bconfig_lan, spare_0, 0, 4, WORD)               \
  X(bconfig_lan, if_id, 4, 4, WORD)                 \
  X(bconfig_lan, ppa, 8, 4, WORD)                   \
  X(bconfig_lan, type, 12, 4, WORD)                 \
  X(bconfig_lan, hw_addr, 16, 12, BYTES)            \
  X(bconfig_lan, mac_addr_length, 28, 4, WORD)      \
  X(bconfig_lan, hw_path, 32, 30, TEXT)             \
  X(bconfig_lan, if_name, 62, 12, TEXT)             \
  X(bconfig_lan, spare_74, 74, 6, BYTES)            \
  X(bconfig_lan, spare_80, 80, 4, WORD)             \
  X(bconfig_lan, nmid, 84, 4, WORD)                 \
  X(bconfig_lan, lan_flags, 88, 4, WORD)            \
  X(bconfig_lan, br_net_id, 92, 4, WORD)            \
  X(bconfig_lan, long_hw_addr, 96, 32, BYTES)
BCONFIG_DEFINE(bconfig_lan, 128, LAN_FIELDS)

#define IP_FIELDS(X)                        \
  X(bconfig_ip, spare_0, 0, 4, WORD)        \
  X(bconfig_ip, ip_addr, 4, 4, WORD)        \
  X(bconfig_ip, netmask, 8, 4, WORD)        \
  X(bconfig_ip, subnet, 12, 4, WORD)        \
  X(bconfig_ip, flags, 16, 4, WORD)         \
  X(bconfig_ip, if_id, 20, 4, WORD)         \
  X(bconfig_ip, route_id, 24, 4, WORD)
BCONFIG_DEFINE(bconfig_ip, 28, IP_FIELDS)

#define IP6_FIELDS(X)                           \
  X(bconfig_ip6, spare_0, 0, 4, WORD)           \
  X(bconfig_ip6, addr, 4, 16, BYTES)            \
  X(bconfig_ip6, prefix_mask, 20, 16, BYTES)    \
  X(bconfig_ip6, subnet, 36, 16, BYTES)         \
  X(bconfig_ip6, flags, 52, 4, WORD)            \
  X(bconfig_ip6, if_id, 56, 4, WORD)
BCONFIG_DEFINE(bconfig_ip6, 60, IP6_FIELDS)

#define SUB_NET_FIELDS(X)                       \
  X(bconfig_sub_net, spare_0, 0, 4, WORD)       \
  X(bconfig_sub_net, subnet, 4, 4, WORD)        \
  X(bconfig_sub_net, netmask, 8, 4, WORD)       \
  X(bconfig_sub_net, flags, 12, 4, WORD)
BCONFIG_DEFINE(bconfig_sub_net, 16, SUB_NET_FIELDS)

#define SUB_NET6_FIELDS(X)                              \
  X(bconfig_sub_net6, spare_0, 0, 4, WORD)              \
  X(bconfig_sub_net6, subnet, 4, 16, BYTES)             \
  X(bconfig_sub_net6, prefix_mask, 20, 16, BYTES)       \
  X(bconfig_sub_net6, flags, 36, 4, WORD)
BCONFIG_DEFINE(bconfig_sub_net6, 40, SUB_NET6_FIELDS)

#define POLLING_TARGET_FIELDS(X)                    \
  X(bconfig_polling_target, marker, 0, 4, WORD)     \
  X(bconfig_polling_target, addr, 4, 4, WORD)
BCONFIG_DEFINE(bconfig_polling_target, 8, POLLING_TARGET_FIELDS)

#define POLLING_TARGET6_FIELDS(X)                   \
  X(bconfig_polling_target6, marker, 0, 4, WORD)    \
  X(bconfig_polling_target6, addr, 4, 16, BYTES)
BCONFIG_DEFINE(bconfig_polling_target6, 20, POLLING_TARGET6_FIELDS)

#define QS_FIELDS(X)                                \
  X(bconfig_qs, spare_0, 0, 8, BYTES)               \
  X(bconfig_qs, lock_time, 8, 4, WORD)              \
  X(bconfig_qs, timeout_extension, 12, 4, WORD)     \
  X(bconfig_qs, arbitration_time, 16, 4, WORD)      \
  X(bconfig_qs, polling_interval, 20, 4, WORD)      \
  X(bconfig_qs, addr, 24, 4, WORD)                  \
  X(bconfig_qs, server, 28, 40, TEXT)
BCONFIG_DEFINE(bconfig_qs, 68, QS_FIELDS)

#define RESOURCE_FIELDS(X)                          \
  X(bconfig_resource, resource_id, 0, 4, WORD)      \
  X(bconfig_resource, spare_4, 4, 4, WORD)          \
  X(bconfig_resource, name, 8, 1040, TEXT)
BCONFIG_DEFINE(bconfig_resource, 1048, RESOURCE_FIELDS)

#define WEIGHT_FIELDS(X)                    \
  X(bconfig_weight, spare_0, 0, 4, WORD)    \
  X(bconfig_weight, value, 4, 20, TEXT)
BCONFIG_DEFINE(bconfig_weight, 24, WEIGHT_FIELDS)

#define ACP_FIELDS(X)                       \
  X(bconfig_acp, spare_0, 0, 4, WORD)       \
  X(bconfig_acp, host, 4, 64, TEXT)
BCONFIG_DEFINE(bconfig_acp, 68, ACP_FIELDS)

#define ACP_USER_FIELDS(X)                          \
  X(bconfig_acp_user, spare_0, 0, 4, WORD)          \
  X(bconfig_acp_user, user_name, 4, 40, TEXT)       \
  X(bconfig_acp_user, role, 44, 4, WORD)            \
  X(bconfig_acp_user, group_id, 48, 4, WORD)
BCONFIG_DEFINE(bconfig_acp_user, 52, ACP_USER_FIELDS)

#define GMS_FIELDS(X)                               \
  X(bconfig_gms, spare_0, 0, 8, BYTES)              \
  X(bconfig_gms, enabled, 8, 4, WORD)               \
  X(bconfig_gms, connect_timeout, 12, 4, WORD)      \
  X(bconfig_gms, location, 16, 1024, TEXT)
BCONFIG_DEFINE(bconfig_gms, 1040, GMS_FIELDS)
