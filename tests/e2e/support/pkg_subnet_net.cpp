#include "e2e/support/pkg_subnet_net.h"

#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "config/support/cf_cdb_builder.h"

namespace hmtest {

void add_monitored_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge, const std::string &hw_prefix)
{
    const std::string subnet = c.subnet4(bridge), eth = "eth" + std::to_string(bridge);
    const uint32_t if_id = uint32_t(bridge + 1);
    b.subnet(subnet, "255.255.255.0", CF_SUB_NET_IP_MONITOR);
    for (int i = 0; i < nodes; i++) {
        b.lan(c.hostname(i), eth, if_id, if_id, 0, hw_prefix + eth);
        b.ip(c.hostname(i), if_id, c.addr4(i, bridge), "255.255.255.0", 0);
        const std::string own = b.net_path(c.hostname(i)) + "/ip/subnets";
        b.put(own, nullptr, 0);
        b.link("/networks/ip/subnets/" + subnet, own);
    }
}

void add_package_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge, const std::vector<std::string> &pkgs,
                        const std::string &hw_prefix)
{
    add_monitored_subnet(b, c, nodes, bridge, hw_prefix);
    for (const std::string &pkg : pkgs)
        b.pkg_subnet_link(pkg, c.subnet4(bridge));
}

} // namespace hmtest
