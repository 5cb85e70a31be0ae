// The light cluster view: plain copies of the stored values of the cluster,
// its nodes with their interfaces, the cluster resources and the packages
// with their sub-objects, read in one connection; no database objects are
// kept and nothing is derived.  The cluster daemon's package manager builds
// its package table from it at start.
//
// Every element begins with its list links, then the copied value (network
// byte order, as stored).  The record and all its elements belong to the
// caller and are freed with cdb_free_bc_cluster.  Stored values are outside
// input: a fixed-size value shorter than its record is corrupt and fails
// the view; nothing is read beyond a value's stored size.
#pragma once

#include <cstdint>

#include "config/model/bconfig_cluster.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;

struct bc_net {
  cl_list_node link;
  bconfig_net net;  // the lan value merged with the node's IPv4 address on it
};

struct bc_node {
  cl_list_node link;
  bconfig_node node;
  cl_list nets;  // bc_net
};

struct bc_resource {
  cl_list_node link;
  bconfig_resource resource;
};

struct bc_p_node {
  cl_list_node link;
  bconfig_p_node node;
};

// A package IPv4 subnet: a child value (up to 16 bytes in `subnet`) or,
// from a link, the cluster subnet's address (subnet.subnet), netmask and
// flags.
struct bc_p_subnet {
  cl_list_node link;
  bconfig_p_subnet subnet;
  uint32_t netmask;  // link form only
  uint32_t flags;    // link form only
  int from_link;
};

// A package IPv6 subnet: a child value (up to 28 bytes) or, from a link, the
// cluster subnet's address and prefix mask.
struct bc_p_subnet6 {
  cl_list_node link;
  bconfig_p_subnet6 subnet6;
  unsigned char prefix_mask[16];  // link form only
  int from_link;
};

struct bc_p_service {
  cl_list_node link;
  bconfig_p_service service;
};

struct bc_res_crit {
  cl_list_node link;
  bconfig_res_crit crit;
};

struct bc_p_resource {
  cl_list_node link;
  bconfig_p_resource resource;
  cl_list criteria;  // bc_res_crit (up-criteria)
};

struct bc_p_stg_grp {
  cl_list_node link;
  bconfig_p_stg_grp group;
};

struct bc_p_dep {
  cl_list_node link;
  bconfig_p_dep dep;
};

struct bc_pkg {
  cl_list_node link;
  bconfig_pkg pkg;
  char* script_log_file;  // owned; null when the package has none
  cl_list nodes;          // bc_p_node, by order 1, 2, ...
  cl_list subnets;        // bc_p_subnet
  cl_list subnet6s;       // bc_p_subnet6
  cl_list services;       // bc_p_service
  cl_list resources;      // bc_p_resource
  cl_list stg_grps;       // bc_p_stg_grp
  cl_list deps;           // bc_p_dep
  cl_list spare_list;     // always empty
};

struct bc_cluster {
  bconfig_cluster cluster;
  cl_list pkgs;       // bc_pkg
  cl_list resources;  // bc_resource
  cl_list nodes;      // bc_node
};

// Reads the light view through the handle (null: this node's database
// file).  0 with *out a new record; -1 when the database cannot be
// connected, a package subnet link lookup fails or a value is corrupt
// (logged); or the error number of a failing lookup.  On failure *out is
// null and nothing is kept.  Lookups that find nothing leave their list
// empty.  Must not be called while the process holds a database connection.
int cdb_load_bc_cluster(cl_com_handle* com, bc_cluster** out, cl_clogh* log);

// Frees the record and every element; *bc becomes null.  Null is accepted.
void cdb_free_bc_cluster(bc_cluster** bc);
