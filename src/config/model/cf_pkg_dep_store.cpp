// Package dependencies (the second pass of an apply: each links to the
// object of the package it depends on) and the deletion of a package with
// the cluster resources and generic resources only it used.  See
// cf_store.h.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_pkg_store_util.h"
#include "config/model/cf_store.h"
#include "utils/core/yo.h"

using namespace cf_pkg_store;

namespace {

#define CNF CL_MOD_CNF

constexpr int kDepType = 6, kDepSubtype = 21;

bool link_exists(int e) { return e == CDB_E_LINK_EXISTS || e == CDB_E_DUPLICATE_OP; }

std::vector<unsigned char> dep_value(const cf_p_dep* d) {
  std::vector<unsigned char> b(sizeof(bconfig_p_dep));
  encode_bconfig_p_dep(&d->dep, b.data());
  return b;
}

std::string dep_name(const cf_p_dep* d) { return d->name != nullptr ? d->name : ""; }

std::string condition_text(const cf_p_dep* d) {
  return std::string(d->condition != nullptr ? d->condition : "") + std::string(1, '\0');
}

std::string name_of(cl_config_object* co) {
  const char* n = cl_config_get_name(co);
  return n != nullptr ? n : "";
}

// The first word of a stored dependency value, host order; 0 when short.
uint32_t stored_target(cl_config_object* co) {
  bconfig_p_dep d{};
  const void* v = cl_config_get_value(co);
  int n = cl_config_get_value_size(co);
  if (v == nullptr || n < 0 || decode_stored_p_dep(&d, v, static_cast<size_t>(n)) == 0) return 0;
  return ntohl(d.pkg_id);
}

}  // namespace

int cf_add_a_pkg_dep_link(cl* c, pkg* p, cf_p_dep* d, cl_config_handle* h, cl_clogh* log) {
  uint32_t id = ntohl(d->dep.pkg_id);
  std::string name = pkg_name(p), dname = dep_name(d);
  pkg* other = cf_lookup_package(c, id);
  if (other == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Invalid package id %u for dependency %s in package %s.\n", id,
            dname.c_str(), name.c_str());
    return -1;
  }
  std::string dpath = pkg_path(p) + "/dependencies/" + dname;
  std::string target = pkg_path(other);
  if (other->pkg_object == nullptr || d->object == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "The %s object of %s is missing in the cluster record.\n",
            (other->pkg_object == nullptr ? target : dpath).c_str(), name.c_str());
    return -1;
  }
  cl_clog(nullptr, CL_LOG_ACTION, 1, CNF, "Adding dependency on %s to package %s.\n", pkg_name(other).c_str(), name.c_str());
  if (cl_config_link(h, other->pkg_object, d->object, log) != 0) {
    if (link_exists(errno))
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Link already established for %s to %s in package %s.\n", dpath.c_str(),
              target.c_str(), name.c_str());
    else
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link %s to %s in package %s.\n", dpath.c_str(), target.c_str(),
              name.c_str());
    return -1;
  }
  return 0;
}

int cf_add_a_pkg_dependency(cl* c, pkg* p, cf_p_dep* d, cl_config_handle* h, cl_clogh* log) {
  std::string dname = dep_name(d);
  cl_clog(nullptr, CL_LOG_ACTION, 3, CNF, "cf_add_a_pkg_dependency - Adding dependency %s to package %s.\n", dname.c_str(),
          pkg_name(p).c_str());
  std::string path = pkg_path(p) + "/dependencies/" + dname;
  auto v = dep_value(d);
  if (create(path, v.data(), v.size(), &d->object, h, log, 3) != 0) return -1;
  std::string cond = condition_text(d);
  if (cf_set_object((path + "/condition").c_str(), cond.data(), static_cast<int>(cond.size()), h, log) != 0) return -1;
  if (cf_add_a_pkg_dep_link(c, p, d, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to link package dependency object %s in CDB.\n", path.c_str());
    return -1;
  }
  return 0;
}

int cf_add_pkg_dependencies(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    if (cf_add_a_pkg_dependency(c, p, d, h, log) != 0) {
      const char* t = "Failed to store package dependencies to configuration database\n";
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
      pkg_error(p, kDepType, kDepSubtype, "%s", t);
      return -1;
    }
  }
  return 0;
}

