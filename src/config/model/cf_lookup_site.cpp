// Sites of the cluster's yo configuration and the site predicates of nodes
// and packages (see cf_lookup.h).  Sites are no records of their own: the
// yo map holds a list "sites" of maps {name, id}, and each node's map in the
// list "members" (older configurations: "nodes") carries its "siteid".
#include <arpa/inet.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

static yo* list_at(yo* map, const char* key) {
  if (map == nullptr || !yo_is_map(map)) return nullptr;
  yo* l = yo_get_yo(map, key);
  return l != nullptr && yo_is_list(l) ? l : nullptr;
}

yo* cf_lookup_site_by_name(cl* c, const char* name) {
  yo* sites = list_at(c->cluster_config, "sites");
  return sites != nullptr ? yo_list_find_by_value(sites, "name", name) : nullptr;
}

int cf_sites_configured(cl* c) {
  return c->cluster_config != nullptr && yo_is_map(c->cluster_config) &&
                 yo_get_yo(c->cluster_config, "sites") != nullptr
             ? 1
             : 0;
}

int cf_lookup_node_siteid(cl* c, const char* node_name) {
  yo* nodes = list_at(c->cluster_config, "members");
  if (nodes == nullptr) nodes = list_at(c->cluster_config, "nodes");
  if (nodes == nullptr) return 0;
  yo* n = yo_list_find_by_value(nodes, "name", node_name);
  return n != nullptr ? yo_get_int(n, "siteid") : 0;
}

// 1 when the node of that name lies in the named site; -1 when the site is
// not configured.
static int in_site(cl* c, const char* site_name, const char* node_name) {
  yo* site = cf_lookup_site_by_name(c, site_name);
  if (site == nullptr) return -1;
  return yo_get_int(site, "id") == cf_lookup_node_siteid(c, node_name) ? 1 : 0;
}

int cf_node_in_site_list(cl* c, cf_node* n, cl_list2* site_names) {
  for (cl_list2_element* e = cl_list2_first(site_names); e != nullptr; e = cl_list2_next(e))
    if (in_site(c, static_cast<const char*>(e->data), n->node.node_name) == 1) return 1;
  return 0;
}

int cf_package_in_site_list(cl* c, cl_list2* site_names, pkg* p, cl_clogh* log) {
  bool multi = (ntohl(p->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) != 0;
  int answer = multi ? 0 : 1;
  for (cl_list2_element* e = cl_list2_first(site_names); e != nullptr; e = cl_list2_next(e)) {
    const char* site = static_cast<const char*>(e->data);
    if (cf_lookup_site_by_name(c, site) == nullptr) continue;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
      if (n == nullptr) {
        // The record is inconsistent (a package entry naming no node); the
        // record may come from a damaged database, so refuse rather than stop.
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
                "Package %s names node id %u, which is not in the cluster.\n", p->pkg.pkg_name,
                ntohl(pn->node.node_id));
        return 0;
      }
      bool inside = in_site(c, site, n->node.node_name) == 1;
      if (multi) {
        if (inside) return 1;
      } else if (!inside) {
        answer = 0;
      } else if (pn->flags & CF_P_NODE_SITE_ACTIVE) {
        return 1;
      }
    }
  }
  return answer;
}
