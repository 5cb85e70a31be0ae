// Writing configuration database files for the loader's tests, fuzz seeds
// and benchmark: a Builder opens an offline database on a new file through
// the cl_config_ client, queues one object per call (values encoded field
// by field as the writers store them) and commits the whole tree at once.
// generate_cluster() writes a cluster of any size with every kind of
// object the loader reads.
//
// Header-only and free of gtest, so that the benchmark and the fuzz-seed
// generator, which link only libhmbase, can include it.  Like every user
// of the client, a Builder must be the process's only open connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/crc.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace cdbfx {

template <size_t N>
inline void put_text(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

inline std::vector<unsigned char> v6(const std::string& text) {
  std::vector<unsigned char> a(16);
  inet_pton(AF_INET6, text.c_str(), a.data());
  return a;
}

inline uint32_t v4(const std::string& text) {
  in_addr a{};
  inet_aton(text.c_str(), &a);
  return a.s_addr;
}

// Gives the database image in file the data version v (and a CRC that
// matches again): false when the file is not a whole image.
inline bool set_image_version(const std::string& file, uint32_t v) {
  FILE* f = fopen(file.c_str(), "r+b");
  if (f == nullptr) return false;
  std::vector<uint8_t> b;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + n);
  bool ok = b.size() >= 28 && hm_get_be32(b.data() + 24) == b.size();
  if (ok) {
    hm_put_be32(b.data() + 4, v);
    hm_put_be32(b.data() + 16, 0);
    hm_put_be32(b.data() + 16, crc_mem(b.size(), b.data()));
    ok = fseek(f, 0, SEEK_SET) == 0 && fwrite(b.data(), 1, b.size(), f) == b.size();
  }
  return fclose(f) == 0 && ok;
}

