// Direct lookups of packages, their name lists and cluster resources; see
// cdb_direct.h.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_load_util.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

using namespace cdbd;

namespace {

#define PLOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

bool not_found(int rc, int none) { return rc == ENOENT || rc == none; }

// The package object /pkgs/<name> on an open connection: 0 with its value,
// ENOENT, or the lookup's error (logged as the package lookups log it).
int find_package(cl_config_handle* h, const char* name, bconfig_pkg* out, cl_clogh* log) {
  std::string path = std::string("/pkgs/") + name;
  objset s;
  int rc = lookup(h, path, 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    PLOG(CL_LOG_ACTION, 3, "Package %s has not been configured in CDB.\n", name);
    return rc;
  }
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return rc;
  }
  cl_config_object* o = s.first();
  if (!o) {
    PLOG(CL_LOG_INTERNAL_ERROR, 3, "Package %s is not configured in CDB.\n", name);
    return ENOENT;
  }
  if (out) {
    cf_value v = cf_object_value(o);
    decode_bconfig_pkg(out, v.bytes, v.size);
  }
  return 0;
}

// Texts read from the objects of `path` (with flags): each object gives one
// text through `text` (false: the object is left out).  0 with the list,
// 0 with an empty list when nothing is found, or the lookup's error.
template <class Text>
int collect(cl_config_handle* h, const std::string& path, uint32_t flags, int none,
            std::vector<std::string>& out, Text text, cl_clogh* log) {
  objset s;
  int rc = lookup(h, path, flags, s, log);
  if (not_found(rc, none)) return 0;
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return rc;
  }
  for (cl_config_object* o : each(s)) {
    std::string t;
    if (text(cf_object_value(o), &t)) out.push_back(t);
  }
  return 0;
}

// Copies the list into count buffers of size bytes, or reports a list of
// another length.
template <size_t N>
int fill(const std::vector<std::string>& list, int count, char (*names)[N], const char* what,
         cl_clogh* log) {
  if (list.empty()) return 0;
  if (static_cast<int>(list.size()) != count) {
    PLOG(CL_LOG_EVENT, 0,
         "A configuration operation occurred while attempting to get package %s information. "
         "Unable to retrieve requested information. Retrying command may succeed.\n",
         what);
    return CDB_E_LIST_CHANGED;
  }
  for (int i = 0; i < count; i++) snprintf(names[i], N, "%s", list[i].c_str());
  return 0;
}

// A package's list: connect, collect, fill, close.
template <size_t N, class Collect>
int package_list(cl_com_handle* com, const char* pkg, int count, char (*names)[N],
                 const char* what, Collect collect_fn, cl_clogh* log) {
  if (!plain_name(pkg) || count < 0) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  std::vector<std::string> list;
  int rc = collect_fn(c.h, std::string("/pkgs/") + pkg, list);
  if (rc == 0) rc = fill(list, count, names, what, log);
  return c.close(rc);
}

std::string ipv4_text(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = "";
  hm_inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

// A cluster resource accepted by pick, or ENOENT.
template <class Pick>
int find_resource(cl_com_handle* com, bconfig_resource* out, uint32_t flags, Pick pick,
                  cl_clogh* log) {
  *out = bconfig_resource{};
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = lookup(c.h, "/resources/*", flags, s, log);
  if (rc != 0) {
    log_lookup_failure("/resources/*", rc, log);
    return c.close(rc);
  }
  for (cl_config_object* o : each(s)) {
    bconfig_resource r{};
    cf_value v = cf_object_value(o);
    decode_bconfig_resource(&r, v.bytes, v.size);
    if (pick(r)) {
      *out = r;
      return c.close(0);
    }
  }
  return c.close(ENOENT);
}

}  // namespace

int cdb_lookup_package_by_id(cl_com_handle* com, uint32_t pkg_id, bconfig_pkg* out, cl_clogh* log) {
  *out = bconfig_pkg{};
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = lookup(c.h, "/pkgs/*", 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) {
    PLOG(CL_LOG_INTERNAL_ERROR, 3, "No package has been configured in CDB.\n");
    return c.close(rc);
  }
  if (rc != 0) {
    log_lookup_failure("/pkgs/*", rc, log);
    return c.close(rc);
  }
  for (cl_config_object* o : each(s)) {
    bconfig_pkg p{};
    cf_value v = cf_object_value(o);
    decode_bconfig_pkg(&p, v.bytes, v.size);
    if (v.size >= sizeof p.pkg_id && p.pkg_id == pkg_id) {
      *out = p;
      return c.close(0);
    }
  }
  return c.close(ENOENT);
}

int cdb_lookup_package_by_name(cl_com_handle* com, const char* name, bconfig_pkg* out, cl_clogh* log) {
  *out = bconfig_pkg{};
  if (!plain_name(name)) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  return c.close(find_package(c.h, name, out, log));
}

int cdb_lookup_package_script_log_file_by_name(cl_com_handle* com, const char* name, char** out,
                                               cl_clogh* log) {
  *out = nullptr;
  if (!plain_name(name)) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  int rc = find_package(c.h, name, nullptr, log);
  if (rc != 0) return c.close(rc);
  std::string path = std::string("/pkgs/") + name + "/script_log_file";
  objset s;
  rc = lookup(c.h, path, 0, s, log);
  if (not_found(rc, CDB_E_NO_KIDS)) return c.close(0);
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return c.close(rc);
  }
  char* copy = hm_strdup(cf_object_text(s.first()).c_str());
  rc = c.close(0);
  if (rc != 0)
    hm_free(copy);
  else
    *out = copy;
  return rc;
}

