// Package weights, sites and site controllers (see cf_verify.h).
//
// The four cluster-wide rules that cf_verify_all_packages runs before its
// package loop (the generic resource that smart quorum needs, weights and
// capacities, site failover, load balancing), and the module checks and
// the workload test that cf_verify_package runs for one package.  Weight
// and capacity values are texts compared as double-precision numbers; a
// capacity of "-1" has no limit.  Every rule reports all its findings
// before it returns.
//
// Cost: weights against the nodes' capacities, linear in packages times
// nodes; the site rules linear in package nodes times members.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_pkg_modules.h"
#include "config/verify/cf_verify_private.h"
#include "config/model/genres_criteria.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

constexpr int EXT = CL_LOG_EXTERNAL_ERROR;
constexpr int kStartType = 1, kFailoverSub = 2, kWeightSub = 3;  // Startup Parameters
constexpr int kResource = 5, kNodeCapacity = 9, kClCapacity = 13;

double number(const char* text) { return text != nullptr ? strtod(text, nullptr) : 0.0; }
bool unlimited(const cf_weight* w) { return w->value != nullptr && strcmp(w->value, "-1") == 0; }
const char* text(const char* s) { return s != nullptr ? s : ""; }

cf_weight* capacity_named(cf_node* n, const char* name) {
  return cf_find<cf_weight>(n->capacities,
                            [&](cf_weight* w) { return w->name != nullptr && name != nullptr && strcmp(w->name, name) == 0; });
}

void pkg_error(cl_clogh* log, pkg* p, int sub, const std::string& t, const std::string& zt = std::string()) {
  cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, sub, t, zt);
}

bool site_preferred(const pkg* p) { return (cf_pkg_cfg(p) & BCONFIG_PKG_SITE_PREFERRED) != 0; }
bool site_manual(const pkg* p) { return (cf_pkg_cfg(p) & BCONFIG_PKG_SITE_PREFERRED_MANUAL) != 0; }
bool failback_automatic(const pkg* p) { return (cf_pkg_cfg(p) & BCONFIG_PKG_FAILBACK_AUTOMATIC) != 0; }
bool min_package_node(const pkg* p) { return (cf_pkg_cfg(p) & BCONFIG_PKG_MIN_PACKAGE_NODE) != 0; }

// The member maps of the cluster ("members", else "nodes").
yo* members_of(cl* c) {
  if (c->cluster_config == nullptr) return nullptr;
  yo* m = yo_map_get(c->cluster_config, "members");
  if (m == nullptr) m = yo_map_get(c->cluster_config, "nodes");
  return m != nullptr && yo_is_list(m) ? m : nullptr;
}

// The member map of a node id, or null.
yo* member_of(yo* members, uint32_t id) {
  if (members == nullptr) return nullptr;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(members)); e != nullptr; e = cl_list2_next(e)) {
    yo* m = static_cast<yo*>(cl_list2_element_get_data(e));
    if (m != nullptr && yo_is_map(m) && yo_get_ubit32(m, "id") == id && yo_map_get(m, "id") != nullptr) return m;
  }
  return nullptr;
}

void no_member(cl_clogh* log, pkg* p, uint32_t id) {
  cl_clog(log, EXT, 0, CL_MOD_CNF,
          "Node id %u of package %s has no member entry in the cluster configuration.\n", id, p->pkg.pkg_name);
}

// The names of a yo value: a string, or the strings of a list.
template <class F>
bool any_name(yo* v, F f) {
  if (v == nullptr) return false;
  if (yo_is_string(v)) return f(yo_string_get(v));
  if (!yo_is_list(v)) return false;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(v)); e != nullptr; e = cl_list2_next(e)) {
    yo* x = static_cast<yo*>(cl_list2_element_get_data(e));
    if (x != nullptr && yo_is_string(x) && f(yo_string_get(x))) return true;
  }
  return false;
}

// The context of cf_check_package_node_order over the sites.
struct node_order_ctx {
  cl* c;
  pkg* p;
  yo* members;
  cl_clogh* log;
  bool marked;
  bool broken;  // a package node without a member entry
};

}  // namespace

