// Group-membership checks of a cluster verification (see cf_verify.h): the
// program of the group-membership daemon and its log directory, looked up
// on every node through the node's configuration daemon, and the report of
// nodes that disagree on whether the database-cluster extension Dovrak is
// installed.
//
// The file walk stops at the first node that fails and names only that
// node; the nodes after it are not asked.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_network.h"
#include "config/verify/cf_verify_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/core/hm_version.h"

namespace {

constexpr const char* kDovrakRelease = "A.11.17.00";

enum class Want { program, directory };

// A node finding: an External error and, with structured output, a node
// error (Miscellaneous, Miscellaneous).
void node_error(cf_node* n, cl_clogh* log, const std::string& text) {
  cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &n->errors, CF_NODE_ERR_MISC, CF_NODE_ERR_SUB_MISC, text);
}

int check_on_every_node(cl* c, const char* path, Want want, cl_clogh* log) {
  cl_com_handle* clh = cf_private_get_cluster_handle(c, 0, nullptr);
  if (clh == nullptr) {
    const char* text = "Unable to get cluster handle in cf_read_cluster_file.\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text);
    if (zoption) cf_populate_cmd_misc_error(text);
    return -1;
  }
  cl_com_handle* nh = nullptr;
  bool stopped = false;
  int err = 0;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const char* node = n->node.node_name;
    nh = cl_com_open_node(clh, node, nullptr, log);
    if (nh == nullptr) {
      err = errno;
      node_error(n, log, cf_pkg_text("ERROR: Unable to open node handle for %s\n", node));
      stopped = true;
      break;
    }
    cf_remote_file_attr attr{};
    if (cf_remote_file_attributes(nh, path, &attr, log) != 0) {
      node_error(n, log, cf_pkg_text("ERROR: Unable to lookup file %s on node %s: %s\n", path, node, strerror(errno)));
      err = ENOENT;
      stopped = true;
      break;
    }
    const uint32_t type = attr.mode & S_IFMT;
    if (want == Want::program) {
      if (type == S_IFREG && (attr.mode & S_IXUSR) != 0) {
        cl_com_close_node(nh);
        nh = nullptr;
        continue;
      }
      if (type == S_IFREG) {
        node_error(n, log, cf_pkg_text("ERROR: Execute access is not set for %s on node %s.\n", path, node));
        err = ENOEXEC;
      } else {
        node_error(n, log, cf_pkg_text("ERROR: %s exists but is not a regular file on node %s.\n", path, node));
        err = EINVAL;
      }
      stopped = true;
      break;
    }
    if (type == S_IFDIR) {
      cl_com_close_node(nh);
      nh = nullptr;
      continue;
    }
    node_error(n, log, cf_pkg_text("%s exists but is not a directory on node %s.\n", path, node));
    err = EINVAL;
    stopped = true;
    break;
  }
  if (nh != nullptr) cl_com_close_node(nh);
  cl_com_close_cluster(clh);
  if (!stopped) return 0;
  c->verify_counts[CF_ERROR_COUNT]++;
  errno = err;
  return -1;
}

}  // namespace

int private_check_gms_file_attributes(cl* c, const char* path, cl_clogh* log) {
  return check_on_every_node(c, path, Want::program, log);
}

int check_gms_log_attributes(cl* c, const char* path, cl_clogh* log) {
  return check_on_every_node(c, path, Want::directory, log);
}

int check_gms_file_attributes(cl* c, const char* path, cl_list* messages) {
  if (messages == nullptr) return private_check_gms_file_attributes(c, path, nullptr);
  // The caller's list keeps the messages; the handle owns nothing else.
  cl_slog_handle sh{messages, CL_SLOG_CALLER_LIST, 0};
  cl_clogh h{};
  cl_slog_clog_handle_setup(&h, &sh);
  return private_check_gms_file_attributes(c, path, &h);
}

int cf_private_verify_gms(cl* c, int /*progress*/, cl_clogh* log) {
  if (ntohl(c->gms.enabled) != 1) return 0;
  std::string location(c->gms.location, strnlen(c->gms.location, sizeof c->gms.location));
  std::istringstream words(location);
  std::string program, log_dir;
  words >> program >> log_dir;
  if (program.empty()) return 0;
  if (private_check_gms_file_attributes(c, program.c_str(), log) != 0) return -1;
  if (!log_dir.empty() && check_gms_log_attributes(c, log_dir.c_str(), log) != 0) return -1;
  return 0;
}

void cf_log_dovrak_mismatch_message(cl* c, cl_clogh* log) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const char* node = n->node.node_name;
    node_error(n, log,
               (n->flags & CF_NODE_DOVRAK) != 0 ? cf_pkg_text("Dovrak is installed on node: %s \n", node)
                                                : cf_pkg_text("Dovrak is not installed on node %s\n", node));
  }
  const char* closing =
      "Please make sure that Dovrak is installed on all nodes in the cluster before attempting to deploy Oracle RAC "
      "in this cluster.\n";
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", closing);
  if (zoption) cf_populate_cmd_misc_error(closing);
}

int cf_verify_dovrak_homogeneity(cl* c, cl_clogh* log) {
  cf_node* first = reinterpret_cast<cf_node*>(c->nodes.first);
  if (first == nullptr) return 0;
  if (version_compare(first->hm_version, kDovrakRelease) < 0) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is prior to 1117 release, not checking for homogeneity \n",
            first->node.node_name);
    return 0;
  }
  const bool installed = (first->flags & CF_NODE_DOVRAK) != 0;
  errno = 0;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (version_compare(n->hm_version, kDovrakRelease) < 0) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Node %s is on prior to 1117 release, not checking for homogeneity \n",
              n->node.node_name);
      break;
    }
    if (((n->flags & CF_NODE_DOVRAK) != 0) != installed) {
      cf_log_dovrak_mismatch_message(c, log);
      break;
    }
  }
  return 0;
}
