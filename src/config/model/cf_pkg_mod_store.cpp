// Changing a stored package object by object: the package value and texts
// are rewritten when they differ, and each list is reconciled with the
// stored children of its container in two passes (match and update or
// add; then delete what the record no longer has).  See cf_store.h.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_pkg_store_util.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_yo_text.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo_text.h"

using namespace cf_pkg_store;

namespace {

#define CNF CL_MOD_CNF

constexpr size_t kMaxCriteria = 52;
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// An owned object set, released on scope exit.
struct Set {
  cl_config_object_set* s = nullptr;
  ~Set() {
    if (s != nullptr) cl_config_destroy_object_set(s);
  }
  cl_config_object* first() const { return s != nullptr ? cl_config_first_object(s) : nullptr; }
  // Takes the first object out (owned by the caller).
  cl_config_object* take() {
    cl_config_object* o = first();
    if (o != nullptr) cl_config_remove_object(s, o);
    return o;
  }
};

// Children of path: 1 with the set, 0 when none are stored, -1 on failure.
int kids(cl_config_handle* h, const std::string& path, Set& out, cl_clogh* log) {
  out.s = cl_config_justkids_lookup(h, path.c_str(), log);
  if (out.s != nullptr) return 1;
  return errno == ENOENT || errno == CDB_E_NO_KIDS ? 0 : -1;
}

std::string name_of(const cl_config_object* co) {
  const char* n = cl_config_get_name(co);
  return n != nullptr ? n : "";
}

std::vector<unsigned char> value_of(const cl_config_object* co) {
  const auto* v = static_cast<const unsigned char*>(cl_config_get_value(co));
  int n = cl_config_get_value_size(co);
  if (v == nullptr || n <= 0) return {};
  return std::vector<unsigned char>(v, v + n);
}

// Word i of a stored value in host order (0 past its end).
uint32_t word(const std::vector<unsigned char>& v, size_t offset) {
  return v.size() >= offset + 4 ? hm_get_be32(&v[offset]) : 0;
}

using cf_store_detail::encoded;

int update(cl_config_object* co, const std::vector<unsigned char>& v, size_t n, cl_config_handle* h, cl_clogh* log) {
  return cf_update_object(v.data(), static_cast<int>(n), co, h, log);
}

// The first object that co links to: 1 and *out, 0 when none (no links),
// -1 on another failure.
int first_link(cl_config_handle* h, const std::string& path, cl_config_object** out, cl_clogh* log) {
  *out = nullptr;
  cl_config_object_set* s = cl_config_lookup_links(h, path.c_str(), 1, log);
  if (s == nullptr) return errno == CDB_E_NO_LINK ? 0 : -1;
  cl_config_object* o = cl_config_first_object(s);
  if (o != nullptr) cl_config_remove_object(s, o);
  cl_config_destroy_object_set(s);
  *out = o;
  return o != nullptr ? 1 : 0;
}

std::string node_name_of(const cf_node* n) { return std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name)); }

std::string stored_node_name(const cl_config_object* node_obj) {
  auto v = value_of(node_obj);
  if (v.size() < 8 + 40) return "";
  const char* t = reinterpret_cast<const char*>(&v[8]);
  return std::string(t, strnlen(t, 40));
}

const char* text_or(const char* s) { return s != nullptr ? s : ""; }

// The first stored child whose value starts with the word id.
cl_config_object* find_by_id(const Set& stored, uint32_t id) {
  for (cl_config_object* k = stored.first(); k != nullptr; k = cl_config_next_object(k))
    if (word(value_of(k), 0) == id) return k;
  return nullptr;
}

// What a list's reconciler logs when it reads the stored children of the
// list's container.
struct ListTexts {
  const char* lookup_failed;  // (container)
  const char* none_stored;
  const char* none_anywhere;  // (package, or the resource's path)
};

// Reads the stored children of container into stored.  0, with *done when
// neither the record (empty) nor the database holds any: nothing to do;
// -1 when the lookup failed.  Each case logged.
int open_list(cl_config_handle* h, const std::string& container, bool empty, const std::string& who,
              const ListTexts& t, Set& stored, bool* done, cl_clogh* log) {
  *done = false;
  int r = kids(h, container, stored, log);
  if (r < 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, t.lookup_failed, container.c_str());
    return -1;
  }
  if (r == 0) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s", t.none_stored);
    if (empty) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, t.none_anywhere, who.c_str());
      *done = true;
    }
  }
  return 0;
}

// One log line of a list's reconciler.
struct Line {
  int category, level;
  const char* fmt;  // (element, package); a text may show the element only
};

