// Lock by transaction, roll-back and the records' object space (see
// cf_trans_lock.h).
#include "config/model/cf_trans_lock.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_text.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_version.h"

namespace {

#define CNF CL_MOD_CNF

void drop(cl_config_object*& o) {
  cl_config_destroy_object(o);
  o = nullptr;
}

std::string dotted(uint32_t host_order) { return cf_yo_dotted(htonl(host_order)); }

std::string text6(const unsigned char a[16]) { return cf_yo_addr6(a); }

// Duplicates from into *to; logs what (with name) on failure.
bool dup_into(cl_config_object*& to, cl_config_object* from, const char* what, cl_clogh* log) {
  cl_config_object* d = cl_config_duplicate_object(from, log);
  if (d == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, what, cl_config_get_name(from));
    return false;
  }
  cl_config_destroy_object(to);
  to = d;
  return true;
}

cl* previous_of(cl* c, cl_clogh* log) {
  std::string name(c->cluster.cluster_name, strnlen(c->cluster.cluster_name, sizeof c->cluster.cluster_name));
  cl* prev = cf_private_lookup_cache_cl(&cdb_cache, name.c_str());
  if (prev == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to get previously configured cluster information.\n");
    if (zoption) cf_populate_cmd_misc_error("Failed to get previously configured cluster information.\n");
  }
  return prev;
}

}  // namespace

int cf_lock_cluster_if_online(cl* c, int* not_locked, cl_config_handle** h, cl_clogh* log) {
  *h = nullptr;
  std::string name(c->cluster.cluster_name, strnlen(c->cluster.cluster_name, sizeof c->cluster.cluster_name));
  cl_com_handle* clh = cl_com_open_cluster(name.c_str(), nullptr, log);
  if (clh == nullptr) return -1;
  if (cl_com_cluster_running(clh) == 1 && cl_com_cluster_starting(clh) != 1) {
    cl_config_handle* ch = nullptr;
    if (cl_config_connect(clh, &ch, 1, nullptr, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_EVENT, 0, CNF,
              "Unable to connect to online target of running cluster %s (%s).\n Cluster may have been in "
              "transition.\nTrying again may succeed.",
              name.c_str(), strerror(e));
      cl_com_close_cluster(clh);
      errno = e;
      return -1;
    }
    if (version_compare(cl_com_see_oldest_hm_version(clh), CF_TRANS_LOCK_MIN_RELEASE) >= 0) {
      if (cl_config_begin_transaction(ch, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EVENT, 0, CNF,
                "There appears to be a configuration operation in progress.\nAttempting the operation again may "
                "succeed.\n");
        // One connection per process: a handle left open would stop the
        // next connect of this process.
        cl_config_disconnect(&ch, log);
        cl_com_close_cluster(clh);
        errno = e;
        return -1;
      }
      *not_locked = 0;
      *h = ch;
      return 0;
    }
    cl_config_disconnect(&ch, log);
  }
  *not_locked = 1;
  cl_com_close_cluster(clh);
  return 0;
}

void cf_unlock_cluster_if_online(int not_locked, cl_config_handle** h, cl_clogh* log) {
  if (not_locked != 0 || h == nullptr || *h == nullptr) return;
  cl_com_handle* clh = cl_config_get_trans_com_handle(*h);
  cl_config_abort_transaction(*h, log);
  cl_config_disconnect(h, log);
  if (clh != nullptr) cl_com_close_cluster(clh);
}

int cf_transaction_rollback(cl_config_handle** h, cl_clogh* log) {
  if (cl_config_abort_transaction(*h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to abort configuration change.\n");
    return -1;
  }
  if (cl_config_disconnect(h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to disconnect from configuration database.\n");
    return -1;
  }
  return 0;
}

int cf_free_object_space_in_acp(cf_acp* a, cl_clogh*) {
  drop(a->object);
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) drop(u->object);
  return 0;
}

int cf_free_object_space_in_pkg(pkg* p, cl_clogh* log) {
  drop(p->pkg_object);
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) drop(e->object);
  for (cf_p_subnet* e : cf_each<cf_p_subnet>(p->subnets)) drop(e->object);
  for (cf_p_resource* r : cf_each<cf_p_resource>(p->resources)) {
    drop(r->object);
    for (cf_res_crit* rc : cf_each<cf_res_crit>(r->crits)) drop(rc->object);
  }
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) drop(s->object);
  for (cf_acp* a : cf_each<cf_acp>(p->acps)) cf_free_object_space_in_acp(a, log);
  return 0;
}

