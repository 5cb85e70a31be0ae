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
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

// By subnet text and address text (apart by a NUL): the positions of the
// packages that carry the address, ascending.
using Sharers = std::unordered_map<std::string, std::vector<size_t>>;

// One address of a package, with the packages that carry it.
struct Address {
  std::string text;
  const std::vector<size_t>* sharers;
};

// The addresses of a modular package at position pos, in file order, each
// once; they enter the index.
std::vector<Address> addresses(pkg* p, size_t pos, Sharers* index) {
  std::vector<Address> out;
  if (!cf_pkg_is_modular(p) || p->attributes == nullptr) return out;
  for (yo* entry : cf_yo_items(yo_map_get(p->attributes, "ip_subnet"))) {
    const char* subnet = cf_yo_str(entry, "ip_subnet");
    if (subnet == nullptr) continue;
    for (const char* addr : cf_yo_texts(yo_map_get(entry, "ip_address"))) {
      std::vector<size_t>& at = (*index)[std::string(subnet) + '\0' + addr];
      if (!at.empty() && at.back() == pos) continue;
      at.push_back(pos);
      out.push_back({addr, &at});
    }
  }
  return out;
}

}  // namespace

int cf_is_any_package_modified_or_created(cl* c, cl_clogh*, void*) {
  if (c == nullptr) return 0;
  return cf_find<pkg>(c->pkgs, [](pkg* p) { return cf_pkg_added_or_changed(p); }) != nullptr ? 1 : 0;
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
  std::vector<std::vector<Address>> held;
  Sharers sharers;
  sharers.reserve(size_t(c->pkgs.count) * 4);
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    std::vector<Address> mine = addresses(p, order.size(), &sharers);
    if (mine.empty()) continue;
    order.push_back(p);
    held.push_back(std::move(mine));
  }

  bool found = false;
  for (size_t i = 0; i < order.size(); i++) {
    pkg* a = order[i];
    for (const Address& x : held[i]) {
      for (size_t j : *x.sharers) {
        if (j <= i) continue;
        pkg* b = order[j];
        if (!cf_pkg_added_or_changed(a) && !cf_pkg_added_or_changed(b)) continue;
        if (cf_are_mutually_exclusive_pkgs(a, b, log)) continue;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "ERROR: IP address %s cannot be configured in packages %s and %s unless both packages have "
                "mutually exclusive package dependencies configured for each other.\n",
                x.text.c_str(), b->pkg.pkg_name, a->pkg.pkg_name);
        found = true;
      }
    }
  }
  if (!found) return 0;
  errno = EINVAL;
  return -1;
}