// Deletes the stored child k of a list, announced by deleting.  On failure
// k is released and failed logged.  0 or -1.
int delete_child(cl_config_object* k, const std::string& element, const std::string& name, const Line& deleting,
                 const Line& failed, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, deleting.category, deleting.level, CNF, deleting.fmt, element.c_str(), name.c_str());
  if (cf_delete_object(k, h, log) == 0) return 0;
  cl_config_destroy_object(k);
  cl_clog(log, failed.category, failed.level, CNF, failed.fmt, element.c_str(), name.c_str());
  return -1;
}

// What the package's IPv4 and IPv6 subnet lists differ in.
struct SubnetList {
  const char* no_container;   // (package): no entry in the record, no container stored
  const char* none_stored;    // the container holds no entry
  const char* none_anywhere;  // (package)
  const char* network;        // the cluster's subnet objects: their path up to the address
  const char* deleting;       // (subnet, package)
  const char* unlink_failed;  // (cluster subnet path, error text)
};

const SubnetList kSubnets{
    "No subnet specified in the package ASCII file and no abstract object for subnets in the configuration database "
    "for package %s.\n",
    "No subnets specified in the configuration database.\n",
    "No subnet specified in the package ASCII file or in the configuration database for package %s.\n",
    "/networks/ip/subnets/",
    "Deleting subnet %s from package %s\n",
    "Failed to delete subnet %s from package configuration.\n",
};
const SubnetList kSubnet6s{
    "No IPv6 subnet specified in the package ASCII file and no abstract object for subnet6s in the configuration "
    "database for package %s.\n",
    "No IPv6 subnets specified in the configuration database.\n",
    "No IPv6 subnet specified in the package ASCII file or in the configuration database for package %s.\n",
    "/networks/ip6/subnets/",
    "Deleting IPv6 subnet %s from package %s\n",
    "Failed to delete IPv6 subnet %s from package configuration.(%s)\n",
};

// Makes sure the package's container of a subnet list exists (created when
// the record has entries) and reads its entries into stored.  0, with
// *done when neither the record (empty) nor the database holds any: nothing
// to do; otherwise the failed step's result.  Each case logged.
int open_subnets(cl_config_handle* h, const std::string& container, bool empty, const std::string& name,
                 const SubnetList& l, Set& stored, bool* done, cl_clogh* log) {
  *done = false;
  cl_config_object* co = nullptr;
  int lr = cf_config_lookup(container.c_str(), h, &co, log);
  cl_config_destroy_object(co);
  if (lr != 0 && lr != ENOENT) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup object %s in CDB. Error return is %d\n", container.c_str(),
            lr);
    return lr;
  }
  if (lr == ENOENT) {
    if (empty) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, l.no_container, name.c_str());
      *done = true;
      return 0;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Abstract object %s does not exist in CDB. We will create it now.\n",
            container.c_str());
    cl_config_object* made = nullptr;
    int cr = cf_create_object(container.c_str(), nullptr, 0, &made, h, log);
    cl_config_destroy_object(made);
    if (cr != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create abstract object %s in CDB. Error return is %d\n",
              container.c_str(), cr);
      return cr;
    }
  }
  std::string pattern = container + "/*";
  stored.s = cl_config_lookup(h, pattern.c_str(), 0, log);
  if (stored.s == nullptr) {
    if (errno != ENOENT) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup %s in configuration database.\n", pattern.c_str());
      return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s", l.none_stored);
    if (empty) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, l.none_anywhere, name.c_str());
      *done = true;
    }
  }
  return 0;
}

// Deletes the stored entry k (released either way) of the subnet text after
// unlinking the package's container from the cluster's subnet object.  0 or
// -1, logged.
int drop_subnet(cl_config_object* k, const std::string& container, const std::string& text, const std::string& name,
                const SubnetList& l, cl_config_handle* h, cl_clogh* log) {
  std::string target = l.network + text;
  cl_clog(log, CL_LOG_ACTION, 1, CNF, l.deleting, text.c_str(), name.c_str());
  cl_config_object* src = stand_in(container);
  int ur = src != nullptr ? cf_config_unlink(target.c_str(), src, h, log) : -1;
  int e = errno;
  cl_config_destroy_object(src);
  if (ur != 0) {
    cl_config_destroy_object(k);
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, l.unlink_failed, target.c_str(), strerror(e));
    return -1;
  }
  if (cf_delete_object(k, h, log) != 0) {
    cl_config_destroy_object(k);
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to delete subnet %s from package %s configuration\n", text.c_str(),
            name.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int cf_del_a_pkg_node(cl_config_object* child, cl_config_handle* h, cl_clogh* log) {
  std::string path = name_of(child);
  cl_config_object* target = nullptr;
  int r = first_link(h, path, &target, log);
  if (r <= 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF,
            r == 0 ? "Package node object %s was not linked to a cluster node object.\n"
                   : "Failed to lookup linked object for object %s in CDB.\n",
            path.c_str());
    return -1;
  }
  std::string tpath = name_of(target);
  uint32_t cid = word(value_of(child), 0), nid = word(value_of(target), 0);
  if (cid != nid) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF,
            "Package node object %s has node ID %d and is linked to cluster node object %s which has node ID %d.\n",
            path.c_str(), static_cast<int>(cid), tpath.c_str(), static_cast<int>(nid));
    cl_config_destroy_object(target);
    return -1;
  }
  int rc = cl_config_unlink(h, target, child, log);
  int e = errno;
  cl_config_destroy_object(target);
  if (rc != 0) {
    if (e != ENXIO) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to unlink Package node object %s from cluster node object %s.\n",
              path.c_str(), tpath.c_str());
      return -1;
    }
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Link between %s and %s has been removed earlier.\n", path.c_str(),
            tpath.c_str());
  }
  if (cf_delete_object(child, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete package node object %s in CDB.\n", path.c_str());
    return -1;
  }
  return 0;
}

