// Loading the status of a cluster's daemons into a cluster record, and the
// derivations of what no daemon reported (see cf_status.h).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "cmdutils/cf_status.h"
#include "cmdutils/cf_status_value.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_records.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

constexpr uint32_t MULTI = BCONFIG_PKG_MULTI_NODE, SYSTEM_MULTI = BCONFIG_PKG_SYSTEM_MULTI_NODE;

uint32_t node_id(const cf_node* n) { return ntohl(n->node.node_id); }
uint32_t p_node_id(const cf_p_node* e) { return ntohl(e->node.node_id); }
uint32_t kind(const pkg* p) { return ntohl(p->pkg.flags) & (MULTI | SYSTEM_MULTI); }

void services_down_on(pkg* p, uint32_t node, uint16_t status) {
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) {
    cf_noded* d = cf_lookup_p_service_node(s, node);
    if (d == nullptr) continue;
    d->status = status;
    if (status == 1) {
      d->word1 = CF_RESTART_UNKNOWN;
      d->word2 = 0;
      d->word3 = 0;
    }
  }
}

bool pkg_in_detached_mode(pkg* p, uint32_t node) {
  if (kind(p) == 0) return (p->flags & CF_PKG_DETACHED) != 0;
  if (kind(p) & SYSTEM_MULTI) return false;
  cf_p_node* pn = cf_lookup_p_node(p, node);
  return pn != nullptr && (pn->flags & CF_P_NODE_DETACHED);
}

uint32_t node_to_pkg_state(uint32_t f) {
  static const uint32_t map[][2] = {{0x2, 0x2},   {0x4, 0x4},   {0x100, 0x200},  {0x200, 0x400},
                                    {0x8, 0x40},  {0x400, 0x80}, {0x20, 0x20},  {0x2000, 0x8},
                                    {0x4000, 0x800000}, {0x10, 0x10}, {0x1, 0x1}};
  for (auto& m : map)
    if (f & m[0]) return m[1];
  return 0x2;  // only detached or halt aborted: counts as down
}

uint32_t multi_node_state(uint32_t best, uint32_t f) {
  static const uint32_t rank[][2] = {{0x4, 0x4},    {0x2000, 0x8},  {0x4000, 0x800000}, {0x20000, 0x2000},
                                     {0x20, 0x20},  {0x100, 0x200}, {0x200, 0x400},     {0x10, 0x10},
                                     {0x8, 0x40},   {0x400, 0x80}};
  auto pos = [&](uint32_t state) {
    for (size_t i = 0; i < std::size(rank); i++)
      if (rank[i][1] == state) return i;
    return std::size(rank);
  };
  for (auto& r : rank)
    if (f & r[0]) return pos(r[1]) < pos(best) ? r[1] : best;
  return best;
}

void derive_multi_node_states(cl* c, cl_clogh* log) {
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (kind(p) == 0 || (p->flags & CF_PKG_UNKNOWN)) continue;
    bool some_gone = false;
    uint32_t derived = 0x2;
    bool first = true;
    uint32_t best = 0x2;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      cf_node* n = cf_lookup_node(c, p_node_id(pn));
      bool counts = (n != nullptr && (n->flags & CF_NODE_UP)) || (pn->flags & CF_P_NODE_DETACHED);
      if (!counts) {
        some_gone = true;
        continue;
      }
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "3.package node flags 0x%x for %s\n", pn->flags, p->pkg.pkg_name);
      if (kind(p) & SYSTEM_MULTI) {
        uint32_t s = node_to_pkg_state(pn->flags);
        if (first || derived == 0x2)
          derived = s;
        else if (s != derived)
          derived = (p->flags & CF_PKG_SWITCHING) ? 0x20 : 0x10;
        first = false;
      } else {
        best = multi_node_state(best, pn->flags);
      }
    }
    if (!some_gone) continue;
    if (!(kind(p) & SYSTEM_MULTI)) derived = best;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "4.package flags are 0x%x for %s\n", p->flags, p->pkg.pkg_name);
    p->flags = (p->flags & ~CF_PKG_STATE_BITS) | derived;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "5.package flags are 0x%x for %s\n", p->flags, p->pkg.pkg_name);
  }
}

