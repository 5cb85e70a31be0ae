// The network graph of a stored cluster: subnet objects with their "/ips"
// container and polling targets, under every node its two subnet
// containers, one lan object (with a peers container) per interface and
// one object per IPv4 and IPv6 address with "/subnet", "/peers" and "/lan"
// children, and the links that join them; then the peer links between
// interfaces and addresses of different nodes.
//
// Records come from files and discovery: a subnet still marked new, or a
// peer whose interface or address holds no object, fails the step with an
// internal error line instead of stopping the process.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_yo_text.h"

namespace {

#define CNF CL_MOD_CNF

std::string dotted(uint32_t addr_host_order) { return cf_yo_dotted(htonl(addr_host_order)); }

std::string dotted_net(uint32_t addr_network_order) { return dotted(ntohl(addr_network_order)); }

std::string text6(const unsigned char a[16]) { return cf_yo_addr6(a); }

std::string node_name(const cf_node* n) { return std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name)); }
std::string if_name(const cf_net* net) { return std::string(net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name)); }

std::string net_path(const cf_node* n) { return "/nodes/" + node_name(n) + "/networks"; }
std::string lan_path(const cf_node* n, const cf_net* net) { return net_path(n) + "/lan/" + if_name(net); }
std::string ip_path(const cf_node* n, const cf_net* net) { return net_path(n) + "/ip/address/" + dotted_net(net->net.ip_addr); }
std::string ip6_path(const cf_node* n, const cf_ip6* a) { return net_path(n) + "/ip6/address/" + text6(a->addr); }
std::string subnet_path(const cf_sub_net* s) { return "/networks/ip/subnets/" + dotted(s->subnet); }
std::string subnet6_path(const cf_sub_net6* s) { return "/networks/ip6/subnets/" + text6(s->subnet); }

const char* name_of(cl_config_object* o) { return o != nullptr ? cl_config_get_name(o) : "(none)"; }

bool link_exists(int e) { return e == CDB_E_LINK_EXISTS || e == CDB_E_DUPLICATE_OP; }

// Replaces what *slot holds by o.
void keep(cl_config_object*& slot, cl_config_object* o) {
  cl_config_destroy_object(slot);
  slot = o;
}

// An object the graph links to must be in the record; a record read from
// a file or built by discovery may lack it.
bool have(cl_config_object* o, const char* what, const std::string& of, cl_clogh* log) {
  if (o != nullptr) return true;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "The %s object of %s is missing in the cluster record.\n", what, of.c_str());
  return false;
}

bool has_ipv4(const cf_net* net) { return net->net.subnet != 0; }

bconfig_lan compose_lan(const cf_net* e) {
  const bconfig_net& n = e->net;
  bconfig_lan lan{};
  lan.spare_0 = 0;
  lan.if_id = n.if_id;
  lan.ppa = n.ppa;
  lan.type = n.type;
  lan.mac_addr_length = n.mac_addr_length;
  memcpy(lan.hw_path, n.hw_path, sizeof lan.hw_path);
  memcpy(lan.if_name, n.if_name, sizeof lan.if_name);
  lan.spare_80 = n.lan_spare_80;
  lan.nmid = n.nmid;
  lan.br_net_id = n.br_net_id;
  lan.lan_flags = htonl(e->flags);
  if (ntohl(n.type) == BCONFIG_LAN_TYPE_LONG_HW_ADDR)
    memcpy(lan.long_hw_addr, n.hw_addr, sizeof lan.long_hw_addr);
  else
    memcpy(lan.hw_addr, n.hw_addr, sizeof lan.hw_addr);
  return lan;
}

using cf_store_detail::encoded;

// Creates a container without value and keeps it in slot.
int container(const std::string& path, cl_config_object*& slot, cl_config_handle* h, cl_clogh* log) {
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), nullptr, 0, &co, h, log) != 0) return -1;
  keep(slot, co);
  return 0;
}

// The lookup of one of the node's subnet containers into slot.
int lookup_container(const std::string& path, cl_config_object*& slot, cl_config_handle* h, int level,
                     int category, cl_clogh* log) {
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(path.c_str(), h, &co, log);
  if (rc != 0 || co == nullptr) {
    cl_clog(log, category, level, CNF, "Failed to lookup object %s in configuration database(%s).\n", path.c_str(),
            strerror(rc == ENOENT || co == nullptr ? ENOENT : errno));
    return -1;
  }
  keep(slot, co);
  return 0;
}

