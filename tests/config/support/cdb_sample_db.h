// A small stored cluster for the tests of the direct lookups and the light
// view:
//   /cluster              id 7, "clu"
//   /nodes/n1 (id 1)      lan eth0 (if 1, type 1, bridged net 5) with
//                         10.0.0.1/24 carrying heartbeats, linked from the
//                         address's "lan" holder; lan eth1 (if 2, bridged
//                         net 5) without an address: a standby; IPv6
//                         fd00::1 on if 1 and fd00::2 on if 2; linked to the
//                         cluster subnets 10.0.0.0 and fd00::/64
//   /nodes/n2 (id 2)      lans eth0, eth1 (if 1, 2; bridged nets 6, 7), both
//                         with heartbeat addresses 10.0.0.2 and 10.1.0.2
//   /resources            resource1 "/r/one", resource2 "/r/two"
//   /pkgs/p1 (id 11)      nodes of orders 2, 1, 3 (node ids 2, 1, 3);
//                         services s1, s2; script log file "/var/log/p1";
//                         subnets only as links (10.0.0.0, fd00::/64);
//                         resource1 with one up-criterion; a storage group
//                         and a dependency on p2
//   /pkgs/p2 (id 12), /pkgs/p3 (id 13): no sub-objects
#pragma once

#include <vector>

#include "config/support/cdb_file_fixture.h"

namespace fx {

std::vector<DbObject> sample_objects();
std::vector<DbLink> sample_links();

}  // namespace fx