int cf_mod_pkg_nodes(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p);
  Set stored;
  if (kids(h, pkg_path(p) + "/nodes", stored, log) < 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup package node for package %s in CDB.\n", name.c_str());
    return -1;
  }
  bool announced = false;
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
    uint32_t id = ntohl(e->node.node_id);
    cf_node* cn = cf_lookup_node(c, id);
    if (cn == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to find node in cluster.\n");
      return -1;
    }
    std::string nn = node_name_of(cn);
    cl_config_object* match = nullptr;
    for (cl_config_object* k = stored.first(); k != nullptr && match == nullptr; k = cl_config_next_object(k)) {
      if (word(value_of(k), 0) != id) continue;
      cl_config_object* t = nullptr;
      if (first_link(h, name_of(k), &t, log) <= 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to find cluster node object for package node %s.\n",
                name_of(k).c_str());
        return -1;
      }
      if (stored_node_name(t) == nn) match = k;
      cl_config_destroy_object(t);
    }
    if (match != nullptr) {
      auto sv = value_of(match);
      if (word(sv, 8) != ntohl(e->node.order)) {
        if (!announced)
          cl_clog(log, CL_LOG_ACTION, 1, CNF, "Modifying the node order for node %s in package %s\n", nn.c_str(),
                  name.c_str());
        announced = true;
        auto v = encoded(e->node, encode_bconfig_p_node);
        if (update(match, v, v.size(), h, log) != 0) {
          cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update value for package node %s.\n", nn.c_str());
          return -1;
        }
      }
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding node %s to package %s\n", nn.c_str(), name.c_str());
    if (cf_add_a_pkg_node(c, p, e, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add node ID %d to package %s in modifying package configuration.\n",
              static_cast<int>(id), name.c_str());
      return -1;
    }
  }
  while (cl_config_object* k = stored.take()) {
    cl_config_object* t = nullptr;
    int r = first_link(h, name_of(k), &t, log);
    if (r <= 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF,
              r == 0 ? "Package node object %s was not linked to a cluster node object.\n"
                     : "No object is linked from package node object %s in CDB.\n",
              name_of(k).c_str());
      cl_config_destroy_object(k);
      return -1;
    }
    std::string linked = stored_node_name(t);
    cl_config_destroy_object(t);
    uint32_t id = word(value_of(k), 0);
    bool kept = false;
    for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
      if (ntohl(e->node.node_id) != id) continue;
      cf_node* cn = cf_lookup_node(c, id);
      if (cn == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to find node in cluster.\n");
        cl_config_destroy_object(k);
        return -1;
      }
      kept |= node_name_of(cn) == linked;
    }
    if (kept) {
      cl_config_destroy_object(k);
      continue;
    }
    cl_clog(log, CL_LOG_EVENT, 1, CNF, "Deleting node %s from package %s\n", last_element(name_of(k).c_str()).c_str(),
            name.c_str());
    if (cf_del_a_pkg_node(k, h, log) != 0) {
      cl_config_destroy_object(k);
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF,
              "Failed to delete node ID %d from package %s in modifying package configuration.\n", static_cast<int>(id),
              name.c_str());
      return -1;
    }
  }
  return 0;
}

