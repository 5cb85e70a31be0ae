#include "config/model/cf_halt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "utils/com/cf_lock.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

cf_halt_ops cf_halt_requests{};
int cf_halt_settle_ms = 3000;
int cf_halt_wait_s = 60;

namespace {

const char kTryLater[] = "Unable to halt cluster services at this time.  Please try again later.\n";
const char kMayNotHave[] = "Halt operation may not have succeeded. Check the syslog file for information.\n";

#define NOTE(...) cl_clog(log, CL_LOG_USER_MSG, 0, CL_MOD_CNF, __VA_ARGS__)
#define IERR(...) cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, __VA_ARGS__)
#define EERR(...) cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, __VA_ARGS__)

uint32_t node_id(const cf_node* n) { return ntohl(n->node.node_id); }
uint32_t type_of(const pkg* p) { return ntohl(p->pkg.flags); }
bool is_smn(const pkg* p) { return (type_of(p) & CF_PKG_TYPE_SYSTEM_MULTI_NODE) != 0; }
bool is_mn(const pkg* p) { return (type_of(p) & CF_PKG_TYPE_MULTI_NODE) != 0; }
bool is_failover(const pkg* p) { return !is_smn(p) && !is_mn(p); }
const char* pname(const pkg* p) { return p->pkg.pkg_name; }

// A request whose table entry is unset fails as a refused audit does.
int unset(cl_clogh* log) {
  IERR(kTryLater);
  return -1;
}

struct Halt {
  cl_com_handle* h = nullptr;
  cl* c = nullptr;
  int verbose = 0, force = 0, detach = 0, preview = 0, local_halt = 0;
  const char* audit = "";
  const char* command = "";
  cl_clogh* log = nullptr;
  std::vector<cf_node*> halting;   // the halt list
  std::vector<cf_node*> pkg_nodes; // the nodes whose packages are handled
  std::vector<std::string> detach_texts;
  std::vector<std::string> halted_pkgs;    // halted by this call
  std::set<std::string> disabled_on;       // nodes with packages disabled by this call
  bool halting_node(uint32_t id) const {
    for (cf_node* n : halting)
      if (node_id(n) == id) return true;
    return false;
  }
  // After a failure past the disabling: what this call left behind.
  void name_leftovers() {
    if (!halted_pkgs.empty()) {
      std::string s;
      for (auto& n : halted_pkgs) s += (s.empty() ? "" : " ") + n;
      EERR("Packages halted by this operation: %s\n", s.c_str());
    }
    if (!disabled_on.empty()) {
      std::string s;
      for (auto& n : disabled_on) s += (s.empty() ? "" : " ") + n;
      EERR("Packages remain disabled on nodes: %s\n", s.c_str());
    }
  }
};

int detach_checks(Halt& k) {
  cl_clogh* log = k.log;
  int result = 0;
  auto refuse = [&] {
    errno = EBUSY;
    result = 1;
  };
  for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
    if (is_smn(p)) {
      if (strcmp(pname(p), "HM-CFS-pkg") == 0)
        EERR("%s -d is not supported with CFS package %s configuredin the cluster.\n", k.command, pname(p));
      else
        EERR("%s -d is not supported with System Multi Node package %s configured in the cluster.\n", k.command,
             pname(p));
      refuse();
      continue;
    }
    for (cf_node* n : k.halting) {
      if (cf_package_using_node(p, node_id(n)) != 1) continue;
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Package %s is not down on %s.\n", pname(p), n->node.node_name);
      cf_p_node* e = cf_lookup_p_node(p, node_id(n));
      uint32_t f = e != nullptr ? e->flags : 0;
      if (f & 0x6738) {
        EERR("%s -d is not allowed while package %s is changing its state on node %s.\n", k.command, pname(p),
             n->node.node_name);
        refuse();
      } else if ((p->flags & CF_PKG_MAINTENANCE) && (f & 0x4)) {
        EERR("%s -d is not allowed while package %s is in package maintenance mode.\n", k.command, pname(p));
        EERR("Package %s must be taken out of package maintenance mode in order to proceed with %s -d.\n", pname(p),
             k.command);
        refuse();
      } else if (p->online_reconfig_failed == 1 && e != nullptr && e->online_mod_failed == 1) {
        EERR("%s -d is not allowed while package %s's earlier online reconfiguration had failed.\n", k.command,
             pname(p));
        EERR("Package %s must be halted/restarted after fixing the errors encountered in order to proceed with "
             "%s -d.\n",
             pname(p), k.command);
        refuse();
      } else if (!(type_of(p) & CF_PKG_TYPE_MODULAR) && (f & 0x4)) {
        EERR("%s -d is not supported with legacy package %s.\n", k.command, pname(p));
        EERR("Package %s must be halted in order to proceed with %s -d.\n", pname(p), k.command);
        refuse();
      } else if (is_mn(p) && (f & 0x4) && p->attributes != nullptr) {
        const char* mode = yo_get_string(p->attributes, "pkg_pr_mode");
        if (mode != nullptr && strcmp(mode, "pr_enabled") == 0) {
          yo* pv = yo_get_yo(p->attributes, "pv");
          if (pv != nullptr && yo_list_size(pv) > 0) {
            EERR("%s -d is not allowed with multi node package %s as it is configured with a physical "
                 "volume(PV) and persistent reservation is enabled.\n",
                 k.command, pname(p));
            EERR("Package %s must be halted in order to proceed with %s -d.\n", pname(p), k.command);
          }
          refuse();
        }
      }
    }
  }
  return result;
}

