// The library's list of cluster records and small queries of the cluster
// record (see cf_cluster.h).
#include <arpa/inet.h>

#include <cstring>

#include "config/model/cf_cluster.h"

cl_list cls;

const char* cf_cluster_status_text(const cl* c) {
  if (c->flags & CF_CL_UP) return "up";
  if (c->flags & (CF_CL_STARTING | CF_CL_REFORMING)) return "starting";
  if (c->flags & CF_CL_DOWN) return "down";
  if (c->flags & (CF_CL_UNKNOWN | CF_CL_FROM_CDB)) return "unknown";
  return "?";
}

int cf_cluster_is_majority_quorum(const cl* c) {
  return (ntohl(c->cluster.flags) & BCONFIG_CL_LOCK_MASK) == 0 ? 1 : 0;
}

void cf_net_copy_lan(bconfig_net* net, const bconfig_lan* lan) {
  net->if_id = lan->if_id;
  net->ppa = lan->ppa;
  net->type = lan->type;
  net->mac_addr_length = lan->mac_addr_length;
  net->nmid = lan->nmid;
  net->lan_spare_80 = lan->spare_80;
  net->br_net_id = lan->br_net_id;
  memcpy(net->hw_path, lan->hw_path, sizeof lan->hw_path);
  memcpy(net->if_name, lan->if_name, sizeof lan->if_name);
  bool long_addr = ntohl(lan->type) == BCONFIG_LAN_TYPE_LONG_HW_ADDR;
  const unsigned char* from = long_addr ? lan->long_hw_addr : lan->hw_addr;
  size_t have = long_addr ? sizeof lan->long_hw_addr : sizeof lan->hw_addr;
  size_t n = ntohl(lan->mac_addr_length);
  memset(net->hw_addr, 0, sizeof net->hw_addr);
  memcpy(net->hw_addr, from, n < have ? n : have);
}

void cf_net_copy_ip(bconfig_net* net, const bconfig_ip* ip) {
  net->ip_addr = ip->ip_addr;
  net->netmask = ip->netmask;
  net->subnet = ip->subnet;
  net->route_id = ip->route_id;
  net->ip_flags |= ip->flags;
}