int cf_mod_pkg_weight(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/weights";
  const ListTexts texts{"Failed to lookup first level objects for %s in configuration database.\n",
                        "No weight specified in the configuration database.\n",
                        "No weight specified in the package ASCII file or in the configuration database for package %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, p->weights.first == nullptr, name, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  std::set<std::string> matched;
  for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights)) {
    std::string wn = text_or(w->name);
    cl_config_object* match = nullptr;
    for (cl_config_object* k = stored.first(); k != nullptr; k = cl_config_next_object(k))
      if (last_element(name_of(k).c_str()) == wn) match = k;
    auto v = encoded(w->weight, encode_bconfig_weight);
    if (match != nullptr) {
      matched.insert(wn);
      auto sv = value_of(match);
      bool same = sv.size() == v.size() && memcmp(sv.data() + 4, v.data() + 4, v.size() - 4) == 0;
      if (same) continue;
      cl_clog(log, CL_LOG_ACTION, 0, CNF, "Modifying the parameters for weight %s in package %s\n", wn.c_str(), name.c_str());
      cl_config_object* target = w->object;
      if (target == nullptr) {
        cl_config_remove_object(stored.s, match);
        w->object = target = match;
      }
      if (update(target, v, v.size(), h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update weight %s for package %s in CDB.\n", wn.c_str(),
                name.c_str());
        return -1;
      }
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_mod_pkg_weight:Adding the weight %s to package %s\n", wn.c_str(), name.c_str());
    if (cf_add_a_pkg_weight(c, p, w, h, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add weight %s to package configuration due to error:%s\n",
              wn.c_str(), strerror(e));
      pkg_error(p, 1, 3, "Failed to add weight %s to package configuration due to error:%s\n", wn.c_str(), strerror(e));
      return -1;
    }
  }
  while (cl_config_object* k = stored.take()) {
    std::string wn = last_element(name_of(k).c_str());
    if (matched.count(wn) != 0) {
      cl_config_destroy_object(k);
      continue;
    }
    if (delete_child(k, wn, name, {CL_LOG_ACTION, 1, "Deleting weight %s in package %s\n"},
                     {CL_LOG_INTERNAL_ERROR, 0, "Failed to delete weight %s from package %s configuration\n"}, h, log) != 0)
      return -1;
  }
  return 0;
}

int cf_mod_pkg_vgs(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/storage_groups";
  const ListTexts texts{
      "Failed to lookup kids objects for %s in configuration database.\n",
      "No storage groups specified in the configuration database\n",
      "No storage groups specified in the ASCII package file, or in the configuration database for  package %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, p->stg_grps.first == nullptr, name, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  auto stored_name = [](cl_config_object* k) {
    auto v = value_of(k);
    const char* t = reinterpret_cast<const char*>(v.data());
    return v.empty() ? std::string() : std::string(t, strnlen(t, std::min<size_t>(v.size(), 40)));
  };
  std::set<std::string> matched;
  for (cf_p_stg_grp* g : cf_each<cf_p_stg_grp>(p->stg_grps)) {
    std::string gn(g->grp.name, strnlen(g->grp.name, sizeof g->grp.name));
    bool found = false;
    for (cl_config_object* k = stored.first(); k != nullptr && !found; k = cl_config_next_object(k)) found = stored_name(k) == gn;
    if (found) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Storage Group %s is found in the CDB list.\n ", gn.c_str());
      matched.insert(gn);
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding storage group %s to package configuration\n", gn.c_str());
    if (cf_add_a_pkg_vg(c, p, g, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add storage group to package %s config\n", name.c_str());
      pkg_error(p, 2, 5, "Failed to add storage group to package %s config\n", name.c_str());
      return -1;
    }
  }
  while (cl_config_object* k = stored.take()) {
    std::string gn = stored_name(k);
    if (matched.count(gn) != 0) {
      cl_config_destroy_object(k);
      continue;
    }
    if (delete_child(k, gn, name, {CL_LOG_ACTION, 3, "Deleting storage group %s from package configuration.\n"},
                     {CL_LOG_EXTERNAL_ERROR, 0, "Failed to delete storage group %s from package config\n"}, h, log) != 0)
      return -1;
  }
  return 0;
}

int cf_mod_pkg_subnets(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/subnets";
  bool none = p->subnets.first == nullptr;
  Set stored;
  bool done = false;
  int r = open_subnets(h, container, none, name, kSubnets, stored, &done, log);
  if (r != 0 || done) return r;
  std::set<uint32_t> matched;
  for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets)) {
    uint32_t addr = ntohl(s->subnet.subnet);
    std::string dotted = cf_yo_dotted(s->subnet.subnet);
    cl_config_object* match = find_by_id(stored, addr);
    if (match == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding subnet %s to package %s\n", dotted.c_str(), name.c_str());
      if (cf_add_a_pkg_subnet(c, p, s, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add subnet %s in package %s configuration.\n", dotted.c_str(),
                name.c_str());
        return -1;
      }
      continue;
    }
    matched.insert(addr);
    auto sv = value_of(match);  // a 4-byte value reads as zeros past the address
    auto v = encoded(s->subnet, encode_bconfig_p_subnet);
    if (word(sv, 4) != word(v, 4)) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Modifying subnet %s object for package %s\n", dotted.c_str(), name.c_str());
      cl_com_handle* clh = cf_pkg_cluster_handle_func(c, 0, log);
      if (clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create a cluster handle\n");
        if (zoption) cf_add_error_warning(&c->errors, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, "Unable to create a cluster handle\n");
        return -1;
      }
      size_t n = verify_hm_version_in_cluster(clh, "A.11.18.00", log) != 0 ? 4 : v.size();
      int ur = update(match, v, n, h, log);
      cl_com_close_cluster(clh);
      if (ur != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to update subnet %s object for package %s\n", dotted.c_str(),
                name.c_str());
        return -1;
      }
    }
    if (word(sv, 12) != word(v, 12)) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Modifying subnet %s object for package %s\n", dotted.c_str(), name.c_str());
      if (update(match, v, v.size(), h, log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to update subnet %s object for package %s\n", dotted.c_str(),
                name.c_str());
        return -1;
      }
    }
  }
  while (cl_config_object* k = stored.take()) {
    uint32_t addr = word(value_of(k), 0);
    if (matched.count(addr) != 0) {
      cl_config_destroy_object(k);
      continue;
    }
    if (drop_subnet(k, container, cf_yo_dotted(htonl(addr)), name, kSubnets, h, log) != 0) return -1;
  }
  if (none && cf_config_delete_all(h, container.c_str(), log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to delete subnets from package %s configuration\n", name.c_str());
    return -1;
  }
  return 0;
}

