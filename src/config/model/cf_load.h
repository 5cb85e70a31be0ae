// Per-object loaders of the cluster record: each takes the record, the
// parsed path of one configuration-database object (cdb_name.h), the object
// and the log, and files the object's value into the record.  The walk over
// the database (cf_create_cl_from_cdb) calls them in tree order, parents
// before children.
//
// Ownership: the loader owns the object from the call on; it either keeps
// it in the element it made or frees it.  Values are copied with the
// record's size: a shorter stored value leaves the rest zero, a longer one
// is cut.  Objects of unknown shape inside a known top-level name are logged
// ("Unknown cdb object: %s\n", Action, level 2) and freed.
//
// Result: 0, or -1 when the stored tree is corrupt (a child whose parent was
// not loaded, a value too short to mean anything, yo text that does not
// parse); the failure is logged as an External error and the caller fails
// the whole load.  Stored data never stops the process.
#pragma once

#include "config/model/cdb_name.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_config_object;
struct cl_clogh;

// /cluster and below: the cluster value, the group-membership settings,
// groups and primaries, weight defaults.
int add_cluster_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /nodes and below: node values, interfaces (lan, ip, ip6 and their peers
// objects), capacities.  An interface name of more than 11 characters
// fails the load with "NETWORK_INTERFACE name %s is too long, ...".
int add_nodes_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /networks and below: IPv4 and IPv6 subnets with their polling targets.
int add_networks_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /detachednodes/<node>: the yo list of packages a halted node left
// running; marks each package and its node entry detached.
int add_detached_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);

// Views derived after the walk, without the database.  setup_nodeds adds
// the per-node entries of quorum-server addresses and of package services,
// dependencies, resources and criteria; setup_networks the primary or
// standby role of each interface, bridged networks, routed subnets and the
// member lists of subnets and interfaces.  0, or -1 (logged) when the
// record breaks an invariant of a stored tree (an interface on a subnet
// that was not loaded); the caller then fails the load.
int setup_nodeds(cl* c, cl_clogh* log);
int setup_networks(cl* c, cl_clogh* log);

// /pkgs and below.  oldest_hm_version: the oldest product release of the
// cluster's nodes when known (null otherwise); below "A.11.18.00" every
// package loads without priority and successor halt time-out.
int add_pkgs_object(cl* c, const cdb_name* name, cl_config_object* object,
                    const char* oldest_hm_version, cl_clogh* log);

// /quorum_servers and below.
int add_quorum_servers_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// A quorum server named in the cluster's yo configuration ("quorum_server"
// with its list "quorum_ip_addresses") becomes a new cf_qs.
int add_c_qs_to_c_cl(cl* c, cl_clogh* log);
// /resources and below.
int add_resources_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /cluster/weight_defaults and below.
int add_weight_default_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /nodes/<node>/capacities and below, on the node's capacity list.
int add_node_capacity_object(cf_node* n, const cdb_name* name, cl_config_object* object,
                             cl_clogh* log);
// /acps and below.
int add_acps_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /module_versions/<module> and /<any>/security.
int add_module_versions_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /configuration_data_version: the word as stored (writer's byte order).
int add_cdb_data_version_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /applied_configuration_version: likewise.
int add_cdb_applied_version_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
// /cluster_config and /generic_resources: yo text.
int add_cdb_yaml_config_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);
int add_cdb_yaml_genres_object(cl* c, const cdb_name* name, cl_config_object* object, cl_clogh* log);

// The record's yo configuration, created empty when it has none.
yo* cf_create_cl_yo_map(cl* c);

// Package subnets stored only as links from /pkgs/<p>/subnets (subnet6s)
// to cluster subnet objects: one entry per linked subnet object, built from
// its value (address as stored, netmask in host order; IPv6 address and
// prefix mask), with the other words 0.  The entry keeps the object.
// -1 (object freed) when the value is too short to hold the address.
int cf_add_pkg_subnet_link(pkg* p, cl_config_object* subnet_object, cl_clogh* log);
int cf_add_pkg_subnet6_link(pkg* p, cl_config_object* subnet6_object, cl_clogh* log);
