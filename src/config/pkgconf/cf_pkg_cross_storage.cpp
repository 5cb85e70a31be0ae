// Storage named by more than one package, and storage changes between the
// applied configuration and the one being verified: volume groups, file
// systems and VMware disks used by two packages that may run at once, a
// volume group taken out of a package while a file system still lives on
// it, a new file system whose volume group no package activates; the
// per-node volume-group table for the nodes' consistency query; and the
// exclusion dependees of a package about to start.
//
// Names compare in one normal form: "/dev/" before a bare volume-group
// name, device-mapper file-system paths as "/dev/<vg>/<lv>".  Shared
// values are found through an index from value to the packages holding
// it, so the cost grows with the values and their sharers rather than
// with packages squared; findings come in the order of a walk over the
// packages in list order.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/model/cf_records.h"
#include "config/model/cf_storage.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

// The oldest configuration-message version whose nodes answer the
// volume-group query.
constexpr uint32_t kVgQueryMinVersion = 12;
// Cluster error of a failed query: Storage, Volume group.
constexpr int kStorageType = 3, kVolumeGroupSub = 11;

cf_vg_query_fn vg_query = cf_find_config;

std::string take(char* s) {
  std::string out = s != nullptr ? s : "";
  hm_free(s);
  return out;
}

std::string norm_vg(const char* v) { return v[0] == '/' ? std::string(v) : take(cf_format_vg_name(v)); }

bool is_mapper(const char* f) { return strstr(f, "/dev/mapper/") != nullptr; }

std::string norm_fs(const char* f) { return is_mapper(f) ? take(cf_get_storage_data(f, 1)) : std::string(f); }

// The volume group a file-system device lives on, in normal form.
std::string fs_vg(const char* f) { return take(cf_format_vg_name(take(cf_get_storage_data(f, 0)).c_str())); }

bool is_nfs(yo* fs) {
  const char* type = cf_yo_str(fs, "fs_type");
  return type != nullptr && strstr(type, "nfs") != nullptr;
}

// Exempt from the file-system rules: NFS, VxVM volumes, names that are no
// device path.
bool fs_exempt(yo* fs, const char* name) {
  return is_nfs(fs) || strstr(name, "/dev/vx/") != nullptr || strstr(name, "/dev/") == nullptr;
}

bool has_map(const pkg* p) { return cf_pkg_is_modular(p) && p->attributes != nullptr; }

std::vector<const char*> vgs_of(pkg* p) {
  return p->attributes != nullptr ? cf_yo_texts(yo_map_get(p->attributes, "vg")) : std::vector<const char*>();
}

yo* fs_list(pkg* p) { return p->attributes != nullptr ? yo_map_get(p->attributes, "fs_name") : nullptr; }

// ---- the per-node volume-group table -------------------------------------------

// The table of the record (c->vm_vgs) built afresh: one entry for each
// node that can answer the query, then each package's volume groups on
// the entries of its nodes, each name once per node (case aside).
class NodeVgTable {
 public:
  explicit NodeVgTable(cl* c) : c_(c) {
    while (void* e = cl_list_dequeue(&c->vm_vgs)) {
      cl_list_delete_deep(&static_cast<cf_pkg_vg*>(e)->names);
      hm_free(e);
    }
    node_vg_info_init();
  }