int cf_mod_pkg_subnet6s(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/subnet6s";
  Set stored;
  bool done = false;
  int r = open_subnets(h, container, p->subnet6s.first == nullptr, name, kSubnet6s, stored, &done, log);
  if (r != 0 || done) return r;
  auto addr_of = [](cl_config_object* k) {
    auto v = value_of(k);
    v.resize(28, 0);
    return v;
  };
  std::vector<std::vector<unsigned char>> matched;
  for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s)) {
    std::string text = cf_yo_addr6(s->subnet);
    cl_config_object* match = nullptr;
    for (cl_config_object* k = stored.first(); k != nullptr && match == nullptr; k = cl_config_next_object(k))
      if (memcmp(addr_of(k).data(), s->subnet, 16) == 0) match = k;
    if (match == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding IPv6 subnet %s to package %s\n", text.c_str(), name.c_str());
      int ar = cf_add_a_pkg_subnet6(c, p, s, h, log);
      if (ar != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add IPv6 subnet %s in package configuration.\n", text.c_str());
        return ar;
      }
      continue;
    }
    auto sv = addr_of(match);
    matched.emplace_back(sv.begin(), sv.begin() + 16);
    auto v = subnet6_value(s);
    bool access = word(sv, 20) != word(v, 20), ic = word(sv, 24) != word(v, 24);
    if (!access && !ic) continue;
    if (access)
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Modifying subnet6 %s object for package %s\n", text.c_str(), name.c_str());
    if (ic) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Modifying subnet %s object for package %s\n", text.c_str(), name.c_str());
      if (s->cluster_interconnect != 0) {
        const char* w =
            "Warning: Modifying subnet %s as a cluster_interconnect_subnetin %s package. Ensure that Oracle RAC supports IPv6 "
            "subnet.\n";
        cl_clog(log, CL_LOG_EVENT, 0, CNF, w, text.c_str(), name.c_str());
        if (zoption) cf_add_error_warning(&p->lists[CF_PKG_WARNINGS], 2, 7, w, text.c_str(), name.c_str());
      }
    }
    if (update(match, v, v.size(), h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to update subnet6 %s object for package %s\n", text.c_str(),
              name.c_str());
      return -1;
    }
  }
  while (cl_config_object* k = stored.take()) {
    auto sv = addr_of(k);
    std::vector<unsigned char> a(sv.begin(), sv.begin() + 16);
    bool kept = false;
    for (const auto& m : matched) kept |= m == a;
    if (kept) {
      cl_config_destroy_object(k);
      continue;
    }
    if (drop_subnet(k, container, cf_yo_addr6(a.data()), name, kSubnet6s, h, log) != 0) return -1;
  }
  return 0;
}