// One site of the "sites" list: the nodes of p on that site must form one
// run of its node order; otherwise ctx is marked.
static void cf_check_package_node_order(yo* site, node_order_ctx* ctx) {
  if (ctx->marked || ctx->broken || site == nullptr || !yo_is_map(site)) return;
  const int site_id = yo_get_int(site, "id");
  enum { before, inside, after } state = before;
  for (cf_p_node* pn : cf_each<cf_p_node>(ctx->p->nodes)) {
    uint32_t id = ntohl(pn->node.node_id);
    yo* m = member_of(ctx->members, id);
    if (m == nullptr) {
      no_member(ctx->log, ctx->p, id);
      ctx->broken = true;
      return;
    }
    if (yo_get_int(m, "siteid") == site_id) {
      if (state == before) state = inside;
      if (state == after) {
        ctx->marked = true;
        return;
      }
    } else if (state == inside) {
      state = after;
    }
  }
}

const char* is_node_capacity_defined(cl* c, cl_clogh*) {
  cf_node* n = cf_find<cf_node>(c->nodes, [](cf_node* x) { return x->capacities.count > 0; });
  return n != nullptr ? n->node.node_name : nullptr;
}

int verify_weight_defaults(cl* c, cl_clogh* log) {
  int rc = 0;
  for (cf_weight* d : cf_each<cf_weight>(c->weight_defaults)) {
    bool found = false;
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      cf_weight* cap = capacity_named(n, d->name);
      if (cap == nullptr) continue;
      found = true;
      if (!unlimited(cap) && number(d->value) > number(cap->value))
        cf_pkg_finding(log, CL_LOG_EVENT, 0, &n->warnings, kResource, kNodeCapacity,
                       cf_pkg_text("Warning: Default value %s for weight \"%s\" exceeds \"%s\" capacity on node %s\n",
                                   text(d->value), text(d->name), text(d->name), n->node.node_name));
    }
    if (!found) {
      cl_clog(log, EXT, 0, CL_MOD_CNF, "Default for weight \"%s\" is defined but no node has \"%s\" capacity\n",
              text(d->name), text(d->name));
      rc = -1;
    }
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_weights(cl* new_c, cl*, cl_clogh* log) {
  if (cf_verify_node_capacities(new_c, log) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (verify_weight_defaults(new_c, log) != 0) return -1;
  int rc = 0;
  if (const char* cap_node = is_node_capacity_defined(new_c, log)) {
    for (pkg* p : cf_each<pkg>(new_c->pkgs)) {
      const char* name = p->pkg.pkg_name;
      if (min_package_node(p)) {
        pkg_error(log, p, kFailoverSub,
                  cf_pkg_text("Invalid failover policy for package %s. min_package_node failover policy not allowed "
                              "when a node capacity is defined (%s).\n",
                              name, cap_node),
                  cf_pkg_text("Invalid Failover Policy for package %s. Node with Minimum Packages Failover Policy is "
                              "not allowed when a node capacity is defined (%s).\n",
                              name, cap_node));
        rc = -1;
      }
      if (failback_automatic(p)) {
        pkg_error(log, p, kFailoverSub,
                  cf_pkg_text("Invalid failback policy for package %s. Automatic failback policy not allowed when a "
                              "node capacity is defined (%s).\n",
                              name, cap_node));
        rc = -1;
      }
    }
  }
  for (pkg* p : cf_each<pkg>(new_c->pkgs)) {
    const char* name = p->pkg.pkg_name;
    if (p->weights.count > int(CF_PKG_MAX_WEIGHTS)) {
      pkg_error(log, p, kWeightSub,
                cf_pkg_text("Number of weights (%d) for package %s exceeds the maximum allowed (%d)\n",
                            p->weights.count, name, int(CF_PKG_MAX_WEIGHTS)));
      rc = -1;
    }
  }
  for (pkg* p : cf_each<pkg>(new_c->pkgs)) {
    const char* name = p->pkg.pkg_name;
    for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights)) {
      const double value = number(w->value);
      if (value < 0 || value > double(CF_PKG_WEIGHT_MAX)) {
        pkg_error(log, p, kWeightSub,
                  cf_pkg_text("Invalid value %s for weight %s package %s. Weight value must be between 0 and %d\n",
                              text(w->value), text(w->name), name, int(CF_PKG_WEIGHT_MAX)));
        rc = -1;
      }
      if (value > 0 && cf_pkg_smnp(p)) {
        pkg_error(log, p, kWeightSub,
                  cf_pkg_text("Package %s is a system multi-node package. It cannot be assgined weight (%s)\n", name,
                              text(w->name)));
        rc = -1;
      }
      bool found = false;
      auto look = [&](cf_node* n) {
        cf_weight* cap = capacity_named(n, w->name);
        if (cap == nullptr) return;
        found = true;
        if (!unlimited(cap) && value > number(cap->value))
          cf_pkg_finding(log, EXT, 0, &n->errors, kResource, kNodeCapacity,
                         cf_pkg_text("Value %s for weight \"%s\" in package %s exceeds \"%s\" capacity on node %s\n",
                                     text(w->value), text(w->name), name, text(w->name), n->node.node_name));
      };
      if (cf_pkg_all_nodes(p)) {
        for (cf_node* n : cf_each<cf_node>(new_c->nodes)) look(n);
      } else {
        for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes))
          if (cf_node* n = cf_lookup_node(new_c, ntohl(pn->node.node_id))) look(n);
      }
      if (!found) {
        cl_clog(log, EXT, 0, CL_MOD_CNF,
                "Weight \"%s\" is defined for package %s but no configured node has \"%s\" capacity\n", text(w->name),
                name, text(w->name));
        rc = -1;
      }
    }
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_load_balancing(cl* c, cl_clogh* log) {
  const char* lb = c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "load_balancing") : nullptr;
  if (lb == nullptr || strcmp(lb, "false") == 0) return 0;
  int rc = 0;
  if (cf_sites_configured(c)) {
    cf_pkg_finding(log, EXT, 0, &c->errors, kResource, kClCapacity,
                   "Load balancing cannot be set to ON when sites are configured.\n");
    rc = -1;
  }
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (!min_package_node(p)) continue;
    pkg_error(log, p, kFailoverSub,
              cf_pkg_text("Invalid failover policy for package %s. min_package_node failover policy not allowed when "
                          "load_balancing is set to ON.\n",
                          p->pkg.pkg_name),
              cf_pkg_text("Invalid Failover Policy for package %s. \"Node with Minimum Packages\" Failover Policy is "
                          "not allowed when load balancing is set to ON.\n",
                          p->pkg.pkg_name));
    rc = -1;
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int check_site_pkg_configured_nodes(cl* c, pkg* p, const char* policy, cl_clogh* log) {
  if (p->nodes.count == 0) return 0;
  yo* members = members_of(c);
  int first_site = 0;
  bool first = true, one_site = true;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    uint32_t id = ntohl(pn->node.node_id);
    yo* m = member_of(members, id);
    if (m == nullptr) {
      no_member(log, p, id);
      errno = EINVAL;
      return -1;
    }
    int site = yo_get_int(m, "siteid");
    if (first) first_site = site;
    else if (site != first_site) one_site = false;
    first = false;
  }
  if (one_site)
    cf_pkg_finding(log, CL_LOG_EVENT, 0, cf_pkg_warnings(p), kStartType, kFailoverSub,
                   cf_pkg_text("WARNING: Package %s has failover_policy %s but is configured to run on node(s) of only "
                               "one site.\nFor the failover_policy to be effective, configure the package to run on "
                               "more than one site.\n",
                               p->pkg.pkg_name, policy),
                   cf_pkg_text("Package %s has across the sites Failover Policy, but is configured to run on node(s) "
                               "of only one site.\n For the Failover Policy to be effective, configure the package to "
                               "run on more than one site.\n",
                               p->pkg.pkg_name));
  return 0;
}