int node_containers(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  for (int v6 = 0; v6 < 2; v6++) {
    std::string path = net_path(n) + (v6 ? "/ip6/subnets" : "/ip/subnets");
    cl_config_object*& slot = v6 ? n->ip6_subnets_object : n->ip_subnets_object;
    if (container(path, slot, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database(%s).\n",
              path.c_str(), strerror(errno));
      return -1;
    }
  }
  return 0;
}

// What the two address families differ in when the objects of an address
// are created and linked.  Each text is given the error text of the failed
// call last, which the IPv4 texts mostly do not show.
struct AddressTexts {
  const char* create_failed;      // (path, error)
  const char* lan_create_failed;  // (address path, error)
  const char* ip_linked;          // (error): the address was linked already
  const char* subnet_linked;      // (error)
  const char* node_linked;        // (node's subnets, subnet, error)
  const char* lan_linked;         // (address's lan, lan object, error)
  const char* lan_link_failed;    // (address's lan, lan object, error)
};

const AddressTexts kIPv4Texts{
    "Failed to create object %s in configuration database.\n",
    "Failed to create object %s/lan in configuration database.\n",
    "Objects for ip have been linked in CDB already.\n",
    "Objects ip to subnet have been linked in CDB already.\n",
    "Link from ip %s to subnet %s existed already.\n",
    "Link from ip %s to lan %s existed already.\n",
    "Failed to link object ip %s to lan %s.(%s)\n",
};
const AddressTexts kIPv6Texts{
    "Failed to create object %s in configuration database.(%s)\n",
    "Failed to create object %s in configuration database.(%s)\n",
    "Objects for ip have been linked in CDB already.(%s)\n",
    "Objects ip to subnet have been linked in CDB already.(%s)\n",
    "Link from ip %s to subnet %s existed already.(%s)\n",
    "Link from ip %s to lan %s existed already.(%s)\n",
    "Failed to link object ip %s to lan %s.\n",
};

// The objects that one address's objects are kept in or linked with.
struct AddressObjects {
  cl_config_object*& ip;     // the address's own object (kept here)
  cl_config_object*& peers;  // its peers container (kept here)
  cl_config_object* subnet;        // the cluster's subnet object
  cl_config_object* subnet_ips;    // the subnet's container of addresses
  cl_config_object* node_subnets;  // the node's container of subnets of the family
  cl_config_object* lan;           // the interface's lan object
};

// Creates the object of an address at path with its value and the children
// "/subnet", "/peers" and "/lan", and links them: the address into the
// subnet's container of addresses, the subnet to "/subnet" and to the
// node's container of subnets, the lan object to "/lan".  A failure is
// logged in category ext, a link found made already in intl, both at
// level.  0 or -1.
int link_address(const std::string& path, const std::vector<unsigned char>& value, const AddressObjects& o,
                 const AddressTexts& t, int ext, int intl, int level, cl_config_handle* h, cl_clogh* log) {
  auto create_fail = [&](const std::string& p) {
    cl_clog(log, ext, level, CNF, t.create_failed, p.c_str(), strerror(errno));
    return -1;
  };
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), value.data(), static_cast<int>(value.size()), &co, h, log) != 0) return create_fail(path);
  keep(o.ip, co);
  if (cl_config_link(h, o.ip, o.subnet_ips, log) != 0) {
    int e = errno;
    if (link_exists(e))
      cl_clog(log, intl, level, CNF, t.ip_linked, strerror(e));
    else
      cl_clog(log, ext, level, CNF, "Failed to link subnet %s to ip %s.\n", name_of(o.subnet_ips), path.c_str());
    return -1;
  }
  cl_config_object* sub = nullptr;
  if (cf_create_object((path + "/subnet").c_str(), nullptr, 0, &sub, h, log) != 0) return create_fail(path + "/subnet");
  int lrc = cl_config_link(h, o.subnet, sub, log);
  int le = errno;
  std::string sub_name = cl_config_get_name(sub);
  cl_config_destroy_object(sub);
  if (lrc != 0) {
    if (link_exists(le))
      cl_clog(log, intl, level, CNF, t.subnet_linked, strerror(le));
    else
      cl_clog(log, ext, level, CNF, "Failed to link ip %s to subnet %s.\n", sub_name.c_str(), name_of(o.subnet));
    return -1;
  }
  cl_config_object* peers = nullptr;
  if (cf_create_object((path + "/peers").c_str(), nullptr, 0, &peers, h, log) != 0) return create_fail(path + "/peers");
  keep(o.peers, peers);
  if (cl_config_link(h, o.subnet, o.node_subnets, log) != 0) {
    int e = errno;
    if (link_exists(e))
      cl_clog(log, intl, level, CNF, t.node_linked, name_of(o.node_subnets), name_of(o.subnet), strerror(e));
    else
      cl_clog(log, ext, level, CNF, "Failed to link subnets %s to subnet %s. \n", name_of(o.node_subnets),
              name_of(o.subnet));
    return -1;
  }
  cl_config_object* lan = nullptr;
  if (cf_create_object((path + "/lan").c_str(), nullptr, 0, &lan, h, log) != 0) {
    cl_clog(log, ext, level, CNF, t.lan_create_failed, path.c_str(), strerror(errno));
    return -1;
  }
  lrc = cl_config_link(h, o.lan, lan, log);
  le = errno;
  std::string lan_name = cl_config_get_name(lan);
  cl_config_destroy_object(lan);
  if (lrc != 0) {
    if (link_exists(le))
      cl_clog(log, intl, level, CNF, t.lan_linked, lan_name.c_str(), name_of(o.lan), strerror(le));
    else
      cl_clog(log, ext, level, CNF, t.lan_link_failed, lan_name.c_str(), name_of(o.lan), strerror(le));
    return -1;
  }
  return 0;
}