int cf_mod_pkg_services(cl*, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/services";
  const ListTexts texts{"Failed to lookup first level objects for %s in configuration database.\n",
                        "No service specified in the configuration database.\n",
                        "No service specified in the package ASCII file or in the configuration database for package %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, p->services.first == nullptr, name, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  std::set<uint32_t> matched;
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
    uint32_t id = ntohl(s->service.service_id);
    std::string sn(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
    cl_config_object* match = find_by_id(stored, id);
    auto v = encoded(s->service, encode_bconfig_p_service);
    if (match != nullptr) {
      matched.insert(id);
      auto sv = value_of(match);
      if (word(sv, 44) == word(v, 44) && word(sv, 48) == word(v, 48) && word(sv, 52) == word(v, 52)) continue;
      cl_clog(log, CL_LOG_ACTION, 1, CNF, "Modifying the parameters for service %s in package %s\n", sn.c_str(), name.c_str());
      if (s->object == nullptr) {
        cl_config_remove_object(stored.s, match);
        s->object = match;
      }
      if (update(s->object, v, v.size(), h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update service %s for package %s in CDB.\n", sn.c_str(),
                name.c_str());
        return -1;
      }
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding the service %s to package %s\n", sn.c_str(), name.c_str());
    if (cf_add_a_pkg_service(p, s, h, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add service %s to package configuration due to error:%s\n",
              sn.c_str(), strerror(e));
      pkg_error(p, 2, 9, "Failed to add service %s to package configuration due to error:%s\n", sn.c_str(), strerror(e));
      return -1;
    }
  }
  while (cl_config_object* k = stored.take()) {
    if (matched.count(word(value_of(k), 0)) != 0) {
      cl_config_destroy_object(k);
      continue;
    }
    std::string sn = last_element(name_of(k).c_str());
    if (delete_child(k, sn, name, {CL_LOG_ACTION, 1, "Deleting service %s in package %s\n"},
                     {CL_LOG_INTERNAL_ERROR, 0, "Failed to delete service %s from package %s configuration\n"}, h, log) != 0)
      return -1;
  }
  return 0;
}

int cf_mod_pkg_resource_crit(cl*, pkg*, cf_p_resource* r, cl_config_object* stored_res, cl_config_handle* h,
                             cl_clogh* log) {
  std::string rpath = name_of(stored_res);
  std::string container = rpath + "/criteria";
  size_t count = 0;
  for (cf_res_crit* rc : cf_each<cf_res_crit>(r->crits)) {
    (void)rc;
    count++;
  }
  if (count > kMaxCriteria) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add criteria %c to package resource %s\n", '?', rpath.c_str());
    return -1;
  }
  const ListTexts texts{"Failed to lookup first level objects for %s in configuration database.\n",
                        "No criteria specified in the configuration database.\n",
                        "No critera specified in the package ASCII file or in the configuration database for %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, count == 0, rpath, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  // A letter that stays is updated in place; a surplus stored letter is
  // deleted; a new letter is created.  One path is never deleted and
  // created in the same transaction.
  size_t i = 0;
  std::set<std::string> kept;
  for (cf_res_crit* rc : cf_each<cf_res_crit>(r->crits)) {
    char letter = kLetters[i++];
    rc->crit.spare_0[0] = static_cast<unsigned char>(letter);
    std::string path = container + "/" + letter;
    auto v = encoded(rc->crit, encode_bconfig_res_crit);
    cl_config_object* match = nullptr;
    for (cl_config_object* o = stored.first(); o != nullptr && match == nullptr; o = cl_config_next_object(o))
      if (name_of(o) == path) match = o;
    if (match == nullptr) {
      if (cf_add_a_pkg_res_criteria(rc, rpath.c_str(), h, log) != 0) return -1;
      continue;
    }
    kept.insert(path);
    if (value_of(match) == v) continue;
    cl_config_remove_object(stored.s, match);
    cl_config_destroy_object(rc->object);
    rc->object = match;
    if (update(match, v, v.size(), h, log) != 0) return -1;
  }
  while (cl_config_object* o = stored.take()) {
    if (kept.count(name_of(o)) != 0) {
      cl_config_destroy_object(o);
      continue;
    }
    if (cf_delete_object(o, h, log) != 0) {
      cl_config_destroy_object(o);
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete object\n");
      return -1;
    }
  }
  return 0;
}

int cf_del_a_pkg_resource(cl*, pkg*, cl_config_object* res, cl_config_handle* h, cl_clogh* log) {
  std::string path = name_of(res), container = path + "/criteria";
  Set crits;
  int k = kids(h, container, crits, log);
  if (k < 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup children for %s.\n", container.c_str());
    return -1;
  }
  if (k > 0) {
    while (cl_config_object* o = crits.take()) {
      std::string op = name_of(o);
      if (cf_delete_object(o, h, log) != 0) {
        cl_config_destroy_object(o);
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete criteria object %s in CDB.\n", op.c_str());
        return -1;
      }
    }
    cl_config_object* co = nullptr;
    int lr = cf_config_lookup(container.c_str(), h, &co, log);
    if (lr != 0 || co == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF,
              lr != 0 ? "Failed to lookup for %s.\n" : "Failed to get criteria abstract object %s.\n", container.c_str());
      return -1;
    }
    if (cf_delete_object(co, h, log) != 0) {
      cl_config_destroy_object(co);
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete abstract criteria object object %s in CDB.\n",
              container.c_str());
      return -1;
    }
  }
  cl_config_object* target = nullptr;
  int lr = first_link(h, path, &target, log);
  if (lr < 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup links for resource object %s in CDB.\n", path.c_str());
    return -1;
  }
  if (lr == 0) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Package resource object %s was not linked to a cluster resource object.\n",
            path.c_str());
  } else {
    std::string tpath = name_of(target);
    int ur = cl_config_unlink(h, target, res, log);
    cl_config_destroy_object(target);
    if (ur != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to unlink Package resource object %s from cluster resource object %s.\n",
              path.c_str(), tpath.c_str());
      return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Unlinked the resource object %s in CDB.\n", path.c_str());
  }
  if (cf_delete_object(res, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete resource object %s in CDB.\n", path.c_str());
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Deleted the resource object %s in CDB\n", path.c_str());
  return 0;
}

int cf_mod_pkg_resources(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/resources";
  const ListTexts texts{
      "Failed to lookup kids objects for %s in configuration database.\n",
      "No resource specified in the configuration database\n",
      "No resource specified in the ASCII package file, or in the configuration database for  package %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, p->resources.first == nullptr, name, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  auto invalid = [&](uint32_t id) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Invalid resource (ID %d) in package %s\n", static_cast<int>(id), name.c_str());
    errno = EINVAL;
    return -1;
  };
  auto fail = [&](const char* fmt, const std::string& a) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, a.c_str(), name.c_str());
    pkg_error(p, 2, 12, fmt, a.c_str(), name.c_str());
    return -1;
  };
  std::set<uint32_t> matched;
  for (cf_p_resource* e : cf_each<cf_p_resource>(p->resources)) {
    uint32_t id = ntohl(e->res.resource_id);
    cf_resource* cr = cf_lookup_resource(c, id);
    if (cr == nullptr) return invalid(id);
    std::string rn(cr->resource.name, strnlen(cr->resource.name, sizeof cr->resource.name));
    cl_config_object* match = find_by_id(stored, id);
    if (match == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding resource %s to package: %s configuration\n", rn.c_str(), name.c_str());
      if (cf_add_a_pkg_resource(c, p, e, h, log) != 0) return fail("Failed to add resource: %s to package %s config\n", rn);
      continue;
    }
    matched.insert(id);
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Resource: %s id %u is found in the CDB list.\n", rn.c_str(), id);
    auto sv = value_of(match);
    auto v = encoded(e->res, encode_bconfig_p_resource);
    bool interval = word(sv, 4) != word(v, 4), options = word(sv, 8) != word(v, 8);
    if (interval)
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Resource polling interval has been modified for resource: %s in package %s.\n",
              rn.c_str(), name.c_str());
    if (options)
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Resource options have been modified for resource: %s in package %s.\n", rn.c_str(),
              name.c_str());
    if (interval || options) {
      cl_config_object* target = e->object != nullptr ? e->object : match;
      if (update(target, v, v.size(), h, log) != 0)
        return fail("Failed to update package resource for resource %s in package %s in CDB\n", rn);
      cl_clog(log, CL_LOG_ACTION, 1, CNF, "Modifying resource polling interval/resource options for resource: %s in package: %s\n",
              rn.c_str(), name.c_str());
    }
    if (cf_mod_pkg_resource_crit(c, p, e, match, h, log) != 0)
      return fail("Failed to modify pkg criteria for resource: %s in package: %s in CDB\n", rn);
  }
  while (cl_config_object* k = stored.take()) {
    uint32_t id = word(value_of(k), 0);
    cf_resource* cr = cf_lookup_resource(c, id);
    if (cr == nullptr) {
      cl_config_destroy_object(k);
      return invalid(id);
    }
    if (matched.count(id) != 0) {
      cl_config_destroy_object(k);
      continue;
    }
    std::string rn(cr->resource.name, strnlen(cr->resource.name, sizeof cr->resource.name));
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Deleting resource: %s ID %d from package: %s configuration\n", rn.c_str(),
            static_cast<int>(id), name.c_str());
    if (cf_del_a_pkg_resource(c, p, k, h, log) != 0) {
      cl_config_destroy_object(k);
      return fail("Failed to delete resource %s from package: %s configuration\n", rn);
    }
  }
  return 0;
}