void initialize_down_cluster(cl* c, cl_clogh* log) {
  c->flags &= ~(CF_CL_FROM_CDB | CF_CL_DOWN | CF_CL_UP | CF_CL_STARTING | CF_CL_REFORMING);
  c->flags |= CF_CL_DOWN;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    n->flags &= ~(0x70u | 0xf00u);
    if (n->flags & CF_NODE_EXPIRED) {
      n->flags |= CF_NODE_FROM_CDB;  // 0x10: state unknown
      c->flags = (c->flags & ~CF_CL_DOWN) | CF_CL_UNKNOWN;
    } else {
      n->flags |= CF_NODE_DOWN;
    }
  }
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (p->flags & CF_PKG_DETACHED) continue;
    p->flags = (p->flags & ~CF_PKG_STATE_BITS) | CF_PKG_DOWN | CF_PKG_HALTED;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "package flags in intialize_down_cluster 0x%x.\n", p->flags);
  }
}

void cleanup_packages_without_hxcored_sdbentry(cl* c, cl_clogh* log) {
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (p->flags & CF_PKG_FROM_SDB) continue;
    c->flags |= CF_CL_NO_PKG_ENTRY;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Status for package %s is not set from SDB Doing cleanup\n", p->pkg.pkg_name);
    p->flags = (p->flags & ~CF_PKG_STATE_BITS) | CF_PKG_UNKNOWN;
    if (kind(p) == 0) p->current_owner = CF_PKG_NO_OWNER;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      services_down_on(p, p_node_id(pn), 0);
      pn->flags &= ~CF_P_NODE_STATE_BITS;
    }
  }
}

// The oldest release of the handle: a cluster handle's oldest, else the
// node's own.
const char* handle_release(cl_com_handle* h, cl_com_handle* nh) {
  const char* v = cl_com_is_cluster(h) ? cl_com_see_oldest_hm_version(h) : cl_com_see_hm_version(nh);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

void create_lookup_requests(cl* c, uint32_t flags, cl_list* req, cl_clogh* log) {
  auto add = [&](uint32_t type) { cl_sdb_add_lookup_request(type, nullptr, SDBAPI_LOOKUP_ALL_NAMES, req); };
  add(ST_CLUSTER);
  if (flags & CF_LOAD_PACKAGES) {
    add(ST_PACKAGE);
    std::string keep;
    const char* oldest = cf_status_oldest_release(log, keep);
    if (oldest != nullptr) {
      cl_clog(log, CL_LOG_ACTION, 5, CNF, "oldest hm version: %s\n", oldest);
      if (version_compare(oldest, "A.11.18.00") >= 0) add(ST_PKG_DEPENDENCY);
    }
  }
  if (flags & CF_LOAD_NETWORKS)
    for (uint32_t t : {ST_INTERFACE, ST_SUBNET, ST_SUBNET6}) add(t);
  if (flags & CF_LOAD_ADDRESSES)
    for (uint32_t t : {ST_IP_ADDRESS, ST_IP6_ADDRESS}) add(t);
  if (flags & CF_LOAD_SERVICES) add(ST_SERVICE);
  if (flags & CF_LOAD_RESOURCES) add(ST_RESOURCE);
  if (flags & CF_LOAD_QS_LOCKS)
    for (uint32_t t : {ST_QUORUM_SERVER, ST_LOCK_VOL_15, ST_LOCK_VOL_16, ST_LOCK_VOL_2}) add(t);
  if ((flags & CF_LOAD_GENRES) && c->genres != nullptr) add(ST_GENRES);
}

// Entry by entry from a node older than A.11.17.00; entries that cannot be
// read are left out.
int cf_handle_old_sdb_lookup(cl_com_handle* nh, cl* c, uint32_t flags, cl_list* results, cl_clogh* log) {
  (void)log;
  uint32_t self = cl_com_see_node_id(nh);
  auto get = [&](uint32_t type, const char* name) {
    uint32_t size = 0;
    void* value = nullptr;
    int rc = cl_sdb_get_status(nh, type, name, &size, &value);
    if (rc == 0 && value != nullptr) cl_sdb_add_result(results, self, name, type, 0, value, size);
    cl_sdb_free_data(&value);
    return rc;
  };
  if (int rc = get(ST_CLUSTER, CLUSTER_STATUS_NAME); rc != 0) return rc;
  if (flags & CF_LOAD_PACKAGES)
    for (pkg* p : cf_each<pkg>(c->pkgs))
      if (get(ST_PACKAGE, p->pkg.pkg_name) == 0 && (flags & CF_LOAD_SERVICES))
        for (cf_p_service* s : cf_each<cf_p_service>(p->services)) get(ST_SERVICE, s->service.service_name);
  if (flags & CF_LOAD_RESOURCES)
    for (cf_resource* r : cf_each<cf_resource>(c->resources)) get(ST_RESOURCE, r->resource.name);
  cf_node* n = cf_lookup_node(c, self);
  if ((flags & CF_LOAD_NETWORKS) && n != nullptr) {
    for (cf_net* net : cf_each<cf_net>(n->nets)) get(ST_INTERFACE, net->net.if_name);
    for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
      char text[INET_ADDRSTRLEN];
      in_addr a{htonl(s->subnet)};
      if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) get(ST_SUBNET, text);
    }
    for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, s->subnet, text, sizeof text) != nullptr) get(ST_SUBNET6, text);
    }
  }
  if (flags & CF_LOAD_QS_LOCKS) {
    const char* qs = c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "quorum_server") : nullptr;
    if (qs != nullptr)
      for (cf_qs* q : cf_each<cf_qs>(c->qs)) {
        (void)q;
        get(ST_QUORUM_SERVER, qs);
      }
    if (n != nullptr && n->node.first_lock_pv[0] != '\0') {
      std::string pv(n->node.first_lock_pv, strnlen(n->node.first_lock_pv, sizeof n->node.first_lock_pv));
      get(ST_LOCK_VOL_16, pv.c_str());
      get(ST_LOCK_VOL_15, pv.c_str());
    }
    if (n != nullptr && n->node.second_lock_pv[0] != '\0') {
      std::string pv(n->node.second_lock_pv, strnlen(n->node.second_lock_pv, sizeof n->node.second_lock_pv));
      get(ST_LOCK_VOL_2, pv.c_str());
    }
  }
  return 0;
}

}  // namespace