  // false when a name does not fit the table (refused, as the query could
  // not check it).
  bool add_pkg_vg(pkg* p, cl_clogh* log) {
    bool ok = true;
    std::vector<Entry*> entries;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      auto it = nodes_.find(ntohl(pn->node.node_id));
      if (it != nodes_.end()) entries.push_back(&it->second);
    }
    if (entries.empty()) return true;
    for (const char* v : vgs_of(p)) {
      const std::string name = norm_vg(v);
      if (name.size() >= sizeof(cf_pkg_vg_name::name)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "ERROR: Volume group %s of package %s is longer than %zu characters.\n", name.c_str(),
                p->pkg.pkg_name, sizeof(cf_pkg_vg_name::name) - 1);
        ok = false;
        continue;
      }
      std::string lower = name;
      for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
      for (Entry* e : entries) add_pkg_vg_node(*e, name, lower, log);
    }
    return ok;
  }

  bool has_vgs() const {
    for (const auto& [id, entry] : nodes_)
      if (entry.vg->names.count > 0) return true;
    return false;
  }

 private:
  struct Entry {
    cf_pkg_vg* vg;
    std::unordered_set<std::string> held;  // lower case
  };

  void node_vg_info_init() {
    for (cf_node* n : cf_each<cf_node>(c_->nodes)) {
      if ((n->flags & CF_NODE_EXPIRED) || n->config_message_version < kVgQueryMinVersion) continue;
      cf_pkg_vg* e = cf_append<cf_pkg_vg>(c_->vm_vgs);
      e->node_id = ntohl(n->node.node_id);
      nodes_.emplace(e->node_id, Entry{e, {}});
    }
  }

  static void add_pkg_vg_node(Entry& e, const std::string& name, const std::string& lower, cl_clogh* log) {
    if (!e.held.insert(lower).second) return;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Adding Volume group: %s \n", name.c_str());
    memcpy(cf_append<cf_pkg_vg_name>(e.vg->names)->name, name.c_str(), name.size() + 1);
  }

  cl* c_;
  std::unordered_map<uint32_t, Entry> nodes_;
};

bool in_table(pkg* p, cl_clogh* log) {
  return !cf_check_if_pkg_has_lonreach_module(p, log) && !cf_check_if_pkg_has_dts_module(p, log) &&
         !cf_check_if_pkg_has_vmfs_module_n_attr(p, log) && !cf_is_rehearsal_package(p, log);
}

// ---- what each package names --------------------------------------------------------

enum { K_VG, K_FS, K_SCSI, K_VMDK };

// One value a package holds for the duplicate checks, as written, with the
// positions of the packages that hold it.
struct Value {
  int kind;
  const std::vector<size_t>* holders;
  std::string shown;  // as written (a pair: both texts)
  std::string second_shown;
};

struct FileSystem {
  std::string name;  // as written
  std::string norm;  // normal form
  std::string vg;    // its volume group, normal form
  bool exempt;
};

// The storage of one modular package with an attribute map, read from its
// map once.
struct Storage {
  pkg* p;
  bool has_fs_list;
  std::vector<std::string> vgs;  // normal form
  std::vector<FileSystem> fs;
  std::vector<Value> values;
};

// Index of the values: by kind and normal form (a pair apart by a NUL),
// the positions of the packages holding it, ascending.
using Holders = std::unordered_map<std::string, std::vector<size_t>>;

// The package at position pos; its values enter the index, each once.
Storage read_storage(pkg* p, size_t pos, Holders* holders) {
  Storage s{p, fs_list(p) != nullptr, {}, {}, {}};
  auto put = [&](int kind, const std::string& norm, const char* shown, const char* second = "") {
    std::vector<size_t>& at = (*holders)[std::string(1, char('0' + kind)) + norm];
    if (!at.empty() && at.back() == pos) return;
    at.push_back(pos);
    s.values.push_back({kind, &at, shown, second});
  };
  for (const char* v : vgs_of(p)) {
    s.vgs.push_back(norm_vg(v));
    put(K_VG, s.vgs.back(), v);
  }
  for (yo* f : cf_yo_items(fs_list(p))) {
    const char* name = cf_yo_str(f, "fs_name");
    if (name == nullptr) continue;
    const bool exempt = fs_exempt(f, name);
    s.fs.push_back({name, norm_fs(name), exempt ? std::string() : fs_vg(name), exempt});
    if (!is_nfs(f)) put(K_FS, s.fs.back().norm, name);
  }
  std::vector<yo*> disks = cf_yo_items(yo_map_get(p->attributes, "vmdk_file_name"));
  for (yo* d : disks)
    if (const char* scsi = cf_yo_str(d, "scsi_controller")) put(K_SCSI, scsi, scsi);
  for (yo* d : disks) {
    const char* file = cf_yo_str(d, "vmdk_file_name");
    const char* store = cf_yo_str(d, "datastore_name");
    if (file != nullptr && store != nullptr) put(K_VMDK, std::string(file) + '\0' + store, file, store);
  }
  return s;
}