int cf_mod_pkg_acps(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), container = pkg_path(p) + "/acps";
  const ListTexts texts{
      "Failed to lookup kids objects for %s in configuration database.\n",
      "No access policies specified in the configuration database\n",
      "No access policies specified in the ASCII package file, or in the configuration database for  package %s.\n"};
  Set stored;
  bool done = false;
  if (open_list(h, container, p->acps.first == nullptr, name, texts, stored, &done, log) != 0) return -1;
  if (done) return 0;
  auto stored_host = [](cl_config_object* k) {
    auto v = value_of(k);
    if (v.size() < 4 + 64) return std::string();
    const char* t = reinterpret_cast<const char*>(&v[4]);
    return std::string(t, strnlen(t, 64));
  };
  auto fail = [&](const char* fmt, const std::string& host) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, host.c_str(), name.c_str());
    pkg_error(p, 7, 22, fmt, host.c_str(), name.c_str());
    return -1;
  };
  std::set<std::string> found;
  for (cf_acp* a : cf_each<cf_acp>(p->acps)) {
    std::string host(a->acp.host, strnlen(a->acp.host, sizeof a->acp.host));
    bool match = false;
    for (cl_config_object* k = stored.first(); k != nullptr && !match; k = cl_config_next_object(k)) match = stored_host(k) == host;
    if (match) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "ACP host name %s found in the CDB list.\n ", host.c_str());
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Modifying access policy for user host %s for package %s.\n", host.c_str(),
              name.c_str());
      found.insert(host);
      if (cf_mod_acp_users(c, a, CDB_PKGS_OBJECT_NAME, name.c_str(), h, log) != 0)
        return fail("Failed to update access policy for user host %s for package %s\n", host);
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Adding access policy for user host %s for package %s\n", host.c_str(), name.c_str());
    if (cf_add_a_acp(c, a, CDB_PKGS_OBJECT_NAME, name.c_str(), h, log) != 0)
      return fail("Failed to add access policy for user host %s to package %s\n", host);
  }
  while (cl_config_object* k = stored.take()) {
    std::string host = stored_host(k);
    cl_config_destroy_object(k);
    cf_acp* a = cf_find<cf_acp>(p->acps, [&](cf_acp* e) {
      return std::string(e->acp.host, strnlen(e->acp.host, sizeof e->acp.host)) == host;
    });
    if (a != nullptr) {
      if (found.count(host) != 0 && cf_delete_acp_users(c, a, CDB_PKGS_OBJECT_NAME, name.c_str(), h, log) != 0)
        return fail("Failed to delete access policy users for user host %s in package %s configuration\n", host);
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CNF, "Deleting access policy for host %s from package %s configuration\n", host.c_str(),
            name.c_str());
    if (cf_delete_a_acp((container + "/" + host).c_str(), h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete access policy for user host %s in package %s config\n",
              host.c_str(), name.c_str());
      return -1;
    }
    cf_cluster_log_add(c, "Deleted all access policies for host %s from package %s configuration. %s\n", host.c_str(),
                       name.c_str(), c->log_suffix != nullptr ? c->log_suffix : "");
  }
  return 0;
}

