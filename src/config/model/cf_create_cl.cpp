// cf_create_cl_from_cdb: one subtree lookup of "/", a walk that hands each
// object to the loader of its top-level name (cf_load.h), the package
// subnets stored only as links, a check that every dependency names a
// loaded package, then the derived views once the connection is closed.
//
// The tree comes in pre-order, each object after its parent, so a loader
// finds the element it hangs a child on.  The first refusal ends the walk;
// the objects not yet taken are freed with the set.
#include "config/model/cf_create_cl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_handle.h"

namespace {

const char kLoadFailed[] = "Failed to load data from configuration database.\n";

using loader_fn = int (*)(cl*, const cdb_name*, cl_config_object*, cl_clogh*);

// The loader of an object by its path, in the order the names are tried;
// null for names the record does not hold.
loader_fn choose(const cdb_name* name) {
  int count = get_cdb_name_element_count(name);
  std::string top = get_cdb_name_element(name, 0);
  static const std::pair<const char*, loader_fn> first[] = {
      {"nodes", add_nodes_object},
      {"networks", add_networks_object},
      {"resources", add_resources_object},
      {"acps", add_acps_object},
  };
  for (auto& [key, fn] : first)
    if (top == key) return fn;
  if ((count >= 2 && strcmp(get_cdb_name_element(name, 1), "security") == 0) || top == "module_versions")
    return add_module_versions_object;
  static const std::pair<const char*, loader_fn> rest[] = {
      {"cluster", add_cluster_object},
      {"quorum_servers", add_quorum_servers_object},
      {"configuration_data_version", add_cdb_data_version_object},
      {"applied_configuration_version", add_cdb_applied_version_object},
      {"cluster_config", add_cdb_yaml_config_object},
      {"generic_resources", add_cdb_yaml_genres_object},
      {"detachednodes", add_detached_object},
  };
  for (auto& [key, fn] : rest)
    if (top == key) return fn;
  return nullptr;
}

int load_one(cl* c, cl_config_object* o, const char* oldest, cl_clogh* log) {
  const char* path = cl_config_get_name(o);
  cdb_name* name = path != nullptr ? create_cdb_name(path) : nullptr;
  int rc = 0;
  if (name == nullptr || get_cdb_name_element_count(name) == 0) {
    cl_config_destroy_object(o);
  } else if (strcmp(get_cdb_name_element(name, 0), "pkgs") == 0) {
    rc = add_pkgs_object(c, name, o, oldest, log);
  } else if (loader_fn fn = choose(name)) {
    rc = fn(c, name, o, log);
  } else {
    cl_config_destroy_object(o);
  }
  destroy_cdb_name(name);
  return rc;
}

int add_cdb_objects(cl* c, cl_config_object_set* set, const char* oldest, cl_clogh* log) {
  cl_config_object* o = cl_config_first_object(set);
  while (o != nullptr) {
    cl_config_object* next = cl_config_next_object(o);
    cl_config_remove_object(set, o);
    if (load_one(c, o, oldest, log) != 0) return -1;
    o = next;
  }
  return 0;
}

// A dependency names the package it depends on by id; the package must
// be part of the record, or the stored tree is corrupt.
int check_dependencies(cl* c, cl_clogh* log) {
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
      if (cf_lookup_package(c, ntohl(d->dep.pkg_id)) != nullptr) continue;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
              "Dependency %s of package %s names package id %u, which is not configured.\n",
              d->name != nullptr ? d->name : "", p->pkg.pkg_name, ntohl(d->dep.pkg_id));
      return -1;
    }
  }
  return 0;
}

// 1 when links need not be read for this family: no package at all, or
// some package holds subnet entries from child objects.
int has_pkg_subnets(cl* c, cl_list pkg::*list) {
  if (c->pkgs.count == 0) return 1;
  for (pkg* p : cf_each<pkg>(c->pkgs))
    if ((p->*list).count > 0) return 1;
  return 0;
}

struct link_family {
  const char* child;  // below the package object
  int (*add)(pkg*, cl_config_object*, cl_clogh*);
  const char* none;
  const char* lookup_failed;
  const char* add_failed;
  const char* failed;
};

const link_family kIpv4Links = {
    "/subnets", cf_add_pkg_subnet_link,
    "load_pkg_subnet_links: No IPv4 package subnet defined for package %s in CDB.\n",
    "load_pkg_subnet_links: Failed to lookup IPv4 package subnet objects for package %s in "
    "configuration.\n",
    "add_pkg_subnet_links: Failed to load IPv4 package subnets from CDB.\n",
    "lookup_and_add: Failed to load IPV4 package subnets from CDB. \n"};