int cdb_get_package_list(cl_com_handle* com, int* count, char (*names)[CDB_PKG_NAME_SIZE],
                         cl_clogh* log) {
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = lookup(c.h, "/pkgs/*", 0, s, log);
  if (rc != 0) return c.close(rc);
  if (s.count() != *count) {
    *count = s.count();
    return c.close(EINVAL);
  }
  int i = 0;
  for (cl_config_object* o : each(s)) {
    bconfig_pkg p{};
    cf_value v = cf_object_value(o);
    decode_bconfig_pkg(&p, v.bytes, v.size);
    snprintf(names[i++], CDB_PKG_NAME_SIZE, "%s", p.pkg_name);
  }
  return c.close(0);
}

int cdb_get_service_list(cl_com_handle* com, const char* pkg, int count,
                         char (*names)[CDB_SERVICE_NAME_SIZE], cl_clogh* log) {
  return package_list(
      com, pkg, count, names, "service",
      [&](cl_config_handle* h, const std::string& base, std::vector<std::string>& list) {
        return collect(h, base + "/services/*", 0, CDB_E_NO_KIDS, list,
                       [](cf_value v, std::string* t) {
                         bconfig_p_service sv{};
                         decode_bconfig_p_service(&sv, v.bytes, v.size);
                         *t = sv.service_name;
                         return true;
                       },
                       log);
      },
      log);
}

int cdb_get_package_subnet_list(cl_com_handle* com, const char* pkg, int count,
                                char (*subnets)[CDB_SUBNET_TEXT_SIZE], cl_clogh* log) {
  return package_list(
      com, pkg, count, subnets, "subnet",
      [&](cl_config_handle* h, const std::string& base, std::vector<std::string>& list) {
        return collect(h, base + "/subnets", CDB_DIRECT_OUT_LINKS, CDB_E_NO_LINK, list,
                       [](cf_value v, std::string* t) {
                         bconfig_sub_net sn{};
                         decode_bconfig_sub_net(&sn, v.bytes, v.size);
                         *t = ipv4_text(sn.subnet);
                         return true;
                       },
                       log);
      },
      log);
}

int cdb_get_package_subnet6_list(cl_com_handle* com, const char* pkg, int count,
                                 char (*subnets)[CDB_SUBNET6_TEXT_SIZE], int* prefix_lengths,
                                 cl_clogh* log) {
  std::vector<int> prefixes;
  int rc = package_list(
      com, pkg, count, subnets, "subnet",
      [&](cl_config_handle* h, const std::string& base, std::vector<std::string>& list) {
        return collect(h, base + "/subnet6s", CDB_DIRECT_OUT_LINKS, CDB_E_NO_LINK, list,
                       [&](cf_value v, std::string* t) {
                         bconfig_sub_net6 sn{};
                         decode_bconfig_sub_net6(&sn, v.bytes, v.size);
                         char buf[INET6_ADDRSTRLEN] = "";
                         hm_inet_ntop(AF_INET6, sn.subnet, buf, sizeof buf);
                         *t = buf;
                         prefixes.push_back(hm_netmask6_to_prefix(sn.prefix_mask));
                         return true;
                       },
                       log);
      },
      log);
  if (rc == 0 && static_cast<int>(prefixes.size()) == count)
    for (int i = 0; i < count; i++) prefix_lengths[i] = prefixes[i];
  return rc;
}

int cdb_get_resource_list(cl_com_handle* com, const char* pkg, int count,
                          char (*names)[CDB_RESOURCE_NAME_SIZE], cl_clogh* log) {
  return package_list(
      com, pkg, count, names, "resource",
      [&](cl_config_handle* h, const std::string& base, std::vector<std::string>& list) {
        objset holders;
        std::string path = base + "/resources/*";
        int rc = lookup(h, path, 0, holders, log);
        if (not_found(rc, CDB_E_NO_KIDS)) return 0;
        if (rc != 0) {
          log_lookup_failure(path, rc, log);
          return rc;
        }
        for (cl_config_object* o : each(holders)) {
          rc = collect(h, name_of(o), CDB_DIRECT_OUT_LINKS, CDB_E_NO_LINK, list,
                       [](cf_value v, std::string* t) {
                         bconfig_resource r{};
                         decode_bconfig_resource(&r, v.bytes, v.size);
                         *t = r.name;
                         return true;
                       },
                       log);
          if (rc != 0) return rc;
        }
        return 0;
      },
      log);
}

int cdb_lookup_resource(cl_com_handle* com, uint32_t resource_id, bconfig_resource* out,
                        uint32_t flags, cl_clogh* log) {
  return find_resource(
      com, out, flags, [&](const bconfig_resource& r) { return ntohl(r.resource_id) == resource_id; },
      log);
}

int cdb_lookup_resource_by_name(cl_com_handle* com, const char* name, bconfig_resource* out,
                                uint32_t flags, cl_clogh* log) {
  if (!name || !*name) {
    *out = bconfig_resource{};
    return EINVAL;
  }
  return find_resource(
      com, out, flags, [&](const bconfig_resource& r) { return strcmp(r.name, name) == 0; }, log);
}
