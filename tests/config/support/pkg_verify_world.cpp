#include "config/support/pkg_verify_world.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include <cstring>

#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace pvtest {

World::World(int nodes) {
  c = fx::new_cluster(7, "c1");
  c->cluster.max_configured_packages = htonl(300);
  c->cluster_config = yo_map_create();
  yo* members = yo_map_set(c->cluster_config, "members", yo_list_create());
  for (int i = 1; i <= nodes; i++) {
    std::string name = "n" + std::to_string(i);
    cf_node* n = fx::add_node(c, uint32_t(i), name.c_str());
    n->flags |= CF_NODE_EXPIRED;
    snprintf(n->os_release, sizeof n->os_release, "Linux");
    yo* m = yo_map_create();
    yo_set_string(m, "name", name.c_str());
    yo_set_string(m, "id", std::to_string(i).c_str());
    yo_list_append(members, m);
  }
}

World::~World() {
  fx::free_cluster(c);
  if (old != nullptr) fx::free_cluster(old);
}

cl* World::make_old() {
  cl* copy = nullptr;
  cf_duplicate_cluster(c, &copy, nullptr);
  old = copy;
  return old;
}

pkg* World::add(uint32_t id, const char* name, uint32_t cfg, std::initializer_list<uint32_t> nodes, cl* in) {
  pkg* p = fx::add_pkg(in != nullptr ? in : c, id, name, cfg);
  uint32_t order = 0;
  for (uint32_t n : nodes) fx::add_pkg_node(p, n, ++order);
  return p;
}

cf_p_dep* World::dep(pkg* p, const char* name, uint32_t on_id, uint32_t flags) {
  cf_p_dep* d = fx::add_dep(p, name, on_id);
  d->dep.flags = htonl(flags);
  return d;
}

namespace {
cf_weight* add_weight(cl_list& l, const char* name, const char* value) {
  auto* w = cf_append<cf_weight>(l);
  w->name = hm_strdup(name);
  w->value = hm_strdup(value);
  return w;
}
}  // namespace

cf_p_weight* World::weight(pkg* p, const char* name, const char* value) { return add_weight(p->weights, name, value); }

cf_weight* World::capacity(uint32_t node_id, const char* name, const char* value) {
  return add_weight(node(node_id)->capacities, name, value);
}

cf_weight* World::weight_default(const char* name, const char* value) {
  return add_weight(c->weight_defaults, name, value);
}

cf_p_service* World::service(pkg* p, uint32_t id, const char* name, uint32_t halt_timeout) {
  cf_p_service* s = fx::add_service(p, id, name);
  s->service.halt_timeout = htonl(halt_timeout);
  return s;
}

cf_sub_net* World::subnet(const char* text, std::initializer_list<uint32_t> nodes) {
  auto* s = cf_append<cf_sub_net>(c->sub_nets);
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  s->subnet = ntohl(a);
  s->netmask = 0xFFFFFF00u;
  for (uint32_t n : nodes) {
    auto* d = cf_append<cf_netd>(s->members);
    d->node_id = n;
    d->if_id = 1;
  }
  return s;
}

cf_p_subnet* World::pkg_subnet(pkg* p, const char* text, uint32_t access, bool interconnect) {
  auto* s = cf_append<cf_p_subnet>(p->subnets);
  inet_pton(AF_INET, text, &s->subnet.subnet);
  s->subnet.access = htonl(access);
  s->subnet.cluster_interconnect = htonl(interconnect ? 1 : 0);
  return s;
}

cf_node* World::node(uint32_t id) { return cf_lookup_node(c, id); }

yo* World::attrs(pkg* p, const std::string& text) {
  if (p->attributes != nullptr) yo_delete(&p->attributes);
  std::string all = "--- v1\n" + text;
  p->attributes = yo_unserialize(all.c_str(), all.size() + 1);
  p->pkg.flags |= htonl(BCONFIG_PKG_MODULAR);
  return p->attributes;
}

void World::sites(std::initializer_list<std::pair<uint32_t, int>> node_sites) {
  yo* sites = yo_map_set(c->cluster_config, "sites", yo_list_create());
  for (int i = 1; i <= 2; i++) {
    yo* s = yo_map_create();
    yo_set_string(s, "name", i == 1 ? "A" : "B");
    yo_set_string(s, "id", std::to_string(i).c_str());
    yo_list_append(sites, s);
  }
  yo* members = yo_map_get(c->cluster_config, "members");
  for (auto [id, site] : node_sites) {
    yo* m = yo_list_find_by_value(members, "id", std::to_string(id).c_str());
    if (m != nullptr) yo_set_string(m, "siteid", std::to_string(site).c_str());
  }
}

World::Run World::verify_all(int flags, const std::vector<std::string>& names, int mode) {
  log.clear();
  std::vector<const char*> v;
  for (const std::string& n : names) v.push_back(n.c_str());
  errno = 0;
  Run r;
  r.rc = cf_verify_all_packages(c, old, mode, flags | CF_VERIFY_PKG_NO_SIMULATION, v.empty() ? nullptr : v.data(),
                                int(v.size()), nullptr);
  r.err = errno;
  r.log = &log;
  return r;
}

std::vector<std::string> texts(const cl_list& list) {
  std::vector<std::string> out;
  for (err_warn_entry* e : cf_each<err_warn_entry>(list)) out.push_back(e->text);
  return out;
}

}  // namespace pvtest