int verify_site_failover(cl* c, cl_clogh* log) {
  yo* sites = cf_sites_configured(c) ? yo_map_get(c->cluster_config, "sites") : nullptr;
  const int site_count = sites != nullptr && yo_is_list(sites) ? yo_list_size(sites) : 0;
  int rc = 0;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    const bool manual = site_manual(p);
    if (!manual && !site_preferred(p)) continue;
    const char* name = p->pkg.pkg_name;
    const char* policy = manual ? "site_preferred_manual" : "site_preferred";
    if (site_count == 0) {
      pkg_error(log, p, kFailoverSub,
                cf_pkg_text("ERROR: Invalid failover policy for package %s. %s failover policy requires that sites "
                            "are defined.\n",
                            name, policy),
                cf_pkg_text("Invalid Failover Policy for package %s. \"%s\" Failover Policy requires that sites are "
                            "defined.\n",
                            name, manual ? "Manually across Sites" : "Preferably within the Site"));
      rc = -1;
    }
    if (failback_automatic(p)) {
      pkg_error(log, p, kFailoverSub,
                cf_pkg_text("ERROR: Invalid failback policy for package %s. Automatic failback policy not allowed when "
                            "%s failover policy is defined.\n",
                            name, policy),
                manual ? cf_pkg_text("ERROR: Invalid failback policy for package %s. Automatic failback policy not "
                                     "allowed when \"Preferably within the Site\" failover policy is defined.\n",
                                     name)
                       : cf_pkg_text("Invalid Failback Policy for package %s. Automatic failback policy not allowed "
                                     "when \"Preferably within the Site\" Failover Policy is defined.\n",
                                     name));
      rc = -1;
    }
    if (site_count == 1 && cf_pkg_added_or_changed(p)) {
      cf_pkg_finding(log, CL_LOG_EVENT, 0, cf_pkg_warnings(p), kStartType, kFailoverSub,
                     cf_pkg_text("WARNING: Package %s has %s failover policy defined when only one site is configured "
                                 "in cluster.\nFor this policy to be effective, use it when more than one site is "
                                 "configured in cluster. \n",
                                 name, policy),
                     manual ? cf_pkg_text("WARNING: Package %s has Failover Policy defined as \"Manually across "
                                          "Sites\" when only one site is configured in the cluster.\nFor this policy "
                                          "to be effective, use it when more than one site is configured in cluster. "
                                          "\n",
                                          name)
                            : cf_pkg_text("Package %s has Failover Policy defined as \"Preferably within the Site\"  "
                                          "when only one site is configured in cluster.\n For this policy to be "
                                          "effective, use it when more than one site is configured in cluster.\n",
                                          name));
    }
    if (site_count >= 2 && cf_pkg_added_or_changed(p) && !cf_pkg_all_nodes(p) &&
        check_site_pkg_configured_nodes(c, p, policy, log) != 0)
      rc = -1;
  }
  if (rc != 0) {
    errno = EINVAL;
    return -1;
  }
  yo* members = members_of(c);
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    const bool manual = site_manual(p);
    if ((!manual && !site_preferred(p)) || cf_pkg_all_nodes(p)) continue;
    node_order_ctx ctx{c, p, members, log, false, false};
    if (sites != nullptr && yo_is_list(sites))
      for (cl_list2_element* e = cl_list2_first(yo_get_list(sites)); e != nullptr; e = cl_list2_next(e))
        cf_check_package_node_order(static_cast<yo*>(cl_list2_element_get_data(e)), &ctx);
    if (ctx.broken) rc = -1;
    if (!ctx.marked) continue;
    const char* name = p->pkg.pkg_name;
    if (manual)
      pkg_error(log, p, kFailoverSub,
                cf_pkg_text("Invalid node order for package %s. site_preferred_manual failover requires that node "
                            "order is grouped by site.\n ",
                            name),
                cf_pkg_text("Invalid node order for package %s. Manual failover across sites requires that node order "
                            "is grouped by site.\n ",
                            name));
    else
      pkg_error(log, p, kFailoverSub,
                cf_pkg_text("Invalid node order for package %s. Site_preferred failover requires that node order is "
                            "grouped by site.\n",
                            name),
                cf_pkg_text("Invalid node order for package %s. Failover within the site requires that node order is "
                            "grouped by site.\n",
                            name));
    rc = -1;
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_generic_res_for_qs(cl* c, cl_clogh*) {
  yo* res = c->genres != nullptr && yo_is_list(c->genres)
                ? yo_list_find_by_value(c->genres, "genres_name", "sitecontroller_genres")
                : nullptr;
  const char* why = nullptr;
  if (res == nullptr)
    why = "ERROR: Operation not allowed. A package with a generic resource name\n\"sitecontroller_genres\" must be "
          "configured while smart quorum feature is ON.\n";
  else if (genres_get_genres_type_from_yo(res) == 1)
    why = "ERROR: \"sitecontroller_genres\" must be configured\nwith type \"extended\".\n";
  if (why == nullptr) return 0;
  fputs(why, stderr);
  if (zoption) cf_populate_cmd_misc_error(why);
  errno = EINVAL;
  return -1;
}

