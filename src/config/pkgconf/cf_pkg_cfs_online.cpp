// Changes of a running cluster-file-system package (hm/cfs, hm/cfs_all):
// which changes of its disk groups, mount points, checkpoints and
// snapshots the nodes can make online, and which would pull a disk group
// or mount point from under something that still uses it.
//
// Each list of the attribute map is a list of maps keyed by the list's own
// name; two entries of the same key are equal when their maps give the
// same yo text.
#include <string.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_findings.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// The configuration-message version from which nodes change these lists
// online.
constexpr int kOnlineChangeVersion = 29;

const char kDg[] = "cvm_disk_group";
const char kMp[] = "cfs_mount_point";
const char kCkpt[] = "ckpt_mount_point";
const char kSnap[] = "snapshot_mount_point";

enum Kind { NONE = 0, ADD_DELETE = 1, MODIFY = 2, SNAP_MODIFY = 3 };

void log_text(cl_clogh* log, const std::string& s) { cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", s.c_str()); }

void print_error(const char* what, int kind, cl_clogh* log) {
  if (kind == ADD_DELETE)
    log_text(log, cf_pkg_text("Online addition/deletion of %s is not allowed, since all the nodes\ndo not support online "
                      "addition/deletion.\nUpgrade all the nodes to the patch that supports online "
                      "addition/deletion.\n",
                      what));
  else if (kind == MODIFY)
    log_text(log, cf_pkg_text("Online modification of %s is not allowed, since all the nodes\ndo not support online "
                      "modification.\nUpgrade all the nodes to the patch that supports online modification.\n",
                      what));
  else
    log_text(log, "Online modification of snapshot mount point is not supported.\nUpgrade all the nodes to the patch "
                  "that supports online addition/deletion.\n");
}

std::vector<yo*> entries(pkg* p, const char* list) {
  return p != nullptr && p->attributes != nullptr ? cf_yo_items(yo_map_get(p->attributes, list)) : std::vector<yo*>();
}

bool has(pkg* p, const char* list) { return !entries(p, list).empty(); }

const char* key_of(yo* e, const char* key) {
  const char* s = cf_yo_str(e, key);
  return s != nullptr ? s : "";
}

yo* find_entry(const std::vector<yo*>& list, const char* key, const char* value) {
  for (yo* e : list)
    if (strcmp(key_of(e, key), value) == 0) return e;
  return nullptr;
}

std::string text_of(yo* e) {
  size_t len = 0;
  char* s = yo_serialize(e, &len);
  std::string out = s != nullptr ? s : "";
  hm_free(s);
  return out;
}

bool same_map(yo* a, yo* b) { return text_of(a) == text_of(b); }

bool same_value(yo* a, yo* b, const char* key) { return strcmp(key_of(a, key), key_of(b, key)) == 0; }

bool compare_node(const std::vector<const char*>& old_nodes, const char* name) {
  for (const char* n : old_nodes)
    if (strcmp(n, name) == 0) return true;
  return false;
}

bool has_nodes_changed(pkg* old_p, pkg* new_p) {
  yo* was = old_p->attributes != nullptr ? yo_map_get(old_p->attributes, "node_name") : nullptr;
  yo* now = new_p->attributes != nullptr ? yo_map_get(new_p->attributes, "node_name") : nullptr;
  std::vector<const char*> old_nodes = cf_yo_texts(was), new_nodes = cf_yo_texts(now);
  if (was != nullptr && now != nullptr && old_nodes.size() != new_nodes.size()) return true;
  for (const char* n : new_nodes)
    if (!compare_node(old_nodes, n)) return true;
  return false;
}

// The first new entry missing in the old list.
int has_mount_points_changed(pkg* old_p, pkg* new_p, const char* list) {
  std::vector<yo*> old_list = entries(old_p, list);
  for (yo* e : entries(new_p, list))
    if (find_entry(old_list, list, key_of(e, list)) == nullptr) return ADD_DELETE;
  return NONE;
}

int has_disk_group_changed(pkg* old_p, pkg* new_p, bool nodes_changed) {
  if (nodes_changed) return has_mount_points_changed(old_p, new_p, kDg);
  std::vector<yo*> old_list = entries(old_p, kDg);
  for (yo* e : entries(new_p, kDg)) {
    yo* o = find_entry(old_list, kDg, key_of(e, kDg));
    if (o == nullptr) return ADD_DELETE;
    if (!same_map(e, o)) return MODIFY;
  }
  return NONE;
}

int has_ckpt_mount_points_changed(pkg* old_p, pkg* new_p, bool nodes_changed) {
  std::vector<yo*> old_list = entries(old_p, kCkpt);
  for (yo* e : entries(new_p, kCkpt)) {
    yo* o = find_entry(old_list, kCkpt, key_of(e, kCkpt));
    if (o == nullptr) return ADD_DELETE;
    if (nodes_changed) {
      if (!same_value(e, o, "ckpt_name") || !same_value(e, o, "ckpt_cfs_mount_point") ||
          !same_value(e, o, "ckpt_primary_policy"))
        return MODIFY;
    } else if (!same_map(e, o)) {
      return MODIFY;
    }
  }
  return NONE;
}

int validate_snap(pkg* old_p, pkg* new_p) {
  std::vector<yo*> old_list = entries(old_p, kSnap);
  for (yo* e : entries(new_p, kSnap)) {
    yo* o = find_entry(old_list, kSnap, key_of(e, kSnap));
    if (o == nullptr) return ADD_DELETE;
    if (!same_map(e, o)) return SNAP_MODIFY;
  }
  return NONE;
}

// The snapshot rules once both packages have disk groups (or none has
// mount points): 0 when refused (logged), 1 otherwise.
int snapshots_allowed(pkg* old_p, pkg* new_p, bool nodes_changed, cl_clogh* log) {
  const bool in_old = has(old_p, kSnap), in_new = has(new_p, kSnap);
  if (!in_old && !in_new) return 1;
  if (in_old != in_new) {
    print_error("snapshot mount point", ADD_DELETE, log);
    return 0;
  }
  if (nodes_changed) {
    print_error("snapshot mount point", SNAP_MODIFY, log);
    return 0;
  }
  if (entries(old_p, kSnap).size() != entries(new_p, kSnap).size()) {
    print_error("snapshot mount point", ADD_DELETE, log);
    return 0;
  }
  if (int kind = validate_snap(old_p, new_p)) {
    print_error("snapshot mount point", kind, log);
    return 0;
  }
  return 1;
}

// ---- dependents of deleted disk groups and mount points ---------------------------

// The disk group of a volume ("dg/vol") or snapshot name ("dg/...").
std::string disk_group_of(const char* volume) {
  const char* slash = strchr(volume, '/');
  return slash != nullptr ? std::string(volume, size_t(slash - volume)) : std::string(volume);
}

bool deleted_from(pkg* new_p, const char* list, const char* value) {
  return find_entry(entries(new_p, list), list, value) == nullptr;
}

bool find_if_the_current_mount_is_also_deleted(pkg* new_p, const char* mp) { return deleted_from(new_p, kMp, mp); }
bool find_if_the_current_snap_is_also_deleted(pkg* new_p, const char* snap) { return deleted_from(new_p, kSnap, snap); }

// The entries of p whose volume lies on disk group dg, each logged; those
// also deleted from new_p are passed over when new_p is given.
bool check_if_dg_exists_in_mp(pkg* p, pkg* new_p, const std::string& dg, cl_clogh* log) {
  bool found = false;
  for (yo* e : entries(p, kMp)) {
    const char* mp = key_of(e, kMp);
    if (disk_group_of(key_of(e, "cfs_volume")) != dg) continue;
    if (new_p != nullptr && find_if_the_current_mount_is_also_deleted(new_p, mp)) continue;
    log_text(log, cf_pkg_text("The mount point \"%s\" configured in package \"%s\" is dependent on disk group \"%s\"\n", mp,
                      p->pkg.pkg_name, dg.c_str()));
    found = true;
  }
  return found;
}

bool check_if_dg_exists_in_snap(pkg* p, pkg* new_p, const std::string& dg, cl_clogh* log) {
  bool found = false;
  for (yo* e : entries(p, kSnap)) {
    const char* snap = key_of(e, kSnap);
    if (disk_group_of(key_of(e, "snapshot_name")) != dg) continue;
    if (new_p != nullptr && find_if_the_current_snap_is_also_deleted(new_p, snap)) continue;
    log_text(log, cf_pkg_text("The snapshot mount point \"%s\" configured in package \"%s\" is dependent on disk group "
                      "\"%s\"\n",
                      snap, p->pkg.pkg_name, dg.c_str()));
    found = true;
  }
  return found;
}

bool dg_users(pkg* p, pkg* new_p, const std::string& dg, cl_clogh* log) {
  return has(p, kMp) ? check_if_dg_exists_in_mp(p, new_p, dg, log) : check_if_dg_exists_in_snap(p, new_p, dg, log);
}

bool check_if_online_dg_deletion_has_dependency(cl* c, pkg* old_p, pkg* new_p, const std::string& dg, cl_clogh* log) {
  bool found = dg_users(old_p, new_p, dg, log);
  for (pkg* q = cf_next_dependent(c, old_p, nullptr); q != nullptr; q = cf_next_dependent(c, old_p, q))
    if (cf_check_if_cfs_modular_pkg(q, log) && dg_users(q, nullptr, dg, log)) found = true;
  return found;
}

// n lies below mount point m.
bool nested(const std::string& m, const std::string& n) {
  return m.size() < n.size() && n.compare(0, m.size(), m) == 0 && (m.back() == '/' || n[m.size()] == '/');
}

bool check_if_nested_mount_is_dep_on_mp(pkg* p, pkg* new_p, const std::string& m, cl_clogh* log) {
  bool found = false;
  for (yo* e : entries(p, kMp)) {
    const char* n = key_of(e, kMp);
    if (!nested(m, n)) continue;
    if (new_p != nullptr && find_if_the_current_mount_is_also_deleted(new_p, n)) continue;
    log_text(log, cf_pkg_text("The mount point \"%s\" configured in package \"%s\" is dependent on mount point \"%s\"\n", n,
                      p->pkg.pkg_name, m.c_str()));
    found = true;
  }
  return found;
}

bool check_if_mp_exists_in_ckpt(pkg* p, const std::string& m, cl_clogh* log) {
  bool found = false;
  for (yo* e : entries(p, kCkpt)) {
    if (m != key_of(e, "ckpt_cfs_mount_point")) continue;
    log_text(log, cf_pkg_text("The checkpoint mount point \"%s\" configured in package \"%s\" is dependent on cfs mount point "
                      "\"%s\"\n",
                      key_of(e, kCkpt), p->pkg.pkg_name, m.c_str()));
    found = true;
  }
  return found;
}

bool check_if_mp_exists_in_snap(pkg* p, const std::string& m, cl_clogh* log) {
  bool found = false;
  for (yo* e : entries(p, kSnap)) {
    if (m != key_of(e, "snapshot_cfs_mount_point")) continue;
    log_text(log, cf_pkg_text("The snapshot mount point \"%s\" configured in package \"%s\" is dependent on cfs mount point "
                      "\"%s\"\n",
                      key_of(e, kSnap), p->pkg.pkg_name, m.c_str()));
    found = true;
  }
  return found;
}

bool check_if_online_mp_deletion_has_dependency(cl* c, pkg* old_p, pkg* new_p, const std::string& m, cl_clogh* log) {
  bool found = check_if_nested_mount_is_dep_on_mp(old_p, new_p, m, log);
  for (pkg* q = cf_next_dependent(c, old_p, nullptr); q != nullptr; q = cf_next_dependent(c, old_p, q)) {
    if (!cf_check_if_cfs_modular_pkg(q, log)) continue;
    bool f = has(q, kMp)     ? check_if_nested_mount_is_dep_on_mp(q, nullptr, m, log)
             : has(q, kCkpt) ? check_if_mp_exists_in_ckpt(q, m, log)
                             : check_if_mp_exists_in_snap(q, m, log);
    if (f) found = true;
  }
  return found;
}

// The entries of old_p's list that new_p no longer lists.
std::vector<std::string> find_if_deleted(pkg* old_p, pkg* new_p, const char* list) {
  std::vector<std::string> gone;
  std::vector<yo*> now = entries(new_p, list);
  for (yo* e : entries(old_p, list))
    if (find_entry(now, list, key_of(e, list)) == nullptr) gone.emplace_back(key_of(e, list));
  return gone;
}

std::vector<std::string> find_if_dg_is_deleted(pkg* old_p, pkg* new_p) { return find_if_deleted(old_p, new_p, kDg); }
std::vector<std::string> find_if_mp_is_deleted(pkg* old_p, pkg* new_p) { return find_if_deleted(old_p, new_p, kMp); }

// The first modified entry that may not change online (logged): 1, else 0.
int validate_mp(pkg* old_p, pkg* new_p, cl_clogh* log) {
  std::vector<yo*> old_list = entries(old_p, kMp);
  for (yo* e : entries(new_p, kMp)) {
    yo* o = find_entry(old_list, kMp, key_of(e, kMp));
    if (o == nullptr || same_value(e, o, "cfs_volume")) continue;
    log_text(log, cf_pkg_text("The mount point \"%s\" is already associated with dg/lvol\n\"%s\". Online modification of "
                      "dg/lvol is not supported\n",
                      key_of(o, kMp), key_of(o, "cfs_volume")));
    return 1;
  }
  return 0;
}

int validate_ckpt(pkg* old_p, pkg* new_p, cl_clogh* log) {
  std::vector<yo*> old_list = entries(old_p, kCkpt);
  for (yo* e : entries(new_p, kCkpt)) {
    yo* o = find_entry(old_list, kCkpt, key_of(e, kCkpt));
    if (o == nullptr || (same_value(e, o, "ckpt_name") && same_value(e, o, "ckpt_cfs_mount_point"))) continue;
    log_text(log, cf_pkg_text("The checkpoint mount point \"%s\" is associated with\ncheck point name \"%s\" and mountpoint "
                      "\"%s\".\nOnline modification of this is not supported\n",
                      key_of(o, kCkpt), key_of(o, "ckpt_name"), key_of(o, "ckpt_cfs_mount_point")));
    return 1;
  }
  return 0;
}

int validate_snap_options(pkg* old_p, pkg* new_p, cl_clogh* log) {
  std::vector<yo*> old_list = entries(old_p, kSnap);
  for (yo* e : entries(new_p, kSnap)) {
    yo* o = find_entry(old_list, kSnap, key_of(e, kSnap));
    if (o == nullptr || same_map(e, o)) continue;
    log_text(log, cf_pkg_text("Mount point \"%s\" is a snapshot mount point.\nOnline modification of snapshot mount point "
                      "options are not supported.\n",
                      key_of(o, kSnap)));
    return 1;
  }
  return 0;
}

}  // namespace