int packages_running(Halt& k) {
  cl_clogh* log = k.log;
  int running = 0;
  for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
    if (is_smn(p)) continue;
    for (cf_node* n : k.halting) {
      cf_p_node* e = cf_lookup_p_node(p, node_id(n));
      if (e == nullptr) continue;
      if ((p->flags2 & 0x4) && (e->flags & 0x40000)) {
        if (!k.detach)
          cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                  "Package %s is aborted on node %s. Use -f option to forcefully halt the cluster/nodes including "
                  "halting the packages.\n",
                  pname(p), n->node.node_name);
        else
          EERR("Cannot use detach option as package %s is aborted on node %s. Use hxpkgstop command to halt the "
               "package and then issue appropriate command to detach node/cluster.\n",
               pname(p), n->node.node_name);
        return 1;
      }
      if (cf_package_using_node(p, node_id(n)) != 1) continue;
      running++;
      if (!k.detach) {
        IERR("Package %s is still running on %s.\n", pname(p), n->node.node_name);
      } else if (k.preview) {
        printf("package:%s|node:%s|action=%s\n", pname(p), n->node.node_name, "detaching");
      } else {
        char text[4096];
        if (is_failover(p)) {
          NOTE("Detaching package %s. \n", pname(p));
          snprintf(text, sizeof text, "Successfully detached package %s.\n", pname(p));
        } else {
          NOTE("Detaching package %s on node %s. \n", pname(p), n->node.node_name);
          snprintf(text, sizeof text, "Successfully detached package %s on node %s.\n", pname(p),
                   n->node.node_name);
        }
        k.detach_texts.push_back(text);
      }
      if (is_failover(p)) break;
    }
  }
  if (k.detach || running == 0) return 0;
  NOTE("Use the -f option to forcefully halt the cluster/node including halting packages.\n");
  return 1;
}

int packages_need_cleanup(Halt& k) {
  cl_clogh* log = k.log;
  int result = 0;
  for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
    if (!is_mn(p)) continue;
    for (cf_node* n : k.halting) {
      if (cf_package_node_clean(p, node_id(n)) != 0) continue;
      const char* nn = n->node.node_name;
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Unable to halt the cluster: package %s requires cleanup on node %s.\n",
              pname(p), nn);
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
              "Ensure that all package components are halted and run\n  hxpkgset -e -n %s %s\nto allow the node to "
              "halt.\n",
              nn, pname(p));
      cf_p_node* e = cf_lookup_p_node(p, node_id(n));
      if (e != nullptr && (e->flags & 0x800))
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
                "To prevent package %s from restarting, run\n  hxpkgstop -n %s %s\nbefore running the above hxpkgset "
                "command\n",
                pname(p), nn, pname(p));
      result = 1;
    }
  }
  return result;
}