int verify_site_controller(cl* c, pkg* p, cl_clogh* log) {
  if (!site_manual(p) && !site_preferred(p)) {
    pkg_error(log, p, kFailoverSub,
              cf_pkg_text("ERROR: The failover_policy of site controller package %s must be set to site_preferred or "
                          "site_preferred_manual.\n",
                          p->pkg.pkg_name),
              cf_pkg_text("The failover_policy of site controller package %s must be set to \"Preferably within the "
                          "Site\" or \"Manually across Sites\".\n",
                          p->pkg.pkg_name));
    return -1;
  }
  const cf_pkg_cross_checks& k = cf_pkg_cross_checks_in_use();
  if (k.sc_parameters == nullptr || k.sc_genres_dependency == nullptr) {
    cf_pkg_check_not_built("site-controller parameter and generic-resource checks", log);
    return 0;
  }
  if (k.sc_parameters(c, p, log) == 1) return -1;
  return k.sc_genres_dependency(c, p, log) == 1 ? -1 : 0;
}

int verify_write_intent_dependencies(cl* c, pkg* p, cl_clogh* log) {
  const cf_pkg_cross_checks& k = cf_pkg_cross_checks_in_use();
  if (k.write_intent_dependency == nullptr) {
    cf_pkg_check_not_built("MS SQL write-intent dependency checks", log);
    return 0;
  }
  return k.write_intent_dependency(c, p, log) == 1 ? -1 : 0;
}

