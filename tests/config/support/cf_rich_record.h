// A cluster record with one element of every kind the record copy and the
// destructors know, and a dump of a record for comparing two of them.
//
// rich_cluster(): three nodes (node1-node3, ids 1-3) with interfaces,
// IPv6 addresses and peer lists naming each other, a trunk on node1,
// volume groups, devices, capacities, errors and warnings; the IPv4 subnet
// 10.1.0.0 of all three nodes and 10.3.0.0 of node3 alone, each with
// polling targets; an IPv6 subnet of all three; a bridged net of all
// three; a routed subnet with an entry of node1/node2 and one of node3; a
// cluster volume group of node1/node2 and one of the cluster file; a
// cluster device; a cluster service; a group-membership group; a quorum
// server with two addresses and per-node maps; two resources; the packages
// "pa" (id 1, nodes 1-2, with every part) and "pb" (id 2, node 3 alone,
// depending on pa); two policy host entries; errors, warnings and module
// versions; a database object wherever an element keeps one.  Fields that
// a copy does not carry are set too (non-zero), so a test sees them go.
// The record is appended to cls.
//
// dump(): one line per field of every element, lists in order.  With
// carried_only, the fields that the copy does not carry are left out.
// Every heap block the record owns (elements, texts, objects with their
// names and values, yo roots) is added to *blocks when given.
#pragma once

#include <set>
#include <string>

#include "config/model/cf_cluster.h"

struct cl_config_object;

namespace fx {

cl* rich_cluster();
// An object named path with a small value (the text of path).
cl_config_object* named_object(const std::string& path);

std::string dump(const cl* c, bool carried_only = false, std::set<const void*>* blocks = nullptr);

}  // namespace fx
