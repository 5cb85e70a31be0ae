// Rules that span packages for two kinds of package: a site controller
// (hm/sc), which manages the workload packages of each site behind one
// generic resource acting as the site safety latch, and the MS SQL roles
// (the multi-node server package, availability-instance packages that
// depend on it and watch their replica through a service bound to a
// generic resource, and write-intent packages that depend on one
// availability instance).  Each check answers 0 valid, 1 invalid.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_findings.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/model/cf_pkg_modules.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

// Structured records: Site Controller Parameters; Package Startup,
// Failover Parameters; the MS SQL toolkit's parameters.
constexpr int kScType = 5, kScSub = 20;
constexpr int kFailoverType = 1, kFailoverSub = 2;
constexpr int kToolkitType = 3, kToolkitSub = 25;

const char* const kWorkloadLists[] = {"critical_package", "managed_package", "remote_managed_package"};

void log_error(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
}

// Logged, and recorded as an error of package p with structured output.
void pkg_error(cl_clogh* log, pkg* p, int type, int subtype, const std::string& text,
               const std::string& ztext = std::string()) {
  cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &p->lists[CF_PKG_ERRORS], type, subtype, text, ztext);
}

// Logged, and recorded as a command error with structured output.
void cmd_error(cl_clogh* log, const std::string& text) {
  log_error(log, text);
  if (zoption) cf_populate_cmd_misc_error(text.c_str());
}

// The workload package names of one sc_site entry, in list order.
std::vector<const char*> workload_of(yo* site) {
  std::vector<const char*> names;
  for (const char* list : kWorkloadLists)
    for (const char* n : cf_yo_texts(yo_map_get(site, list))) names.push_back(n);
  return names;
}

std::vector<yo*> sc_sites(pkg* p) {
  return p->attributes != nullptr ? cf_yo_items(yo_map_get(p->attributes, "sc_site")) : std::vector<yo*>();
}

std::vector<yo*> genres_of(pkg* p) {
  return p->attributes != nullptr ? cf_yo_items(yo_map_get(p->attributes, "generic_resource_name"))
                                  : std::vector<yo*>();
}

// The first finding about one workload package of a site (logged): true
// when there is one.
bool workload_refused(cl* c, yo* site_map, const char* site_name, const char* name, cl_clogh* log) {
  pkg* q = cf_lookup_package_by_name(c, name);
  if (q == nullptr) {
    cmd_error(log, cf_pkg_text("ERROR: The package %s, which is part of complex workload, is not configured in the cluster.\n",
                       name));
    return true;
  }
  const uint32_t cfg = ntohl(q->pkg.flags);
  if (cfg & BCONFIG_PKG_SYSTEM_MULTI_NODE) {
    pkg_error(log, q, kScType, kScSub,
              cf_pkg_text("ERROR: The package %s, which is part of complex workload, must be either failover or multi-node "
                  "type.\n",
                  name));
    return true;
  }
  if (cf_check_if_pkg_has_sc_module(q, log)) {
    pkg_error(log, q, kScType, kScSub,
              cf_pkg_text("ERROR: The package %s, which is part of complex workload, must not be a site controller "
                  "package.\n",
                  name));
    return true;
  }
  if (cfg & (BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_SITE_PREFERRED_MANUAL)) {
    pkg_error(log, q, kFailoverType, kFailoverSub,
              cf_pkg_text("ERROR: The failover_policy of package %s, which is part of complex workload, must not be set to "
                  "site_preferred or site_preferred_manual.\n",
                  name),
              cf_pkg_text("ERROR: The Failover Policy of package %s, which is part of complex workload, must not be set to "
                  "\"Preferably within the Site\" \"Manually across Sites\".\n",
                  name));
    return true;
  }
  const int site_id = yo_get_int(site_map, "id");
  for (cf_p_node* pn : cf_each<cf_p_node>(q->nodes)) {
    cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
    if (n != nullptr && cf_lookup_node_siteid(c, n->node.node_name) == site_id) continue;
    pkg_error(log, q, kScType, kScSub,
              cf_pkg_text("ERROR: The package %s in site %s should be configured only on the nodes in the site %s\n", name,
                  site_name, site_name));
    return true;
  }
  return false;
}