void run_preview(Halt& k, const char* const* names, int count) {
  cf_adjust_c_cl(k.c, k.log);
  if (!k.detach)
    for (cf_node* n = cf_next_named_node(k.c, nullptr, names, count); n != nullptr;
         n = cf_next_named_node(k.c, n, names, count)) {
      n->flags &= ~(0x10u | 0x20u | 0x40u | 0x2u | 0x4u);
      n->flags |= 0x2u;
    }
  for (pkg* p : cf_each<pkg>(k.c->pkgs))
    for (cf_p_node* e : cf_each<cf_p_node>(p->nodes))
      if (e->flags & 0x20000) e->flags &= ~0x400u;
  setup_node_availability(k.c, 1, k.log);
  cf_pe_eval(k.c, stdout, k.log);
  fflush(stdout);
}

int disable_packages(Halt& k) {
  cl_clogh* log = k.log;
  NOTE("Disabling all packages from starting on nodes to be halted.\n");
  for (cf_node* n : k.halting) {
    if (k.verbose) NOTE("Disabling all packages from running on %s.\n", n->node.node_name);
    for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
      if (is_smn(p) || cf_lookup_p_node(p, node_id(n)) == nullptr) continue;
      if (cf_halt_requests.disable_node == nullptr) return unset(log);
      int rc = cf_halt_requests.disable_node(k.h, k.c, n, p, log);
      if (rc != 0) return rc;
      k.disabled_on.insert(n->node.node_name);
    }
  }
  NOTE("Warning:  Do not modify or enable packages until the halt operation is completed.\n");
  return 0;
}

// The marked packages of one group, enabled again.
int enable_group(Halt& k, const std::vector<pkg*>& group) {
  cl_clogh* log = k.log;
  if (group.empty()) return 0;
  if (cf_halt_requests.oldest_hm_version == nullptr) return unset(log);
  const char* oldest = cf_halt_requests.oldest_hm_version(k.c, log);
  if (oldest != nullptr && version_compare(oldest, "A.12.00.00") < 0) {
    if (cf_halt_requests.enable_pkg == nullptr) return unset(log);
    int result = 0;
    for (;;) {
      // Strongest priority first: the lowest non-zero number, 0 last.
      pkg* best = nullptr;
      for (pkg* p : group) {
        if (p->flags & CF_PKG_HALT_REENABLED) continue;
        uint32_t pr = ntohl(p->pkg.priority), bp = best ? ntohl(best->pkg.priority) : 0;
        if (best == nullptr || (pr != 0 && (bp == 0 || pr < bp))) best = p;
      }
      if (best == nullptr) break;
      best->flags |= CF_PKG_HALT_REENABLED;
      if (k.verbose) NOTE("Enabling switching for Package %s.\n", pname(best));
      int rc = cf_halt_requests.enable_pkg(k.h, k.c, best, k.audit, log);
      if (rc != 0) result = rc;
    }
    return result;
  }
  if (cf_halt_requests.enable_pkgs_yo == nullptr) return unset(log);
  std::vector<const char*> names;
  for (pkg* p : group) names.push_back(pname(p));
  return cf_halt_requests.enable_pkgs_yo(k.h, k.c, names.data(), static_cast<int>(names.size()), k.verbose,
                                         k.audit, 0, log);
}

int re_enable_packages(Halt& k) {
  std::vector<pkg*> plain, min_node;
  for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
    if (!(p->flags & CF_PKG_HALT_DISABLED)) continue;
    (type_of(p) & CF_PKG_TYPE_MIN_NODE ? min_node : plain).push_back(p);
  }
  int rc = enable_group(k, plain);
  if (rc != 0) return rc;
  return enable_group(k, min_node);
}

