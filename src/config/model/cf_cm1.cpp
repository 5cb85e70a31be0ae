// Old-protocol timeouts, timing defaults and cluster parameter checks (see
// cf_cm1.h).  The election arithmetic keeps the single-precision steps of the
// old protocol so every node derives the same values.
#include "config/model/cf_cm1.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "config/model/cf_cluster.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"


namespace {

constexpr uint32_t DEFAULT_HB_INTERVAL_US = 1000000;
constexpr uint32_t DEFAULT_POLLING_INTERVAL_US = 2000000;
constexpr uint32_t DEFAULT_AUTO_START_TIMEOUT_US = 600000000;
constexpr uint32_t DEFAULT_QS_POLLING_INTERVAL_S = 300;
constexpr uint32_t LOCK_VG1_TIME_US = 10000000;
constexpr uint32_t LOCK_VG2_TIME_US = 13000000;
constexpr uint32_t LOCK_LUN_TIME_US = 10000000;
constexpr uint32_t LAN_TYPE_FDDI = 8;
constexpr uint32_t LAN_TYPE_INFINIBAND = 33;

void default_word(uint32_t* w, uint32_t value) {
  if (*w == 0) *w = htonl(value);
}

// The timing words come from the database and may hold any 32-bit value.
// The old protocol computes in 32 bits and lets large values wrap; these
// helpers keep that result while making every step defined.
int32_t wadd(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
int32_t wmul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// Float to 32-bit integer, truncating. A value outside the range (or NaN)
// gives INT32_MIN, the value the conversion has always produced here.
int32_t float_to_i32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return (int32_t)v;
}

// Time per election step: 5 base rounds, more for each four nodes past 8.
int32_t election_rounds(int32_t extra) {
  return float_to_i32((float)(extra * 0.125 + 1.0) * 5.0f);
}

int32_t election_time(int32_t hb, int32_t nt, int32_t extra, int32_t* k_out) {
  int32_t k = election_rounds(extra);
  *k_out = k;
  return wadd(cf_compute_election_timeout(hb, nt, extra), wmul(wmul(2, k), hb / 10));
}

int32_t lock_time(const cl* c) {
  uint32_t f = ntohl(c->cluster.flags);
  if (f & BCONFIG_CL_QS_LOCK)
    return c->cluster_config ? yo_get_int(c->cluster_config, "quorum_lock_time") : 0;
  if (f & BCONFIG_CL_FIRST_LOCK_VG) return LOCK_VG1_TIME_US;
  if (f & BCONFIG_CL_SECOND_LOCK_VG) return LOCK_VG2_TIME_US;
  if (f & BCONFIG_CL_LOCK_LUN) return LOCK_LUN_TIME_US;
  return 0;
}

// Heartbeat interfaces of a node: those carrying heartbeats.  One of them
// can switch locally when another interface of the node is on the same
// bridged network (its standby).
struct hb_info {
  bool has_standby = false;
  uint32_t lan_type = 0;
  int hb_count = 0;
};

hb_info find_hb_interfaces(const cf_node* n) {
  hb_info info;
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    if (!(net->flags & CF_NET_HB)) continue;
    ++info.hb_count;
    info.lan_type = ntohl(net->net.type);
    uint32_t br = net->net.br_net_id;
    if (br == 0) continue;
    for (cf_net* other : cf_each<cf_net>(n->nets))
      if (other != net && other->net.br_net_id == br) info.has_standby = true;
  }
  return info;
}

void report(cl_clogh* log, int category, const char* text) {
  cl_clog(log, category, 0, CL_MOD_CNF, "%s", text);
}

}  // namespace

void cf_default_bconfig_cluster(int, bconfig_cluster* cl) {
  if (cl->heartbeat_interval == 0)
    cl->heartbeat_interval =
        cl->node_timeout ? htonl(ntohl(cl->node_timeout) / 2) : htonl(DEFAULT_HB_INTERVAL_US);
  default_word(&cl->network_polling_interval, DEFAULT_POLLING_INTERVAL_US);
  default_word(&cl->auto_start_timeout, DEFAULT_AUTO_START_TIMEOUT_US);
  default_word(&cl->node_timeout, 2 * ntohl(cl->heartbeat_interval));
}

