// Before a change of a running cluster removes an interface: does the
// status database of the owning node's cluster daemon hold package
// (relocatable) addresses on a subnet of that interface?
//
// Best effort: a daemon that cannot be reached or read counts as holding
// none.  Connections go through the node-access layer's online hooks
// (cl_com_online.h).  Messages in module CNF.
#pragma once

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

// 0 when the interface may be removed; -1 when a package address lies in
// one of its subnets.  node: the previous configuration's node element.
int check_reloc_ipv4_in_sdb(cf_node* node, cf_net* net, cl_clogh* log);
// IPv6: the interface's addresses are walked in order up to the first one
// whose subnet is all zeros.
int check_reloc_ipv6_in_sdb(cf_node* node, cf_net* net, cl_clogh* log);
