// The network attributes of a package file: monitored subnets checked
// against the cluster record and stored in the package record, cluster
// interconnect subnets (refused: no database-cluster extension here), and
// the relocatable addresses of ip_subnet with their nodes.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "config/model/genres_criteria.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is(const config_value* v, const char* name) { return v->name != nullptr && strcasecmp(v->name, name) == 0; }

// The address part of an IPv6 text (before any "/") and the rest.
void split_prefix(const char* text, std::string* addr, std::string* prefix) {
  const char* slash = strchr(text, '/');
  addr->assign(text, slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text));
  prefix->assign(slash != nullptr ? slash : "");
}

// Replaces the value's text by the canonical form of its address, the
// prefix kept as written.
void rewrite_canonical(config_value* v, const unsigned char addr[16], const std::string& prefix) {
  char buf[46];
  if (hm_inet_ntop(AF_INET6, addr, buf, sizeof buf) == nullptr) return;
  std::string text = std::string(buf) + prefix;
  hm_free(v->value);
  v->value = hm_strdup(text.c_str());
}

// A monitored subnet (or, with interconnect, a cluster interconnect subnet)
// stored in p.  0 or -1.
int save_subnet(config_value* v, cl* c, pkg* p, const char* path, bool interconnect, cl_clogh* log) {
  // The value's text may be rewritten below: work on a copy.
  const std::string written = text_or_empty(v->value);
  const char* text = written.c_str();
  int line = static_cast<int>(v->line);
  const bool v6 = strchr(text, ':') != nullptr;
  if (v6) {
    std::string addr, prefix;
    split_prefix(text, &addr, &prefix);
    unsigned char a[16];
    int rc = hm_inet_pton(AF_INET6, addr.c_str(), a);
    if (rc == 0) {
      cf_adf_log(log, "%s:%d: Invalid IPv6 subnet specified.\nRemove or modify the entry.\n", path, line);
      return -1;
    }
    if (rc < 0) {
      cf_adf_log(log, "%s:%d: Unable to convert the IPv6 subnet specified to network byte order. %s\n", path, line,
                 strerror(errno));
      return -1;
    }
    if (cf_lookup_p_subnet6(p, a) != nullptr) {
      cf_adf_log(log, "%s:%d: %s %s specified twice.\nRemove or modify the subnet value.\n", path, line,
                 interconnect ? "cluster_interconnect_subnet" : "monitored_subnet", text);
      return -1;
    }
    if (!interconnect) rewrite_canonical(v, a, prefix);
    if (cf_lookup_sub_net6(c, a) == nullptr) {
      cf_adf_log(log, "%s:%d: subnet %s not part of the cluster.\nSpecify a subnet that is part of the cluster.\n",
                 path, line, text_or_empty(v->value));
      return -1;
    }
    auto* s = cf_append<cf_p_subnet6>(p->subnet6s);
    memcpy(s->subnet, a, sizeof a);
    s->spare_16 = htonl(1);
    s->cluster_interconnect = interconnect ? 1 : 0;
  } else {
    uint32_t a = inet_addr(text);  // network order; the lookups take host order
    if (cf_lookup_p_subnet(p, ntohl(a)) != nullptr) {
      cf_adf_log(log, "%s:%d: %s %s specified twice.\nRemove or modify the subnet value.\n", path, line, v->name, text);
      return -1;
    }
    if (cf_lookup_sub_net(c, ntohl(a)) == nullptr) {
      cf_adf_log(log, "%s:%d: %s %s not part of the cluster.\nSpecify a %s that is part of the cluster.\n", path, line,
                 v->name, text, v->name);
      return -1;
    }
    auto* s = cf_append<cf_p_subnet>(p->subnets);
    s->subnet.subnet = a;
    s->subnet.cluster_interconnect = interconnect ? 1 : 0;
    s->subnet.spare_8 = htonl(2);
  }
  if (interconnect) return 0;
  return cf_each_child_until(v->children, [&](config_value* ch) {
    if (!is(ch, "monitored_subnet_access")) return 0;
    if (cf_verify_config_message_version(c, 21)) {
      cf_adf_log(log, "Cannot set attribute %s, since all nodes do not support cross-subnet feature.\n", ch->name);
      return -1;
    }
    const char* t = text_or_empty(ch->value);
    uint32_t access = strcasecmp(t, "full") == 0 ? 1u : strcasecmp(t, "partial") == 0 ? 2u : 0u;
    if (access == 0) {
      cf_adf_log(log, "%s:%d: Invalid %s value for attribute %s.\n", path, static_cast<int>(ch->line), t, ch->name);
      return -1;
    }
    if (v6)
      reinterpret_cast<cf_p_subnet6*>(p->subnet6s.last)->access = htonl(access);
    else
      reinterpret_cast<cf_p_subnet*>(p->subnets.last)->subnet.access = htonl(access);
    return 0;
  });
}

}  // namespace