void cf_private_fill_out_cluster_parameters(cl* c) {
  cf_default_bconfig_cluster(c->nodes.count, &c->cluster);
  cf_initialize_default_cluster_yo(c);
  if (!(ntohl(c->cluster.flags) & BCONFIG_CL_QS_LOCK)) {
    default_word(&c->cluster.spare_124, 3);
    default_word(&c->cluster.spare_120, 1000000);
  } else if (nearbyint(yo_get_double(c->cluster_config, "quorum_polling_interval") * 1e6) == 0) {
    yo_set_double(c->cluster_config, "quorum_polling_interval", DEFAULT_QS_POLLING_INTERVAL_S);
  }
  default_word(&c->gms.connect_timeout, BCONFIG_GMS_DEFAULT_CONNECT_TIMEOUT);
}

int cf_verify_cluster_parameters(cl* c, cl_clogh* log) {
  char text[256];
  bool bad = false;
  uint32_t poll = ntohl(c->cluster.network_polling_interval);
  if (poll < CF_MIN_NETWORK_POLLING_INTERVAL_US) {
    snprintf(text, sizeof text,
             "Network polling interval (%.2f seconds) cannot be less than the minimum value of "
             "%.2f second.\n",
             (double)((float)poll / 1000000.0f), 0.1);
    report(log, CL_LOG_EXTERNAL_ERROR, text);
    bad = true;
  }
  if (ntohl(c->cluster.max_configured_packages) > CF_MAX_CONFIGURED_PACKAGES) {
    snprintf(text, sizeof text,
             "ERROR: Maximum configured packages must be greater than  or equal to 0, and less "
             "than or equal to %d.\n",
             (int)CF_MAX_CONFIGURED_PACKAGES);
    report(log, CL_LOG_EXTERNAL_ERROR, text);
    bad = true;
  }
  const char* family =
      c->cluster_config ? yo_get_string(c->cluster_config, "hostname_address_family") : nullptr;
  bool v4 = c->sub_nets.count > 0, v6 = c->sub_net6s.count > 0;
  if (family && strcasecmp(family, "IPV4") == 0) {
    if (!v4) {
      report(log, CL_LOG_EXTERNAL_ERROR,
             "ERROR: HOSTNAME_ADDRESS_FAMILY specified with IPv4.But, no IPV4 subnets found.\n");
      bad = true;
    }
  } else if (family && strcasecmp(family, "IPV6") == 0) {
    if (!v6) {
      report(log, CL_LOG_EXTERNAL_ERROR,
             "ERROR: HOSTNAME_ADDRESS_FAMILY specified with IPV6. But, no IPV6 subnets found.\n");
      bad = true;
    }
    if (cf_verify_config_message_version(c, CF_IPV6_HOSTNAME_MIN_MSG_VERSION) == 1) {
      report(log, CL_LOG_EXTERNAL_ERROR,
             "ERROR: Cannot set HOSTNAME_ADDRESS_FAMILY to IPV6 since all nodes do not support "
             "this feature\n");
      bad = true;
    }
  } else if (family && strcasecmp(family, "ANY") == 0) {
    if (!v4 && !v6) {
      report(log, CL_LOG_EXTERNAL_ERROR,
             "ERROR: HOSTNAME_ADDRESS_FAMILY specified with ANY.But, no subnets found.\n");
      bad = true;
    }
  } else {
    // Also a map without the key: every writer sets it, so its absence is
    // refused rather than trusted.
    report(log, CL_LOG_INTERNAL_ERROR, "ERROR: Invalid HOSTNAME_ADDRESS_FAMILY value.\n");
    bad = true;
  }
  if (!bad) return 0;
  errno = EINVAL;
  return -1;
}

