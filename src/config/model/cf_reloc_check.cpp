// Package addresses on the subnets of an interface about to be removed,
// read from the owning node's status database.  See cf_reloc_check.h.
#include "config/model/cf_reloc_check.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_yo_text.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"

namespace {

#define CNF CL_MOD_CNF

constexpr uint32_t kPkgIp4Type = 7;

// One connection to a node's cluster daemon, released on scope exit.
struct Online {
  cl_com_handle* node = nullptr;  // null for the local node
  int fd = -1;
  bool local = false;
  cl_clogh* log = nullptr;

  // false: the check cannot be made (logged).
  bool open(const std::string& name) {
    if (name == cl_com_p_local_hostname) {
      local = true;
      if (cl_com_p_online_connect_func(cl_com_p_local_hostname, &fd, -1, nullptr, log) != 0 || fd < 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "online connect to HXCORED inturn to SDB failed as, HXCORED on %s is not up\n",
                name.c_str());
        fd = -1;
        return false;
      }
      return true;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Opening target %s\n", name.c_str());
    node = cl_com_open_node(nullptr, name.c_str(), nullptr, log);
    if (node == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, errno == EACCES ? "pnode lookup failed\n" : "node handle cannot be built\n");
      return false;
    }
    int rc = cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, log);
    if (rc != 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "online connect to HXCORED inturn to SDB failed as, HXCORED on %s is not up\n",
              name.c_str());
      fd = -1;
      return false;
    }
    if (fd < 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "No file descriptor for node online target fd=%d\n", fd);
      return false;
    }
    return true;
  }
  ~Online() {
    if (local) {
      if (fd >= 0 && cl_com_p_online_disconnect_func != nullptr) cl_com_p_online_disconnect_func(fd, log);
    } else if (node != nullptr) {
      if (fd >= 0) cl_com_close_target(node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
      cl_com_close_node(node);
    }
  }
};

// The package addresses of one type, or false when they cannot be read.
struct Lookup {
  cl_list requests{}, results{};
  ~Lookup() {
    cl_sdb_free_lookup_requests(&requests);
    cl_sdb_free_lookup_results(&results);
  }
  bool run(int fd, uint32_t type, cl_clogh* log) {
    auto* r = cf_append<cl_sdb_lookup_request>(requests);
    r->type = type;
    r->flags = 1;
    int rc = cl_com_p_online_sdb_lookup_func(fd, &requests, &results, log);
    if (rc != 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "SDB lookup failed. ret: %d errno: %d\n", rc, errno);
      return false;
    }
    return true;
  }
  int count() const {
    int n = 0;
    for (cl_sdb_lookup_result* r : cf_each<cl_sdb_lookup_result>(results)) {
      (void)r;
      n++;
    }
    return n;
  }
};

bool hooks_set(cl_clogh* log) {
  if (cl_com_p_online_connect_func != nullptr && cl_com_p_online_sdb_lookup_func != nullptr) return true;
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "online_connect_func or sdb_lookup_func is NULL\n");
  return false;
}

std::string node_name(const cf_node* n) { return std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name)); }

bool zero16(const unsigned char b[16]) {
  for (int i = 0; i < 16; i++)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

int check_reloc_ipv4_in_sdb(cf_node* node, cf_net* net, cl_clogh* log) {
  if (!hooks_set(log)) return 0;
  Online on;
  on.log = log;
  if (!on.open(node_name(node))) return 0;
  Lookup l;
  if (!l.run(on.fd, kPkgIp4Type, log)) return 0;
  std::string subnet = cf_yo_dotted(net->net.subnet), mask = cf_yo_dotted(net->net.netmask);
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "hxcored reports %d package IPv4 addresses\n", l.count());
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "Network subnet is %s\n", subnet.c_str());
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "Subnet's netmask is %s\n", mask.c_str());
  bool found = false;
  for (cl_sdb_lookup_result* r : cf_each<cl_sdb_lookup_result>(l.results)) {
    if (net->net.subnet == 0) break;
    const char* name = r->name != nullptr ? r->name : "";
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "hxcored reported %s as a IPv4 Package address\n", name);
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) != 1) continue;
    if ((a.s_addr & net->net.netmask) == net->net.subnet) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Package ipv4 address %s present on subnet %s\n", name, subnet.c_str());
      found = true;
    }
  }
  if (!found) return 0;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Subnet cannot be removed, please remove the package IPv4 address(es)\n");
  return -1;
}

int check_reloc_ipv6_in_sdb(cf_node* node, cf_net* net, cl_clogh* log) {
  if (!hooks_set(log)) return 0;
  Online on;
  on.log = log;
  if (!on.open(node_name(node))) return 0;
  Lookup l;
  if (!l.run(on.fd, CL_SDB_TYPE_PKG_IP6, log)) return 0;
  cl_clog(log, CL_LOG_ACTION, 5, CNF, "hxcored reports %d package IPv6 addresses\n", l.count());
  bool found = false;
  for (cl_sdb_lookup_result* r : cf_each<cl_sdb_lookup_result>(l.results)) {
    const char* name = r->name != nullptr ? r->name : "";
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "hxcored reported %s as an IPv6 Package address\n", name);
    unsigned char a[16];
    if (inet_pton(AF_INET6, name, a) != 1) continue;
    for (cf_ip6* ip : cf_each<cf_ip6>(net->ip6s)) {
      if (zero16(ip->subnet)) break;
      unsigned char anded[16];
      for (int i = 0; i < 16; i++) anded[i] = a[i] & ip->prefix_mask[i];
      cl_clog(log, CL_LOG_ACTION, 5, CNF, "Subnet got by Anding IP and netmask is %s\n", cf_yo_addr6(anded).c_str());
      std::string ours = cf_yo_addr6(ip->subnet);
      cl_clog(log, CL_LOG_ACTION, 5, CNF, "Our Subnet's value is %s\n", ours.c_str());
      if (memcmp(anded, ip->subnet, 16) == 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Package ipv6 address %s present on subnet %s\n", name, ours.c_str());
        found = true;
      }
    }
  }
  if (!found) return 0;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Subnet cannot be removed, please remove the package IPv6 address(es)\n");
  return -1;
}