// The file systems of an applied package in normal form.
std::unordered_set<std::string> fs_names(pkg* p) {
  std::unordered_set<std::string> out;
  for (yo* f : cf_yo_items(fs_list(p)))
    if (const char* name = cf_yo_str(f, "fs_name")) out.insert(norm_fs(name));
  return out;
}

void report_shared(const Value& v, pkg* other, pkg* p, cl_clogh* log) {
  static const char* const kAttr[] = {"vg", "fs_name", "scsi_controller"};
  if (v.kind == K_VMDK) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "ERROR: Combination of Attributes %s:%s with values %s:%s cannot be configured in packages %s and %s "
            "unless both packages have mutually exclusive package dependencies configured for each other.\n",
            "vmdk_file_name", "datastore_name", v.shown.c_str(), v.second_shown.c_str(), other->pkg.pkg_name,
            p->pkg.pkg_name);
    return;
  }
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "ERROR: Attribute %s %s cannot be configured in packages %s and %s unless both packages have mutually "
          "exclusive package dependencies configured for each other.\n",
          kAttr[v.kind], v.shown.c_str(), other->pkg.pkg_name, p->pkg.pkg_name);
}

// The modular packages of the record being verified with what they name,
// and the look-ups across them, each built on first use.
struct Packages {
  cl* c;
  cl* old;
  std::vector<Storage> list;  // in list order
  Holders holders;

  Packages(cl* new_c, cl* old_c) : c(new_c), old(old_c) {
    list.reserve(size_t(c->pkgs.count));
    holders.reserve(size_t(c->pkgs.count) * 8);
    for (pkg* p : cf_each<pkg>(c->pkgs))
      if (has_map(p)) list.push_back(read_storage(p, list.size(), &holders));
  }

  // The applied package of that name (none without an applied record).
  pkg* old_pkg(const char* name) {
    if (old == nullptr) return nullptr;
    if (!have_old) {
      have_old = true;
      for (pkg* q : cf_each<pkg>(old->pkgs)) old_by_name.emplace(q->pkg.pkg_name, q);
    }
    auto it = old_by_name.find(name);
    return it != old_by_name.end() ? it->second : nullptr;
  }

  // The volume groups of the packages that the new configuration changes
  // or adds (cf_get_modified_or_created_upcc_packages: modified, or created
  // and modular).
  const std::unordered_set<std::string>& moved() {
    if (!have_moved) {
      have_moved = true;
      for (const Storage& s : list)
        if (cf_pkg_added_or_changed(s.p)) moved_vgs.insert(s.vgs.begin(), s.vgs.end());
    }
    return moved_vgs;
  }

  // The file systems those packages had in the applied configuration.
  const std::unordered_set<std::string>& old_marked() {
    if (!have_old_marked) {
      have_old_marked = true;
      for (const Storage& s : list) {
        pkg* q = cf_pkg_added_or_changed(s.p) ? old_pkg(s.p->pkg.pkg_name) : nullptr;
        if (q == nullptr) continue;
        std::unordered_set<std::string> names = fs_names(q);
        old_marked_fs.insert(names.begin(), names.end());
      }
    }
    return old_marked_fs;
  }

  // Every volume group a modular package lists.
  const std::unordered_set<std::string>& every_vg() {
    if (!have_all_vgs) {
      have_all_vgs = true;
      for (const Storage& s : list) all_vgs.insert(s.vgs.begin(), s.vgs.end());
    }
    return all_vgs;
  }