int halt_packages(Halt& k) {
  cl_clogh* log = k.log;
  cf_halt_ops& ops = cf_halt_requests;
  int size = static_cast<int>(k.c->pkgs.count) + 1;
  std::vector<pkg*> list(static_cast<size_t>(size), nullptr);
  auto has = [&](pkg* p) { return std::find(list.begin(), list.end(), p) != list.end(); };
  // 1. What to halt.
  for (pkg* p : cf_each<pkg>(k.c->pkgs)) {
    if (is_smn(p)) continue;
    for (cf_node* n : k.pkg_nodes) {
      cf_p_node* e = cf_lookup_p_node(p, node_id(n));
      if (e == nullptr) continue;
      if (is_mn(p)) {
        if (cf_package_using_node(p, node_id(n)) != 1) continue;
        if (ops.get_running_dependents_deep == nullptr) return unset(log);
        ops.get_running_dependents_deep(k.c, p, p, n, list.data(), size, log);
        continue;
      }
      if (p->flags & (0x1u | 0x2u | 0x100u)) break;
      if (p->current_owner == CF_PKG_NO_OWNER) {
        IERR("Package %s has no current owner.\n", pname(p));
        return -1;
      }
      if (p->current_owner != node_id(n)) continue;
      if ((e->flags & 0x10000) && !has(p)) {
        auto slot = std::find(list.begin(), list.end(), nullptr);
        if (slot == list.end()) {
          IERR("Too many packages to halt.\n");
          return -1;
        }
        *slot = p;
      }
      if (ops.get_running_dependents_deep == nullptr) return unset(log);
      ops.get_running_dependents_deep(k.c, p, p, n, list.data(), size, log);
      break;
    }
  }
  std::vector<pkg*> todo;
  for (pkg* p : list) {
    if (p == nullptr) break;
    todo.push_back(p);
  }
  // 2. No automatic failover meanwhile.
  bool said = false;
  for (pkg* p : todo) {
    if (!is_failover(p) || !(p->flags & CF_PKG_SWITCHING)) continue;
    if (!said) cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Disabling automatic failover for failover packages to be halted.\n");
    said = true;
    cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF, "hxnodedown: disabling package %s\n", pname(p));
    if (k.local_halt) continue;
    if (ops.disable_pkg == nullptr) return unset(log);
    if (ops.disable_pkg(k.h, k.c, p, k.audit, log) == 0) p->flags |= CF_PKG_HALT_DISABLED;
  }
  said = false;
  for (pkg* p : todo) {
    if (!is_failover(p)) continue;
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      if (!(ntohl(d->dep.flags) & BCONFIG_DEP_DOWN)) continue;
      pkg* q = cf_lookup_package(k.c, ntohl(d->dep.pkg_id));
      if (q == nullptr || !(q->flags & CF_PKG_SWITCHING) || (q->flags & CF_PKG_HALT_DISABLED)) continue;
      if (!said)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                "Disabling automatic failover for exclusionary dependencies of failover packages being halted\n");
      said = true;
      cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
              "hxnodedown: Disabling automatic failover for package %s because it has an exclusionary dependency on "
              "package %s which is being halted.\n",
              pname(q), pname(p));
      if (ops.disable_pkg == nullptr) return unset(log);
      if (ops.disable_pkg(k.h, k.c, q, k.audit, log) == 0) q->flags |= CF_PKG_HALT_DISABLED;
    }
  }
  // 3. Dependents first, pass after pass.
  for (pkg* p : todo) p->flags &= ~CF_PKG_HALT_DONE;
  for (cf_node* n : k.pkg_nodes) {
    std::vector<bool> done(todo.size(), false);
    for (;;) {
      int halted = 0, held = 0;
      std::vector<std::pair<size_t, std::string>> held_by;
      for (size_t i = 0; i < todo.size(); i++) {
        pkg* p = todo[i];
        if ((p->flags & CF_PKG_HALT_DONE) || done[i]) continue;
        if (is_mn(p) && cf_package_using_node(p, node_id(n)) != 1) {
          done[i] = true;
          continue;
        }
        cf_node* on = is_mn(p) ? n : cf_lookup_node(k.c, p->current_owner);
        if (on == nullptr) {
          IERR("Package %s has no current owner.\n", pname(p));
          return -1;
        }
        if (ops.check_dependents_down == nullptr) return unset(log);
        char buf[1024] = "";
        if (ops.check_dependents_down(k.c, p, on, buf, sizeof buf, log) != 0) {
          held++;
          held_by.emplace_back(i, buf);
          continue;
        }
        if (ops.halt_pkg == nullptr) return unset(log);
        const char* nn = on->node.node_name;
        int rc = ops.halt_pkg(k.h, k.c, p, &nn, 1, nullptr == k.audit ? "" : k.audit, k.local_halt, log);
        if (rc != 0) {
          p->flags &= ~CF_PKG_HALT_DISABLED;
          re_enable_packages(k);
          k.name_leftovers();
          return rc;
        }
        k.halted_pkgs.push_back(pname(p));
        if (is_failover(p)) p->flags |= CF_PKG_HALT_DONE;
        done[i] = true;
        halted++;
      }
      if (held == 0) break;
      if (halted == 0) {
        // A dependent outside the list stays up: no later pass can help.
        for (auto& [i, deps] : held_by)
          EERR("Unable to halt package %s on %s: its dependent %s is still up.\n", pname(todo[i]),
               n->node.node_name, deps.c_str());
        int rc = re_enable_packages(k);
        (void)rc;
        k.name_leftovers();
        return 1;
      }
    }
  }
  return 0;
}