int verify_aoai_pkg(cl* c, pkg* p, cl_clogh* log) {
  const cf_pkg_cross_checks& k = cf_pkg_cross_checks_in_use();
  if (k.aoai_dependency == nullptr || k.aoai_rolemon_generic_resource == nullptr) {
    cf_pkg_check_not_built("MS SQL availability-instance checks", log);
    return 0;
  }
  if (k.aoai_dependency(c, p, log) == 1) return -1;
  return k.aoai_rolemon_generic_resource(c, p, log) == 1 ? -1 : 0;
}

int check_if_workload_pkg_in_sc(cl* c, pkg* p, cl_clogh* log) {
  if (p->attributes == nullptr || yo_map_get(p->attributes, "generic_resource_name") == nullptr ||
      cf_check_if_pkg_has_sc_module(p, log))
    return 0;
  const char* name = p->pkg.pkg_name;
  static const char* const kLists[] = {"critical_package", "managed_package", "remote_managed_package"};
  for (pkg* q : cf_each<pkg>(c->pkgs)) {
    if ((q->flags & CF_PKG_DELETED) || q->attributes == nullptr || !cf_check_if_pkg_has_sc_module(q, log)) continue;
    yo* sc_sites = yo_map_get(q->attributes, "sc_site");
    if (sc_sites == nullptr || !yo_is_list(sc_sites)) continue;
    for (cl_list2_element* e = cl_list2_first(yo_get_list(sc_sites)); e != nullptr; e = cl_list2_next(e)) {
      yo* site = static_cast<yo*>(cl_list2_element_get_data(e));
      if (site == nullptr || !yo_is_map(site)) continue;
      for (const char* list : kLists)
        if (any_name(yo_map_get(site, list), [&](const char* n) { return strcmp(n, name) == 0; })) return 1;
    }
  }
  return 0;
}
