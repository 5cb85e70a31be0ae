// Loading /detachednodes/<node>: the yo list of the packages that a node
// halted in detached mode left running.  Each named package is marked
// detached, with its entry for the node, and owned by the node (failover
// packages) or by no single node (multi-node packages).
//
// /pkgs comes before /detachednodes in the tree, so the packages are
// loaded.  A list naming a package or node that was not loaded, a package
// without an entry for the node, a system multi-node package or an element
// that is not a text makes the tree corrupt; the list is checked whole
// before any package is marked.  A value that does not parse as yo text is
// logged and leaves the packages as they are.
#include <arpa/inet.h>
#include <stdint.h>

#include <vector>

#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

struct detach_entry {
  pkg* p;
  cf_p_node* pn;
};

const char* check_list(cl* c, cf_node* n, yo* list, std::vector<detach_entry>& out) {
  if (!yo_is_list(list)) return "detached packages are not a yo list";
  uint32_t node_id = ntohl(n->node.node_id);
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
    yo* s = static_cast<yo*>(e->data);
    if (!yo_is_string(s)) return "detached package name is not a text";
    pkg* p = cf_lookup_package_by_name(c, yo_string_get(s));
    if (p == nullptr) return "detached package was not loaded";
    cf_p_node* pn = cf_lookup_p_node(p, node_id);
    if (pn == nullptr) return "detached package has no entry for the node";
    uint32_t kind = ntohl(p->pkg.flags) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE);
    if (kind != 0 && kind != BCONFIG_PKG_MULTI_NODE) return "system multi-node package detached";
    out.push_back({p, pn});
  }
  return nullptr;
}

}  // namespace

int add_detached_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  const char* path = cl_config_get_name(o);
  if (count == 1) {
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Skipping object: %s\n", path != nullptr ? path : "");
    return cf_load_skip(o);
  }
  if (count != 2) return cf_load_unknown(o, log);
  const char* node_name = get_cdb_name_element(name, 1);
  cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Nodename in /detachednodes: %s\n", node_name);
  yo* list = cf_object_yo(o);
  if (list == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "No detached packages found for node %s \n",
            node_name);
    return cf_load_skip(o);
  }
  cf_node* n = cf_lookup_node_by_name(c, node_name);
  std::vector<detach_entry> entries;
  const char* why = n == nullptr ? "detached packages of a node that was not loaded"
                                 : check_list(c, n, list, entries);
  yo_delete(&list);
  if (why != nullptr) return cf_load_corrupt(o, why, log);
  for (const detach_entry& d : entries) {
    d.pn->flags |= CF_P_NODE_DETACHED;
    d.p->flags |= CF_PKG_DETACHED;
    bool multi = ntohl(d.p->pkg.flags) & BCONFIG_PKG_MULTI_NODE;
    d.p->current_owner = multi ? 0 : ntohl(n->node.node_id);
  }
  cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Exiting load_detached_package_status. \n");
  return cf_load_skip(o);
}
