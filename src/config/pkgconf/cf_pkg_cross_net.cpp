// Relocatable addresses shared by packages, and the two package predicates
// the storage checks use as well: whether the configuration being verified
// changes any package, and whether one package excludes another.
//
// Two packages may carry the same address only when they can never run at
// the same time.  The pairs are found through an index from (subnet text,
// address text) to the packages that carry it, so a configuration of many
// packages costs its addresses times their sharers, not packages squared;
// the report order is that of a walk over the packages in list order.
#include <arpa/inet.h>
#include <errno.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/bconfig_pkg.h"
#include "config/cf_cluster.h"
#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/cl_log.h"
#include "utils/cl_log_modules.h"
#include "utils/yo.h"

namespace {

using Key = std::pair<std::string, std::string>;  // subnet text, address text

// The (subnet, address) pairs of a modular package, in file order, each
// once.
std::vector<Key> addresses(pkg* p) {
  std::vector<Key> out;
  if (!cf_pkg_is_modular(p) || p->attributes == nullptr) return out;
  std::set<Key> seen;
  for (yo* entry : cf_yo_items(yo_map_get(p->attributes, "ip_subnet"))) {
    const char* subnet = cf_yo_str(entry, "ip_subnet");
    if (subnet == nullptr) continue;
    for (const char* addr : cf_yo_texts(yo_map_get(entry, "ip_address"))) {
      Key k{subnet, addr};
      if (seen.insert(k).second) out.push_back(k);
    }
  }
  return out;
}

}  // namespace

int cf_is_any_package_modified_or_created(cl* c, cl_clogh*, void*) {
  if (c == nullptr) return 0;
  return cf_find<pkg>(c->pkgs, [](pkg* p) { return cf_pkg_is_marked(p); }) != nullptr ? 1 : 0;
}

int cf_are_mutually_exclusive_pkgs(pkg* a, pkg* b, cl_clogh* log) {
  if (a == nullptr || b == nullptr) return 0;
  const uint32_t id = ntohl(b->pkg.pkg_id);
  for (cf_p_dep* d : cf_each<cf_p_dep>(a->deps)) {
    const uint32_t flags = ntohl(d->dep.flags);
    if (ntohl(d->dep.pkg_id) == id && (flags & BCONFIG_DEP_DOWN) && (flags & BCONFIG_DEP_ALL_NODES)) {
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Packages %s and %s are mutually exclusivepackages.\n",
              a->pkg.pkg_name, b->pkg.pkg_name);
      return 1;
    }
  }
  return 0;
}

int cf_verify_all_package_network(cl* c, cl_clogh* log) {
  if (c == nullptr || !cf_is_any_package_modified_or_created(c, log, nullptr)) return 0;
  if (cf_sites_configured(c)) return 0;

  std::vector<pkg*> order;
  std::vector<std::vector<Key>> held;
  std::map<Key, std::vector<size_t>> sharers;  // positions in order, ascending
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    std::vector<Key> keys = addresses(p);
    if (keys.empty()) continue;
    for (const Key& k : keys) sharers[k].push_back(order.size());
    order.push_back(p);
    held.push_back(std::move(keys));
  }

  bool found = false;
  for (size_t i = 0; i < order.size(); i++) {
    pkg* a = order[i];
    for (const Key& k : held[i]) {
      const std::vector<size_t>& with = sharers[k];
      for (size_t j : with) {
        if (j <= i) continue;
        pkg* b = order[j];
        if (!cf_pkg_is_marked(a) && !cf_pkg_is_marked(b)) continue;
        if (cf_are_mutually_exclusive_pkgs(a, b, log)) continue;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "ERROR: IP address %s cannot be configured in packages %s and %s unless both packages have "
                "mutually exclusive package dependencies configured for each other.\n",
                k.second.c_str(), b->pkg.pkg_name, a->pkg.pkg_name);
        found = true;
      }
    }
  }
  if (!found) return 0;
  errno = EINVAL;
  return -1;
}
