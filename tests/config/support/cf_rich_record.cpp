#include "cmdutils/cf_gms.h"
#include "config/support/cf_rich_record.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "cdb/cdb_object.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_storage.h"
#include "config/support/cf_fixture.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace fx {

namespace {

template <size_t N>
void put(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

void v6(unsigned char (&a)[16], int last) {
  inet_pton(AF_INET6, "fd00:1::", a);
  a[15] = static_cast<unsigned char>(last);
}

template <class T>
T* add(cl_list& l) {
  return cf_append<T>(l);
}

cf_netd* netd(cl_list& l, uint32_t node, uint32_t ifid) {
  auto* d = add<cf_netd>(l);
  d->node_id = node;
  d->if_id = ifid;
  return d;
}

cf_noded* noded(cl_list& l, uint32_t node, uint16_t status) {
  auto* d = add<cf_noded>(l);
  d->node_id = node;
  d->status = status;
  d->word1 = node * 10;
  d->word2 = node * 100;
  d->word3 = node * 1000;
  return d;
}

void err(cl_list& l, int type, const char* text) {
  auto* e = add<err_warn_entry>(l);
  e->type = type;
  e->subtype = type + 1;
  put(e->text, text);
}

cf_weight* weight(cl_list& l, const std::string& path, const char* name, const char* value) {
  auto* w = add<cf_weight>(l);
  put(w->weight.value, value);
  w->name = hm_strdup(name);
  w->value = hm_strdup(value);
  w->object = named_object(path);
  return w;
}

void acps(cl_list& l, const std::string& base, const char* host, const char* user, uint32_t role) {
  cf_acp* a = add_acp(&l, host);
  a->object = named_object(base + "/" + host);
  cf_acp_user* u = add_acp_user(a, user, role, 1);
  u->object = named_object(base + "/" + host + "/" + user);
  cf_acp_user* u2 = add_acp_user(a, "ANY_USER", 10, 2);
  u2->object = named_object(base + "/" + host + "/ANY_USER");
}

void build_node(cl* c, uint32_t id) {
  std::string name = "node" + std::to_string(id);
  std::string base = "/nodes/" + name;
  cf_node* n = add_node(c, id, name.c_str());
  put(n->node.first_lock_pv, "/dev/sdl");
  n->flags = CF_NODE_UP | CF_NODE_CLUSTER_RUNNING | 0x80;
  n->config_message_version = 33;
  put(n->os_release, "6.1.0");
  put(n->hm_version, "A.12.20.00");
  n->cluster_id = 0x12345;
  n->cluster_config_version = 9;
  put(n->cluster_name, "rich");
  n->cache_stamp = 1234;
  auto* svc = add<cf_node_service>(n->services);
  svc->id = id;
  put(svc->name, "svc");
  svc->value = 4;
  // Not carried by a copy.
  n->status_word = 5;
  put(n->hm_patch, "P1");
  put(n->distribution, "Debian");
  put(n->distribution_release, "12");
  put(n->distribution_description, "Debian 12");
  put(n->arch, "x86_64");
  n->initial_incarnation = 3;
  n->boot_time = 99;
  put(n->virtualization, "VMWare");
  n->first_lock_status = CF_LOCK_STATUS_UP;
  n->second_lock_status = CF_LOCK_STATUS_DOWN;
  n->node_object = named_object(base);
  n->ip_subnets_object = named_object(base + "/networks/ip");
  n->ip6_subnets_object = named_object(base + "/networks/ip6");
  for (uint32_t i = 1; i <= 2; i++) {
    std::string a = "10." + std::to_string(i) + ".0." + std::to_string(id);
    cf_net* e = add_net(n, i, ("eth" + std::to_string(i)).c_str(), a.c_str());
    std::string lan = base + "/networks/lan/eth" + std::to_string(i);
    e->lan_object = named_object(lan);
    e->lan_peer_object = named_object(lan + "/peers");
    e->ip_object = named_object(base + "/networks/ip/address/" + a);
    e->ip_peer_object = named_object(base + "/networks/ip/address/" + a + "/peers");
    e->net.br_net_id = htonl(7);
    e->net.ip_flags = htonl(i == 1 ? uint32_t{BCONFIG_HB_NET} : 0u);
    e->status = CF_NET_STATUS_UP;
    e->status_word = 8;
    e->status_copy = 2;
    e->word1 = 11;
    e->disabled = 1;
    for (uint32_t o = 1; o <= 3; o++) {
      if (o == id) continue;
      netd(e->br_members, o, i);
      netd(e->sub_netds, o, i);
    }
    if (i == 2) {
      auto* a6 = add<cf_ip6>(e->ip6s);
      v6(a6->addr, static_cast<int>(id));
      memset(a6->prefix_mask, 0xff, 8);
      v6(a6->subnet, 0);
      a6->addr_flags = htonl(BCONFIG_HB_NET);
      a6->flags = CF_NET_HB;
      a6->word1 = 2;
      a6->ip6_object = named_object(base + "/networks/ip6/address/a" + std::to_string(id));
      a6->ip6_peer_object = named_object(base + "/networks/ip6/address/a" + std::to_string(id) + "/peers");
      for (uint32_t o = 1; o <= 3; o++)
        if (o != id) netd(a6->sub_netds, o, 2);
    }
  }
  if (id == 1) {  // a trunk with one member
    auto* t = add<cf_net>(n->agg_nets);
    t->net.if_id = htonl(9);
    put(t->net.if_name, "bond0");
    t->lan_object = named_object(base + "/networks/lan/bond0");
    auto* m = add<cf_net>(t->copies);
    m->net.if_id = htonl(10);
    m->lan_object = named_object(base + "/networks/lan/bond0/eth9");
  }
  auto* vg = add<cf_vg>(n->vgs);
  put(vg->vg_id, "vgid-1");
  put(vg->name, "vg01");
  vg->flags = 0xf;
  vg->cluster_id = 0x12345;
  put(add<cf_pv>(vg->pvs)->pv_id, "pv-1");
  put(add<cf_lv>(vg->lvs)->name, "lvol1");
  auto* dev = add<cf_device>(n->devices);
  put(dev->disk_id, "disk-1");
  put(dev->ssn, "SN1");
  put(dev->name, "/dev/sdb");
  put(add<cf_device_path>(dev->paths)->path, "/dev/sdb");
  weight(n->capacities, base + "/capacities/memory", "memory", "1000");
  err(n->errors, 1, ("node error " + name).c_str());
  err(n->warnings, 2, ("node warning " + name).c_str());
}

cf_sub_net* subnet4(cl* c, const char* text, std::initializer_list<uint32_t> nodes, int targets) {
  auto* s = add<cf_sub_net>(c->sub_nets);
  in_addr a;
  inet_pton(AF_INET, text, &a);
  s->subnet = ntohl(a.s_addr);
  s->netmask = 0xffffff00;
  put(reinterpret_cast<char(&)[44]>(s->area), text);
  s->word = 1;
  s->flags = CF_SUB_NET_HB;
  std::string base = std::string("/networks/ip/subnets/") + text;
  s->subnet_object = named_object(base);
  s->ips_object = named_object(base + "/ips");
  for (uint32_t n : nodes) {
    netd(s->members, n, s->subnet == 0x0a010000 ? 1 : 2);
    noded(s->nodeds, n, 2);
  }
  for (int i = 1; i <= targets; i++) {
    auto* t = add<cf_polling_target>(s->polling_targets);
    t->addr = s->subnet + 100 + static_cast<uint32_t>(i);
    snprintf(t->addr_text, sizeof t->addr_text, "target%d", i);
    t->word = 1;
    t->object = named_object(base + "/polling_targets/t" + std::to_string(i));
    for (uint32_t n : nodes) noded(t->nodeds, n, 1);
  }
  return s;
}

pkg* build_pkg_a(cl* c) {
  pkg* p = add_pkg(c, 1, "pa", BCONFIG_PKG_AUTO_RUN);
  std::string base = "/pkgs/pa";
  p->pkg_object = named_object(base);
  p->flags = CF_PKG_UP | CF_PKG_SWITCHING;
  p->spare_word = 2;
  p->current_owner = 1;
  p->online_reconfig_failed = 1;
  p->flags2 = 4;           // not carried
  p->viable_node_id = 2;   // not carried
  p->words[0] = 5;         // not carried
  cl_init_var_buf(&p->env, "HM_A=1");
  p->attributes = yo_map_create();
  yo_set_string(p->attributes, "vmdk_file_name", "disk.vmdk");
  p->prefixes = yo_map_create();
  yo_set_string(p->prefixes, "pev_", "1");
  p->script_log_file = hm_strdup("/var/log/pa.log");
  for (uint32_t n = 1; n <= 2; n++) {
    cf_p_node* e = add_pkg_node(p, n, n, 0x1004);
    e->last_run = 10 * n;
    e->last_halt = 20 * n;
    e->online_mod_failed = 1;  // not carried
    e->object = named_object(base + "/nodes/node" + std::to_string(n));
  }
  auto* sn = add<cf_p_subnet>(p->subnets);
  sn->subnet.subnet = htonl(0x0a010000);
  sn->subnet.access = htonl(1);
  sn->netmask = 0xffffff00;
  sn->object = named_object(base + "/subnets/10.1.0.0");
  auto* sn6 = add<cf_p_subnet6>(p->subnet6s);
  v6(sn6->subnet, 0);
  sn6->access = htonl(1);
  memset(sn6->prefix_mask, 0xff, 8);
  netd(sn6->spare_list, 1, 2);
  sn6->object = named_object(base + "/subnet6s/s");
  auto* ip = add<cf_p_ip_addr>(p->ip_addrs);
  ip->addr = htonl(0x0a010032);
  ip->subnet = htonl(0x0a010000);
  ip->status = 1;
  auto* ip6 = add<cf_p_ip6_addr>(p->ip6_addrs);
  v6(ip6->addr, 0x32);
  v6(ip6->subnet, 0);
  ip6->status = 2;
  for (uint32_t i = 1; i <= 2; i++) {
    cf_p_service* s = add_service(p, i, ("svc" + std::to_string(i)).c_str());
    s->object = named_object(base + "/services/svc" + std::to_string(i));
    noded(s->nodeds, 1, 2);
    noded(s->nodeds, 2, 1);
  }
  weight(p->weights, base + "/weights/w1", "w1", "5");
  auto* r = add<cf_p_resource>(p->resources);
  r->res.resource_id = htonl(1);
  r->name = hm_strdup("resource1");
  r->object = named_object(base + "/resources/resource1");
  noded(r->nodeds, 1, 2);
  auto* rc = add<cf_res_crit>(r->crits);
  rc->crit.spare_0[0] = 1;
  put(rc->crit.value1, "UP");
  rc->object = named_object(base + "/resources/resource1/criteria/1");
  noded(rc->nodeds, 2, 1);
  auto* g = add<cf_p_stg_grp>(p->stg_grps);
  put(g->grp.name, "sg1");
  g->grp.kind = htonl(1);
  g->object = named_object(base + "/storage_groups/sg1");
  put(add<cf_p_lv>(g->lvs)->name, "lv1");
  cf_p_dep* d = add_dep(p, "dep_on_b", 2);
  d->text = hm_strdup("pb");
  d->condition = hm_strdup("pb=up");
  d->object = named_object(base + "/dependencies/dep_on_b");
  noded(d->nodeds, 1, 2);
  noded(d->nodeds, 2, 2);
  acps(p->acps, base + "/acps", "node1", "alice", 20);
  err(p->lists[CF_PKG_ERRORS], 3, "package error");
  err(p->lists[CF_PKG_WARNINGS], 4, "package warning");
  return p;
}

pkg* build_pkg_b(cl* c) {
  pkg* p = add_pkg(c, 2, "pb");
  p->pkg_object = named_object("/pkgs/pb");
  cf_p_node* e = add_pkg_node(p, 3, 1);
  e->object = named_object("/pkgs/pb/nodes/node3");
  cf_p_service* s = add_service(p, 1, "svcb");
  s->object = named_object("/pkgs/pb/services/svcb");
  noded(s->nodeds, 3, 2);
  cf_p_dep* d = add_dep(p, "dep_on_a", 1);
  d->condition = hm_strdup("pa=up");
  noded(d->nodeds, 3, 2);
  return p;
}

}  // namespace

cl_config_object* named_object(const std::string& path) {
  cl_config_object* o = cl_config_allocate_object();
  cl_config_set_name(o, path.c_str());
  cl_config_set_value(o, path.c_str(), static_cast<int>(path.size() + 1));
  return o;
}

cl* rich_cluster() {
  cl* c = new_cluster(0x12345, "rich");
  c->cluster.membership_version = htonl(4);
  c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG);
  put(c->cluster.first_cluster_lock_vg, "vglock");
  c->gms.enabled = htonl(1);
  put(c->gms.location, "/usr/lib/gms");
  c->cached_id = 77;
  c->flags = CF_CL_UP | 0x4000;
  c->related_cluster_id = 5;
  put(c->hm_version, "A.12.20.00");
  put(c->os_release, "6.1.0");
  c->config_data_version = 42;
  c->applied_config_version = 7;
  // Not carried.
  c->coordinator_id = 2;
  c->incarnation = 17;
  c->spare_word = 3;
  c->formation_time = 1000;
  c->verify_counts[0] = 1;
  c->verify_counts[3] = 4;
  c->cluster_config = yo_map_create();
  yo_set_string(c->cluster_config, "cluster_name", "rich");
  for (int i = 1; i <= 3; i++) {
    yo* m = yo_map_create();
    yo_set_string(m, "name", ("node" + std::to_string(i)).c_str());
    yo_set_ubit32(m, "id", static_cast<uint32_t>(i));
    if (yo_get_yo(c->cluster_config, "members") == nullptr) yo_map_set(c->cluster_config, "members", yo_list_create());
    yo_list_append(yo_get_yo(c->cluster_config, "members"), m);
  }
  c->genres = yo_list_create();
  yo* gr = yo_map_create();
  yo_set_string(gr, "genres_name", "sfm");
  yo_list_append(c->genres, gr);
  c->cluster_object = named_object("/cluster");
  c->cluster_config_object = named_object("/cluster/cluster_config");
  c->genres_object = named_object("/cluster/generic_resources");
  c->gms_object = named_object("/cluster/gms");
  for (const char* mv : {"SECURITY", "CM"}) {
    auto* m = add<cf_module_version>(c->module_versions);
    m->name = hm_strdup(mv);
    m->version = hm_strdup("A.02.00");
  }
  weight(c->weight_defaults, "/cluster/weight_defaults/w1", "w1", "2");
  auto* pv = add<cf_pkg_vg>(c->vm_vgs);
  pv->node_id = 1;
  put(add<cf_pkg_vg_name>(pv->names)->name, "vgpkg");
  for (uint32_t id = 1; id <= 3; id++) build_node(c, id);
  auto* q = add<cf_qs>(c->qs);
  cf_add_qsip(q, "10.1.0.200");
  cf_add_qsip(q, "10.2.0.200");
  for (uint32_t id = 1; id <= 3; id++) cf_add_qsip_nodes(q, id, ("node" + std::to_string(id)).c_str());
  subnet4(c, "10.1.0.0", {1, 2, 3}, 2);
  subnet4(c, "10.3.0.0", {3}, 1);
  auto* s6 = add<cf_sub_net6>(c->sub_net6s);
  v6(s6->subnet, 0);
  memset(s6->prefix_mask, 0xff, 8);
  s6->flags = CF_SUB_NET_HB;
  s6->subnet6_object = named_object("/networks/ip6/subnets/fd00");
  s6->ip6s_object = named_object("/networks/ip6/subnets/fd00/ips");
  for (uint32_t n = 1; n <= 3; n++) {
    netd(s6->members, n, 2);
    noded(s6->nodeds, n, 2);
  }
  auto* t6 = add<cf_polling_target6>(s6->polling_targets);
  v6(t6->addr, 0xfe);
  put(t6->addr_text, "fd00:1::fe");
  t6->object = named_object("/networks/ip6/subnets/fd00/polling_targets/fe");
  noded(t6->nodeds, 1, 1);
  auto* br = add<cf_br_net>(c->br_nets);
  br->br_net_id = 7;
  br->flags = 1;
  for (uint32_t n = 1; n <= 3; n++) netd(br->members, n, 1);
  auto* rt = add<cf_routed_sub_net>(c->routed_sub_nets);
  rt->route_id = 4;
  rt->flags = 1;
  rt->word = 1;
  auto* conn = add<cf_sub_net>(rt->conns);
  conn->subnet = 0x0a010000;
  conn->netmask = 0xffffff00;
  netd(conn->members, 1, 1);
  netd(conn->members, 2, 1);
  auto* conn3 = add<cf_sub_net>(rt->conns);
  conn3->subnet = 0x0a030000;
  conn3->netmask = 0xffffff00;
  netd(conn3->members, 3, 2);
  auto* vg = add<cf_cl_vg>(c->cl_vgs);
  put(vg->vg_id, "vgid-1");
  put(vg->name, "vg01");
  vg->flags = 0x7f;
  vg->cluster_id = 0x12345;
  noded(vg->nodeds, 1, 0);
  noded(vg->nodeds, 2, 0);
  put(add<cf_pv>(vg->pvs)->pv_id, "pv-1");
  auto* avg = add<cf_ascii_vg>(c->ascii_vgs);
  put(avg->name, "vgfile");
  avg->flags = CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED | 0x1;
  auto* dev = add<cf_cl_device>(c->cl_devices);
  put(dev->disk_id, "disk-1");
  noded(dev->nodeds, 1, 0);
  auto* svc = add<cf_cl_service>(c->services);
  put(svc->name, "clsvc");
  noded(svc->nodeds, 1, 0);
  auto* gms = add<cf_gms_group>(c->gms_groups);
  memcpy(gms->value + CF_GMS_GROUP_NAME_OFFSET, "group1", 6);
  add<cf_gms_primary>(gms->primaries)->value[0] = 1;
  for (uint32_t i = 1; i <= 2; i++) {
    auto* r = add<cf_resource>(c->resources);
    r->resource.resource_id = htonl(i);
    snprintf(r->resource.name, sizeof r->resource.name, "/resource/%u", i);
    r->object = named_object("/resources/resource" + std::to_string(i));
  }
  build_pkg_a(c);
  build_pkg_b(c);
  acps(c->acps, "/acps", "node1", "bob", 30);
  acps(c->acps, "/acps", "CLUSTER_MEMBER_NODE", "carol", 10);
  err(c->errors, 1, "cluster error");
  err(c->warnings, 9, "cluster warning");
  return c;
}