int32_t cf_compute_election_timeout(int32_t hb, int32_t nt, int32_t extra) {
  int32_t k = election_rounds(extra);
  float a = (float)wadd(nt, wmul(wmul(2, k), hb / 10));
  float b = (float)(wmul(extra, nt) * 0.125);
  return float_to_i32(a + b);
}

uint32_t cf_get_net_max_counter(uint32_t seconds, uint32_t interval) {
  if (interval == 0) return 0;
  uint64_t total = (uint64_t)seconds * 1000000u;
  uint64_t count = total / interval;
  if (count * interval < total) ++count;
  return (uint32_t)count;
}

uint32_t cf_compute_network_local_switch_time(uint32_t lan_type, uint32_t interval) {
  uint32_t s = lan_type == LAN_TYPE_FDDI ? 2 : lan_type == LAN_TYPE_INFINIBAND ? 15 : 8;
  return interval * (cf_get_net_max_counter(s, interval) + 1);
}

void compute_cm1_timeouts(cl* c, cl_clogh*) {
  int32_t n = c->nodes.count - 8;
  int32_t extra = n <= 0 ? 0 : (n + 3) / 4 * 4;
  int32_t hb = (int32_t)ntohl(c->cluster.heartbeat_interval);
  int32_t nt = (int32_t)ntohl(c->cluster.node_timeout);
  int32_t k = 0;
  int32_t e = election_time(hb, nt, extra, &k);
  bool ff = ntohl(c->cluster.flags) & BCONFIG_CL_FAILOVER_2NODE;
  int32_t elections = ff ? 0 : 3, nts = ff ? 1 : 3;
  int32_t reconfig = wadd(wmul(elections, e), wmul(nts, nt));
  cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
          "node_timeout %u, hb_interval %u, election_time %u elections_per_reconfig %d\n", nt, hb,
          e, elections);
  cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF, "base reconfig_timeout = %d\n", reconfig);
  int32_t lock = lock_time(c);
  int32_t locker;
  if (ff) {
    locker = std::max(nt, lock);
    reconfig = std::max(reconfig, locker);
  } else {
    locker = wadd(std::max(wmul(2, nt), lock), nt);
    reconfig = std::max(reconfig, wadd(locker, wmul(2, e)));
  }
  cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
          "lock_time %u, locker_time_need_lock %u, elections_per_bus_reset %d\n", lock, locker,
          ff ? elections - 1 : 2);
  cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
          "2 reconfig_timeout after lock adjustment= %d\n", reconfig);
  bool any_standby = false;
  hb_info last;
  for (cf_node* node : cf_each<cf_node>(c->nodes)) {
    last = find_hb_interfaces(node);
    any_standby |= last.has_standby;
  }
  // A fast-failover pair has no local switch: its configuration forbids
  // standby heartbeat interfaces, and a record that has them anyway keeps the
  // two-node timing.
  if (any_standby && last.hb_count <= 1 && !ff) {
    int32_t s = (int32_t)cf_compute_network_local_switch_time(
        last.lan_type, ntohl(c->cluster.network_polling_interval));
    reconfig = std::max(reconfig, wadd(wadd(wmul(2, e), wmul(nts, nt)), s));
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
            "max_local_suitch_usec %u, elections_per_local_switch %d\n", s, 2);
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
            "3 reconfig_timeout after local switch adjustment = %d\n", reconfig);
  }
  int32_t til_election = ff ? 2 : 5;
  uint32_t ext = ntohl(c->cluster.io_timeout_extension);
  int32_t safety = wadd(wmul(til_election, nt), reconfig);
  uint32_t quiescence = (uint32_t)safety + ext;
  c->cluster.safety_time_interval = htonl((uint32_t)safety);
  c->cluster.quiescence_timeout = htonl(quiescence);
  cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CNF,
          "node_timeouts_til_election %d, quiescence_timeout_extension %u\n", til_election, ext);
  cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_CNF,
          "safety_time_interval= %d, quiescence_timeout = %d\n", safety, quiescence);
}