int group_members_running(Halt& k) {
  cl_clogh* log = k.log;
  if (cf_halt_requests.gms_member_node_ids == nullptr) return unset(log);
  std::vector<uint32_t> ids(1024);
  int count = 0;
  if (cf_halt_requests.gms_member_node_ids(k.h, ids.data(), static_cast<int>(ids.size()), &count, log) != 0) {
    IERR("Failed to get info about groups from CDB.\n");
    return 1;
  }
  for (int i = 0; i < count && i < static_cast<int>(ids.size()); i++) {
    for (cf_node* n : k.halting)
      if (node_id(n) == ids[i]) {
        IERR("The group member is still running on %s.\n", n->node.node_name);
        NOTE("Use the -f option to forcefully halt the cluster/node including halting group members.\n");
        return 1;
      }
  }
  return 0;
}

void ignore_terminal_signals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTSTP, SIGQUIT, SIGTERM}) sigaction(s, &sa, nullptr);
}

}  // namespace

int cf_halt_nodes(cl_com_handle* h, cl* c, const char* const* names, int count, int verbose, int force, int detach,
                  const char* audit, int preview, const char* command, int local_halt, cl_clogh* log) {
  if (c == nullptr || count < 0) {
    errno = EINVAL;
    return 1;
  }
  // 1.
  if (!(c->flags & CF_CL_UP)) {
    NOTE("The cluster currently does not appear to be active.\n");
    NOTE("Cluster may be active on other nodes.\n");
    return 0;
  }
  Halt k;
  k.h = h;
  k.c = c;
  k.verbose = verbose;
  k.force = force;
  k.detach = detach;
  k.preview = preview;
  k.local_halt = local_halt;
  k.audit = audit != nullptr ? audit : "";
  k.command = command != nullptr ? command : "";
  k.log = log;
  int unreachable = 0;
  bool detached_on_halted = false;
  // 2.
  for (cf_node* n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
       n = cf_next_named_node(c, n, names, count)) {
    if (n->flags & CF_NODE_CLUSTER_RUNNING) {
      k.halting.push_back(n);
      k.pkg_nodes.push_back(n);
    } else if (n->flags & CF_NODE_EXPIRED) {
      NOTE("Unable to halt the node %s.\n", n->node.node_name);
      NOTE("Node %s is not reachable.\n", n->node.node_name);
      unreachable = -1;
    } else {
      if (force) {
        bool detached = false;
        for (pkg* p : cf_each<pkg>(c->pkgs)) {
          cf_p_node* e = cf_lookup_p_node(p, node_id(n));
          if (e != nullptr && (e->flags & 0x20000)) detached = true;
        }
        if (detached) {
          k.pkg_nodes.push_back(n);
          detached_on_halted = true;
        }
      }
      if (verbose) NOTE("Node %s is already halted.\n", n->node.node_name);
    }
  }
  auto finish_without_halt = [&] {
    if (unreachable == 0)
      NOTE("Successfully halted all nodes specified.\n");
    else
      IERR(kMayNotHave);
    return unreachable;
  };
  // 3.
  if (k.halting.empty() && !detached_on_halted) return finish_without_halt();
  // 4.
  if (!k.halting.empty()) {
    if (detach && detach_checks(k) != 0) return 1;
    if (!force && packages_running(k) != 0) return 1;
    if (packages_need_cleanup(k) != 0) return 1;
    if (preview) {
      run_preview(k, names, count);
      return 0;
    }
    ignore_terminal_signals();
    for (cf_node* n : k.halting) {
      // The node's release as the record holds it: nodes from A.11.14.02 on log the audit text.
      if (n->hm_version[0] != '\0' && version_compare(n->hm_version, "A.11.14.02") < 0) continue;
      if (cf_halt_requests.log_audit_msg == nullptr) return unset(log);
      int rc = cf_halt_requests.log_audit_msg(h, n->node.node_name, k.audit, log);
      if (rc != 0) {
        IERR(kTryLater);
        return rc;
      }
    }
    int rc = disable_packages(k);
    if (rc != 0) {
      k.name_leftovers();
      return rc;
    }
  }
  // 5.
  if (!detach) {
    int rc = halt_packages(k);
    if (rc != 0) return rc;
    rc = re_enable_packages(k);
    if (rc != 0) {
      k.name_leftovers();
      return rc;
    }
  }
  // 6.
  if (k.halting.empty()) return finish_without_halt();
  // 7.
  cl_com_handle* local = nullptr;
  bool cluster_locked = false;
  cf_node* me = cf_lookup_local_node(c);
  if (me != nullptr && (me->flags & CF_NODE_CLUSTER_RUNNING)) {
    local = cl_com_open_node(h, me->node.node_name, nullptr, log);
    if (local == nullptr) {
      IERR("Unable to initialize communication to node %s\n", me->node.node_name);
      k.name_leftovers();
      return 1;
    }
    if (cf_lock_node(local, log) != 0) {
      IERR(kTryLater);
      k.name_leftovers();
      cl_com_close_node(local);
      return 16;
    }
  } else {
    if (h == nullptr || cf_lock_cluster(h, CF_LOCK_SKIP_UNREACHABLE | CF_LOCK_SKIP_HELD, log) != 0 ||
        cf_any_nodes_locked(h, log) != 1) {
      IERR(kTryLater);
      k.name_leftovers();
      return 16;
    }
    cluster_locked = true;
  }
  auto release = [&](int result) {
    if (local != nullptr) {
      cf_unlock_node(local, log);
      cl_com_close_node(local);
    } else if (cluster_locked) {
      cf_unlock_cluster(h, log);
    }
    return result;
  };
  // 8.
  if (!force && group_members_running(k) != 0) {
    k.name_leftovers();
    return release(1);
  }
  // 9.
  if (k.halting.size() > 1) NOTE("This operation may take some time.\n");
  // 10.
  char online[41] = "";
  if (h != nullptr) cl_com_get_target_name(h, CL_COM_ONLINE_TARGET, online, sizeof online);
  std::vector<cf_node*> order;
  cf_node* last = nullptr;
  for (cf_node* n : k.halting) {
    if (online[0] != '\0' && strcmp(n->node.node_name, online) == 0)
      last = n;
    else
      order.push_back(n);
  }
  if (last != nullptr) order.push_back(last);
  for (cf_node* n : order) {
    if (cf_halt_requests.private_halt_node == nullptr) {
      unset(log);
      k.name_leftovers();
      return release(-1);
    }
    int rc = cf_halt_requests.private_halt_node(h, c, n, force, detach, k.audit, log);
    if (rc != 0) {
      k.name_leftovers();
      return release(rc);
    }
  }
  // 11.
  if (cf_halt_settle_ms > 0) usleep(static_cast<useconds_t>(cf_halt_settle_ms) * 1000);
  std::vector<const char*> halted_names;
  for (cf_node* n : k.halting) halted_names.push_back(n->node.node_name);
  int wait = cf_halt_requests.wait_for_stable_nodes == nullptr
                 ? unset(log)
                 : cf_halt_requests.wait_for_stable_nodes(c, halted_names.data(),
                                                          static_cast<int>(halted_names.size()), 2,
                                                          cf_halt_wait_s, verbose, log);
  // 12.
  if (wait != 0 || unreachable != 0) {
    IERR(kMayNotHave);
    return release(wait != 0 ? wait : unreachable);
  }
  for (const std::string& t : k.detach_texts) NOTE("%s", t.c_str());
  NOTE("Successfully halted all nodes specified.\n");
  NOTE("Halt operation complete.\n");
  return release(0);
}