  // The file systems of modular packages on a volume group.
  const std::vector<std::pair<pkg*, const std::string*>>& fs_on(const std::string& vg) {
    if (!have_fs_by_vg) {
      have_fs_by_vg = true;
      for (const Storage& s : list)
        for (const FileSystem& f : s.fs)
          if (!f.exempt) fs_by_vg[f.vg].emplace_back(s.p, &f.name);
    }
    static const std::vector<std::pair<pkg*, const std::string*>> none;
    auto it = fs_by_vg.find(vg);
    return it != fs_by_vg.end() ? it->second : none;
  }

 private:
  bool have_old = false, have_moved = false, have_old_marked = false, have_all_vgs = false, have_fs_by_vg = false;
  std::unordered_map<std::string, pkg*> old_by_name;
  std::unordered_set<std::string> moved_vgs, old_marked_fs, all_vgs;
  std::unordered_map<std::string, std::vector<std::pair<pkg*, const std::string*>>> fs_by_vg;
};

// The duplicate checks of one package against the packages after it.
bool check_dup_attr_all_pkgs(Packages& ix, size_t i, cl_clogh* log) {
  pkg* p = ix.list[i].p;
  bool failed = false;
  for (const Value& v : ix.list[i].values) {
    for (size_t j : *v.holders) {
      if (j <= i) continue;
      pkg* other = ix.list[j].p;
      if (!cf_pkg_added_or_changed(p) && !cf_pkg_added_or_changed(other)) continue;
      if (cf_is_rehearsal_package(other, log) || cf_are_mutually_exclusive_pkgs(p, other, log)) continue;
      report_shared(v, other, p, log);
      failed = true;
    }
  }
  return failed;
}

// ---- changes against the applied configuration -----------------------------------

// A volume group taken out of the package while a file system of the
// configuration still lives on it.  1 valid, 0 invalid.
int is_vg_attrib_change_valid(Packages& ix, const Storage& s, cl_clogh* log) {
  pkg* old_p = ix.old_pkg(s.p->pkg.pkg_name);
  if (old_p == nullptr || old_p->attributes == nullptr || yo_map_get(old_p->attributes, "vg") == nullptr) return 1;
  std::unordered_set<std::string> kept(s.vgs.begin(), s.vgs.end());
  int valid = 1;
  for (const char* v : vgs_of(old_p)) {
    const std::string vg = norm_vg(v);
    if (kept.count(vg) != 0 || ix.moved().count(vg) != 0) continue;
    for (const auto& [holder, fs] : ix.fs_on(vg)) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
              "ERROR: Package %s has the filesystem %s in it.\nThe Volume group %s cannot be removed when filesystem "
              "is still in use.\n",
              holder->pkg.pkg_name, fs->c_str(), v);
      valid = 0;
    }
  }
  return valid;
}

// The volume group of a file system of the package must be listed by the
// package or by some other modular package.  1 valid, 0 invalid.
int check_if_fs_has_vg(Packages& ix, const Storage& s, const FileSystem& f, cl_clogh* log) {
  for (const std::string& v : s.vgs)
    if (v == f.vg) return 1;
  if (ix.every_vg().count(f.vg) != 0) return 1;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "ERROR: The filesystem %s configured in the package %s\ndoes not have a corresponding volume group added.\n",
          f.name.c_str(), s.p->pkg.pkg_name);
  return 0;
}

// New file systems of the package.  1 valid, 0 invalid.
int is_fs_attrib_change_valid(Packages& ix, const Storage& s, cl_clogh* log) {
  if (!s.has_fs_list) return 1;
  pkg* old_p = ix.old_pkg(s.p->pkg.pkg_name);
  const bool all_new = (s.p->flags & CF_PKG_NEW) != 0 || old_p == nullptr || fs_list(old_p) == nullptr;
  std::unordered_set<std::string> old_fs;
  if (!all_new) old_fs = fs_names(old_p);
  int valid = 1;
  for (const FileSystem& f : s.fs) {
    if (f.exempt) continue;
    if (!all_new && (old_fs.count(f.norm) != 0 || ix.old_marked().count(f.norm) != 0)) continue;
    if (!check_if_fs_has_vg(ix, s, f, log)) valid = 0;
  }
  return valid;
}