int cf_check_if_modular_cfs_online_changes_allowed(cl* c, pkg* old_p, pkg* new_p, cl_clogh* log) {
  if (c == nullptr || old_p == nullptr || new_p == nullptr) return 1;
  if (cf_verify_config_message_version(c, kOnlineChangeVersion) == 0) return 1;
  const bool nodes_changed = has_nodes_changed(old_p, new_p);
  const bool dg_old = has(old_p, kDg), dg_new = has(new_p, kDg);
  auto refuse = [&](const char* what, int kind) {
    print_error(what, kind, log);
    return 0;
  };

  if (has(old_p, kMp)) {
    if (!has(new_p, kMp)) return refuse("mount point", ADD_DELETE);
    if (dg_old != dg_new || entries(old_p, kDg).size() != entries(new_p, kDg).size())
      return refuse("disk group", ADD_DELETE);
    if (entries(old_p, kMp).size() != entries(new_p, kMp).size() || has_mount_points_changed(old_p, new_p, kMp))
      return refuse("mount point", ADD_DELETE);
    if (dg_old && dg_new)
      if (int kind = has_disk_group_changed(old_p, new_p, nodes_changed)) return refuse("disk group", kind);
    return 1;
  }
  if (has(new_p, kMp)) return refuse("mount point", ADD_DELETE);

  if (dg_old != dg_new) return refuse("disk group", ADD_DELETE);
  bool snaps_checked = false;
  if (dg_old && dg_new) {
    if (!snapshots_allowed(old_p, new_p, nodes_changed, log)) return 0;
    snaps_checked = has(old_p, kSnap) && has(new_p, kSnap);
    if (entries(old_p, kDg).size() != entries(new_p, kDg).size()) return refuse("disk group", ADD_DELETE);
    if (int kind = has_disk_group_changed(old_p, new_p, nodes_changed)) return refuse("disk group", kind);
  }
  const bool ck_old = has(old_p, kCkpt), ck_new = has(new_p, kCkpt);
  if (ck_old != ck_new || entries(old_p, kCkpt).size() != entries(new_p, kCkpt).size())
    return refuse("check point mount point", ADD_DELETE);
  if (ck_old)
    if (int kind = has_ckpt_mount_points_changed(old_p, new_p, nodes_changed))
      return refuse("check point mount point", kind);
  if (!snaps_checked && !snapshots_allowed(old_p, new_p, nodes_changed, log)) return 0;
  return 1;
}

int cf_modular_cfs_pkg_attrib_online_change_not_allowed(cl* c, pkg* old_p, pkg* new_p, cl_clogh* log) {
  if (c == nullptr || old_p == nullptr || new_p == nullptr) return 0;
  bool dependents = false;
  for (const std::string& dg : find_if_dg_is_deleted(old_p, new_p))
    if (check_if_online_dg_deletion_has_dependency(c, old_p, new_p, dg, log)) dependents = true;
  for (const std::string& mp : find_if_mp_is_deleted(old_p, new_p))
    if (check_if_online_mp_deletion_has_dependency(c, old_p, new_p, mp, log)) dependents = true;
  if (dependents) {
    log_text(log, "Due to the above dependencies online change is not allowed.\n");
    return 1;
  }
  if (has(old_p, kMp) && has(new_p, kMp)) return validate_mp(old_p, new_p, log);
  if (has(old_p, kCkpt) && has(new_p, kCkpt)) return validate_ckpt(old_p, new_p, log);
  if (has(old_p, kSnap) && has(new_p, kSnap)) return validate_snap_options(old_p, new_p, log);
  return 0;
}