int cf_free_object_space_in_cl(cl* c, cl_clogh* log) {
  if (c == nullptr || c->cluster_object == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Cluster object pointer in cl is null.\n");
    errno = EINVAL;
    return -1;
  }
  drop(c->cluster_object);
  drop(c->cluster_config_object);
  drop(c->genres_object);
  drop(c->gms_object);
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    drop(n->node_object);
    drop(n->ip_subnets_object);
    drop(n->ip6_subnets_object);
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      drop(net->lan_object);
      drop(net->lan_peer_object);
      drop(net->ip_object);
      drop(net->ip_peer_object);
      for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
        drop(a->ip6_object);
        drop(a->ip6_peer_object);
      }
    }
  }
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    drop(s->ips_object);
    drop(s->subnet_object);
    for (cf_polling_target* t : cf_each<cf_polling_target>(s->polling_targets)) drop(t->object);
  }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    drop(s->ip6s_object);
    drop(s->subnet6_object);
    for (cf_polling_target6* t : cf_each<cf_polling_target6>(s->polling_targets)) drop(t->object);
  }
  for (pkg* p : cf_each<pkg>(c->pkgs)) cf_free_object_space_in_pkg(p, log);
  for (cf_resource* r : cf_each<cf_resource>(c->resources)) drop(r->object);
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) cf_free_object_space_in_acp(a, log);
  return 0;
}

int cf_update_subnet_ip_obj_ptr(cl* c, cl_config_handle*, cl_clogh* log) {
  cl* prev = previous_of(c, log);
  if (prev == nullptr) return -1;
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    std::string addr = dotted(s->subnet);
    cf_sub_net* ps = cf_lookup_sub_net(prev, s->subnet);
    if (ps == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Subnet %s does not exist in cdb_cache.\n", addr.c_str());
      continue;
    }
    if (ps->subnet_object == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Subnet_object is missing in cdb_cache for subnet %s.\n", addr.c_str());
      return -1;
    }
    if (!dup_into(s->subnet_object, ps->subnet_object, "Failed to duplicate subnet object %s.\n", log)) return -1;
    if (ps->ips_object == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "ips_object is missing in cdb_cache for subnet %s.\n", addr.c_str());
      return -1;
    }
    if (!dup_into(s->ips_object, ps->ips_object, "Failed to duplicate ips object %s.\n", log)) return -1;
    for (cf_polling_target* t : cf_each<cf_polling_target>(s->polling_targets)) {
      cf_polling_target* pt = cf_lookup_polling_target(ps, t->addr);
      if (pt == nullptr) continue;
      if (pt->object == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Polling target object is missing in cdb_cache for polling target %s.\n",
                dotted(t->addr).c_str());
        return -1;
      }
      if (!dup_into(t->object, pt->object, "Failed to duplicate polling target object %s.\n", log)) return -1;
    }
  }
  return 0;
}

int cf_update_subnet6_ip6_obj_ptr(cl* c, cl_config_handle*, cl_clogh* log) {
  cl* prev = previous_of(c, log);
  if (prev == nullptr) return -1;
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    std::string addr = text6(s->subnet);
    cf_sub_net6* ps = cf_lookup_sub_net6(prev, s->subnet);
    if (ps == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Subnet %s does not exist in cdb_cache.\n", addr.c_str());
      continue;
    }
    if (ps->subnet6_object == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Subnet6_object is missing in cdb_cache for subnet %s.\n", addr.c_str());
      return -1;
    }
    if (!dup_into(s->subnet6_object, ps->subnet6_object, "Failed to duplicate subnet6 object %s.\n", log)) return -1;
    if (ps->ip6s_object == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "ip6s_object is missing in cdb_cache for subnet6 %s.\n", addr.c_str());
      return -1;
    }
    if (!dup_into(s->ip6s_object, ps->ip6s_object, "Failed to duplicate ip6s object %s.\n", log)) return -1;
    for (cf_polling_target6* t : cf_each<cf_polling_target6>(s->polling_targets)) {
      cf_polling_target6* pt = cf_lookup_polling_target6(ps, t->addr);
      if (pt == nullptr) continue;
      if (pt->object == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Polling target object is missing in cdb_cache for polling target %s.\n",
                text6(t->addr).c_str());
        return -1;
      }
      if (!dup_into(t->object, pt->object, "Failed to duplicate polling target object %s.\n", log)) return -1;
    }
  }
  return 0;
}