// The objects of one IPv4 address (level: 3, or 0 for the exported form).
int add_ip4(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, int level, cl_clogh* log) {
  cf_sub_net* s = cf_lookup_sub_net(c, ntohl(net->net.subnet));
  if (s == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, level, CNF, "Failed to lookup subnet %s in cluster.\n", dotted_net(net->net.subnet).c_str());
    return -1;
  }
  if (!have(s->subnet_object, "subnet", subnet_path(s), log) || !have(s->ips_object, "ips", subnet_path(s), log) ||
      !have(n->ip_subnets_object, "subnets", node_name(n), log) || !have(net->lan_object, "lan", lan_path(n, net), log))
    return -1;
  const AddressObjects o{net->ip_object,  net->ip_peer_object, s->subnet_object,
                         s->ips_object,   n->ip_subnets_object, net->lan_object};
  return link_address(ip_path(n, net), cf_ip_value(net), o, kIPv4Texts, CL_LOG_EXTERNAL_ERROR, CL_LOG_INTERNAL_ERROR,
                      level, h, log);
}

// The objects of one IPv6 address.
int add_ip6(cl* c, cf_node* n, cf_net* net, cf_ip6* a, cl_config_handle* h, int category, int level, cl_clogh* log) {
  cf_sub_net6* s = cf_lookup_sub_net6(c, a->subnet);
  if (s == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, level, CNF, "Failed to lookup subnet %s in cluster.\n", text6(a->subnet).c_str());
    return -1;
  }
  if (!have(s->subnet6_object, "subnet6", subnet6_path(s), log) || !have(s->ip6s_object, "ip6s", subnet6_path(s), log) ||
      !have(n->ip6_subnets_object, "subnets6", node_name(n), log) || !have(net->lan_object, "lan", lan_path(n, net), log))
    return -1;
  const AddressObjects o{a->ip6_object,   a->ip6_peer_object,    s->subnet6_object,
                         s->ip6s_object,  n->ip6_subnets_object, net->lan_object};
  int ext = category == CL_LOG_EVENT ? CL_LOG_EVENT : CL_LOG_EXTERNAL_ERROR;
  int intl = category == CL_LOG_EVENT ? CL_LOG_EVENT : CL_LOG_INTERNAL_ERROR;
  return link_address(ip6_path(n, a), cf_ip6_value(net, a), o, kIPv6Texts, ext, intl, level, h, log);
}

