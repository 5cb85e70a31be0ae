// The configuration objects held as yo text: "/cluster_config" (the
// cluster's yo map, rebuilt from the record), "/generic_resources" (the
// checked list of generic resources, without run-time status) and
// "/rehearsal" (the rehearsals known to the cluster).  Each value is the
// serialised text with its NUL.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_yo_view.h"
#include "config/model/genres_status.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

char* rehearsal_id = nullptr;

namespace {

#define CNF CL_MOD_CNF

const char kClusterConfig[] = "/cluster_config";
const char kGenres[] = "/generic_resources";
const char kRehearsal[] = "/rehearsal";

using cf_store_detail::serialized;

bool extended(yo* entry) { return entry != nullptr && yo_is_map(entry) && yo_map_get(entry, "up_criteria") != nullptr; }
const char* kind_name(bool ext) { return ext ? "extended" : "simple"; }

// An id that would leave the rehearsal folder.
bool unsafe_id(const char* id) {
  return strchr(id, '/') != nullptr || strstr(id, "..") != nullptr || id[0] == '\0';
}

}  // namespace

int add_yaml_config(cl* c, cl_config_handle* h, cl_clogh* log) {
  if (cf_populate_cluster_yo(c, log) != 0) return -1;
  std::string t = serialized(c->cluster_config);
  cl_config_object* co = nullptr;
  int rc = cf_create_object(kClusterConfig, t.data(), static_cast<int>(t.size()), &co, h, log);
  if (rc != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database.\n", kClusterConfig);
    return rc;
  }
  cl_config_destroy_object(c->cluster_config_object);
  c->cluster_config_object = co;
  return 0;
}

int mod_yaml_config(cl* c, cl_config_handle* h, cl_clogh* log) {
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(kClusterConfig, h, &co, log);
  if (rc == ENOENT || (rc == 0 && co == nullptr)) return add_yaml_config(c, h, log) == 0 ? 0 : 2;
  if (rc != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup %s in configuration database(%s)\n", kClusterConfig,
            strerror(errno));
    return rc;
  }
  if (cf_populate_cluster_yo(c, log) != 0) {
    cl_config_destroy_object(co);
    return -1;
  }
  std::string t = serialized(c->cluster_config);
  return cf_store_detail::update_and_keep(kClusterConfig, t.data(), t.size(), co, &c->cluster_config_object, "\n", h,
                                          log);
}

int verify_yaml_genres(cl* c, cl_clogh* log) {
  if (c == nullptr || c->genres == nullptr || !yo_is_list(c->genres)) return 0;
  int count = yo_list_size(c->genres);
  if (count > CF_GENRES_MAX) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Trying to configure %d generic resources. A maximum of %d generic resources can be configured in a cluster.\n",
            count, static_cast<int>(CF_GENRES_MAX));
    return 1;
  }
  struct Walk {
    cl_clogh* log;
    int rc = 0;
  } w{log};
  yo_list_each(
      c->genres,
      [](yo* g, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        if (w->rc != 0 || !yo_is_map(g)) return;
        const char* name = yo_get_string(g, "genres_name");
        yo* pkgs = yo_map_get(g, "pkgs");
        bool first_ext = false;
        bool failed = false;
        if (pkgs != nullptr && yo_is_list(pkgs) && yo_list_size(pkgs) > 0) {
          struct Each {
            cl_clogh* log;
            const char* name;
            bool first = true;
            bool first_ext = false;
            bool failed = false;
          } e{w->log, name != nullptr ? name : ""};
          yo_list_each(
              pkgs,
              [](yo* p, void* arg) {
                auto* e = static_cast<Each*>(arg);
                bool ext = extended(p);
                if (e->first) {
                  e->first = false;
                  e->first_ext = ext;
                  return;
                }
                if (ext == e->first_ext) return;
                const char* pkg = yo_is_map(p) ? yo_get_string(p, "pkg_name") : nullptr;
                cl_clog(e->log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Generic resource '%s' is configured as '%s' resource, in package '%s' and as '%s' resource in a "
                        "different package.\n",
                        e->name, kind_name(ext), pkg != nullptr ? pkg : "", kind_name(e->first_ext));
                e->failed = true;
              },
              &e);
          first_ext = e.first_ext;
          failed = e.failed;
        }
        if (failed) {
          w->rc = -1;
          return;
        }
        genres_set_genres_type_to_yo(g, first_ext ? GENRES_TYPE_EXTENDED : GENRES_TYPE_SIMPLE);
      },
      &w);
  return w.rc;
}