namespace {

struct Dumper {
  std::ostringstream o;
  bool carried;
  std::set<const void*>* blocks;

  void block(const void* p) {
    if (blocks != nullptr && p != nullptr) blocks->insert(p);
  }
  void line(const std::string& path, const std::string& value) { o << path << " = " << value << "\n"; }
  template <class T>
  void num(const std::string& path, T v) {
    line(path, std::to_string(static_cast<unsigned long long>(v)));
  }
  void raw(const std::string& path, const void* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
      s += b;
    }
    line(path, s);
  }
  template <class T>
  void bytes(const std::string& path, const T& v) {
    raw(path, &v, sizeof v);
  }
  void text(const std::string& path, const char* s) {
    block(s);
    line(path, s != nullptr ? std::string("\"") + s + "\"" : "(null)");
  }
  template <size_t N>
  void field(const std::string& path, const char (&a)[N]) {
    line(path, std::string(a, strnlen(a, N)));
  }
  void obj(const std::string& path, const cl_config_object* ob) {
    block(ob);
    if (ob == nullptr) return line(path, "(no object)");
    block(ob->handle.path_name);
    block(ob->value);
    line(path, std::string(ob->handle.path_name != nullptr ? ob->handle.path_name : "(unnamed)") + " #" +
                   std::to_string(ob->handle.handle_word) + " size " + std::to_string(ob->value_size));
  }
  void tree(const std::string& path, const yo* y) {
    block(y);
    if (y == nullptr) return line(path, "(none)");
    size_t len = 0;
    char* t = yo_serialize(y, &len);
    line(path, t != nullptr ? t : "(unwritable)");
    hm_free(t);
  }
  template <class T, class F>
  void list(const std::string& path, const cl_list& l, F each) {
    num(path + ".count", l.count);
    int i = 0;
    for (T* e : cf_each<T>(l)) {
      block(e);
      each(path + "[" + std::to_string(i++) + "]", e);
    }
  }
  void netds(const std::string& path, const cl_list& l) {
    list<cf_netd>(path, l, [&](const std::string& p, cf_netd* d) { line(p, std::to_string(d->node_id) + "/" + std::to_string(d->if_id)); });
  }
  void nodeds(const std::string& path, const cl_list& l) {
    list<cf_noded>(path, l, [&](const std::string& p, cf_noded* d) {
      line(p, std::to_string(d->node_id) + " s" + std::to_string(d->status) + " " + std::to_string(d->word1) + " " +
                  std::to_string(d->word2) + " " + std::to_string(d->word3));
    });
  }
  void errors(const std::string& path, const cl_list& l) {
    list<err_warn_entry>(path, l, [&](const std::string& p, err_warn_entry* e) {
      line(p, std::to_string(e->type) + "/" + std::to_string(e->subtype) + " " + e->text);
    });
  }
  void weights(const std::string& path, const cl_list& l) {
    list<cf_weight>(path, l, [&](const std::string& p, cf_weight* w) {
      bytes(p + ".value", w->weight);
      text(p + ".name", w->name);
      text(p + ".text", w->value);
      obj(p + ".object", w->object);
    });
  }
  void acps(const std::string& path, const cl_list& l) {
    list<cf_acp>(path, l, [&](const std::string& p, cf_acp* a) {
      bytes(p + ".value", a->acp);
      obj(p + ".object", a->object);
      list<cf_acp_user>(p + ".users", a->users, [&](const std::string& q, cf_acp_user* u) {
        bytes(q + ".value", u->user);
        obj(q + ".object", u->object);
      });
    });
  }
  void nets(const std::string& path, const cl_list& l) {
    list<cf_net>(path, l, [&](const std::string& p, cf_net* n) {
      bytes(p + ".net", n->net);
      num(p + ".words", n->word1 * 1000 + n->word2);
      num(p + ".flags", n->flags);
      num(p + ".status", n->status);
      num(p + ".status_word", n->status_word);
      num(p + ".status_copy", n->status_copy);
      num(p + ".disabled", n->disabled);
      num(p + ".failure_type", n->failure_type);
      num(p + ".local_switch_peer", n->local_switch_peer_if_id);
      obj(p + ".ip", n->ip_object);
      obj(p + ".ip_peer", n->ip_peer_object);
      obj(p + ".lan", n->lan_object);
      obj(p + ".lan_peer", n->lan_peer_object);
      netds(p + ".dlpi_conns", n->br_members);
      netds(p + ".ip_conns", n->sub_netds);
      nets(p + ".members", n->copies);
      list<cf_ip6>(p + ".ip6", n->ip6s, [&](const std::string& q, cf_ip6* a) {
        raw(q + ".addr", a->addr, 48);
        num(q + ".words", (static_cast<uint64_t>(a->word0) << 40) ^ (static_cast<uint64_t>(a->word1) << 20) ^ a->word2);
        num(q + ".flags", (static_cast<uint64_t>(a->addr_flags) << 32) | a->flags);
        num(q + ".spare", a->spare);
        obj(q + ".object", a->ip6_object);
        obj(q + ".peer", a->ip6_peer_object);
        netds(q + ".conns", a->sub_netds);
      });
    });
  }
  void node(const std::string& p, cf_node* n) {
    bytes(p + ".value", n->node);
    num(p + ".flags", n->flags);
    num(p + ".msg_version", n->config_message_version);
    field(p + ".os_release", n->os_release);
    field(p + ".hm_version", n->hm_version);
    num(p + ".cluster_id", n->cluster_id);
    num(p + ".config_version", n->cluster_config_version);
    field(p + ".cluster_name", n->cluster_name);
    num(p + ".cache_stamp", n->cache_stamp);
    obj(p + ".object", n->node_object);
    obj(p + ".subnets_object", n->ip_subnets_object);
    obj(p + ".subnets6_object", n->ip6_subnets_object);
    nets(p + ".nets", n->nets);
    nets(p + ".trunks", n->agg_nets);
    list<cf_vg>(p + ".vgs", n->vgs, [&](const std::string& q, cf_vg* v) {
      field(q + ".id", v->vg_id);
      field(q + ".name", v->name);
      num(q + ".flags", carried ? v->flags & 0x7 : v->flags);
      num(q + ".cluster_id", v->cluster_id);
      list<cf_pv>(q + ".pvs", v->pvs, [&](const std::string& r, cf_pv* pv) { line(r, std::string(pv->pv_id) + " " + pv->name); });
      list<cf_lv>(q + ".lvs", v->lvs, [&](const std::string& r, cf_lv* lv) { field(r, lv->name); });
    });
    list<cf_device>(p + ".devices", n->devices, [&](const std::string& q, cf_device* d) {
      line(q, std::string(d->disk_id) + " " + d->ssn + " " + d->name);
      list<cf_device_path>(q + ".paths", d->paths, [&](const std::string& r, cf_device_path* dp) { field(r, dp->path); });
    });
    weights(p + ".capacities", n->capacities);
    errors(p + ".errors", n->errors);
    errors(p + ".warnings", n->warnings);
    if (carried) return;
    num(p + ".status_word", n->status_word);
    field(p + ".patch", n->hm_patch);
    field(p + ".distribution", n->distribution);
    field(p + ".distribution_release", n->distribution_release);
    field(p + ".distribution_description", n->distribution_description);
    field(p + ".arch", n->arch);
    num(p + ".initial_incarnation", n->initial_incarnation);
    num(p + ".boot_time", n->boot_time);
    field(p + ".virtualization", n->virtualization);
    num(p + ".lock_status", n->first_lock_status * 10 + n->second_lock_status);
    list<cf_node_service>(p + ".services", n->services, [&](const std::string& q, cf_node_service* v) {
      num(q + ".id", v->id);
      field(q + ".name", v->name);
      num(q + ".value", v->value);
    });
  }
  void sub_net(const std::string& p, cf_sub_net* s, bool routed) {
    field(p + ".area", reinterpret_cast<const char(&)[44]>(s->area));
    num(p + ".subnet", s->subnet);
    num(p + ".netmask", s->netmask);
    netds(p + ".members", s->members);
    if (routed && carried) return;
    num(p + ".word", s->word);
    num(p + ".flags", s->flags);
    obj(p + ".object", s->subnet_object);
    obj(p + ".ips", s->ips_object);
    nodeds(p + ".nodes", s->nodeds);
    list<cf_polling_target>(p + ".targets", s->polling_targets, [&](const std::string& q, cf_polling_target* t) {
      field(q + ".text", t->addr_text);
      num(q + ".addr", t->addr);
      num(q + ".word", t->word);
      obj(q + ".object", t->object);
      if (!carried) nodeds(q + ".replies", t->nodeds);
    });
  }
  void package(const std::string& p, pkg* k) {
    bytes(p + ".value", k->pkg);
    num(p + ".flags", k->flags);
    num(p + ".colours", k->spare_word);
    num(p + ".owner", k->current_owner);
    num(p + ".online_failed", k->online_reconfig_failed);
    text(p + ".env", cl_get_var_buf_str(&k->env));
    tree(p + ".attributes", k->attributes);
    tree(p + ".prefixes", k->prefixes);
    text(p + ".script_log", k->script_log_file);
    obj(p + ".object", k->pkg_object);
    list<cf_p_node>(p + ".nodes", k->nodes, [&](const std::string& q, cf_p_node* e) {
      bytes(q + ".value", e->node);
      num(q + ".flags", e->flags);
      num(q + ".times", e->last_run * 100000 + e->last_halt);
      obj(q + ".object", e->object);
      if (!carried) num(q + ".runtime", e->spare + e->online_mod_failed * 10 + e->partial_start_module * 100);
    });
    list<cf_p_subnet>(p + ".subnets", k->subnets, [&](const std::string& q, cf_p_subnet* e) {
      bytes(q + ".value", e->subnet);
      num(q + ".netmask", e->netmask);
      obj(q + ".object", e->object);
    });
    list<cf_p_subnet6>(p + ".subnet6s", k->subnet6s, [&](const std::string& q, cf_p_subnet6* e) {
      raw(q + ".value", e->subnet, 16);
      num(q + ".words", (static_cast<uint64_t>(e->spare_16) << 40) ^ (static_cast<uint64_t>(e->access) << 20) ^ e->cluster_interconnect);
      raw(q + ".prefix", e->prefix_mask, 16);
      netds(q + ".nodes", e->spare_list);
      obj(q + ".object", e->object);
    });
    list<cf_p_ip_addr>(p + ".ips", k->ip_addrs, [&](const std::string& q, cf_p_ip_addr* e) {
      line(q, std::to_string(e->addr) + " " + std::to_string(e->subnet) + " " + std::to_string(e->status));
    });
    list<cf_p_ip6_addr>(p + ".ip6s", k->ip6_addrs, [&](const std::string& q, cf_p_ip6_addr* e) {
      raw(q, e->addr, 32);
      num(q + ".status", e->status);
    });
    list<cf_p_service>(p + ".services", k->services, [&](const std::string& q, cf_p_service* e) {
      bytes(q + ".value", e->service);
      obj(q + ".object", e->object);
      nodeds(q + ".nodes", e->nodeds);
    });
    weights(p + ".weights", k->weights);
    list<cf_p_resource>(p + ".resources", k->resources, [&](const std::string& q, cf_p_resource* e) {
      bytes(q + ".value", e->res);
      text(q + ".name", e->name);
      obj(q + ".object", e->object);
      nodeds(q + ".nodes", e->nodeds);
      list<cf_res_crit>(q + ".crits", e->crits, [&](const std::string& r, cf_res_crit* rc) {
        bytes(r + ".value", rc->crit);
        obj(r + ".object", rc->object);
        nodeds(r + ".nodes", rc->nodeds);
      });
    });
    list<cf_p_stg_grp>(p + ".stg_grps", k->stg_grps, [&](const std::string& q, cf_p_stg_grp* e) {
      bytes(q + ".value", e->grp);
      obj(q + ".object", e->object);
      list<cf_p_lv>(q + ".lvs", e->lvs, [&](const std::string& r, cf_p_lv* lv) { field(r, lv->name); });
    });
    list<cf_p_dep>(p + ".deps", k->deps, [&](const std::string& q, cf_p_dep* e) {
      bytes(q + ".value", e->dep);
      text(q + ".name", e->name);
      text(q + ".text", e->text);
      text(q + ".condition", e->condition);
      obj(q + ".object", e->object);
      nodeds(q + ".nodes", e->nodeds);
    });
    acps(p + ".acps", k->acps);
    errors(p + ".errors", k->lists[CF_PKG_ERRORS]);
    errors(p + ".warnings", k->lists[CF_PKG_WARNINGS]);
    if (carried) return;
    num(p + ".flags2", k->flags2);
    num(p + ".viable", k->viable_node_id);
    num(p + ".words", k->words[0] + k->words[1] * 10 + k->words[2] * 100);
    num(p + ".spare_list", k->spare_list.count);
  }
  void cluster(const cl* c) {
    bytes("cluster.value", c->cluster);
    bytes("cluster.gms", c->gms);
    num("cluster.cached_id", c->cached_id);
    num("cluster.flags", c->flags);
    num("cluster.related_id", c->related_cluster_id);
    field("cluster.hm_version", c->hm_version);
    field("cluster.os_release", c->os_release);
    num("cluster.data_version", c->config_data_version);
    num("cluster.applied_version", c->applied_config_version);
    tree("cluster.config", c->cluster_config);
    tree("cluster.genres", c->genres);
    obj("cluster.object", c->cluster_object);
    obj("cluster.config_object", c->cluster_config_object);
    obj("cluster.genres_object", c->genres_object);
    obj("cluster.gms_object", c->gms_object);
    list<cf_pkg_vg>("pkg_vgs", c->vm_vgs, [&](const std::string& p, cf_pkg_vg* v) {
      num(p + ".node", v->node_id);
      list<cf_pkg_vg_name>(p + ".names", v->names, [&](const std::string& q, cf_pkg_vg_name* n) { field(q, n->name); });
    });
    list<cf_qs>("qs", c->qs, [&](const std::string& p, cf_qs* q) {
      list<qsip>(p + ".addrs", q->addrs, [&](const std::string& r, qsip* a) {
        text(r + ".addr", a->addr_text);
        tree(r + ".nodes", a->nodes);
      });
    });
    weights("weight_defaults", c->weight_defaults);
    list<cf_node>("nodes", c->nodes, [&](const std::string& p, cf_node* n) { node(p, n); });
    list<cf_sub_net>("sub_nets", c->sub_nets, [&](const std::string& p, cf_sub_net* s) { sub_net(p, s, false); });
    list<cf_sub_net6>("sub_net6s", c->sub_net6s, [&](const std::string& p, cf_sub_net6* s) {
      field(p + ".area", reinterpret_cast<const char(&)[46]>(s->area));
      raw(p + ".subnet", s->subnet, 32);
      num(p + ".word", s->word);
      num(p + ".flags", s->flags);
      obj(p + ".object", s->subnet6_object);
      obj(p + ".ips", s->ip6s_object);
      netds(p + ".members", s->members);
      nodeds(p + ".nodes", s->nodeds);
      list<cf_polling_target6>(p + ".targets", s->polling_targets, [&](const std::string& q, cf_polling_target6* t) {
        field(q + ".text", t->addr_text);
        raw(q + ".addr", t->addr, 16);
        num(q + ".word", t->word);
        obj(q + ".object", t->object);
        if (!carried) nodeds(q + ".replies", t->nodeds);
      });
    });
    list<cf_br_net>("br_nets", c->br_nets, [&](const std::string& p, cf_br_net* b) {
      num(p + ".id", b->br_net_id);
      raw(p + ".area", b->area, sizeof b->area);
      num(p + ".flags", b->flags);
      netds(p + ".members", b->members);
    });
    list<cf_routed_sub_net>("routed", c->routed_sub_nets, [&](const std::string& p, cf_routed_sub_net* r) {
      num(p + ".id", r->route_id);
      num(p + ".flags", r->flags);
      num(p + ".word", r->word);
      list<cf_sub_net>(p + ".conns", r->conns, [&](const std::string& q, cf_sub_net* s) { sub_net(q, s, true); });
    });
    list<cf_cl_vg>("cl_vgs", c->cl_vgs, [&](const std::string& p, cf_cl_vg* v) {
      field(p + ".id", v->vg_id);
      field(p + ".name", v->name);
      num(p + ".flags", carried ? v->flags & 0x6f : v->flags);
      num(p + ".cluster_id", v->cluster_id);
      nodeds(p + ".nodes", v->nodeds);
      list<cf_pv>(p + ".pvs", v->pvs, [&](const std::string& q, cf_pv* pv) { line(q, std::string(pv->pv_id) + " " + pv->name); });
    });
    list<cf_ascii_vg>("ascii_vgs", c->ascii_vgs, [&](const std::string& p, cf_ascii_vg* v) {
      field(p + ".name", v->name);
      num(p + ".flags", carried ? v->flags & 0x60 : v->flags);
    });
    list<cf_resource>("resources", c->resources, [&](const std::string& p, cf_resource* r) {
      bytes(p + ".value", r->resource);
      obj(p + ".object", r->object);
    });
    list<pkg>("pkgs", c->pkgs, [&](const std::string& p, pkg* k) { package(p, k); });
    acps("acps", c->acps);
    list<cf_module_version>("module_versions", c->module_versions, [&](const std::string& p, cf_module_version* m) {
      text(p + ".name", m->name);
      text(p + ".version", m->version);
    });
    errors("errors", c->errors);
    errors("warnings", c->warnings);
    if (carried) return;
    num("cluster.state", c->coordinator_id * 1000000 + c->incarnation * 1000 + c->spare_word);
    num("cluster.formation_time", c->formation_time);
    raw("cluster.verify_counts", c->verify_counts, sizeof c->verify_counts);
    line("cluster.log", c->log != nullptr ? "set" : "none");
    text("cluster.log_suffix", c->log_suffix);
    list<cf_cl_device>("cl_devices", c->cl_devices, [&](const std::string& p, cf_cl_device* d) {
      field(p + ".id", d->disk_id);
      nodeds(p + ".nodes", d->nodeds);
    });
    list<cf_cl_service>("services", c->services, [&](const std::string& p, cf_cl_service* s) {
      field(p + ".name", s->name);
      nodeds(p + ".nodes", s->nodeds);
    });
    list<cf_gms_group>("gms_groups", c->gms_groups, [&](const std::string& p, cf_gms_group* g) {
      char name[CF_GMS_GROUP_VALUE_SIZE];
      cf_gms_group_name(g, name, sizeof name);
      field(p + ".name", name);
      num(p + ".primaries", g->primaries.count);
    });
  }
};

}  // namespace

std::string dump(const cl* c, bool carried_only, std::set<const void*>* blocks) {
  Dumper d{{}, carried_only, blocks};
  d.block(c);
  d.cluster(c);
  return d.o.str();
}

}  // namespace fx
