// Package dependencies and priorities (see cf_verify.h).
//
// Names of the packages depended on are resolved to ids once per run, before
// any package is checked.  verify_dependencies then checks one package's
// dependencies against the new record (and, for packages in maintenance,
// against the applied one), searches for cycles of UP dependencies and
// checks that set priorities are unique.
//
// The cycle search is a depth-first search with three colours kept in the
// package records (CF_PKG_CYCLE_COLOURS of pkg::spare_word): a package is
// searched once per run, so a cycle is reported once, while verifying the
// first package of the run that reaches it.  The edges of the current path
// sit on the caller's buffer, from which the cycle is printed.
//
// Priorities: the first package of a set sharing one priority reports the
// others and marks them (CF_PKG_DUP_PRIORITY_REPORTED); a marked package
// fails without a second report.  cf_verify_all_packages clears colours
// and marks when it starts (cf_clear_pkg_verify_marks), so every run, on the
// same record or a copy, finds the same cycles and duplicates.
//
// Cost: linear in dependencies per package, except the priority walk
// (linear in packages per package with a priority).
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdutils/cf_pkg_lookups.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr int EXT = CL_LOG_EXTERNAL_ERROR;
constexpr int kDepType = 6, kDepSub = 21;      // Package Dependency
constexpr int kStartType = 1, kStartSub = 1;   // Startup Parameters

uint32_t colour(const pkg* p) { return p->spare_word & CF_PKG_CYCLE_COLOURS; }
void set_colour(pkg* p, uint32_t c) { p->spare_word = (p->spare_word & ~uint32_t{CF_PKG_CYCLE_COLOURS}) | c; }

uint32_t dep_flags(const cf_p_dep* d) { return ntohl(d->dep.flags); }
bool exclusionary(const cf_p_dep* d) { return (dep_flags(d) & BCONFIG_DEP_DOWN) != 0; }
uint32_t location(const cf_p_dep* d) { return dep_flags(d) & 0xF; }
uint32_t pkg_id(const pkg* p) { return ntohl(p->pkg.pkg_id); }
uint32_t priority(const pkg* p) { return ntohl(p->pkg.priority); }
const char* dep_name(const cf_p_dep* d) { return d->name != nullptr ? d->name : ""; }
const char* dep_target(const cf_p_dep* d) { return d->text != nullptr ? d->text : ""; }

void error(cl_clogh* log, pkg* p, const std::string& text, const std::string& ztext = std::string()) {
  cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kDepType, kDepSub, text, ztext);
}
void log_only(cl_clogh* log, const std::string& text) { cl_clog(log, EXT, 0, CL_MOD_CNF, "%s", text.c_str()); }

const char* failover_word(const pkg* p) { return cf_pkg_failover(p) ? "" : "not "; }

// The package's node ids in list order.
std::vector<uint32_t> node_ids(const pkg* p) {
  std::vector<uint32_t> ids;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) ids.push_back(ntohl(pn->node.node_id));
  return ids;
}

// The same_node rules of an UP dependency of p on other (not all nodes):
// 0, or -1 at the first node p has that the other lacks.
int check_same_node(cl* new_c, cl* old_c, pkg* p, pkg* other, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  const char* oname = other->pkg.pkg_name;
  if (cf_pkg_all_nodes(p)) {
    error(log, p, cf_pkg_text("Node (all nodes) in the package (%s) is not in the dependency package (%s).\n", name, oname));
    return -1;
  }
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    uint32_t id = ntohl(pn->node.node_id);
    cf_node* n = cf_lookup_node(new_c, id);
    if (n == nullptr) {
      cf_node* was = old_c != nullptr ? cf_lookup_node(old_c, id) : nullptr;
      if (was != nullptr)
        error(log, p, cf_pkg_text("Node %s in the package (%s) is not in the new cluster configuration.\n",
                                  was->node.node_name, name));
      else
        error(log, p, cf_pkg_text("Node id %d in the package (%s) is not in the current cluster configuration.\n",
                                  static_cast<int>(id), name));
      return -1;
    }
    if (cf_lookup_p_node(other, id) == nullptr) {
      error(log, p, cf_pkg_text("Node (%s) in the package (%s) is not in the dependency package (%s).\n",
                                n->node.node_name, name, oname));
      return -1;
    }
  }
  if (!cf_pkg_failover(other)) return 0;
  // The node orders side by side: a warning, never a failure.
  std::vector<uint32_t> mine = node_ids(p), theirs = node_ids(other);
  for (size_t i = 0; i < mine.size(); i++) {
    std::string w;
    if (i >= theirs.size())
      w = cf_pkg_text("Warning: All nodes in the package %s is not configured for dependent package %s \n", name, oname);
    else if (mine[i] != theirs[i])
      w = cf_pkg_text("Warning: Node order in the dependent package %s is different from the package it depends on, %s \n",
                      name, oname);
    if (!w.empty()) {
      cf_pkg_finding(log, EXT, 0, cf_pkg_warnings(p), kDepType, kDepSub, w);
      break;
    }
  }
  return 0;
}

}  // namespace