int cf_mod_pkg_in_config(pkg* p, cl* c, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p), path = pkg_path(p);
  cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Modifying the package configuration for package %s.\n", name.c_str());
  if (p->pkg_object == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "The %s object of %s is missing in the cluster record.\n", path.c_str(),
            name.c_str());
    return -1;
  }
  auto sv = value_of(p->pkg_object);
  if (word(sv, 0) != ntohl(p->pkg.pkg_id)) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Mismatch of internal package ids in attempt to modify package %s.\n",
            name.c_str());
    return -1;
  }
  auto v = encoded(p->pkg, encode_bconfig_pkg);
  if (sv != v) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Modifying the package parameters for package %s\n", name.c_str());
    if (update(p->pkg_object, v, v.size(), h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update object for package %s in CDB.\n", name.c_str());
      return -1;
    }
  }
  if (cf_set_pkg_texts(p, h, log) != 0) return -1;
  if (cf_mod_pkg_nodes(c, p, h, log) != 0 || cf_mod_pkg_weight(c, p, h, log) != 0 || cf_mod_pkg_vgs(c, p, h, log) != 0 ||
      cf_mod_pkg_subnets(c, p, h, log) != 0 || cf_mod_pkg_subnet6s(c, p, h, log) != 0 ||
      cf_mod_pkg_services(c, p, h, log) != 0 ||
      cf_mod_pkg_resources(c, p, h, log) != 0 || cf_mod_pkg_acps(c, p, h, log) != 0)
    return -1;
  cf_cluster_log_add(c, "Modified package configuration for package %s. %s\n", name.c_str(),
                     c->log_suffix != nullptr ? c->log_suffix : "");
  return 0;
}
