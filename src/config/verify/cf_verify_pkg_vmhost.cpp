// Virtual-machine host checks (see cf_verify.h): every node's machine UUID
// and virtualization type, learnt through a small identity script run on
// the node; the credential store copied to the nodes a configuration adds;
// and the validation of the configured vCenter or ESX hosts by every
// node's configuration daemon (op 82), whose verdict carries the node's
// connection errno in its high half and the exit status of the node's
// validation command in its low half.
//
// The identity script runs with no environment (it sets its own PATH) and
// at most CF_NODE_IDENTITY_WAIT_S; its output, read from another machine,
// is checked for its shape and field lengths before use.  The credential
// store is copied only from a regular local file owned by root with mode
// 0600, and written 0600 root:root, whatever the local file's mode.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

constexpr int kVmfs = 8, kUserValidation = 16, kHost = 17;  // cluster VMFS Parameters

// The answer is the script's standard output, but the node's daemon hands
// back standard error with it: the script sends its own standard error
// away first, so that a dmidecode that fails (a machine without a DMI table
// says "/dev/mem: No such file or directory") or a missing
// /etc/hxcluster.conf leaves the answer as it is ("NOUUID" and the like).
const char kIdentityScript[] =
    "exec 2>/dev/null\n"
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH\n"
    "u=$(/usr/sbin/dmidecode | grep UUID | cut -d ':' -f 2 | tr -d '[:space:]')\n"
    "[ -n \"$u\" ] || u=NOUUID\n"
    "s=$(/usr/sbin/dmidecode | grep ^SMBIOS | awk '{print $2}' | sed 's/\\.//' | tr -d '[:space:]')\n"
    "[ -n \"$s\" ] || s=NOSMBIOS\n"
    "t=$(/bin/cat /etc/hxcluster.conf | grep HM_VIRTUAL_NODE_TYPE | cut -d = -f 2 | tr -d '[:space:]')\n"
    "[ -n \"$t\" ] || t=none\n"
    "/bin/echo -n \"#$u#$t#$s#\"\n"
    "exit 0\n";

yo* members_of(cl* c) {
  yo* m = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "members") : nullptr;
  return m != nullptr && yo_is_list(m) ? m : nullptr;
}

yo* member_named(cl* c, const char* name) {
  yo* members = members_of(c);
  return members != nullptr ? yo_list_find_by_value(members, "name", name) : nullptr;
}

const char* text_at(yo* map, const char* key) {
  yo* v = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
  return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

void set_text(yo* map, const char* key, const char* value) { yo_map_set(map, key, yo_string_create(value)); }

void cl_error(cl_clogh* log, cl* c, int sub, const std::string& text) {
  cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &c->errors, kVmfs, sub, text);
}

std::string conf_path(const char* file) {
  const char* dir = get_platform_var("HMCONF");
  return cf_pkg_text("%s/%s", dir != nullptr ? dir : "", file);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The nodes of c that old_c does not hold, other than the local host.
std::vector<std::string> new_nodes(cl* c, cl* old_c, const char* local) {
  std::vector<std::string> names;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (strcmp(n->node.node_name, local) == 0) continue;
    if (old_c != nullptr && cf_lookup_node_by_name(old_c, n->node.node_name) != nullptr) continue;
    names.push_back(n->node.node_name);
  }
  return names;
}