void cf_clear_pkg_verify_marks(cl* c) {
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    set_colour(p, 0);
    p->flags &= ~CF_PKG_DUP_PRIORITY_REPORTED;
  }
}

cf_p_dep* cf_lookup_p_dep(pkg* p, uint32_t id) {
  return cf_find<cf_p_dep>(p->deps, [&](cf_p_dep* d) { return ntohl(d->dep.pkg_id) == id; });
}

int setup_dependency_linkages(cl* c, cl_clogh* log) {
  int rc = 0;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      if (d->text == nullptr || d->text[0] == '\0') continue;
      pkg* other = cf_lookup_package_by_name(c, d->text);
      if (other != nullptr) {
        d->dep.pkg_id = other->pkg.pkg_id;
        continue;
      }
      error(log, p, cf_pkg_text("Dependency %s in package %s specifies a non-existent package: %s\n", dep_name(d),
                                p->pkg.pkg_name, d->text));
      errno = EINVAL;
      rc = -1;
    }
  }
  return rc;
}

void setup_dep_cycle_buffer(cl* c, cf_dep_cycle_buffer* buf, cl_clogh*) {
  *buf = cf_dep_cycle_buffer{};
  buf->step = c->pkgs.count;
}

void free_dep_cycle_buffer(cf_dep_cycle_buffer* buf) {
  if (buf == nullptr) return;
  hm_free(buf->entries);
  *buf = cf_dep_cycle_buffer{};
}

void push_dependency(cf_dep_cycle_buffer* buf, pkg* from, pkg* to, cf_p_dep* dep, cl_clogh*) {
  if (buf->count >= buf->capacity) {
    int capacity = buf->capacity + buf->step + 1;
    auto* grown = static_cast<cf_dep_edge*>(hm_alloc(sizeof(cf_dep_edge) * size_t(capacity)));
    if (buf->count > 0) memcpy(grown, buf->entries, sizeof(cf_dep_edge) * size_t(buf->count));
    hm_free(buf->entries);
    buf->entries = grown;
    buf->capacity = capacity;
  }
  buf->entries[buf->count++] = cf_dep_edge{from, to, dep};
}

void report_cycle(cf_dep_cycle_buffer* buf, cl_clogh* log) {
  int top = buf->count - 1;
  int start = -1;
  if (top >= 0)
    for (int i = top; i >= 0 && start < 0; i--)
      if (buf->entries[i].from == buf->entries[top].to) start = i;
  if (start < 0) {
    log_only(log, "Error in detecting dependency\n");
    return;
  }
  std::string text = "Dependency cycle detected:\n";
  for (int i = start; i <= top; i++) {
    const cf_dep_edge& e = buf->entries[i];
    text += cf_pkg_text("    Package \"%s\" depends on package \"%s\" (dependency %s).\n", e.from->pkg.pkg_name,
                        e.to->pkg.pkg_name, dep_name(e.dep));
  }
  text += "End of dependency cycle.\n";
  log_only(log, text);
}