// The lan object, its peers container and the addresses of one interface.
int add_interface(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  std::string path = lan_path(n, net);
  auto lan = encoded(compose_lan(net), encode_bconfig_lan);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), lan.data(), static_cast<int>(lan.size()), &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database(%s).\n", path.c_str(),
            strerror(errno));
    return -1;
  }
  keep(net->lan_object, co);
  if (container(path + "/peers", net->lan_peer_object, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database(%s).\n",
            (path + "/peers").c_str(), strerror(errno));
    return -1;
  }
  if (has_ipv4(net) && cf_add_cl_node_subnet(c, n, net, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create objects of an IPv4 subnet node %s.\n", node_name(n).c_str());
    return -1;
  }
  if (net->ip6s.count > 0 && cf_add_cl_node_subnet6(c, n, net, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create objects of an IPv6 subnet node %s.\n", node_name(n).c_str());
    return -1;
  }
  return 0;
}

struct PeerTarget {
  cf_node* node;
  cf_net* net;
};

// Resolves a peer entry; logs and returns false when it cannot.
bool resolve_peer(cl* c, const cf_netd* d, PeerTarget* p, int category, int level, cl_clogh* log) {
  p->node = cf_lookup_node(c, d->node_id);
  if (p->node == nullptr) {
    cl_clog(log, category, level, CNF, "Failed to lookup node %d in the cl.\n", static_cast<int>(d->node_id));
    return false;
  }
  p->net = cf_lookup_net(p->node, d->if_id);
  if (p->net == nullptr) {
    cl_clog(log, category, level, CNF, "Failed to lookup net %d in the cl.\n", static_cast<int>(d->if_id));
    return false;
  }
  return true;
}

// 1 when the peer interface's bridged network allows IP-level links, 0
// when not, -1 when the network is unknown (logged).
int ip_level_allowed(cl* c, const cf_net* peer, int category, int level, cl_clogh* log) {
  uint32_t id = ntohl(peer->net.br_net_id);
  cf_br_net* b = cf_lookup_br_net(c, id);
  if (b == nullptr) {
    cl_clog(log, category, level, CNF, "Failed to lookup bridged net %d in the cl.\n", static_cast<int>(id));
    return -1;
  }
  return (b->flags & 1) ? 1 : 0;
}

int peers_setup(cl* c, cf_node* n, cl_config_handle* h, bool with_link_level, bool event, cl_clogh* log) {
  int act = event ? CL_LOG_EVENT : CL_LOG_ACTION;
  int ext = event ? CL_LOG_EVENT : CL_LOG_EXTERNAL_ERROR;
  int intl = event ? CL_LOG_EVENT : CL_LOG_INTERNAL_ERROR;
  int lvl_ok = event ? 0 : 3, lvl = event ? 0 : 3;
  std::string node = node_name(n);
  auto link = [&](cl_config_object* target, cl_config_object* source, bool link_level) {
    if (cl_config_link(h, target, source, log) == 0) return 0;
    int e = errno;
    if (link_exists(e)) {
      cl_clog(log, act, lvl_ok, CNF,
              link_level ? "Link already set up for %s to %s for node %s.\n" : "Link already established for %s to %s for node %s.\n",
              name_of(source), name_of(target), node.c_str());
      return 0;
    }
    if (link_level)
      cl_clog(log, ext, lvl, CNF, "Failed to link ip %s to peer %s.\n", name_of(source), name_of(target));
    else
      cl_clog(log, ext, lvl, CNF, "Failed to link ip %s to peer %s for node %s.\n", name_of(source), name_of(target), node.c_str());
    return -1;
  };
  for (cf_net* net : cf_each<cf_net>(n->nets)) {
    if (has_ipv4(net)) {
      for (cf_netd* d : cf_each<cf_netd>(net->sub_netds)) {
        PeerTarget p;
        if (!resolve_peer(c, d, &p, intl, lvl, log)) return -1;
        int ok = ip_level_allowed(c, p.net, intl, lvl, log);
        if (ok < 0) return -1;
        if (ok == 0) continue;
        if (!have(net->ip_peer_object, "ip peers", ip_path(n, net), log) ||
            !have(p.net->ip_object, "ip", ip_path(p.node, p.net), log))
          return -1;
        if (link(p.net->ip_object, net->ip_peer_object, false) != 0) return -1;
      }
    }
    for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
      for (cf_netd* d : cf_each<cf_netd>(a->sub_netds)) {
        PeerTarget p;
        if (!resolve_peer(c, d, &p, intl, lvl, log)) return -1;
        int ok = ip_level_allowed(c, p.net, intl, lvl, log);
        if (ok < 0) return -1;
        if (ok == 0) continue;
        cf_ip6* pa = cf_find<cf_ip6>(p.net->ip6s, [&](cf_ip6* x) {
          return memcmp(x->subnet, a->subnet, 16) == 0 && memcmp(x->prefix_mask, a->prefix_mask, 16) == 0;
        });
        if (pa == nullptr) {
          cl_clog(log, intl, lvl, CNF, "The peer address of %s on node %s is missing in the cluster record.\n",
                  text6(a->addr).c_str(), node.c_str());
          return -1;
        }
        if (!have(a->ip6_peer_object, "ip6 peers", ip6_path(n, a), log) ||
            !have(pa->ip6_object, "ip6", ip6_path(p.node, pa), log))
          return -1;
        if (link(pa->ip6_object, a->ip6_peer_object, false) != 0) return -1;
      }
    }
    if (!with_link_level) continue;
    for (cf_netd* d : cf_each<cf_netd>(net->br_members)) {
      PeerTarget p;
      if (!resolve_peer(c, d, &p, intl, lvl, log)) return -1;
      if (!have(net->lan_peer_object, "lan peers", lan_path(n, net), log) ||
          !have(p.net->lan_object, "lan", lan_path(p.node, p.net), log))
        return -1;
      if (link(p.net->lan_object, net->lan_peer_object, true) != 0) return -1;
    }
  }
  return 0;
}