// Reports one node's failed verdict.
void report_verdict(cl_clogh* log, cl* c, const char* node, int verdict) {
  const uint32_t v = static_cast<uint32_t>(verdict);
  const int err = int(v >> 16);
  const int status = int(v & 0xFFFF);
  if (err != 0)
    cl_error(log, c, kHost,
             cf_pkg_text("ERROR: Unable to reach vCenter/ESX Host.\nConnection to remote vCenter/ESX Host from node %s "
                         "failed, %s\n",
                         node, strerror(err)));
  switch (status) {
    case 0:
      break;
    case 3:
      cl_error(log, c, kHost,
               cf_pkg_text("ERROR: UUID validation failed on node %s. The node %s is not managed by the\nconfigured "
                           "vCenter/ESX Host. Configure the valid vCenter/ESX Host.\n",
                           node, node));
      break;
    case 6:
      cl_error(log, c, kUserValidation,
               cf_pkg_text("ERROR: Invalid VMware vCenter/ESX Host user credential on node %s. Unable to login\nto "
                           "vCenter/ESX Host using the credential configured in the Hexmoor Credential Store(HCS).\n"
                           "Update HCS with valid user credentials using hxvmcreds utility.\n",
                           node));
      break;
    case 7:
      cl_error(log, c, kHost,
               cf_pkg_text("ERROR: Unable to reach vCenter/ESX Host.\nConnection to vCenter/ESX Host from node %s "
                           "failed. Check connectivity.\n",
                           node));
      break;
    case 10:
      cl_error(log, c, kHost,
               cf_pkg_text("ERROR: JAVA not installed/Unsupported JAVA version on node %s.\nInstall supported JAVA "
                           "version and try again. For supported java version refer Hexmoor documentation.\n",
                           node));
      break;
    case 11:
      cl_error(log, c, kHost,
               cf_pkg_text("ERROR: Unable to login to vCenter/ESX Host. Hexmoor Credential Store(HCS) corrupted on "
                           "node %s.\nUse hxvmcreds utility to recreate HCS and populate with configured vCenter/ESX "
                           "Host.\n",
                           node));
      break;
    default:
      cl_error(log, c, kHost,
               cf_pkg_text("ERROR: vCenter/ESX Host Validation failed on node %s. Unexpected error encountered.\n",
                           node));
  }
}

void identity_failed(const char* node) {
  fprintf(stderr,
          "ERROR: Retrieval of node UUID/Node type failed. Unable to retrive UUID and node type\n(physical, KVM or "
          "VMware Guest) on node %s. Check if \"dmidecode\" executes without errors.\n",
          node);
}

}  // namespace

const char* cf_node_identity_script(void) { return kIdentityScript; }

int cf_parse_node_identity(const char* out, size_t len, cf_node_identity* id) {
  *id = cf_node_identity{};
  if (out == nullptr) return -1;
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r' || out[len - 1] == ' ')) len--;
  if (len == 0 || out[0] != '#') return -1;
  char* fields[] = {id->uuid, id->type, id->smbios};
  size_t start = 1;
  int n = 0;
  for (size_t i = 1; i < len && n < 3; i++) {
    const unsigned char ch = static_cast<unsigned char>(out[i]);
    // The script strips blanks: a field holds printable characters only.
    if (ch != '#' && (ch <= ' ' || ch >= 0x7f)) return -1;
    if (ch != '#') continue;
    size_t flen = i - start;
    if (flen == 0 || flen >= size_t(CF_NODE_IDENTITY_FIELD_MAX)) return -1;
    memcpy(fields[n], out + start, flen);
    fields[n][flen] = '\0';
    n++;
    start = i + 1;
  }
  if (n < 2) return -1;
  id->fields = n;
  return 0;
}

char* toggle_uuid(char* group) {
  size_t n = strlen(group);
  std::string out;
  // Pairs from the end: "aabbccdd" -> "ddccbbaa" (an odd first byte stays a
  // pair of its own).
  size_t pairs = (n + 1) / 2;
  for (size_t k = pairs; k-- > 0;) {
    size_t from = k * 2;
    out.append(group + from, from + 2 <= n ? 2 : n - from);
  }
  memcpy(group, out.data(), out.size());
  group[out.size()] = '\0';
  return group;
}