int check_for_dependency_cycle(cl* c, pkg* p, cf_dep_cycle_buffer* buf, cl_clogh* log) {
  if (colour(p) == 2) return 0;
  set_colour(p, 1);
  int rc = 0;
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    uint32_t id = ntohl(d->dep.pkg_id);
    if (exclusionary(d) || id == 0) continue;
    pkg* other = cf_lookup_package(c, id);
    if (other == nullptr) {
      error(log, p, cf_pkg_text("Dependency %s in package %s specifies a non-existent package: %s\n", dep_name(d),
                                p->pkg.pkg_name, dep_target(d)));
      // Finished, so that a later search does not take it for a package on
      // its path.
      set_colour(p, 2);
      errno = EINVAL;
      return -1;
    }
    push_dependency(buf, p, other, d, log);
    if (colour(other) == 0) {
      if (check_for_dependency_cycle(c, other, buf, log) != 0) rc = -1;
    } else if (colour(other) == 1) {
      report_cycle(buf, log);
      if (zoption)
        cf_add_error_warning(cf_pkg_errors(p), kDepType, kDepSub,
                             "Dependency cycle detected and package %s is part of dependency cycle.\n",
                             p->pkg.pkg_name);
      rc = -1;
    }
    buf->count--;
  }
  set_colour(p, 2);
  return rc;
}

int check_for_priority_uniqueness_in_cl(cl* c, pkg* p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  uint32_t prio = priority(p);
  if ((cf_pkg_cfg(p) & BCONFIG_PKG_MIN_PACKAGE_NODE) && prio != 0) {
    cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kStartSub,
                   cf_pkg_text("Package %s has MIN_PACKAGE_NODE failover policy. PRIORITY must not be set. \n", name),
                   cf_pkg_text("Package %s has Failover Policy as \"Node with Minimum Packages\". Priority must not be "
                               "set. \n",
                               name));
    return -1;
  }
  if (!cf_pkg_failover(p) && prio != 0) {
    cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kStartSub,
                   cf_pkg_text("Invalid PRIORITY value for package %s. The only valid PRIORITY value for a mutli-node "
                               "or system multi-node package is \"NO_PRIORITY\" \n",
                               name),
                   cf_pkg_text("Invalid Priority value for package %s. The only valid Priority value for a mutli-node "
                               "or system multi-node package is \"No Priority\" \n",
                               name));
    return -1;
  }
  if (prio == 0) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Package: %s's priority is %d\n", name, 0);
    return 0;
  }
  if (p->flags & CF_PKG_DUP_PRIORITY_REPORTED) return -1;
  std::vector<const char*> same;
  for (pkg* q : cf_each<pkg>(c->pkgs)) {
    if (pkg_id(q) == pkg_id(p) || priority(q) != prio) continue;
    q->flags |= CF_PKG_DUP_PRIORITY_REPORTED;
    same.push_back(q->pkg.pkg_name);
  }
  int rc = 0;
  if (!same.empty()) {
    std::string text = cf_pkg_text("Error: Package \"%s\" has same priority as the package(s) below: \n", name);
    for (const char* n : same) text += cf_pkg_text("%s \n", n);
    text += "Priorities must be unique in a cluster. \n";
    cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), kStartType, kStartSub, text,
                   cf_pkg_text("Error: Package \"%s\" has same priority as other packages.\nPriorities must be unique "
                               "in a cluster.\n",
                               name));
    rc = -1;
  }
  if (reinterpret_cast<cl_list_node*>(p) == c->pkgs.last)
    for (pkg* q : cf_each<pkg>(c->pkgs)) q->flags &= ~CF_PKG_DUP_PRIORITY_REPORTED;
  return rc;
}

