// A network of a harness cluster as a monitored subnet: the cluster's
// subnet on bridge `bridge` with IP monitoring on, each of the first
// `nodes` nodes with its interface eth<bridge> (id bridge + 1, hardware
// path hw_prefix + "eth<bridge>") and its address there, and the node's
// link to the subnet as the configuration writers record it;
// add_package_subnet adds the link of each package named to the subnet.
// Through HxcoredNodes' database editor.
#pragma once

#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace cdbfx {
class Builder;
}

namespace hmtest {

// (A configuration written from discovery holds the interface name as the
// hardware path, which is also the key of the interface's status entry.)
void add_monitored_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge,
                          const std::string &hw_prefix = "lan/");
void add_package_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge, const std::vector<std::string> &pkgs,
                        const std::string &hw_prefix = "lan/");
inline void add_package_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge, const std::string &pkg,
                               const std::string &hw_prefix = "lan/")
{
    add_package_subnet(b, c, nodes, bridge, std::vector<std::string>{pkg}, hw_prefix);
}

} // namespace hmtest