int cf_del_a_pkg_dep_link(cl_config_object* dep, cl_config_handle* h, cl_clogh* log) {
  std::string path = name_of(dep);
  cl_config_object_set* links = cl_config_lookup_links(h, path.c_str(), 1, log);
  cl_config_object* target = links != nullptr ? cl_config_first_object(links) : nullptr;
  if (target == nullptr) {
    int e = errno;
    if (links == nullptr && e == CDB_E_NO_LINK)
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Package dependency object %s was not linked to a package object.\n",
              path.c_str());
    else
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup linked object for object %s in CDB.\n", path.c_str());
    if (links != nullptr) cl_config_destroy_object_set(links);
    return -1;
  }
  std::string tpath = name_of(target);
  int rc = cl_config_unlink(h, target, dep, log);
  int e = errno;
  cl_config_destroy_object_set(links);
  if (rc != 0) {
    if (e == ENXIO) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Link between %s and %s has been removed earlier.\n", path.c_str(),
              tpath.c_str());
      return 0;
    }
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to unlink package dependency object %s from package object %s.\n",
            path.c_str(), tpath.c_str());
    return -1;
  }
  return 0;
}

int cf_del_a_pkg_dependency(cl_config_object* dep, cl_config_handle* h, cl_clogh* log) {
  std::string path = name_of(dep);
  if (cf_del_a_pkg_dep_link(dep, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to unlink package dependency object %s in CDB.\n", path.c_str());
    return -1;
  }
  if (cf_delete_all_object(dep, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete package dependency object %s in CDB.\n", path.c_str());
    return -1;
  }
  return 0;
}

int cf_mod_pkg_dependencies(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p);
  std::string container = pkg_path(p) + "/dependencies";
  cl_config_object_set* kids = cl_config_justkids_lookup(h, container.c_str(), log);
  if (kids == nullptr) {
    if (errno != ENOENT && errno != CDB_E_NO_KIDS) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup kids objects for %s in configuration database.\n",
              container.c_str());
      return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "No package dependencies specified in the configuration database\n");
    if (p->deps.first == nullptr)
      cl_clog(log, CL_LOG_ACTION, 3, CNF,
              "No package dependencies specified in the ASCII package file, or in the configuration database for  package "
              "%s.\n",
              name.c_str());
  }
  struct Guard {
    cl_config_object_set* s;
    ~Guard() {
      if (s != nullptr) cl_config_destroy_object_set(s);
    }
  } guard{kids};

  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    std::string dname = dep_name(d);
    cl_config_object* match = nullptr;
    for (cl_config_object* k = kids != nullptr ? cl_config_first_object(kids) : nullptr; k != nullptr;
         k = cl_config_next_object(k)) {
      bconfig_p_dep sd{};
      const void* sv = cl_config_get_value(k);
      if (sv != nullptr) decode_stored_p_dep(&sd, sv, static_cast<size_t>(cl_config_get_value_size(k)));
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Package Dependency %d is in the CDB list.\n ", static_cast<int>(ntohl(sd.spare_8)));
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Package Dependency %d is in the ascii file.\n ",
              static_cast<int>(ntohl(d->dep.spare_8)));
      if (last_element(name_of(k).c_str()) == dname) {
        match = k;
        break;
      }
    }
    if (match == nullptr) {
      if (cf_add_a_pkg_dependency(c, p, d, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add package dependency to package %s config\n", name.c_str());
        pkg_error(p, kDepType, kDepSubtype, "Failed to add package dependency to package %s config\n", name.c_str());
        return -1;
      }
      continue;
    }
    std::string mpath = name_of(match);
    cl_config_object* cond = nullptr;
    int lrc = cf_config_lookup((mpath + "/condition").c_str(), h, &cond, log);
    if (lrc != 0 && lrc != ENOENT) return -1;
    std::string want = condition_text(d);
    auto v = dep_value(d);
    int ssize = cl_config_get_value_size(match);
    const void* sval = cl_config_get_value(match);
    bool same_value = ssize == static_cast<int>(v.size()) && sval != nullptr && memcmp(sval, v.data(), v.size()) == 0;
    bool same_cond = false;
    if (cond != nullptr) {
      const void* cv = cl_config_get_value(cond);
      int cn = cl_config_get_value_size(cond);
      same_cond = cv != nullptr && cn == static_cast<int>(want.size()) && memcmp(cv, want.data(), want.size()) == 0;
    }
    if (same_value && same_cond) {
      cl_config_destroy_object(cond);
      continue;
    }
    uint32_t old_target = stored_target(match);
    // The entry's object (the reader's copy of the stored one), else the
    // stored object itself.
    if (d->object == nullptr) {
      cl_config_remove_object(kids, match);
      d->object = match;
    }
    if (cf_update_object(v.data(), static_cast<int>(v.size()), d->object, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update dependency %s for package %s.\n", dname.c_str(),
              name.c_str());
      cl_config_destroy_object(cond);
      return -1;
    }
    if (cond == nullptr) {
      if (cf_create_object((mpath + "/condition").c_str(), want.data(), static_cast<int>(want.size()), nullptr, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create condition object for dependency %s in package %s.\n",
                dname.c_str(), name.c_str());
        return -1;
      }
    } else {
      int urc = cf_update_object(want.data(), static_cast<int>(want.size()), cond, h, log);
      cl_config_destroy_object(cond);
      if (urc != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update condition object for dependency %s in package %s.\n",
                dname.c_str(), name.c_str());
        return -1;
      }
    }
    if (old_target != ntohl(d->dep.pkg_id)) {
      if (cf_del_a_pkg_dep_link(d->object, h, log) != 0 || cf_add_a_pkg_dep_link(c, p, d, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update link for dependency %s in package %s.\n", dname.c_str(),
                name.c_str());
        return -1;
      }
    }
  }

  while (kids != nullptr) {
    cl_config_object* k = cl_config_first_object(kids);
    if (k == nullptr) break;
    cl_config_remove_object(kids, k);
    std::string kname = last_element(name_of(k).c_str());
    bool kept = cf_find<cf_p_dep>(p->deps, [&](cf_p_dep* d) { return dep_name(d) == kname; }) != nullptr;
    if (kept) {
      cl_config_destroy_object(k);
      continue;
    }
    uint32_t id = stored_target(k);
    pkg* other = cf_lookup_package(c, id);
    std::string oname = other != nullptr ? pkg_name(other) : std::string();
    if (other != nullptr)
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting package dependency %s from package configuration.\n", oname.c_str());
    else
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting package dependency %d from package configuration.\n",
              static_cast<int>(id));
    if (cf_del_a_pkg_dependency(k, h, log) != 0) {
      cl_config_destroy_object(k);
      if (other != nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to delete package dependency %s from package config\n",
                oname.c_str());
        pkg_error(p, kDepType, kDepSubtype, "Failed to delete package dependency %s from package config\n", oname.c_str());
      } else {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to delete package dependency %d from package config\n",
                static_cast<int>(id));
        pkg_error(p, kDepType, kDepSubtype, "Failed to delete package dependency %d from package config\n",
                  static_cast<int>(id));
      }
      return -1;
    }
  }
  return 0;
}