void cf_status_cleanup_down_nodes(cl* c, cl_clogh* log) {
  bool any_down = false;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (n->flags & (CF_NODE_UP | CF_NODE_STARTING)) continue;
    any_down = true;
    uint32_t id = node_id(n);
    for (cf_net* net : cf_each<cf_net>(n->nets)) net->status = CF_NET_STATUS_UNKNOWN;
    for (pkg* p : cf_each<pkg>(c->pkgs)) {
      if (pkg_in_detached_mode(p, id)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "skipping package %s package flags 0x%x. owner %d\n", p->pkg.pkg_name,
                p->flags, int(p->current_owner));
        continue;
      }
      cf_p_node* pn = cf_lookup_p_node(p, id);
      if (pn == nullptr) continue;
      if (kind(p) == 0 && p->current_owner == id) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "1.package %s package flags 0x%x. owner %d\n", p->pkg.pkg_name, p->flags,
                int(p->current_owner));
        p->current_owner = CF_PKG_NO_OWNER;
        p->flags = (p->flags & ~CF_PKG_STATE_BITS) | CF_PKG_DOWN;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "2. package %s package flags 0x%x. owner %d\n", p->pkg.pkg_name, p->flags,
                int(p->current_owner));
      }
      if (!(pn->flags & (CF_P_NODE_UNKNOWN | CF_P_NODE_DOWN))) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "setting pnode to unknown, package %s packagenode flags 0x%x. on node %d\n",
                p->pkg.pkg_name, pn->flags, int(id));
        pn->flags = (pn->flags & ~CF_P_NODE_STATE_BITS) | CF_P_NODE_UNKNOWN;
      }
      services_down_on(p, id, 1);
      for (cf_p_resource* r : cf_each<cf_p_resource>(p->resources))
        if (cf_noded* d = cf_lookup_p_res_node(r, id)) d->status = 0;
    }
    for (cf_qs* q : cf_each<cf_qs>(c->qs))
      for (qsip* a : cf_each<qsip>(q->addrs)) {
        yo* m = a->nodes != nullptr ? yo_list_find_by_unsigned_value(a->nodes, "id", id) : nullptr;
        if (m == nullptr) continue;
        yo_set_string(m, "status", "unknown");
        yo_set_string(m, "state", "unknown");
      }
    for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets))
      if (cf_noded* d = cf_lookup_subnet_node(s, id)) d->status = 0;
    for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s))
      if (cf_noded* d = cf_lookup_subnet6_node(s, id)) d->status = 0;
  }
  if (any_down) derive_multi_node_states(c, log);
}