// The service command's words, cut at the first double quote (or, when it
// begins with one, the first quoted text).
std::vector<std::string> command_words(const char* cmd) {
  std::string text = cmd;
  if (!text.empty() && text[0] == '"') {
    size_t end = text.find('"', 1);
    text = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    size_t q = text.find('"');
    if (q != std::string::npos) text.resize(q);
  }
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The dependency walk of the MS SQL roles: the dependencies of p on
// packages with the module; 1 when one is refused or none exists.
int check_role_dependency(cl* c, pkg* p, int (*has_module)(pkg*, cl_clogh*), bool only_first, const char* kind,
                          cl_clogh* log) {
  pkg* found = nullptr;
  int rc = 0;
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    const uint32_t id = ntohl(d->dep.pkg_id);
    pkg* q = id != 0 ? cf_lookup_package(c, id) : nullptr;
    if (q == nullptr || !has_module(q, log)) continue;
    if (found != nullptr) {
      if (only_first) break;
      pkg_error(log, p, kToolkitType, kToolkitSub,
                "ERROR: This package is dependent on more than one Microsoft SQL Availability instance package.\n");
      rc = 1;
      continue;
    }
    found = q;
    const std::string want = cf_pkg_text("%s = UP", q->pkg.pkg_name);
    if (d->condition != nullptr && d->condition[0] != '\0' && strcasecmp(d->condition, want.c_str()) != 0) {
      pkg_error(log, p, kToolkitType, kToolkitSub,
                cf_pkg_text("ERROR: Invalid dependency condition %s defined on Microsoft SQL %s package. The condition should "
                    "be %s = up \n",
                    d->name != nullptr ? d->name : "", kind, q->pkg.pkg_name));
      rc = 1;
    }
  }
  if (found == nullptr) {
    pkg_error(log, p, kToolkitType, kToolkitSub,
              cf_pkg_text("ERROR: The package %s is not dependent on Microsoft SQL %s package.\n", p->pkg.pkg_name, kind));
    rc = 1;
  }
  return rc;
}

}  // namespace

int cf_validate_sc_parameters(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return 1;
  if (!cf_sites_configured(c)) {
    log_error(log, "Sites are not configured on this cluster. Hence cannot configure site controller.\n");
    return 1;
  }
  for (yo* site : sc_sites(p)) {
    const char* name = cf_yo_str(site, "sc_site");
    yo* site_map = name != nullptr ? cf_lookup_site_by_name(c, name) : nullptr;
    if (site_map == nullptr) {
      log_error(log, cf_pkg_text("ERROR: Site %s is not configured in the cluster\n", name != nullptr ? name : ""));
      return 1;
    }
    for (const char* w : workload_of(site))
      if (workload_refused(c, site_map, name, w, log)) return 1;
  }
  return 0;
}

int cf_validate_sc_genres_dependency(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr || p->attributes == nullptr) return 0;
  std::vector<yo*> latches = genres_of(p);
  if (latches.empty()) {
    pkg_error(log, p, kScType, kScSub,
              "ERROR: There should be atleast one generic resource configured in a site controller package.\n");
    return 1;
  }
  if (latches.size() > 1) {
    pkg_error(log, p, kScType, kScSub,
              "ERROR: Only one generic resource can be configured in a site controller package.\n");
    return 1;
  }
  const char* r = cf_yo_str(latches[0], "generic_resource_name");
  if (r == nullptr) r = "";
  int rc = 0;
  for (yo* site : sc_sites(p)) {
    for (const char* w : workload_of(site)) {
      pkg* q = cf_lookup_package_by_name(c, w);
      if (q == nullptr || q->attributes == nullptr) {
        cmd_error(log, cf_pkg_text("ERROR: Unable to get the attributes for the package %s\n ", w));
        rc = 1;
        continue;
      }
      yo* entry = nullptr;
      for (yo* g : genres_of(q)) {
        const char* gname = cf_yo_str(g, "generic_resource_name");
        if (gname != nullptr && strcmp(gname, r) == 0) {
          entry = g;
          break;
        }
      }
      if (entry == nullptr) {
        pkg_error(log, q, kScType, kScSub,
                  cf_pkg_text("ERROR: The package %s is not configured with site safety latch %s.\n", w, r));
        rc = 1;
        continue;
      }
      const char* eval = cf_yo_str(entry, "generic_resource_evaluation_type");
      if (eval == nullptr || strcmp(eval, "before_package_start") != 0) {
        cmd_error(log, cf_pkg_text("ERROR: The %s package's resource evaluation type on generic resource %s must be set to "
                           "%s. \n",
                           w, r, "before_package_start"));
        rc = 1;
      }
    }
  }
  return rc;
}