class Builder {
 public:
  explicit Builder(const std::string& file) {
    if (cl_config_connect_create(nullptr, &h_, 0, file.c_str(), nullptr) != 0 ||
        cl_config_begin_transaction(h_, nullptr) != 0)
      failures_++;
  }
  ~Builder() {
    if (h_ != nullptr) {
      cl_config_abort_transaction(h_, nullptr);
      cl_config_disconnect(&h_, nullptr);
    }
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Writes the file and closes the connection: 0, or -1 when any queued
  // operation or the commit failed.
  int commit() {
    if (h_ == nullptr) return -1;
    int rc = cl_config_commit_transaction(h_, CL_CONFIG_COMMIT_NORMAL, nullptr);
    if (cl_config_disconnect(&h_, nullptr) != 0) rc = -1;
    return rc == 0 && failures_ == 0 ? 0 : -1;
  }
  int failures() const { return failures_; }

  // One object with the bytes given (none for size 0).
  void put(const std::string& path, const void* value, size_t size) {
    cl_config_object* co = cl_config_allocate_object();
    cl_config_set_name(co, path.c_str());
    if (size > 0) cl_config_set_value(co, value, static_cast<int>(size));
    if (cl_config_create(h_, co, nullptr) != 0) failures_++;
    cl_config_destroy_object(co);
  }
  // A record's stored bytes, cut to keep bytes.
  template <class T>
  void put(const std::string& path, const T& rec, void (*enc)(const T*, void*), size_t keep = sizeof(T)) {
    std::vector<unsigned char> b(sizeof(T));
    enc(&rec, b.data());
    put(path, b.data(), keep);
  }
  void text(const std::string& path, const std::string& text) { put(path, text.c_str(), text.size() + 1); }
  // A link from source to target.
  void link(const std::string& target, const std::string& source) {
    cl_config_object* t = cl_config_allocate_object();
    cl_config_object* s = cl_config_allocate_object();
    cl_config_set_name(t, target.c_str());
    cl_config_set_name(s, source.c_str());
    if (cl_config_link(h_, t, s, nullptr) != 0) failures_++;
    cl_config_destroy_object(t);
    cl_config_destroy_object(s);
  }

  void cluster(uint32_t id, const std::string& name, uint32_t flags = 0, uint32_t auto_start_us = 0,
               uint32_t network_polling_us = 0, uint32_t membership_version = 0) {
    bconfig_cluster v{};
    v.cluster_id = htonl(id);
    v.membership_version = htonl(membership_version);
    v.auto_start_timeout = htonl(auto_start_us);
    v.network_polling_interval = htonl(network_polling_us);
    put_text(v.cluster_name, name);
    v.flags = htonl(flags);
    put("/cluster", v, encode_bconfig_cluster);
  }
  void node(const std::string& name, uint32_t id, size_t keep = sizeof(bconfig_node)) {
    bconfig_node v{};
    v.node_id = htonl(id);
    put_text(v.node_name, name);
    put("/nodes/" + name, v, encode_bconfig_node, keep);
  }
  std::string net_path(const std::string& node) { return "/nodes/" + node + "/networks"; }
  void lan(const std::string& node, const std::string& if_name, uint32_t if_id, uint32_t br_net_id,
           uint32_t lan_flags = 0, const std::string& hw_path = "") {
    bconfig_lan v{};
    if (!hw_path.empty()) put_text(v.hw_path, hw_path);
    v.if_id = htonl(if_id);
    v.type = htonl(1);
    v.mac_addr_length = htonl(6);
    const unsigned char mac[6] = {0x02, 0, 0, 0, static_cast<unsigned char>(if_id), 1};
    memcpy(v.hw_addr, mac, sizeof mac);
    put_text(v.if_name, if_name);
    v.br_net_id = htonl(br_net_id);
    v.lan_flags = htonl(lan_flags);
    put(net_path(node) + "/lan/" + if_name, v, encode_bconfig_lan);
  }
  void ip(const std::string& node, uint32_t if_id, const std::string& addr, const std::string& mask,
          uint32_t flags, uint32_t route_id = 0) {
    bconfig_ip v{};
    v.ip_addr = v4(addr);
    v.netmask = v4(mask);
    v.subnet = v.ip_addr & v.netmask;
    v.flags = htonl(flags);
    v.if_id = htonl(if_id);
    v.route_id = htonl(route_id);
    put(net_path(node) + "/ip/address/" + addr, v, encode_bconfig_ip);
  }
  void ip6(const std::string& node, uint32_t if_id, const std::string& addr, const std::string& prefix,
           uint32_t flags) {
    bconfig_ip6 v{};
    auto a = v6(addr), m = v6(prefix);
    memcpy(v.addr, a.data(), 16);
    memcpy(v.prefix_mask, m.data(), 16);
    for (int i = 0; i < 16; i++) v.subnet[i] = a[i] & m[i];
    v.flags = htonl(flags);
    v.if_id = htonl(if_id);
    put(net_path(node) + "/ip6/address/" + addr, v, encode_bconfig_ip6);
  }
  void subnet(const std::string& addr, const std::string& mask, uint32_t flags = 0) {
    bconfig_sub_net v{};
    v.subnet = v4(addr);
    v.netmask = v4(mask);
    v.flags = htonl(flags);
    put("/networks/ip/subnets/" + addr, v, encode_bconfig_sub_net);
    // The container of the subnet's addresses, as the writers store it.
    put("/networks/ip/subnets/" + addr + "/ips", nullptr, 0);
  }
  void subnet6(const std::string& addr, const std::string& prefix, uint32_t flags = 0) {
    bconfig_sub_net6 v{};
    auto a = v6(addr), m = v6(prefix);
    memcpy(v.subnet, a.data(), 16);
    memcpy(v.prefix_mask, m.data(), 16);
    v.flags = htonl(flags);
    put("/networks/ip6/subnets/" + addr, v, encode_bconfig_sub_net6);
    put("/networks/ip6/subnets/" + addr + "/ips", nullptr, 0);
  }
  void polling_target(const std::string& subnet, const std::string& addr) {
    bconfig_polling_target v{1, v4(addr)};
    put("/networks/ip/subnets/" + subnet + "/polling_targets/" + addr, v, encode_bconfig_polling_target);
  }
  // run_script / halt_script: the control scripts ("" none), their
  // time-outs in seconds (0 none).
  void pkg(const std::string& name, uint32_t id, uint32_t flags = BCONFIG_PKG_AUTO_RUN,
           const std::string& run_script = "", const std::string& halt_script = "",
           uint32_t run_timeout_s = 0, uint32_t halt_timeout_s = 0) {
    bconfig_pkg v{};
    v.pkg_id = htonl(id);
    put_text(v.pkg_name, name);
    v.flags = htonl(flags);
    put_text(v.run_script, run_script);
    put_text(v.halt_script, halt_script);
    v.run_script_timeout = htonl(run_timeout_s);
    v.halt_script_timeout = htonl(halt_timeout_s);
    v.priority = htonl(id);
    v.successor_halt_timeout = htonl(60);
    put("/pkgs/" + name, v, encode_bconfig_pkg);
  }
  void pkg_node(const std::string& p, const std::string& node, uint32_t node_id, uint32_t order) {
    bconfig_p_node v{htonl(node_id), 0, htonl(order)};
    put("/pkgs/" + p + "/nodes/" + node, v, encode_bconfig_p_node);
  }
  // flags: the service flags (0x8 fail fast).
  void pkg_service(const std::string& p, const std::string& service, uint32_t id, uint32_t halt_timeout_s = 0,
                   uint32_t flags = 0) {
    bconfig_p_service v{};
    v.service_id = htonl(id);
    put_text(v.service_name, service);
    v.flags = htonl(flags);
    v.halt_timeout = htonl(halt_timeout_s);
    put("/pkgs/" + p + "/services/" + service, v, encode_bconfig_p_service);
  }
  void pkg_dependency(const std::string& p, const std::string& dep, uint32_t on_pkg_id) {
    bconfig_p_dep v{htonl(on_pkg_id), 0, 0, htonl(BCONFIG_DEP_SAME_NODE)};
    put("/pkgs/" + p + "/dependencies/" + dep, v, encode_bconfig_p_dep);
    text("/pkgs/" + p + "/dependencies/" + dep + "/condition", "up");
  }
  // The package's subnet as a link to the cluster's subnet object.
  void pkg_subnet_link(const std::string& p, const std::string& subnet) {
    link("/networks/ip/subnets/" + subnet, container("/pkgs/" + p + "/subnets"));
  }
  void pkg_subnet6_link(const std::string& p, const std::string& subnet) {
    link("/networks/ip6/subnets/" + subnet, container("/pkgs/" + p + "/subnet6s"));
  }
  // A cluster access-control policy entry: user (or ANY_USER) on host (a
  // node name or a host keyword) with role (CF_ROLE_*); the host object is
  // made on first use.
  void acp_user(const std::string& host, const std::string& user, uint32_t role, uint32_t group_id = 1) {
    acp_entry("/acps", host, user, role, group_id);
  }
  // The same for package p's own policy (below /pkgs/<p>/acps).
  void pkg_acp_user(const std::string& p, const std::string& host, const std::string& user, uint32_t role) {
    acp_entry("/pkgs/" + p + "/acps", host, user, role, 1);
  }
  // The packages a node left running when it halted detached.
  void detached(const std::string& node, const std::vector<std::string>& pkgs) {
    yo* list = yo_list_create();
    for (const std::string& p : pkgs) yo_list_append(list, yo_string_create(p.c_str()));
    size_t len = 0;
    char* text = yo_serialize(list, &len);
    yo_delete(&list);
    if (text == nullptr) {
      failures_++;
      return;
    }
    put("/detachednodes/" + node, text, len);
    hm_free(text);
  }

 private:
  void acp_entry(const std::string& acps, const std::string& host, const std::string& user, uint32_t role,
                 uint32_t group_id) {
    container(acps);
    if (acp_hosts_.insert(acps + "/" + host).second) {
      bconfig_acp a{};
      put_text(a.host, host);
      put(acps + "/" + host, a, encode_bconfig_acp);
    }
    bconfig_acp_user u{};
    put_text(u.user_name, user);
    u.role = htonl(role);
    u.group_id = htonl(group_id);
    put(acps + "/" + host + "/" + user, u, encode_bconfig_acp_user);
  }
  // A value-less object at path, made on first use.
  const std::string& container(const std::string& path) {
    if (containers_.insert(path).second) put(path, nullptr, 0);
    return path;
  }

  cl_config_handle* h_ = nullptr;
  std::set<std::string> containers_;
  std::set<std::string> acp_hosts_;
  int failures_ = 0;
};

// A cluster of `nodes` nodes and `pkgs` packages.  Node i ("node<i>", id
// i) has lan0 (heartbeat, 10.1.<i/250>.<i%250+1> on 10.1.0.0/16, an IPv6
// address on fd00::/64, bridged network 1) and lan1 (no address, the
// standby, bridged network 1).  The subnet has two polling targets.
// Package k ("pkg<k>", id k) runs on up to four nodes in order, has one
// service, depends on package k-1, and takes the subnets by link.
inline int generate_cluster(const std::string& file, int nodes, int pkgs) {
  Builder b(file);
  b.cluster(7, "gen");
  b.subnet("10.1.0.0", "255.255.0.0");
  b.polling_target("10.1.0.0", "10.1.255.1");
  b.polling_target("10.1.0.0", "10.1.255.2");
  b.subnet6("fd00::", "ffff:ffff:ffff:ffff::");
  for (int i = 1; i <= nodes; i++) {
    std::string n = "node" + std::to_string(i);
    b.node(n, i);
    b.lan(n, "lan0", 1, 1);
    b.lan(n, "lan1", 2, 1);
    std::string addr = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    b.ip(n, 1, addr, "255.255.0.0", BCONFIG_HB_NET);
    b.ip6(n, 1, "fd00::" + std::to_string(i), "ffff:ffff:ffff:ffff::", 0);
  }
  for (int k = 1; k <= pkgs; k++) {
    std::string p = "pkg" + std::to_string(k);
    b.pkg(p, k);
    for (int j = 0; j < 4 && j < nodes; j++) {
      int node = (k + j - 1) % nodes + 1;
      b.pkg_node(p, "node" + std::to_string(node), node, j + 1);
    }
    b.pkg_service(p, "svc", k);
    if (k > 1) b.pkg_dependency(p, "dep", k - 1);
    b.pkg_subnet_link(p, "10.1.0.0");
    b.pkg_subnet6_link(p, "fd00::");
  }
  return b.commit();
}

// One node with the rarer objects: group-membership settings, a group
// with a primary, a weight default, a routed heartbeat address, IPv6
// heartbeat address, peers objects of all three kinds, a multi-node
// package with a dependency, both packages detached, a module version and
// a quorum server named in the yo configuration.
inline int write_rare_objects(const std::string& file) {
  cdbfx::Builder b(file);
  b.cluster(3, "rare", BCONFIG_CL_QS_LOCK);
  unsigned char gms[1040] = {};
  b.put("/cluster/gms", gms, sizeof gms);
  unsigned char group[48] = {};
  memcpy(group + 16, "grp", 3);  // the name begins at byte 16
  b.put("/cluster/groups/gms/grp", group, sizeof group);
  unsigned char primary[712] = {};
  b.put("/cluster/groups/gms/grp/p1", primary, sizeof primary);
  bconfig_weight w{};
  put_text(w.value, "10");
  b.put("/cluster/weight_defaults/w", w, encode_bconfig_weight);
  b.subnet("10.2.0.0", "255.255.0.0");
  b.subnet6("fd01::", "ffff:ffff:ffff:ffff::");
  b.node("a", 1);
  b.lan("a", "eth0", 1, 0);
  b.ip("a", 1, "10.2.0.1", "255.255.0.0", BCONFIG_HB_NET, 9);
  b.ip6("a", 1, "fd01::1", "ffff:ffff:ffff:ffff::", BCONFIG_HB_NET);
  b.put("/nodes/a/networks/lan/eth0/peers", nullptr, 0);
  b.put("/nodes/a/networks/ip/address/10.2.0.1/peers", nullptr, 0);
  b.put("/nodes/a/networks/ip6/address/fd01::1/peers", nullptr, 0);
  b.pkg("p", 1);
  b.pkg_node("p", "a", 1, 1);
  b.pkg("m", 2, BCONFIG_PKG_MULTI_NODE);
  b.pkg_node("m", "a", 1, 1);
  b.pkg_dependency("m", "d", 1);
  b.detached("a", {"p", "m"});
  b.text("/module_versions/cdb", "1");
  b.text("/cluster_config", "--- v1\nquorum_server: q\nquorum_ip_addresses:\n  - 10.2.0.9\n");
  return b.commit();
}

}  // namespace cdbfx
