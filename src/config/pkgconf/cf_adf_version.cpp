// The version of a module that every node of a cluster has: each other node's
// configuration daemon names the file the module's unversioned path resolves
// to there, and the lowest version wins (0 when a node cannot say).  Used by
// the package file writer, the template writer and the module upgrade; runs
// synchronously, one node after the other in the record's node order.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_file_remote.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

int find_common_module_version(char* path, cl* c, cl_clogh* log) {
  char local[64] = "";
  hm_gethostname(local, sizeof local);
  char cluster_name[sizeof c->cluster.cluster_name + 1];
  snprintf(cluster_name, sizeof cluster_name, "%.*s", static_cast<int>(sizeof c->cluster.cluster_name),
           c->cluster.cluster_name);
  cl_com_handle* clh = cl_com_open_cluster(cluster_name, nullptr, log);
  if (clh == nullptr) {
    int err = errno;
    cf_adf_error(log, "Unable to get a handle for cluster!\n%s: %s\n", cluster_name, strerror(err));
    return -1;
  }
  int v = get_version(path);
  std::string base = path;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  // Each node resolves the module below its own $HMCONF: a path below the
  // local modules directory is asked for in that form (the daemon expands
  // it), any other as it is.
  std::string asked = base;
  char top[820];
  if (expand_platform_vars("$HMCONF/modules/", top, sizeof top) == 0 && base.compare(0, strlen(top), top) == 0)
    asked = "$HMCONF/modules/" + base.substr(strlen(top));

  for (auto* n = reinterpret_cast<cf_node*>(c->nodes.first); n != nullptr;
       n = reinterpret_cast<cf_node*>(n->link.next)) {
    char node[sizeof n->node.node_name + 1];
    snprintf(node, sizeof node, "%.*s", static_cast<int>(sizeof n->node.node_name), n->node.node_name);
    if (strcmp(node, local) == 0) continue;
    cf_remote_file_attr attr;
    memset(&attr, 0, sizeof attr);
    cl_com_handle* nh = cl_com_open_node(clh, node, nullptr, log);
    int rc = nh != nullptr ? cf_remote_file_attributes(nh, asked.c_str(), &attr, log) : -1;
    if (nh != nullptr) cl_com_close_node(nh);
    if (rc != 0 || attr.path[0] == '\0') {
      cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CNF, "ADF module, %s not found on %s\n", path, node);
      v = 0;
      break;
    }
    int there = get_version(attr.path);
    if (there < v) v = there;
  }
  cl_com_close_cluster(clh);
  snprintf(path, CF_TEXT_TOKEN_MAX, "%s.%d", base.c_str(), v);
  return 0;
}