int cf_handle_yaml_genres(cl* c, cl_config_handle* h, cl_clogh* log) {
  int rc = verify_yaml_genres(c, log);
  if (rc != 0) return rc;
  yo* copy = nullptr;
  if (c->genres != nullptr) {
    copy = yo_duplicate(c->genres);
    if (yo_is_list(copy)) yo_list_each(copy, [](yo* g, void*) { genres_delete_genres_status(g, nullptr); }, nullptr);
  }
  cl_config_object* co = nullptr;
  rc = cf_config_lookup(kGenres, h, &co, log);
  if (rc == 0 && co == nullptr) rc = ENOENT;
  if (rc == ENOENT) {
    rc = 0;
    if (copy != nullptr) {
      std::string t = serialized(copy);
      cl_config_object* made = nullptr;
      rc = cf_create_object(kGenres, t.data(), static_cast<int>(t.size()), &made, h, log);
      if (rc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database.\n", kGenres);
      } else {
        cl_config_destroy_object(c->genres_object);
        c->genres_object = made;
      }
    }
  } else if (rc != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup %s in configuration database(%s)\n", kGenres,
            strerror(errno));
    rc = -1;
  } else if (copy != nullptr) {
    std::string t = serialized(copy);
    bool same = cl_config_get_value_size(co) == static_cast<int>(t.size()) &&
                memcmp(cl_config_get_value(co), t.data(), t.size()) == 0;
    if (!same) {
      cl_clog(log, CL_LOG_ACTION, 2, CNF, "Updating generic_resources in cluster\n");
      if (cf_update_object(t.data(), static_cast<int>(t.size()), co, h, log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to update object %s in configuration database(%s)\n", kGenres,
                strerror(errno));
        rc = -1;
      }
    }
    if (rc == 0) {
      cl_config_destroy_object(c->genres_object);
      c->genres_object = co;
      co = nullptr;
    }
  } else {
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Deleting generic_resources from cluster\n");
    if (cf_delete_object(co, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to delete object %s in configuration database(%s)\n", kGenres,
              strerror(errno));
      rc = -1;
    } else {
      co = nullptr;
      cl_config_destroy_object(c->genres_object);
      c->genres_object = nullptr;
    }
  }
  cl_config_destroy_object(co);
  if (copy != nullptr) yo_delete(&copy);
  return rc;
}

int cf_handle_rehearsal_object(cl_config_handle* h, const char* id, int flags, cl_clogh* log) {
  if (id == nullptr || (flags & CF_REHEARSAL_CHECK)) return 0;
  if (unsafe_id(id)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Invalid rehearsal id %s.\n", id);
    return 1;
  }
  yo* details = nullptr;
  if (flags & CF_REHEARSAL_STORE) {
    const char* run = get_platform_var("HMRUN");
    std::string path = std::string(run != nullptr ? run : "") + "/DRxR/" + id + "/rehearsal.conf";
    if (yo_read_file(path.c_str(), &details) != 0 || details == nullptr) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "no rehearsal details to read.\n");
      return 1;
    }
  }
  int rc = 0;
  cl_config_object_set* set = cl_config_lookup(h, kRehearsal, 0, log);
  cl_config_object* co = set != nullptr ? cl_config_first_object(set) : nullptr;
  if (co != nullptr) {
    const char* value = static_cast<const char*>(cl_config_get_value(co));
    int size = cl_config_get_value_size(co);
    yo* stored = value != nullptr && size > 0 && value[size - 1] == '\0' ? yo_unserialize(value, size) : nullptr;
    yo* list = stored != nullptr && yo_is_map(stored) ? yo_map_get(stored, "rehearsal_ids") : nullptr;
    if (list == nullptr || !yo_is_list(list)) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to update object %s in CDB: %s\n", kRehearsal, strerror(EILSEQ));
      rc = 1;
    } else if (flags & CF_REHEARSAL_STORE) {
      yo_list_append(list, details);
      details = nullptr;
      std::string t = serialized(stored);
      if (cf_update_object(t.data(), static_cast<int>(t.size()), co, h, log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to update object %s in CDB: %s\n", kRehearsal, strerror(errno));
        rc = 1;
      }
    } else if (flags & CF_REHEARSAL_REMOVE) {
      struct Drop {
        const char* id;
        std::vector<yo*> gone;
      } d{id, {}};
      yo_find(stored, "rehearsal_ids/*",
              [](yo* e, void* arg) {
                auto* d = static_cast<Drop*>(arg);
                const char* rid = yo_is_map(e) ? yo_get_string(e, "rehearsal_id") : nullptr;
                if (rid != nullptr && strcmp(rid, d->id) == 0) d->gone.push_back(e);
              },
              &d);
      for (yo* e : d.gone) yo_delete(&e);
      if (yo_list_size(list) > 0) {
        std::string t = serialized(stored);
        if (cf_update_object(t.data(), static_cast<int>(t.size()), co, h, log) != 0) {
          cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to update object %s in CDB: %s\n", kRehearsal, strerror(errno));
          rc = 1;
        }
      } else {
        cl_config_remove_object(set, co);
        if (cf_delete_object(co, h, log) != 0) {
          cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete object %s in CDB: %s\n", kRehearsal, strerror(errno));
          cl_config_destroy_object(co);
          rc = 1;
        }
      }
    }
    if (stored != nullptr) yo_delete(&stored);
  } else if (flags & CF_REHEARSAL_STORE) {
    yo* root = yo_map_create();
    yo* list = yo_list_create();
    yo_map_set(root, "rehearsal_ids", list);
    yo_list_append(list, details);
    details = nullptr;
    std::string t = serialized(root);
    yo_delete(&root);
    if (cf_create_object(kRehearsal, t.data(), static_cast<int>(t.size()), nullptr, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to create object %s in CDB: %s\n", kRehearsal, strerror(errno));
      rc = 1;
    }
  }
  // A removal without "/rehearsal" has nothing to remove: no change.
  cl_config_destroy_object_set(set);
  if (details != nullptr) yo_delete(&details);
  return rc;
}