// Deletes the object of an address at path with its subtree: the record's
// own (slot, cleared), or else the one stored there.  The deletion is
// announced in category act, a failure logged in category fail, both at
// level 0.  0 or -1.
int delete_address(const std::string& path, cl_config_object*& slot, int act, int fail, const char* deleting,
                   const char* failed, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, act, 0, CNF, deleting, path.c_str());
  cl_config_object* co = slot;
  if (co == nullptr && cf_config_lookup(path.c_str(), h, &co, log) == ENOENT) co = nullptr;
  if (co == nullptr || cf_delete_all_object(co, h, log) != 0) {
    cl_clog(log, fail, 0, CNF, failed, path.c_str(), strerror(co == nullptr ? ENOENT : errno));
    if (co != slot) cl_config_destroy_object(co);
    return -1;
  }
  if (co == slot) slot = nullptr;
  return 0;
}

}  // namespace

std::vector<unsigned char> cf_lan_value(const cf_net* net) { return encoded(compose_lan(net), encode_bconfig_lan); }

std::vector<unsigned char> cf_ip_value(const cf_net* net) {
  bconfig_ip ip{};
  ip.spare_0 = htonl(1);
  ip.ip_addr = net->net.ip_addr;
  ip.netmask = net->net.netmask;
  ip.subnet = net->net.subnet;
  ip.flags = net->net.ip_flags;
  ip.if_id = net->net.if_id;
  ip.route_id = net->net.route_id;
  return encoded(ip, encode_bconfig_ip);
}

std::vector<unsigned char> cf_sub_net_value(const cf_sub_net* s) {
  bconfig_sub_net v{};
  v.subnet = htonl(s->subnet);
  v.netmask = htonl(s->netmask);
  v.flags = htonl(s->flags);
  return encoded(v, encode_bconfig_sub_net);
}

std::vector<unsigned char> cf_sub_net6_value(const cf_sub_net6* s) {
  bconfig_sub_net6 v{};
  memcpy(v.subnet, s->subnet, 16);
  memcpy(v.prefix_mask, s->prefix_mask, 16);
  v.flags = htonl(s->flags);
  return encoded(v, encode_bconfig_sub_net6);
}

std::vector<unsigned char> cf_ip6_value(const cf_net* net, const cf_ip6* a) {
  bconfig_ip6 v{};
  v.spare_0 = a->word0;
  memcpy(v.addr, a->addr, 16);
  memcpy(v.prefix_mask, a->prefix_mask, 16);
  memcpy(v.subnet, a->subnet, 16);
  v.flags = a->addr_flags;
  v.if_id = net->net.if_id;
  return encoded(v, encode_bconfig_ip6);
}


int cf_add_a_cl_polling_target(cf_sub_net* s, cf_polling_target* t, cl_config_handle* h, cl_clogh* log) {
  bconfig_polling_target v{};
  v.marker = 1;  // the writer's own byte order
  v.addr = htonl(t->addr);
  unsigned char b[sizeof v];
  encode_bconfig_polling_target(&v, b);
  memcpy(b, &v.marker, 4);
  std::string path = subnet_path(s) + "/polling_targets/" + dotted(t->addr);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), b, sizeof b, &co, h, log) != 0) return -1;
  keep(t->object, co);
  return 0;
}

int cf_add_a_cl_polling_target6(cf_sub_net6* s, cf_polling_target6* t, cl_config_handle* h, cl_clogh* log) {
  bconfig_polling_target6 v{};
  v.marker = 1;
  memcpy(v.addr, t->addr, 16);
  unsigned char b[sizeof v];
  encode_bconfig_polling_target6(&v, b);
  memcpy(b, &v.marker, 4);
  std::string path = subnet6_path(s) + "/polling_targets/" + text6(t->addr);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), b, sizeof b, &co, h, log) != 0) return -1;
  keep(t->object, co);
  return 0;
}

