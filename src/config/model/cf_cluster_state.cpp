// Run-time state carried between two records of one cluster, the cluster
// summary, and two small accessors (see cf_records.h).
//
// cf_copy_cluster_state takes from the source, for each element of the
// destination that has a source element of the same id (or address):
//   cluster        CF_CL_STATE_MASK of the flags; the four state words
//   node           CF_NODE_STATE_MASK of the flags (not 0x80); its state word
//   interface      its status and two status words
//   subnet         each node's status; the interface id of the node's entry
//   package        PKG_STATE_MASK of the flags, PKG_STATE2_MASK of the second
//                  word, the two run-time words
//   package node   P_NODE_STATE_MASK of its flags
//   address        its status (an address only the source has is added)
//   service node   its status and three run-time words
// A package the source lacks, in a cluster shown up, loses its switching
// bit unless it is a multi-node package.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_log.h"

#define CNF CL_MOD_CNF

namespace {

constexpr uint32_t PKG_STATE_MASK = 0x0881a7ff;
constexpr uint32_t PKG_STATE2_MASK = 0x4;
constexpr uint32_t P_NODE_STATE_MASK = 0x66fff;

template <class T>
void take(T& dst, T src, T mask) {
  dst = static_cast<T>((dst & ~mask) | (src & mask));
}

void copy_subnet_entries(cl_list& dst_nodeds, const cl_list& src_nodeds, cl_list& dst_members,
                         const cl_list& src_members) {
  for (cf_noded* d : cf_each<cf_noded>(dst_nodeds)) {
    cf_noded* s = cf_find<cf_noded>(src_nodeds, [&](cf_noded* e) { return e->node_id == d->node_id; });
    if (s == nullptr) continue;
    d->status = s->status;
    cf_netd* dm = cf_find<cf_netd>(dst_members, [&](cf_netd* e) { return e->node_id == d->node_id; });
    cf_netd* sm = cf_find<cf_netd>(src_members, [&](cf_netd* e) { return e->node_id == d->node_id; });
    if (dm != nullptr && sm != nullptr) dm->if_id = sm->if_id;
  }
}

void copy_node_state(cf_node* d, cf_node* s) {
  take<uint32_t>(d->flags, s->flags, CF_NODE_STATE_MASK);
  d->status_word = s->status_word;
  for (cf_net* dn : cf_each<cf_net>(d->nets)) {
    cf_net* sn = cf_lookup_net(s, ntohl(dn->net.if_id));
    if (sn == nullptr) continue;
    dn->status = sn->status;
    dn->status_word = sn->status_word;
    dn->status_copy = sn->status_copy;
  }
}

void copy_pkg_state(pkg* d, pkg* s, cl_clogh* log) {
  take<uint32_t>(d->flags, s->flags, PKG_STATE_MASK);
  take<uint32_t>(d->flags2, s->flags2, PKG_STATE2_MASK);
  d->words[0] = s->words[0];
  d->words[1] = s->words[1];
  for (cf_p_node* dn : cf_each<cf_p_node>(d->nodes)) {
    cf_p_node* sn = cf_lookup_p_node(s, ntohl(dn->node.node_id));
    if (sn != nullptr) take<uint32_t>(dn->flags, sn->flags, P_NODE_STATE_MASK);
  }
  for (cf_p_ip_addr* sa : cf_each<cf_p_ip_addr>(s->ip_addrs)) {
    cf_p_ip_addr* da = cf_lookup_p_ip_addr(d, sa->addr);
    if (da == nullptr) {
      da = cf_append<cf_p_ip_addr>(d->ip_addrs);
      da->addr = sa->addr;
      da->subnet = sa->subnet;
    }
    da->status = sa->status;
  }
  for (cf_p_ip6_addr* sa : cf_each<cf_p_ip6_addr>(s->ip6_addrs)) {
    cf_p_ip6_addr* da = cf_lookup_p_ip6_addr(d, sa->addr);
    if (da == nullptr) {
      da = cf_append<cf_p_ip6_addr>(d->ip6_addrs);
      memcpy(da->addr, sa->addr, sizeof da->addr);
      memcpy(da->subnet, sa->subnet, sizeof da->subnet);
    }
    da->status = sa->status;
  }
  for (cf_p_service* ds : cf_each<cf_p_service>(d->services)) {
    cf_p_service* ss = cf_lookup_p_service(s, ds->service.service_id);
    if (ss == nullptr) continue;
    for (cf_noded* dn : cf_each<cf_noded>(ds->nodeds)) {
      cf_noded* sn = cf_lookup_p_service_node(ss, dn->node_id);
      if (sn == nullptr) continue;
      cl_clog(log, CL_LOG_ACTION, 2, CNF,
              "cf_copy_cluster_state: service: %s, target_noded->status: %d,  source_noded->status: %d\n",
              ds->service.service_name, dn->status, sn->status);
      dn->status = sn->status;
      dn->word1 = sn->word1;
      dn->word2 = sn->word2;
      dn->word3 = sn->word3;
    }
  }
}

}  // namespace