int cf_store_pkg_dependencies_in_config(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p);
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(pkg_path(p).c_str(), h, &co, log);
  if (rc == 0 && co != nullptr) {
    cl_config_destroy_object(p->pkg_object);
    p->pkg_object = co;
    return cf_mod_pkg_dependencies(c, p, h, log) != 0 ? -1 : 0;
  }
  if (rc == ENOENT || (rc == 0 && co == nullptr)) {
    if (cf_add_pkg_dependencies(c, p, h, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add package %s dependencies to configuration database: %s\n",
              name.c_str(), strerror(e));
      pkg_error(p, kDepType, kDepSubtype, "Failed to add package %s dependencies to configuration database: %s\n",
                name.c_str(), strerror(e));
      return -1;
    }
    return 0;
  }
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup package %s in configuration database\n", name.c_str());
  return -1;
}

// ---- deleting a package

int cf_check_and_remove_resources(cl* c, cl_config_handle* h, cl_clogh* log) {
  for (cf_resource* r : cf_each<cf_resource>(c->resources)) {
    if (r->object == nullptr) continue;
    uint32_t id = ntohl(r->resource.resource_id);
    bool used = cf_find<pkg>(c->pkgs, [&](pkg* q) {
                  return (q->flags & CF_PKG_DELETED) == 0 && cf_lookup_p_resource(q, id) != nullptr;
                }) != nullptr;
    if (used) continue;
    std::string path = name_of(r->object);
    if (cf_delete_all_object(r->object, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete resource object %s in CDB.\n", path.c_str());
      return -1;
    }
    r->object = nullptr;
  }
  return 0;
}

void cf_check_and_remove_generic_resources(cl* c, pkg* p, cl_config_handle*, cl_clogh*) {
  if (c->genres == nullptr || !yo_is_list(c->genres)) return;
  std::string name = pkg_name(p);
  // Collect first, then delete: the walk never reads a freed element.
  std::vector<yo*> resources;
  yo_list_each(
      c->genres, [](yo* node, void* arg) { static_cast<std::vector<yo*>*>(arg)->push_back(node); }, &resources);
  for (yo* g : resources) {
    yo* users = yo_is_map(g) ? yo_map_get(g, "pkgs") : nullptr;
    if (users != nullptr && yo_is_list(users)) {
      std::vector<yo*> doomed;
      struct Ctx {
        const std::string* name;
        std::vector<yo*>* out;
      } ctx{&name, &doomed};
      yo_list_each(
          users,
          [](yo* node, void* arg) {
            auto* x = static_cast<Ctx*>(arg);
            yo* pn = yo_is_map(node) ? yo_map_get(node, "pkg_name") : nullptr;
            const char* v = pn != nullptr && yo_is_string(pn) ? yo_string_get(pn) : nullptr;
            if (v != nullptr && *x->name == v) x->out->push_back(node);
          },
          &ctx);
      for (yo* u : doomed) yo_delete(&u);
      if (yo_list_size(users) == 0) {
        yo* gg = g;
        yo_delete(&gg);
      }
    }
  }
  if (yo_list_size(c->genres) == 0) yo_delete(&c->genres);
}

int cf_delete_package_from_config(cl* c, pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string name = pkg_name(p);
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(pkg_path(p).c_str(), h, &co, log);
  if (rc != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to lookup /pkgs/%s in configuration database.\n", name.c_str());
    return -1;
  }
  if (co == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup object /pkgs/%s in CDB.\n", name.c_str());
    return -1;
  }
  if (cl_config_delete_all(h, co, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete object in CDB.\n");
    cl_config_destroy_object(co);
    return -1;
  }
  cl_config_destroy_object(co);
  if (cf_check_and_remove_resources(c, h, log) != 0) return -1;
  cf_check_and_remove_generic_resources(c, p, h, log);
  cf_cluster_log_add(c, "Deleted package configuration for package %s. %s\n", name.c_str(),
                     c->log_suffix != nullptr ? c->log_suffix : "");
  return 0;
}