int cf_add_a_cl_sub_net(cf_sub_net* s, cl_config_handle* h, cl_clogh* log) {
  std::string path = subnet_path(s);
  if (s->flags & CF_SUB_NET_NEW) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Subnet %s is not used by any configured node.\n", dotted(s->subnet).c_str());
    return -1;
  }
  auto fail = [&](const std::string& p) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in cdb.\n", p.c_str());
    return -1;
  };
  auto b = cf_sub_net_value(s);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), b.data(), static_cast<int>(b.size()), &co, h, log) != 0) return fail(path);
  keep(s->subnet_object, co);
  if (container(path + "/ips", s->ips_object, h, log) != 0) return fail(path + "/ips");
  for (cf_polling_target* t : cf_each<cf_polling_target>(s->polling_targets))
    if (cf_add_a_cl_polling_target(s, t, h, log) != 0) return fail(path + "/polling_targets/" + dotted(t->addr));
  return 0;
}

int cf_add_a_cl_sub_net6(cf_sub_net6* s, cl_config_handle* h, cl_clogh* log) {
  std::string path = subnet6_path(s);
  if (s->flags & CF_SUB_NET_NEW) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Subnet %s is not used by any configured node.\n", text6(s->subnet).c_str());
    return -1;
  }
  auto fail = [&](const std::string& p, int rc) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in cdb(%s).\n", p.c_str(), strerror(errno));
    return rc;
  };
  auto b = cf_sub_net6_value(s);
  cl_config_object* co = nullptr;
  int rc = cf_create_object(path.c_str(), b.data(), static_cast<int>(b.size()), &co, h, log);
  if (rc != 0) return fail(path, rc);
  keep(s->subnet6_object, co);
  if ((rc = container(path + "/ips", s->ip6s_object, h, log)) != 0) return fail(path + "/ips", rc);
  for (cf_polling_target6* t : cf_each<cf_polling_target6>(s->polling_targets))
    if ((rc = cf_add_a_cl_polling_target6(s, t, h, log)) != 0) return fail(path + "/polling_targets/" + text6(t->addr), rc);
  return 0;
}

namespace {

// Deletes the polling targets of each previous subnet that the new one
// lacks, and each previous subnet the new record lacks (with its subtree).
// find(prev): the new record's subnet of that address; has(new, target):
// whether it keeps the target; object(prev): the subnet's object; text():
// the address texts of subnets and targets.
template <class Sub, class Target, class Find, class Has, class Object, class Text, class TargetText>
int remove_missing(cl_list& previous, Find find, Has has, Object object, Text text, TargetText target_text,
                   const char* delete_msg, const char* subnet_fail, cl_config_handle* h, cl_clogh* log) {
  for (Sub* ps : cf_each<Sub>(previous)) {
    Sub* s = find(ps);
    if (s != nullptr) {
      for (Target* pt : cf_each<Target>(ps->polling_targets)) {
        if (has(s, pt)) continue;
        if (pt->object == nullptr || cf_delete_all_object(pt->object, h, log) != 0) {
          cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to remove polling target object for %s in the cluster CDB.\n",
                  target_text(pt).c_str());
          return -1;
        }
        pt->object = nullptr;
      }
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, delete_msg, text(ps).c_str());
    cl_config_object*& o = object(ps);
    if (o == nullptr || cf_delete_all_object(o, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, subnet_fail, text(ps).c_str());
      return -1;
    }
    o = nullptr;
  }
  return 0;
}

}  // namespace

int cf_mod_network_objects(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log) {
  int rc = remove_missing<cf_sub_net, cf_polling_target>(
      previous->sub_nets, [&](cf_sub_net* ps) { return cf_lookup_sub_net(c, ps->subnet); },
      [](cf_sub_net* s, cf_polling_target* t) { return cf_lookup_polling_target(s, t->addr) != nullptr; },
      [](cf_sub_net* s) -> cl_config_object*& { return s->subnet_object; },
      [](cf_sub_net* s) { return dotted(s->subnet); }, [](cf_polling_target* t) { return dotted(t->addr); },
      "Delete IPv4 subnet %s from cdb.\n", "Failed to remove IPv4 subnet object for %s in the cluster CDB.\n", h, log);
  if (rc != 0) return rc;
  return remove_missing<cf_sub_net6, cf_polling_target6>(
      previous->sub_net6s, [&](cf_sub_net6* ps) { return cf_lookup_sub_net6(c, ps->subnet); },
      [](cf_sub_net6* s, cf_polling_target6* t) { return cf_lookup_polling_target6(s, t->addr) != nullptr; },
      [](cf_sub_net6* s) -> cl_config_object*& { return s->subnet6_object; },
      [](cf_sub_net6* s) { return text6(s->subnet); }, [](cf_polling_target6* t) { return text6(t->addr); },
      "Delete old IPv6 subnet %s from cdb.\n", "Failed to remove IPv6 subnet object for %s in the cluster CDB.\n", h,
      log);
}