// The duplicate checks run only for a configuration without sites.
bool has_sites(cl* c) { return c->cluster_config != nullptr && yo_map_get(c->cluster_config, "sites") != nullptr; }

}  // namespace

void cf_set_vg_query(cf_vg_query_fn fn) { vg_query = fn != nullptr ? fn : cf_find_config; }

int verify_all_package_vgs(cl* new_c, int flags, cl* old_c, cl_clogh* log) {
  if (new_c == nullptr) {
    errno = EINVAL;
    return 1;
  }
  const bool marked = cf_is_any_package_modified_or_created(new_c, log, nullptr) != 0;
  int rc = 0, query_errno = 0;
  bool refused = false;

  if (flags & CF_STORAGE_RUN_VG_QUERY) {
    // The query rebuilds the cluster's volume groups.
    while (new_c->cl_vgs.first != nullptr) {
      auto* vg = reinterpret_cast<cf_cl_vg*>(new_c->cl_vgs.first);
      cf_destroy_cl_vg(new_c, &vg);
    }
    NodeVgTable table(new_c);
    for (pkg* p : cf_each<pkg>(new_c->pkgs)) {
      if (!has_map(p) || (marked && !cf_pkg_added_or_changed(p)) || !in_table(p, log)) continue;
      if (!table.add_pkg_vg(p, log)) refused = true;
    }
    if ((new_c->cl_vgs.count > 0 || table.has_vgs()) && cf_check_cluster_verification_version_on_nodes(new_c) == 0) {
      int qflags = (flags & CF_STORAGE_VERBOSE) ? 0x2003 : 0;
      qflags |= flags & (CF_STORAGE_REPORT | CF_STORAGE_QUERY_PASS);
      if (vg_query(new_c, 0xc00, qflags, log) != 0) {
        query_errno = errno != 0 ? errno : EIO;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Volume group consistency check failed.\n");
        if (zoption)
          cf_add_error_warning(&new_c->errors, kStorageType, kVolumeGroupSub,
                               "ERROR: Volume group consistency check failed.\n");
        rc = -1;
      }
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Verifying %d volume groups\n", new_c->cl_vgs.count);
    }
  }

  const bool dups = marked && !has_sites(new_c);
  Packages all(new_c, old_c);
  for (size_t i = 0; i < all.list.size(); i++) {
    if (dups && check_dup_attr_all_pkgs(all, i, log)) refused = true;
    if (marked && !cf_pkg_added_or_changed(all.list[i].p)) continue;
    if (!is_vg_attrib_change_valid(all, all.list[i], log)) refused = true;
    if (!is_fs_attrib_change_valid(all, all.list[i], log)) refused = true;
  }

  if (rc == -1) {
    errno = query_errno;
    return -1;
  }
  if (refused) {
    errno = EINVAL;
    return 1;
  }
  return 0;
}

int cf_verify_all_package_storage(cl* new_c, int flags, cl* old_c, cl_clogh* log) {
  int failed_errno = 0;
  if (flags & CF_STORAGE_CHECK_VGS) {
    if (verify_all_package_vgs(new_c, flags, old_c, log) != 0) failed_errno = errno != 0 ? errno : EINVAL;
  }
  if (flags & CF_STORAGE_CHECK_DGS) {
    int status = verify_all_package_dgs(new_c, flags, log);
    if (status != 0 && failed_errno == 0) failed_errno = status;
  }
  if (failed_errno == 0) return 0;
  errno = failed_errno;
  return -1;
}