void cf_copy_cluster_state(cl* src, cl* dst, cl_clogh* log) {
  take<uint32_t>(dst->flags, src->flags, CF_CL_STATE_MASK);
  dst->coordinator_id = src->coordinator_id;
  dst->incarnation = src->incarnation;
  dst->spare_word = src->spare_word;
  dst->formation_time = src->formation_time;
  for (cf_node* d : cf_each<cf_node>(dst->nodes)) {
    cf_node* s = cf_lookup_node(src, ntohl(d->node.node_id));
    if (s != nullptr) copy_node_state(d, s);
  }
  for (cf_sub_net* d : cf_each<cf_sub_net>(dst->sub_nets)) {
    cf_sub_net* s = cf_lookup_sub_net(src, d->subnet);
    if (s != nullptr) copy_subnet_entries(d->nodeds, s->nodeds, d->members, s->members);
  }
  for (cf_sub_net6* d : cf_each<cf_sub_net6>(dst->sub_net6s)) {
    cf_sub_net6* s = cf_lookup_sub_net6(src, d->subnet);
    if (s != nullptr) copy_subnet_entries(d->nodeds, s->nodeds, d->members, s->members);
  }
  for (pkg* d : cf_each<pkg>(dst->pkgs)) {
    pkg* s = cf_lookup_package(src, ntohl(d->pkg.pkg_id));
    if (s != nullptr)
      copy_pkg_state(d, s, log);
    else if ((dst->flags & CF_CL_UP) && !(ntohl(d->pkg.flags) & BCONFIG_PKG_MULTI_NODE))
      d->flags &= ~CF_PKG_SWITCHING;
  }
}

void cf_private_setup_cluster_summary_status(cl* c, cl_clogh* log) {
  c->flags &= ~CF_CL_SUMMARY_MASK;
  cf_private_setup_nodes_summary_status(c, log);
  cf_private_setup_packages_summary_status(c, log);
  auto any_pkg = [&](uint32_t bits) {
    return cf_find<pkg>(c->pkgs, [&](pkg* p) { return (p->flags & bits) != 0; }) != nullptr;
  };
  auto any_node = [&](uint32_t bits) {
    return cf_find<cf_node>(c->nodes, [&](cf_node* n) { return (n->flags & bits) != 0; }) != nullptr;
  };
  bool all_summarised =
      cf_find<pkg>(c->pkgs, [](pkg* p) { return (p->flags & CF_PKG_SUMMARY_MASK) == 0; }) == nullptr &&
      cf_find<cf_node>(c->nodes, [](cf_node* n) { return (n->flags & CF_NODE_SUMMARY_MASK) == 0; }) == nullptr;
  if (c->flags & CF_CL_DOWN)
    c->flags |= CF_CL_CRITICAL;
  else if (any_pkg(CF_PKG_CRITICAL))
    c->flags |= CF_CL_CRITICAL;
  else if (any_node(CF_NODE_CRITICAL | CF_NODE_DEGRADED))
    c->flags |= CF_CL_DEGRADED;
  else if (any_pkg(CF_PKG_DEGRADED))
    c->flags |= CF_CL_DEGRADED;
  else if (all_summarised)
    c->flags |= CF_CL_SUMMARY_OK;
}

const char* cf_get_os_release(cl* c) {
  cf_node* n = cf_find<cf_node>(c->nodes, [](cf_node* e) { return e->os_release[0] != '\0'; });
  return n != nullptr ? n->os_release : nullptr;
}

int pr_validate_packages(cl*) { return 0; }
