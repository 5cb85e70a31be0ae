#include "config/support/cf_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "config/model/cf_list_walk.h"
#include "utils/core/hm_alloc.h"

namespace fx {

template <size_t N>
static void put(char (&field)[N], const char* text) {
  strncpy(field, text, N - 1);
  field[N - 1] = '\0';
}

cl* new_cluster(uint32_t id, const char* name) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  c->cluster.cluster_id = htonl(id);
  put(c->cluster.cluster_name, name);
  return c;
}

cf_node* add_node(cl* c, uint32_t id, const char* name) {
  auto* n = static_cast<cf_node*>(cl_list_add(&c->nodes, sizeof(cf_node)));
  n->node.node_id = htonl(id);
  put(n->node.node_name, name);
  return n;
}

cf_net* add_net(cf_node* n, uint32_t if_id, const char* if_name, const char* addr, const char* mask) {
  auto* e = static_cast<cf_net*>(cl_list_add(&n->nets, sizeof(cf_net)));
  e->net.if_id = htonl(if_id);
  put(e->net.if_name, if_name);
  if (*addr != '\0') {
    inet_pton(AF_INET, addr, &e->net.ip_addr);
    inet_pton(AF_INET, mask, &e->net.netmask);
    e->net.subnet = e->net.ip_addr & e->net.netmask;
    e->flags |= CF_NET_HAS_IP;
  }
  return e;
}

pkg* add_pkg(cl* c, uint32_t id, const char* name, uint32_t value_flags) {
  auto* p = static_cast<pkg*>(cl_list_add(&c->pkgs, sizeof(pkg)));
  p->pkg.pkg_id = htonl(id);
  put(p->pkg.pkg_name, name);
  p->pkg.flags = htonl(value_flags);
  p->current_owner = CF_PKG_NO_OWNER;
  return p;
}

cf_p_node* add_pkg_node(pkg* p, uint32_t node_id, uint32_t order, uint32_t flags) {
  auto* pn = static_cast<cf_p_node*>(cl_list_add(&p->nodes, sizeof(cf_p_node)));
  pn->node.node_id = htonl(node_id);
  pn->node.order = htonl(order);
  pn->flags = flags;
  return pn;
}

cf_p_service* add_service(pkg* p, uint32_t id, const char* name) {
  auto* s = static_cast<cf_p_service*>(cl_list_add(&p->services, sizeof(cf_p_service)));
  s->service.service_id = htonl(id);
  put(s->service.service_name, name);
  return s;
}

cf_p_dep* add_dep(pkg* p, const char* name, uint32_t on_pkg_id) {
  auto* d = static_cast<cf_p_dep*>(cl_list_add(&p->deps, sizeof(cf_p_dep)));
  d->dep.pkg_id = htonl(on_pkg_id);
  d->name = hm_strdup(name);
  return d;
}

cf_acp* add_acp(cl_list* acps, const char* host) {
  auto* a = static_cast<cf_acp*>(cl_list_add(acps, sizeof(cf_acp)));
  put(a->acp.host, host);
  return a;
}

cf_acp_user* add_acp_user(cf_acp* a, const char* user, uint32_t role, uint32_t group_id) {
  auto* u = static_cast<cf_acp_user*>(cl_list_add(&a->users, sizeof(cf_acp_user)));
  put(u->user.user_name, user);
  u->user.role = htonl(role);
  u->user.group_id = htonl(group_id);
  return u;
}

void free_cluster(cl* c) { cf_destroy_cluster(&c); }

}  // namespace fx