int cf_sc_workload_is_detached(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return 0;
  int rc = 0;
  for (yo* site : sc_sites(p))
    for (const char* w : workload_of(site)) {
      pkg* q = cf_lookup_package_by_name(c, w);
      if (q == nullptr || !cf_pkg_is_detached(q, c, nullptr, 0, log)) continue;
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
              "Can not halt the Site Controller Package as workload package %s is in detached state. To halt the "
              "Site Controller Package re-attach package %s.\n",
              w, w);
      rc = 1;
    }
  return rc;
}

int cf_validate_write_intent_dependency_parameters(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return 1;
  return check_role_dependency(c, p, cf_check_if_pkg_has_mssql_aoai_module, false, "Availability instance", log);
}

int cf_validate_aoai_dependency_parameters(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return 1;
  return check_role_dependency(c, p, cf_check_if_pkg_has_mssql_server_module, true, "Server Multi Node", log);
}

int cf_validate_aoai_rolemon_generic_resource(cl* c, pkg* p, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return 1;
  std::vector<std::string> words;
  bool found = false;
  std::vector<yo*> services =
      p->attributes != nullptr ? cf_yo_items(yo_map_get(p->attributes, "service_name")) : std::vector<yo*>();
  for (yo* s : services) {
    const char* cmd = cf_yo_str(s, "service_cmd");
    if (cmd == nullptr || strstr(cmd, "hxreplicawatch.sh") == nullptr || strstr(cmd, "replica_monitor") == nullptr)
      continue;
    found = true;
    words = command_words(cmd);
  }
  if (!found || words.size() < 3) {
    pkg_error(log, p, kToolkitType, kToolkitSub,
              cf_pkg_text("ERROR: This package %s does not have Replica Monitor Service or the Generic Resource parameter is "
                  "not specified in the Service command of Replica Monitor Service.\n",
                  p->pkg.pkg_name));
    return 1;
  }
  const std::string& resource = words[2];
  pkg* other = nullptr;
  for (yo* g : cf_yo_items(c->genres)) {
    const char* gname = cf_yo_str(g, "genres_name");
    if (gname == nullptr || resource != gname) continue;
    for (yo* e : cf_yo_items(yo_map_get(g, "pkgs"))) {
      const char* pname = cf_yo_str(e, "pkg_name");
      if (pname == nullptr || strcmp(pname, p->pkg.pkg_name) == 0) continue;
      pkg* q = cf_lookup_package_by_name(c, pname);
      if (q != nullptr && cf_check_if_pkg_has_mssql_aoai_module(q, log)) other = q;
    }
  }
  if (other == nullptr) return 0;
  pkg_error(log, p, kToolkitType, kToolkitSub,
            cf_pkg_text("ERROR: The Generic Resource name %s of package %s is defined in another Microsoft SQL Availability "
                "Instance package %s. \nTwo Microsoft SQL Availability Instance packages cannot define the same "
                "Generic Resource name for Replica Monitoring.\n",
                resource.c_str(), p->pkg.pkg_name, other->pkg.pkg_name));
  return 1;
}
