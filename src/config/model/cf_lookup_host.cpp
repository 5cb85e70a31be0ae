// Node lookups through host names: a resolver host entry, a text that may be
// a node name, an address or a host name, and the local host (see
// cf_lookup.h).  These are the only lookups that use the name service.
//
// A host entry names a node when one of its names, cut at the first '.', is
// a node's name and the node is verified: the reverse lookup of one of its
// IPv4 addresses gives one of the entry's names.  Administrators' names may
// fall back to an unverified node of that name; an address that identifies
// a peer never does.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_resolve.h"
#include "utils/msg/hm_net.h"

namespace {

enum { CANDIDATE_MAX = 64 };  // a candidate name keeps at most 64 characters

std::string candidate(const std::string& name) {
  std::string s = name.substr(0, CANDIDATE_MAX);
  size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(0, dot);
}

bool names_host(const cf_host& h, const std::string& name) {
  if (name == h.name) return true;
  for (const std::string& a : h.aliases)
    if (name == a) return true;
  return false;
}

bool verified(cf_node* n, const cf_host& h) {
  const cf_resolver& r = cf_resolver_get();
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    if (net->net.ip_addr == 0) continue;
    std::string back;
    if (r.by_addr4(net->net.ip_addr, &back) != 0) continue;
    if (names_host(h, back)) return true;
  }
  return false;
}

cf_node* by_host(cl* c, const cf_host& h, bool fallback) {
  if (h.name.empty()) return nullptr;
  cf_node* last = nullptr;
  std::vector<const std::string*> names{&h.name};
  for (const std::string& a : h.aliases) names.push_back(&a);
  for (const std::string* name : names) {
    last = cf_lookup_node_by_name(c, candidate(*name).c_str());
    if (last != nullptr && verified(last, h)) return last;
  }
  return fallback ? last : nullptr;
}

cf_host from_hostent(const hostent* h) {
  cf_host out;
  if (h == nullptr || h->h_name == nullptr) return out;
  out.name = h->h_name;
  for (char** a = h->h_aliases; a != nullptr && *a != nullptr; a++) out.aliases.emplace_back(*a);
  return out;
}

}  // namespace

cf_node* cf_lookup_node_by_host(cl* c, const hostent* h) { return by_host(c, from_hostent(h), true); }

cf_node* cf_lookup_node_by_host_verified(cl* c, const hostent* h) {
  return by_host(c, from_hostent(h), false);
}

cf_node* cf_lookup_node_by_addr(cl* c, const char* text) {
  cf_node* n = cf_lookup_node_by_name(c, text);
  if (n != nullptr) return n;
  const cf_resolver& r = cf_resolver_get();
  if (r.ipv6_only() == 1) return nullptr;
  in_addr a;
  cf_host h;
  if (inet_aton(text, &a) != 0) {
    // An address identifies a peer: the node that holds it, else a node
    // whose name the address resolves to and that verifies.
    for (cf_node* e : cf_each<cf_node>(c->nodes))
      for (cf_net* net : cf_each<cf_net>(e->nets))
        if (net->net.ip_addr != 0 && net->net.ip_addr == a.s_addr) return e;
    if (r.by_addr4(a.s_addr, &h.name) != 0) return nullptr;
    return by_host(c, h, false);
  }
  if (r.by_name(text, &h) != 0) return nullptr;
  return by_host(c, h, true);
}

cf_node* cf_lookup_local_node(cl* c) {
  char name[64];
  if (hm_gethostname(name, sizeof name) != 0) return nullptr;
  return cf_lookup_node_by_name(c, name);
}