int cf_load_status(cl_com_handle* h, cl* c, uint32_t flags, cl_clogh* log) {
  cl_list requests{};
  cl_list_init(&requests);
  create_lookup_requests(c, flags, &requests, log);
  bool is_cluster = cl_com_is_cluster(h);
  const char* own = is_cluster ? nullptr : cl_com_see_node_name(h);
  bool answered = false;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (!is_cluster && (own == nullptr || strcmp(own, n->node.node_name) != 0)) continue;
    uint32_t coordinator = c->coordinator_id;
    if (coordinator != 0 && node_id(n) != coordinator && !(flags & CF_LOAD_EVERY_NODE)) continue;
    cl_com_handle* nh = is_cluster ? cl_com_open_node(h, n->node.node_name, nullptr, log) : h;
    auto release = [&] {
      if (is_cluster && nh != nullptr) cl_com_close_node(nh);
    };
    if (nh == nullptr || !cl_com_target_available(nh, CL_COM_ONLINE_TARGET)) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "cluster daemon not running on node %s\n", n->node.node_name);
      release();
      continue;
    }
    cl_list results{};
    cl_list_init(&results);
    const char* rel = handle_release(h, nh);
    int rc = rel != nullptr && version_compare(rel, "A.11.17.00") < 0
                 ? cf_handle_old_sdb_lookup(nh, c, flags, &results, log)
                 : cl_sdb_lookup(nh, &requests, &results, log);
    if (rc != 0) {
      cl_sdb_free_lookup_results(&results);
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Failed to lookup status database entries on node %s: %d\n",
              n->node.node_name, rc);
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Refreshing node handle before re-checking online target.\n");
      cl_com_refresh(nh, log);
      if (cl_com_target_available(nh, CL_COM_ONLINE_TARGET)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Online target still available after refresh.\n");
        release();
        cl_sdb_free_lookup_requests(&requests);
        return rc;
      }
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Cluster daemon not running on node %s\n", n->node.node_name);
      release();
      continue;
    }
    release();
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Found %d status database entries on node %s\n", int(results.count),
            n->node.node_name);
    for (cl_sdb_lookup_result* r : cf_each<cl_sdb_lookup_result>(results)) {
      if (coordinator != 0 && r->node_id != coordinator &&
          (r->type == ST_CLUSTER || r->type == ST_PACKAGE || r->type == ST_PKG_DEPENDENCY))
        continue;
      cf_status_entry e{r->node_id, r->type, r->name, r->value_length, r->value, r->change_time, 0};
      if (int urc = cf_update_status(c, &e, 1, log); urc != 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Failed to update status database entry %s from node %s: %d\n",
                r->name != nullptr ? r->name : "", n->node.node_name, urc);
        cl_sdb_free_lookup_results(&results);
        cl_sdb_free_lookup_requests(&requests);
        return urc;
      }
    }
    cl_sdb_free_lookup_results(&results);
    answered = true;
  }
  if (!answered) initialize_down_cluster(c, log);
  cf_status_cleanup_down_nodes(c, log);
  if (cl_com_cluster_running(h) && (flags & CF_LOAD_PACKAGES)) cleanup_packages_without_hxcored_sdbentry(c, log);
  if (flags & CF_LOAD_SUMMARY) cf_private_setup_cluster_summary_status(c, log);
  cl_sdb_free_lookup_requests(&requests);
  return 0;
}