int verify_dependencies(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cf_dep_cycle_buffer* buf, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  int rc = 0;
  if (p->flags & CF_PKG_DELETED) {
    for (pkg* q = cf_next_dependent(new_c, p, nullptr); q != nullptr; q = cf_next_dependent(new_c, p, q)) {
      if (q->flags & CF_PKG_DELETED) continue;
      log_only(log, cf_pkg_text("Unable to delete package %s since package %s still depends on it.\n", name,
                                q->pkg.pkg_name));
      rc = -1;
    }
    if (rc != 0) errno = EINVAL;
    return rc;
  }
  const uint32_t my_id = pkg_id(p);
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    const uint32_t id = ntohl(d->dep.pkg_id);
    if (id == my_id) {
      error(log, p, cf_pkg_text("A package may not depend on itself. The dependency %s in package %s has specified a "
                                "dependency on itself\n",
                                dep_name(d), name));
      errno = EINVAL;
      return -1;
    }
    if (dep_flags(d) == 0) {
      log_only(log, cf_pkg_text("No DEPENDENCY_LOCATION defined for dependency %s in package %s\n", dep_name(d), name));
      rc = -1;
    }
    if (cf_is_dep_cond_n_loc_valid(p, d, log) == 0) rc = -1;
    pkg* other = id != 0 ? cf_lookup_package(new_c, id) : nullptr;
    if (other == nullptr) {
      error(log, p, cf_pkg_text("Package %s has a dependency on a package that is is not configured in the cluster.\n",
                                name));
      rc = -1;
      continue;
    }
    const char* oname = other->pkg.pkg_name;
    if (!cf_pkg_failover(p) && cf_pkg_failover(other)) {
      error(log, p, cf_pkg_text("A non-failover package %s may not depend on a failover package %s \n", name, oname));
      rc = -1;
    }
    if ((cf_pkg_cfg(p) & BCONFIG_PKG_MIN_PACKAGE_NODE) && cf_pkg_failover(other)) {
      error(log, p,
            cf_pkg_text("The package %s has failover policy as MIN_PACKAGE_NODE. This package must not depend on a "
                        "failover package %s. \n",
                        name, oname),
            cf_pkg_text("The package %s has Failover Policy as \"Node with Minimum Packages\". This package must not "
                        "depend on a failover package %s. \n",
                        name, oname));
      errno = EINVAL;
      return -1;
    }
    if (cf_pkg_cfg(other) & BCONFIG_PKG_MIN_PACKAGE_NODE) {
      error(log, p,
            cf_pkg_text("The package %s must not depend on package %s because, package %s has MIN_PACKAGE_NODE "
                        "failover policy. \n",
                        name, oname, oname),
            cf_pkg_text("The package %s must not depend on package %s because, package %s has Failover Policy as "
                        "\"Node with Minimum Packages\".\n",
                        name, oname, oname));
      errno = EINVAL;
      return -1;
    }
    for (cf_p_dep* d2 : cf_each<cf_p_dep>(p->deps))
      if (d2 != d && ntohl(d2->dep.pkg_id) == id) {
        error(log, p, cf_pkg_text("Package %s has duplicate dependencies on package %s\n", name, oname));
        rc = -1;
      }
    // A package in maintenance takes a new dependency only while both
    // packages are down and halted for switching.
    pkg* old_other = old_c != nullptr && !(old_c->flags & CF_CL_DOWN) ? cf_lookup_package(old_c, id) : nullptr;
    if (old_other != nullptr && is_package_in_maintenance(old_other) &&
        (old_p == nullptr || cf_lookup_p_dep(old_p, id) == nullptr)) {
      pkg* self = old_p != nullptr ? old_p : p;
      if (!cf_pkg_is_down(old_other) || (old_other->flags & CF_PKG_SWITCHING) || !cf_pkg_is_down(self) ||
          (self->flags & CF_PKG_SWITCHING)) {
        error(log, p,
              cf_pkg_text("In order to add this dependency \"%s\", both packages: package \"%s\" and the package "
                          "\"%s\" that it depends on should be down and disabled.\n",
                          dep_name(d), name, oname));
        errno = EINVAL;
        return -1;
      }
    }
    if ((exclusionary(d) || (location(d) & (BCONFIG_DEP_ANY_NODE | BCONFIG_DEP_DIFFERENT_NODE))) &&
        (!cf_pkg_failover(p) || !cf_pkg_failover(other))) {
      rc = -1;
      if (!exclusionary(d) || my_id <= pkg_id(other))
        error(log, p,
              cf_pkg_text("Invalid dependency defined for package \"%s\" on package \"%s\" because \"%s\" is %sof "
                          "type FAILOVER and \"%s\" is %sof type FAILOVER. Exclusionary dependencies and dependencies "
                          "with a DEPENDENCY_LOCATION of ANY_NODE or DIFFERENT_NODE are only allowed between FAILOVER "
                          "packages with a CONFIGURED_NODE failover policy.\n",
                          name, oname, name, failover_word(p), oname, failover_word(other)),
              cf_pkg_text("Invalid dependency defined for package \"%s\" on package \"%s\" because \"%s\" is %sof "
                          "type Failover and \"%s\" is %sof type Failover. Exclusionary dependencies and dependencies "
                          "with a dependency location of \"Any Node\" or \"Different Node\" are only allowed between "
                          "Failover packages with a \"Configured Node\" Failover Policy.\n",
                          name, oname, name, failover_word(p), oname, failover_word(other)));
    }
    if (exclusionary(d)) {
      int mutual = 0;
      for (cf_p_dep* back : cf_each<cf_p_dep>(other->deps)) {
        if (!exclusionary(back) || ntohl(back->dep.pkg_id) != my_id) continue;
        mutual++;
        if (my_id <= pkg_id(other)) continue;  // the pair is judged once, from the greater id
        if (priority(p) == 0 && priority(other) == 0) {
          error(log, p,
                cf_pkg_text("Packages \"%s\" and \"%s\" have equal priorities but packages with exclusionary "
                            "dependencies must have different priorities.\n",
                            name, oname));
          rc = -1;
        }
        if (location(back) != location(d)) {
          error(log, p,
                cf_pkg_text("Invalid dependency defined for package \"%s\" on package \"%s\" because the defined "
                            "values for DEPENDENCY_LOCATION do not match. Mutual exclusionary dependencies must be "
                            "defined with equal values for DEPENDENCY_LOCATION.\n",
                            name, oname),
                cf_pkg_text("Invalid dependency defined for package \"%s\" on package \"%s\" because the defined "
                            "values for dependency location do not match. Mutual exclusionary dependencies must be "
                            "defined with equal values for dependency location.\n",
                            name, oname));
          rc = -1;
        }
      }
      if (mutual == 0) {
        error(log, p,
              cf_pkg_text("Package \"%s\" has defined an exclusionary dependency on package \"%s\", but \"%s\" has not "
                          "defined an exclusionary dependency on \"%s\". Exclusionary dependencies must be mutual.\n",
                          name, oname, oname, name));
        rc = -1;
      }
    }
    if ((location(d) & BCONFIG_DEP_DIFFERENT_NODE) && p->nodes.count == 1 && other->nodes.count == 1 &&
        reinterpret_cast<cf_p_node*>(p->nodes.first)->node.node_id ==
            reinterpret_cast<cf_p_node*>(other->nodes.first)->node.node_id) {
      error(log, p,
            cf_pkg_text("Package \"%s\" has a DIFFERENT_NODE dependency on package \"%s\" configured. Dependencies "
                        "with a location of DIFFERENT_NODE are invalid across packages with nodelists containing only "
                        "the same single node.\n",
                        name, oname),
            cf_pkg_text("Package \"%s\" has \"Different Node\" dependency on package \"%s\" configured. Dependencies "
                        "with a location of \"Different Node\" are invalid across packages with nodelists containing "
                        "only the same single node.\n",
                        name, oname));
      rc = -1;
    }
    if (!exclusionary(d) && (location(d) & BCONFIG_DEP_SAME_NODE) && !cf_pkg_all_nodes(other) &&
        check_same_node(new_c, old_c, p, other, log) != 0) {
      errno = EINVAL;
      return -1;
    }
  }
  if (check_for_dependency_cycle(new_c, p, buf, log) != 0 || check_for_priority_uniqueness_in_cl(new_c, p, log) != 0)
    rc = -1;
  if (rc != 0) errno = EINVAL;
  return rc;
}