int cf_add_cl_node_nets(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log) {
  if (node_containers(n, h, log) != 0) return -1;
  for (cf_net* net : cf_each<cf_net>(n->nets))
    if (add_interface(c, n, net, h, log) != 0) return -1;
  return 0;
}

int cf_mod_a_cl_node_net(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  if (lookup_container(net_path(n) + "/ip/subnets", n->ip_subnets_object, h, 3, CL_LOG_EXTERNAL_ERROR, log) != 0 ||
      lookup_container(net_path(n) + "/ip6/subnets", n->ip6_subnets_object, h, 3, CL_LOG_EXTERNAL_ERROR, log) != 0)
    return -1;
  return add_interface(c, n, net, h, log);
}

int cf_add_cl_node_subnet(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  return add_ip4(c, n, net, h, 3, log);
}

int cf_add_cl_node_subnet6(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s))
    if (add_ip6(c, n, net, a, h, CL_LOG_EXTERNAL_ERROR, 3, log) != 0) return -1;
  return 0;
}

int cf_del_a_cl_node_net(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  std::string lan = lan_path(n, net);
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting lan object %s in configuration .\n", lan.c_str());
  if (net->lan_object == nullptr || cf_delete_all_object(net->lan_object, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete lan object %s in configuration database(%s).\n", lan.c_str(),
            strerror(errno));
    return -1;
  }
  net->lan_object = nullptr;
  // The peers container went with the lan object.
  cl_config_destroy_object(net->lan_peer_object);
  net->lan_peer_object = nullptr;
  if (net->ip_object != nullptr) {
    std::string ip = cl_config_get_name(net->ip_object);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting ip object %s in configuration database.\n", ip.c_str());
    if (cf_delete_all_object(net->ip_object, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete ip object %s in configuration database(%s).\n", ip.c_str(),
              strerror(errno));
      return -1;
    }
    net->ip_object = nullptr;
    cl_config_destroy_object(net->ip_peer_object);
    net->ip_peer_object = nullptr;
  }
  if (has_ipv4(net)) {
    cf_sub_net* s = cf_lookup_sub_net(c, ntohl(net->net.subnet));
    if (s == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup subnet %s in cluster.\n", dotted_net(net->net.subnet).c_str());
      return -1;
    }
    if (lookup_container(net_path(n) + "/ip/subnets", n->ip_subnets_object, h, 3, CL_LOG_EXTERNAL_ERROR, log) != 0) return -1;
    if (!have(s->subnet_object, "subnet", subnet_path(s), log)) return -1;
    if (cl_config_unlink(h, s->subnet_object, n->ip_subnets_object, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to unlink subnet object %s from node ip subnet object %s. %s\n",
              name_of(s->subnet_object), name_of(n->ip_subnets_object), strerror(errno));
      return -1;
    }
  }
  if (net->ip6s.count > 0) {
    if (lookup_container(net_path(n) + "/ip6/subnets", n->ip6_subnets_object, h, 3, CL_LOG_EXTERNAL_ERROR, log) != 0) return -1;
    for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) {
      if (a->ip6_object != nullptr) {
        std::string p = cl_config_get_name(a->ip6_object);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting ip6 object %s in configuration database.\n", p.c_str());
        if (cf_delete_all_object(a->ip6_object, h, log) != 0) {
          cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete ip6 object %s in configuration database(%s)", p.c_str(),
                  strerror(errno));
          return -1;
        }
        a->ip6_object = nullptr;
        cl_config_destroy_object(a->ip6_peer_object);
        a->ip6_peer_object = nullptr;
      }
      cf_sub_net6* s = cf_lookup_sub_net6(c, a->subnet);
      if (s == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup subnet %s in cluster.\n", text6(a->subnet).c_str());
        return -1;
      }
      if (!have(s->subnet6_object, "subnet6", subnet6_path(s), log)) return -1;
      if (cl_config_unlink(h, s->subnet6_object, n->ip6_subnets_object, log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to unlink subnet6 object %s from node ip subnet6 object %s. %s\n",
                name_of(s->subnet6_object), name_of(n->ip6_subnets_object), strerror(errno));
        return -1;
      }
    }
  }
  return 0;
}

int cf_node_network_peers_setup(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log) {
  return peers_setup(c, n, h, true, false, log);
}

int cf_srm_nodes_network_peers_setup(cl* c, cf_node* n, cl_config_handle* h, cl_clogh* log) {
  return peers_setup(c, n, h, false, true, log);
}