int is_valid_address(config_value* v, cl_clogh* /*log*/) {
  const char* text = text_or_empty(v->value);
  if (strchr(text, ':') != nullptr) {
    std::string addr, prefix;
    split_prefix(text, &addr, &prefix);
    unsigned char a[16];
    if (hm_inet_pton(AF_INET6, addr.c_str(), a) != 1) return 0;
    rewrite_canonical(v, a, prefix);
    return 1;
  }
  in_addr a{};
  return hm_inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int save_pkg_monitored_subnet_list(cl_list2* values, cl* c, pkg* p, pkg* /*old*/, const char* path, cl_clogh* log) {
  return cf_each_value_until(values,
                             [&](config_value* v) { return save_subnet(v, c, p, text_or_empty(path), false, log); });
}

int save_pkg_cluster_interconnect_subnet_list(cl_list2* values, cl* c, pkg* p, pkg* /*old*/, const char* path,
                                              cl_clogh* log) {
  return cf_each_value_until(values, [&](config_value* v) {
    bool multi = (ntohl(p->pkg.flags) & BCONFIG_PKG_MULTI_NODE) != 0;
    if (!hxdlm_check(nullptr) || !multi) {
      cf_adf_log(log,
                 "CLUSTER_INTERCONNECT_SUBNET on line %d can be specified only for \nMULTI_NODE packages in Dovrak "
                 "configurations\n",
                 static_cast<int>(v->line));
      return -1;
    }
    return save_subnet(v, c, p, text_or_empty(path), true, log);
  });
}

void check_address(config_value* v, check_address_ctx* ctx) {
  if (!is(v, "ip_address") || is_valid_address(v, ctx->log)) return;
  cf_adf_log(ctx->log, "Invalid ip_address specified %s.\n", text_or_empty(v->value));
  ctx->error = -1;
}

void check_ip_address(cl_list2* children, check_address_ctx* ctx) {
  cf_each_value_until(children, [&](config_value* v) {
    check_address(v, ctx);
    return 0;
  });
}

void check_ip_subnet(config_value* v, check_address_ctx* ctx) {
  if (!is_valid_address(v, ctx->log)) {
    cf_adf_log(ctx->log, "Invalid ip_subnet specified %s.\n", text_or_empty(v->value));
    ctx->error = -1;
  }
  for (cl_list2_element* g = cl_list2_first(v->children); g != nullptr; g = cl_list2_next(g))
    check_ip_address(static_cast<cl_list2*>(g->data), ctx);
}

int verify_ip_subnet_ip_address(cl_list2* values, cl* /*c*/, pkg* /*p*/, pkg* /*old*/, const char* /*path*/,
                                cl_clogh* log) {
  check_address_ctx ctx{log, 0};
  cf_each_value_until(values, [&](config_value* v) {
    check_ip_subnet(v, &ctx);
    return 0;
  });
  return ctx.error;
}

int is_subnet_configured_on_node(cl* c, pkg* p, const char* node_name, const char* subnet, cl_clogh* log) {
  cf_node* n = cf_lookup_node_by_name(c, node_name);
  if (n == nullptr) {
    cf_adf_log(log, "Cannot find node %s as part of the cluster.\n", node_name);
    return 0;
  }
  bool configured;
  std::string shown = subnet;
  if (strchr(subnet, ':') != nullptr) {
    std::string addr, prefix;
    split_prefix(subnet, &addr, &prefix);
    unsigned char a[16];
    if (hm_inet_pton(AF_INET6, addr.c_str(), a) != 1) return 1;
    shown = addr;
    if (cf_lookup_p_subnet6(p, a) == nullptr) {
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "WARNING: Subnet %s is not a monitored_subnet for package %s.\n",
              addr.c_str(), p->pkg.pkg_name);
      return 1;
    }
    configured = cf_lookup_net_by_subnet6(n, a) != nullptr;
  } else {
    uint32_t a = inet_addr(subnet);
    if (cf_lookup_p_subnet(p, ntohl(a)) == nullptr) {
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "WARNING: Subnet %s is not a monitored_subnet for package %s.\n",
              subnet, p->pkg.pkg_name);
      return 1;
    }
    configured = cf_lookup_net_by_subnet(n, ntohl(a)) != nullptr;
  }
  if (!configured) {
    cf_adf_log(log, "Subnet %s is not configured on node %s.\n", subnet, node_name);
    return 0;
  }
  return 1;
}

int verify_ip_subnet_node_list(cl_list2* values, cl* c, pkg* p, pkg* /*old*/, const char* /*path*/, cl_clogh* log) {
  return cf_each_value_until(values, [&](config_value* v) {
    cl_list2* nodes = find_config_values_list(v->children, "ip_subnet_node", log);
    if (nodes == nullptr) return 0;
    int rc = 0;
    if (cf_verify_config_message_version(c, 21)) {
      cf_adf_log(log, "Cannot set attribute ip_subnet_node since all nodes do not support cross-subnet feature.\n");
      rc = -1;
    }
    std::set<std::string> seen;
    if (rc == 0)
      rc = cf_each_value_until(nodes, [&](config_value* n) {
        const char* name = text_or_empty(n->value);
        if (!seen.insert(name).second) {
          cf_adf_log(log, "ip_subnet_node %s specified twice. Remove or modify the ip_subnet_node attribute.\n", name);
          return -1;
        }
        return is_subnet_configured_on_node(c, p, name, text_or_empty(v->value), log) ? 0 : -1;
      });
    cl_list2_delete(&nodes);
    return rc;
  });
}
