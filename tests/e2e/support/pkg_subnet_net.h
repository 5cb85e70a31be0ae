// A network of a harness cluster as a monitored subnet: the cluster's
// subnet on bridge `bridge` with IP monitoring on, each of the first
// `nodes` nodes with its interface eth<bridge> (id bridge + 1, hardware
// path "lan/eth<bridge>") and its address there, and the node's link to
// the subnet as the configuration writers record it; add_package_subnet
// adds the package's link to the subnet. Through HxcoredNodes' database
// editor.
#pragma once

#include <string>

#include "e2e/support/harness.h"

namespace cdbfx {
class Builder;
}

namespace hmtest {

void add_monitored_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge);
void add_package_subnet(cdbfx::Builder &b, TestCluster &c, int nodes, int bridge, const std::string &pkg);

} // namespace hmtest