int cf_convert_cl_node_net(cl* c, cf_node* n, cf_net* old_net, cf_net* new_net, cl_config_handle* h, cl_clogh* log) {
  if (lookup_container(net_path(n) + "/ip/subnets", n->ip_subnets_object, h, 0, CL_LOG_EXTERNAL_ERROR, log) != 0 ||
      lookup_container(net_path(n) + "/ip6/subnets", n->ip6_subnets_object, h, 0, CL_LOG_EXTERNAL_ERROR, log) != 0)
    return -1;
  if (!has_ipv4(new_net)) return 0;
  if (cf_del_net_for_node(c, n, old_net, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to delete objects of an IPv4 subnet node %s.\n", node_name(n).c_str());
    return -1;
  }
  if (cf_add_subnet_for_node(c, n, new_net, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to create objects of an IPv4 subnet node %s.\n", node_name(n).c_str());
    return -1;
  }
  return 0;
}

int cf_del_net_for_node(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  if (delete_address(ip_path(n, net), net->ip_object, CL_LOG_ACTION, CL_LOG_EXTERNAL_ERROR,
                     "Deleting ip object %s in configuration database.\n",
                     "Failed to delete ip object %s in configuration database(%s).\n", h, log) != 0)
    return -1;
  if (!has_ipv4(net)) return 0;
  cf_sub_net* s = cf_lookup_sub_net(c, ntohl(net->net.subnet));
  if (s == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to lookup subnet %s in cluster.\n", dotted_net(net->net.subnet).c_str());
    return -1;
  }
  if (lookup_container(net_path(n) + "/ip/subnets", n->ip_subnets_object, h, 0, CL_LOG_EXTERNAL_ERROR, log) != 0) return -1;
  if (cf_config_unlink(subnet_path(s).c_str(), n->ip_subnets_object, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to unlink subnet object %s from node ip subnet object %s. %s\n",
            subnet_path(s).c_str(), name_of(n->ip_subnets_object), strerror(errno));
    return -1;
  }
  return 0;
}

int cf_add_subnet_for_node(cl* c, cf_node* n, cf_net* net, cl_config_handle* h, cl_clogh* log) {
  return add_ip4(c, n, net, h, 0, log);
}

int cf_add_cl_node_ipv6(cl* c, cf_node* n, cf_net* net, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log) {
  if (ip6 == nullptr) return 0;
  if (lookup_container(net_path(n) + "/ip6/subnets", n->ip6_subnets_object, h, 0, CL_LOG_EVENT, log) != 0) return -1;
  return add_ip6(c, n, net, ip6, h, CL_LOG_EVENT, 0, log);
}

int cf_del_v6(cl* c, cf_node* n, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log) {
  if (ip6 == nullptr) return 0;
  if (lookup_container(net_path(n) + "/ip6/subnets", n->ip6_subnets_object, h, 0, CL_LOG_EVENT, log) != 0) return -1;
  if (delete_address(ip6_path(n, ip6), ip6->ip6_object, CL_LOG_EVENT, CL_LOG_EVENT,
                     "Deleting ip6 object %s in configuration database.\n",
                     "Failed to delete ip6 object %s in configuration database(%s)", h, log) != 0)
    return -1;
  cf_sub_net6* s = cf_lookup_sub_net6(c, ip6->subnet);
  if (s == nullptr) {
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "Failed to lookup subnet %s in cluster.\n", text6(ip6->subnet).c_str());
    return -1;
  }
  if (cf_config_unlink(subnet6_path(s).c_str(), n->ip6_subnets_object, h, log) != 0) {
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "Failed to unlink subnet6 object %s from node ip subnet6 object %s. %s\n",
            subnet6_path(s).c_str(), name_of(n->ip6_subnets_object), strerror(errno));
    return -1;
  }
  return 0;
}

int cf_get_ip6_netid(cl*, cf_node* n, cf_ip6* ip6, cl_config_handle* h, cl_clogh* log) {
  std::string p = ip6_path(n, ip6);
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(p.c_str(), h, &co, log);
  if (rc != 0 || co == nullptr || cl_config_get_value_size(co) < static_cast<int>(sizeof(bconfig_ip6))) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to lookup object %s in configuration database(%s).\n", p.c_str(),
            strerror(rc == 0 ? (co == nullptr ? ENOENT : EILSEQ) : (rc == ENOENT ? ENOENT : errno)));
    cl_config_destroy_object(co);
    return -1;
  }
  bconfig_ip6 v{};
  decode_bconfig_ip6(&v, cl_config_get_value(co), static_cast<size_t>(cl_config_get_value_size(co)));
  cl_config_destroy_object(co);
  return static_cast<int>(v.if_id);
}