const link_family kIpv6Links = {
    "/subnet6s", cf_add_pkg_subnet6_link,
    "load_pkg_subnet6_links: No IPv6 package subnet defined for package %s in CDB.\n",
    "load_pkg_subnet6_links: Failed to lookup IPv6 package subnet objects for package %s in "
    "configuration.\n",
    "add_pkg_subnet6_links : Failed to load IPv6 package subnets from CDB.\n",
    "lookup_and_add: Failed to load IPV6 package subnets from CDB. \n"};

int add_links(cl* c, cl_config_handle* h, const link_family& f, cl_clogh* log) {
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    const char* pkg_path = cl_config_get_name(p->pkg_object);
    std::string path = std::string(pkg_path != nullptr ? pkg_path : "") + f.child;
    cl_config_object_set* set = cl_config_lookup_links(h, path.c_str(), 1, log);
    if (set == nullptr) {
      if (errno == CDB_E_NO_LINK || errno == ENOENT) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, f.none, p->pkg.pkg_name);
        continue;
      }
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, f.lookup_failed, p->pkg.pkg_name);
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "%s", f.add_failed);
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "%s", f.failed);
      return -1;
    }
    int rc = 0;
    while (cl_config_object* o = cl_config_first_object(set)) {
      cl_config_remove_object(set, o);
      if ((rc = f.add(p, o, log)) != 0) break;
    }
    cl_config_destroy_object_set(set);
    if (rc != 0) return -1;
  }
  return 0;
}

int add_pkg_subnet_links(cl* c, cl_config_handle* h, cl_clogh* log) {
  if (has_pkg_subnets(c, &pkg::subnets) || has_pkg_subnets(c, &pkg::subnet6s)) return 0;
  if (add_links(c, h, kIpv4Links, log) != 0) return -1;
  return add_links(c, h, kIpv6Links, log);
}

void report_failure(cl_clogh* log) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, kLoadFailed);
  if (zoption) cf_populate_cmd_misc_error(kLoadFailed);
}

// Steps after the connection is open: the record, the walk, the links,
// the close, the views.  Closes h on every path.
cl* load(cl_config_handle* h, const char* oldest, cl_clogh* log) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  int rc = -1;
  if (cl_config_object_set* set = cl_config_lookup(h, "/", 1, log)) {
    rc = add_cdb_objects(c, set, oldest, log);
    cl_config_destroy_object_set(set);
    if (rc == 0) rc = check_dependencies(c, log);
    if (rc == 0) rc = add_pkg_subnet_links(c, h, log);
  } else {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "Failed to lookup configuration data: %d\n", errno);
  }
  if (rc != 0) {
    report_failure(log);
    cf_destroy_cluster(&c);
    if (cl_config_disconnect(&h, log) != 0)
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to disconnect from CDB.\n");
    return nullptr;
  }
  if (cl_config_disconnect(&h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to disconnect from configuration database.\n");
    cf_destroy_cluster(&c);
    return nullptr;
  }
  if (setup_nodeds(c, log) != 0 || setup_networks(c, log) != 0) {
    report_failure(log);
    cf_destroy_cluster(&c);
    return nullptr;
  }
  return c;
}

// The connection failures of the loader, each with its own text.
void report_connect_failure(int err, cl_clogh* log) {
  if (err == ENOENT) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "CDB file is either empty, or non-existing.\n");
  } else if (err == EILSEQ) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "CDB file is invalid.");
  } else {
    static const char text[] = "Unable to connect to configuration database.\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, text);
    if (zoption) cf_populate_cmd_misc_error(text);
  }
}

}  // namespace

cl* cf_create_cl_from_cdb_file(const char* file, cl_clogh* log) {
  cl_config_handle* h = nullptr;
  if (cl_config_connect_local(&h, file, log) != 0) {
    report_connect_failure(errno, log);
    return nullptr;
  }
  return load(h, nullptr, log);
}

cl* cf_create_cl_from_cdb(cl_com_handle* handle, int flags, cl_clogh* log) {
  if (handle == nullptr || (flags & CF_CDB_FROM_FILE)) return cf_create_cl_from_cdb_file(nullptr, log);
  cl_config_handle* h = nullptr;
  if (cl_config_connect(handle, &h, 1, nullptr, log) != 0) {
    // The daemon cannot be reached: this node's file holds the same tree
    // as of its last commit.
    if (errno != ECOMM) {
      report_connect_failure(errno, log);
      return nullptr;
    }
    if (cl_config_connect_local(&h, nullptr, log) != 0) {
      report_connect_failure(errno, log);
      return nullptr;
    }
  }
  return load(h, cl_com_see_oldest_hm_version(handle), log);
}
