// Access-control policy utilities (see cf_records.h): copying a host entry,
// the cluster-wide limit, pruning to one user on one host.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_records.h"
#include "config/model/cf_record_parts.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"

#define CNF CL_MOD_CNF

namespace {

// The copy is built on the owner's list, so that a failure is destroyed
// the way every host entry is, and unlinked before it is handed out.
template <class Owner>
int duplicate_acp(Owner* owner, cl_list& list, cf_acp* src, cf_acp** out,
                  int (*destroy)(Owner*, cf_acp**)) {
  auto* a = cf_append<cf_acp>(list);
  a->acp = src->acp;
  bool ok = cf_copy_obj(&a->object, src->object, "Failed to duplicate acp object.\n", nullptr);
  for (cf_acp_user* u : cf_each<cf_acp_user>(src->users)) {
    if (!ok) break;
    auto* n = cf_append<cf_acp_user>(a->users);
    n->user = u->user;
    ok = cf_copy_obj(&n->object, u->object, "Failed to duplicate acp user object.\n", nullptr);
  }
  if (!ok) {
    int saved = errno;
    destroy(owner, &a);
    errno = saved;
    return -1;
  }
  cl_list_remove(&list, a);
  *out = a;
  return 0;
}

int count_users(const cl_list& acps) {
  int n = 0;
  for (cf_acp* a : cf_each<cf_acp>(acps)) n += a->users.count;
  return n;
}

template <class Owner>
void prune(Owner* owner, cl_list& acps, const char* user, const char* host, int (*destroy)(Owner*, cf_acp**)) {
  for (cl_list_node* e = acps.first; e != nullptr;) {
    cl_list_node* next = e->next;
    auto* a = reinterpret_cast<cf_acp*>(e);
    bool kept = false;
    if (cf_validate_acp_host_name(a, host, 1) == 0) {
      for (cl_list_node* ue = a->users.first; ue != nullptr;) {
        cl_list_node* unext = ue->next;
        auto* u = reinterpret_cast<cf_acp_user*>(ue);
        if (strcmp(u->user.user_name, user) == 0 || strcasecmp(u->user.user_name, CF_ACP_ANY_USER) == 0)
          kept = true;
        else
          cf_destroy_acp_user(a, u);
        ue = unext;
      }
    }
    if (!kept) destroy(owner, &a);
    e = next;
  }
}

}  // namespace

int cf_duplicate_cl_acp(cl* c, cf_acp* src, cf_acp** out) {
  return duplicate_acp(c, c->acps, src, out, cf_destroy_cl_acp);
}

int cf_duplicate_pkg_acp(pkg* p, cf_acp* src, cf_acp** out) {
  return duplicate_acp(p, p->acps, src, out, cf_destroy_pkg_acp);
}

int cf_verify_max_acps(cl* c, cl_clogh* log) {
  int total = count_users(c->acps);
  for (pkg* p : cf_each<pkg>(c->pkgs)) total += count_users(p->acps);
  if (total < CF_MAX_ACPS) {
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "%d access control policies can be added to this cluster.\n",
            CF_MAX_ACPS - total);
    return 0;
  }
  if (total == CF_MAX_ACPS) {
    const char* text = "No additional access control policies can be added to this cluster.\n";
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", text);
    if (zoption) cf_populate_cmd_misc_warning(text);
    return 0;
  }
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
          "The total number of access control policies(%d) exceeds the maximum\n"
          "allowed access control policies in a cluster(%d).\n",
          total, CF_MAX_ACPS);
  cf_cmd_misc_errorf(
      "The total number of access control policies(%d) exceeds the maximum\n"
      "allowed access control policies in a cluster(%d).\n",
      total, CF_MAX_ACPS);
  errno = EINVAL;
  return -1;
}

int cf_prune_acp_data(cl* c, pkg* p, const char* user, const char* host) {
  if (p != nullptr)
    prune(p, p->acps, user, host, cf_destroy_pkg_acp);
  else
    prune(c, c->acps, user, host, cf_destroy_cl_acp);
  return 0;
}

pkg* cf_pruned_pkg_acps(pkg* p) {
  auto* mine = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  bool ok = true;
  for (cf_acp* a : cf_each<cf_acp>(p->acps)) {
    cf_acp* copy = nullptr;
    if (cf_duplicate_pkg_acp(mine, a, &copy) != 0) {
      ok = false;
      break;
    }
    cl_list_enqueue(&mine->acps, copy);
  }
  char host[4096] = {};
  const char* user = hm_local_user_name();
  if (!ok || user == nullptr || hm_gethostname(host, sizeof host) != 0) {
    cf_free_pruned_pkg_acps(&mine);
    return nullptr;
  }
  cf_prune_acp_data(nullptr, mine, user, host);
  return mine;
}

void cf_free_pruned_pkg_acps(pkg** mine) {
  if (mine == nullptr || *mine == nullptr) return;
  while ((*mine)->acps.first != nullptr) {
    auto* a = reinterpret_cast<cf_acp*>((*mine)->acps.first);
    cf_destroy_pkg_acp(*mine, &a);
  }
  hm_free(*mine);
  *mine = nullptr;
}