char* cf_transpose_uuid(char* text) {
  std::vector<std::string> groups;
  for (const char* p = text; *p != '\0';) {
    const char* dash = strchr(p, '-');
    size_t n = dash != nullptr ? size_t(dash - p) : strlen(p);
    if (n > 0) groups.emplace_back(p, n);
    p += n;
    if (*p == '-') p++;
  }
  std::string out;
  for (size_t i = 0; i < groups.size() && i < 5; i++) {
    std::string g = groups[i];
    if (i < 3) {
      std::vector<char> buf(g.begin(), g.end());
      buf.push_back('\0');
      g = toggle_uuid(buf.data());
    }
    if (i > 0) out += '-';
    out += g;
  }
  // Dashes only between the groups written, so the text never grows (a
  // text of fewer than five groups gets no dash after its last one): it
  // is rewritten in its own buffer.
  memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

yo* cf_lookup_esx_host(yo* map, const char* name) {
  yo* list = map != nullptr && yo_is_map(map) ? yo_map_get(map, "esx_ip_address") : nullptr;
  if (list == nullptr || !yo_is_list(list) || name == nullptr) return nullptr;
  return yo_list_find(
      list,
      [](yo* e, void* arg) {
        return yo_is_string(e) && strcmp(yo_string_get(e), static_cast<const char*>(arg)) == 0 ? 1 : 0;
      },
      const_cast<char*>(name), nullptr);
}

int cf_get_uuid_vmtype_on_cluster_nodes(cl* c, cl_clogh* log) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const char* node = n->node.node_name;
    const char* names[] = {node};
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(kIdentityScript),
                    nullptr};
    cmd_output* out = nullptr;
    int count = 0;
    int rc = cf_rexec_cmd(c, names, 1, "/bin/sh", argv, nullptr, CF_REXEC_WAIT, &out, &count, 0, nullptr,
                          CF_NODE_IDENTITY_WAIT_S, log);
    cf_node_identity id{};
    bool ok = rc == 0 && count > 0 && out[0].status == 0 &&
              cf_parse_node_identity(out[0].output, out[0].output != nullptr ? size_t(out[0].output_length) : 0,
                                     &id) == 0;
    cf_free_cmd_output(&out, count);
    if (!ok) {
      identity_failed(node);
      errno = EIO;
      return -1;
    }
    yo* member = member_named(c, node);
    if (member == nullptr) continue;
    if (text_at(member, "node_uuid") != nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "UUID specified in cluster ascii file is used.\n");
    } else {
      if (strcmp(id.uuid, "NOUUID") == 0) {
        fprintf(stderr,
                "ERROR: Retrieval of node UUID failed. Unable to retrive UUID on node %s.\nCheck if \"dmidecode\" "
                "returns valid UUID.\nOtherwise give every node's UUID in the cluster file, a line\n"
                "    UUID <the node's UUID>\nafter each NODE_NAME line (for this node after \"NODE_NAME %s\").\n",
                node, node);
        errno = EIO;
        return -1;
      }
      if (id.fields >= 3) {
        if (strcmp(id.smbios, "NOSMBIOS") == 0) {
          fprintf(stderr,
                  "ERROR: Retrieval of node SMBIOS failed. Unable to retrive SMBIOS version on node %s.\nCheck if "
                  "\"dmidecode\" returns valid SMBIOS version.\n",
                  node);
          errno = EIO;
          return -1;
        }
        // SMBIOS 2.6 and later give the first three fields in the other
        // byte order.
        if (strtol(id.smbios, nullptr, 10) > 25) cf_transpose_uuid(id.uuid);
      }
      set_text(member, "node_uuid", id.uuid);
    }
    set_text(member, "node_vmtype", id.type);
  }
  return 0;
}

int transfer_file_in_cluster(cl* c, cl* old_c, const char* path, const char* local_host, cl_clogh* log) {
  std::vector<std::string> targets = new_nodes(c, old_c, local_host);
  if (targets.empty()) return 0;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "The Hexmoor credential store %s must be a regular file owned by root with mode 0600.\n", path);
    errno = EPERM;
    return -1;
  }
  void* data = nullptr;
  size_t len = 0;
  cf_file_attr attr{};
  if (cf_local_file_to_mem(path, &data, &len, &attr, log) != 0) return -1;
  if (attr.uid != 0 || (attr.mode & 07777) != 0600) {  // replaced since the first look
    hm_free(data);
    errno = EPERM;
    return -1;
  }
  std::vector<const char*> names;
  for (const std::string& t : targets) names.push_back(t.c_str());
  cl_com_handle* clh = cf_private_get_cluster_handle2(c, names.data(), int(names.size()), 0, log);
  int rc = 0;
  int e = 0;
  const cf_file_attr want{0, S_IFREG | 0600, 0, 0};
  for (const std::string& t : targets) {
    cl_com_handle* nh = clh != nullptr ? cl_com_open_node(clh, t.c_str(), nullptr, log) : nullptr;
    bool ok = nh != nullptr && cf_mem_to_remote_file(nh, path, data, len, &want, log) == 0;
    if (!ok) e = errno;
    if (nh != nullptr) cl_com_close_node(nh);
    // A check-only run removes exactly the copies this process placed.
    if (ok) cf_note_vmfs_conf_copy(t.c_str(), path);
    if (!ok) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to copy the Hexmoor credential store on %s.\n",
              t.c_str());
      rc = -1;
      break;
    }
  }
  if (clh != nullptr) cl_com_close_cluster(clh);
  hm_free(data);
  if (rc != 0) errno = e != 0 ? e : EIO;
  return rc;
}

