// VMware datastore disks of packages (vmdk_file_name entries of hm/vmfs):
// whether a package may carry them, and what may change while it runs.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_lookups.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_findings.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {


std::string text(yo* map, const char* key) {
  const char* s = cf_yo_str(map, key);
  return s != nullptr ? s : "";
}


std::vector<yo*> disks(pkg* p) {
  return p != nullptr && p->attributes != nullptr ? cf_yo_list(yo_map_get(p->attributes, "vmdk_file_name"))
                                                  : std::vector<yo*>();
}

// Logs the refusal and records it on p with structured output.
void refuse(pkg* p, cl_clogh* log, const std::string& msg) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", msg.c_str());
  if (zoption && p != nullptr) cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 2, 24, "%s", msg.c_str());
}


// A virtual disk file (as opposed to a raw mapping): "VMFS", or "vmdk" as
// the shipped module names it.
bool virtual_disk(const std::string& type) {
  return strcasecmp(type.c_str(), "VMFS") == 0 || strcasecmp(type.c_str(), "vmdk") == 0;
}

}  // namespace

int cf_check_if_pkg_has_vmfs_module(pkg* p, cl_clogh* /*log*/) { return cf_pkg_has_module(p, "hm/vmfs") ? 1 : 0; }

int cf_find_vmfs_parameter_enabled(cl* c) {
  if (c == nullptr) return 0;
  if (cf_yo_str(c->cluster_config, "vcenter_name") != nullptr) return 1;
  yo* members = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "members") : nullptr;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (strcasecmp(n->virtualization, "VMWare") != 0) continue;
    for (yo* m : cf_yo_list(members))
      if (text(m, "name") == n->node.node_name && cf_yo_str(m, "esx_name") != nullptr) return 1;
  }
  return 0;
}

int get_pkg_vmfs_type(cl* c, pkg* p, cl_clogh* /*log*/) {
  yo* members = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "members") : nullptr;
  if (members == nullptr || !yo_is_list(members)) return 4;
  std::vector<cf_node*> nodes = cf_pkg_check_nodes(c, p);
  if (nodes.size() > 64) nodes.resize(64);
  int kind = 0;
  for (cf_node* n : nodes) {
    std::string type;
    for (yo* m : cf_yo_list(members))
      if (text(m, "name") == n->node.node_name) {
        type = text(m, "node_vmtype");
        break;
      }
    int k = type == "vmware" ? 1 : type == "none" ? 2 : 0;
    if (k == 0) continue;
    if (kind == 0) kind = k;
    else if (kind != k) return 3;
  }
  return kind;
}

int cf_is_vmfs_pkg_allowed(cl* c, pkg* p, cl_clogh* log) {
  if (cf_check_if_pkg_has_vmfs_module(p, log)) {
    const char* oldest = cf_get_oldest_hm_version(c);
    if (oldest == nullptr || version_compare(oldest, "A.12.00.40") < 0) {
      fprintf(stderr,
              "ERROR: VMFS module cannot be used unless all nodes in the cluster \nare running Hexmoor version %s or "
              "higher.\n",
              "A.12.00.40");
      return 0;
    }
  }
  std::vector<yo*> d = disks(p);
  if (d.empty()) return 1;
  const char* name = p->pkg.pkg_name;
  if (!cf_find_vmfs_parameter_enabled(c)) {
    refuse(p, log,
           cf_pkg_text("ERROR: The package \"%s\" is configured with VMFS attributes. Ensure that ESXi or vCenter is\n"
                       "configured in the cluster before applying the package\n",
                       name));
    return 0;
  }
  bool ok = true;
  std::string first_type = text(d[0], "disk_type");
  for (yo* e : d)
    if (text(e, "disk_type") != first_type) {
      refuse(p, log,
             cf_pkg_text("ERROR: The package \"%s\" has a mixture of VMDK and RDM disk types which is not supported.\n",
                         name));
      ok = false;
      break;
    }
  int kind = get_pkg_vmfs_type(c, p, log);
  if (kind == 4) {
    ok = false;
  } else if (kind == 2) {
    refuse(
        p, log,
        cf_pkg_text("ERROR: The package \"%s\" is configured with VMFS attributes. At least one of the package nodes\n"
                    "should be a VMware guest for this to be supported\n",
                    name));
    ok = false;
  } else if (kind == 3 && virtual_disk(first_type)) {
    refuse(p, log,
           cf_pkg_text(
               "ERROR: The package \"%s\" is configured with disk type \"%s\". All the package nodes\nshould be of "
               "type VMware guest for this to be supported\n",
               name, "VMFS"));
    ok = false;
  }
  for (size_t i = 0; i < d.size(); i++)
    for (size_t j = i + 1; j < d.size(); j++) {
      if (text(d[i], "vmdk_file_name") == text(d[j], "vmdk_file_name") &&
          text(d[i], "datastore_name") == text(d[j], "datastore_name")) {
        refuse(p, log,
               cf_pkg_text(
                   "ERROR: The disk \"%s:%s\" is specified more than once in the package,\nwhich is not supported. "
                   "Remove the duplicate entries.\n",
                   text(d[i], "datastore_name").c_str(), text(d[i], "vmdk_file_name").c_str()));
        ok = false;
      }
      if (cf_yo_str(d[i], "scsi_controller") != nullptr &&
          text(d[i], "scsi_controller") == text(d[j], "scsi_controller")) {
        refuse(p, log,
               cf_pkg_text("ERROR: The SCSI Bus slot \"%s\" is specified more than once in the package, which is not "
                           "supported.\nRemove the duplicate entries.\n",
                           text(d[i], "scsi_controller").c_str()));
        ok = false;
      }
    }
  return ok ? 1 : 0;
}

int cf_disallow_vmfs_online_del_and_mod(cl* /*c*/, pkg* old, pkg* fresh, cl_clogh* log) {
  std::vector<yo*> was = disks(old);
  if (was.empty()) return 0;
  std::vector<yo*> now = disks(fresh);
  int refused = 0;
  for (yo* o : was) {
    std::string file = text(o, "vmdk_file_name"), store = text(o, "datastore_name");
    yo* match = nullptr;
    for (yo* n : now)
      if (text(n, "vmdk_file_name") == file && text(n, "datastore_name") == store) {
        match = n;
        break;
      }
    if (match == nullptr) {
      refuse(fresh, log,
             cf_pkg_text(
                 "ERROR: The vmdk file \"%s\" belonging to datastore \"%s\" is being deleted. Online deletion of vmfs "
                 "attributes is not supported.\n",
                 file.c_str(), store.c_str()));
      refused = 1;
      continue;
    }
    size_t la = 0, lb = 0;
    char* a = yo_serialize(o, &la);
    char* b = yo_serialize(match, &lb);
    bool same = a != nullptr && b != nullptr && la == lb && memcmp(a, b, la) == 0;
    hm_free(a);
    hm_free(b);
    if (!same) {
      refuse(
          fresh, log,
          cf_pkg_text("One or more of the following parameters,\n\"scsi_controller\" \"disk_type\" for the vmdk file "
                      "\"%s\" belonging to datastore \"%s\" is being modified, which is not supported.\n",
                      file.c_str(), store.c_str()));
      refused = 1;
    }
  }
  return refused;
}