int cf_verify_esx_details_on_cluster_nodes(cl* c, cl* old_c, cl_clogh* log) {
  if (cf_find_vmfs_parameter_enabled(c) == 0) return 0;
  cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Beginning vCenter/ESX probing (this may take a while)...\n");
  cl_com_handle* clh = cf_private_get_cluster_handle(c, 0, log);
  if (clh == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to get cluster handle.\n");
    return -1;
  }
  char host[40];
  if (hm_gethostname(host, sizeof host) != 0) {
    fprintf(stderr, "Unable to determine local hostname.\n");
    cl_com_close_cluster(clh);
    return -1;
  }
  const std::string store = conf_path(CF_VMFS_CREDENTIALS);
  if (!exists(store)) {
    cl_error(log, c, kHost, "ERROR: Hexmoor Credential Store(HCS) not found.\n");
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Use hxvmcreds utility to create HCS and populate the credentials of configured vCenter/ESX Host.\n");
    cl_com_close_cluster(clh);
    errno = ENOENT;
    return -1;
  }
  if (transfer_file_in_cluster(c, old_c, store.c_str(), host, log) != 0) {
    cl_com_close_cluster(clh);
    return -1;
  }
  const std::string sdata = conf_path(CF_VMFS_SDATA);
  if (!exists(sdata)) {
    cf_remove_vmfs_conf_file(c, 1, sdata.c_str(), 1, log);
  } else if (transfer_file_in_cluster(c, old_c, sdata.c_str(), host, log) != 0) {
    cl_com_close_cluster(clh);
    return -1;
  }
  yo* request = yo_map_create();
  const char* vcenter = text_at(c->cluster_config, "vcenter_name");
  if (vcenter != nullptr) {
    set_text(request, "vcenter_ip_address", vcenter);
  } else {
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      yo* m = member_named(c, n->node.node_name);
      const char* type = text_at(m, "node_vmtype");
      const char* esx = text_at(m, "esx_name");
      if (type == nullptr || strcmp(type, "vmware") != 0 || esx == nullptr) continue;
      if (cf_lookup_esx_host(request, esx) != nullptr) continue;
      yo* list = yo_map_get(request, "esx_ip_address");
      if (list == nullptr) list = yo_map_set(request, "esx_ip_address", yo_list_create());
      yo_list_append(list, yo_string_create(esx));
    }
  }
  bool failed = false;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const char* node = n->node.node_name;
    cl_com_handle* nh = cl_com_open_node(clh, node, nullptr, log);
    if (nh == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open node handle for %s\n", node);
      cl_com_close_cluster(clh);
      yo_delete(&request);
      return -1;
    }
    if (yo* m = member_named(c, node)) {
      const char* type = text_at(m, "node_vmtype");
      const bool vmware = type != nullptr && strcmp(type, "vmware") == 0;
      set_text(request, "lcl_name", node);
      set_text(request, "uuid", text_at(m, "node_uuid") != nullptr ? text_at(m, "node_uuid") : "");
      set_text(request, "vmtype", type != nullptr ? type : "");
      if (!vmware)
        set_text(request, "local_esx_host", "NONE");
      else if (vcenter == nullptr)
        set_text(request, "local_esx_host", text_at(m, "esx_name") != nullptr ? text_at(m, "esx_name") : "");
    }
    int verdict = 0;
    if (cf_verify_esx_details_on_node(nh, request, &verdict, log) != 0) {
      failed = true;
      if (verdict != 0) report_verdict(log, c, node, verdict);
    }
    cl_com_close_node(nh);
  }
  cl_com_close_cluster(clh);
  yo_delete(&request);
  if (failed) {
    errno = EIO;
    return -1;
  }
  return 0;
}
