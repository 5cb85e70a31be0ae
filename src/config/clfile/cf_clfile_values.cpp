// Value checks and id allocators shared by the configuration readers and
// writers: case conversion, the length check, the id allocators and the two
// functions that add a package dependency and set its condition (see
// cf_clfile.h).  The allocators scan the owner's list once per candidate:
// quadratic in the worst case, over lists of at most a few hundred entries.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/model/pm_smnp.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

#define CNF CL_MOD_CNF

// The lowest id not below id for which used(id) is false.
template <class Used>
uint32_t lowest_free(uint32_t id, Used used) {
  while (used(id)) id++;
  return id;
}

template <class T, class IdOf>
bool carries(const cl_list& l, uint32_t id, IdOf id_of) {
  return cf_find<T>(l, [&](T* e) { return id_of(e) == id; }) != nullptr;
}

// A condition's package name and state are each held to 1,023 characters.
constexpr size_t kConditionPartMax = 1023;

}  // namespace

char* cf_private_convert_to_upper(char* text) {
  for (char* p = text; *p != '\0'; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* cf_private_convert_to_lower(char* text) {
  for (char* p = text; *p != '\0'; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

int cf_verify_length(const char* label, const char* value, int line, int limit, cl_clogh* log) {
  if (value == nullptr || *value == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "No value specified for %s at line %d\n", label, line);
    cf_cmd_misc_errorf("No value specified for %s\n", label);
    return -1;
  }
  if (strlen(value) >= static_cast<size_t>(limit)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Value specified for %s at line %d is too long. Its length should not exceed %d characters\n",
            label, line, limit - 1);
    cf_cmd_misc_errorf("Value specified for %s is too long. Its length should not exceed %d characters\n",
                       label, limit - 1);
    return -1;
  }
  return 0;
}

uint32_t cf_private_next_node_id(cl* owner, uint32_t id) {
  if (owner == nullptr) return id;
  return lowest_free(id, [&](uint32_t i) {
    return carries<cf_node>(owner->nodes, i, [](cf_node* n) { return ntohl(n->node.node_id); });
  });
}

uint32_t cf_private_next_net_id(cf_node* owner, uint32_t id) {
  if (owner == nullptr) return id;
  return lowest_free(id, [&](uint32_t i) {
    return carries<cf_net>(owner->nets, i, [](cf_net* n) { return ntohl(n->net.if_id); });
  });
}

uint32_t cf_private_next_serv_id(pkg* owner, uint32_t id) {
  if (owner == nullptr) return id;
  return lowest_free(id, [&](uint32_t i) {
    return carries<cf_p_service>(owner->services, i,
                                 [](cf_p_service* s) { return ntohl(s->service.service_id); });
  });
}

uint32_t cf_private_next_dep_id(pkg* owner, uint32_t id) {
  if (owner == nullptr) return id;
  return lowest_free(id, [&](uint32_t i) {
    return carries<cf_p_dep>(owner->deps, i, [](cf_p_dep* d) { return ntohl(d->dep.spare_8); });
  });
}

cf_p_dep* cf_check_n_add_pkg_dependency(cl*, pkg* p, const char* name, int line, pkg* old,
                                        uint32_t* counter, cl_clogh* log) {
  if (name == nullptr || *name == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "A valid DEPENDENCY_NAME is required, line %d\n", line);
    return nullptr;
  }
  if (cf_private_check_valid_name(name, "dependency name", line, log) != 0) return nullptr;
  if (cf_p_dep* known = cf_lookup_p_dep_by_name(p, name)) {
    // The volume-manager package may be named by the package and again by
    // the dependency its storage groups add.
    const char* cvm = pm_smnp_cvm_package_name();
    if (cvm != nullptr && strcmp(cvm, name) == 0) return known;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "DEPENDENCY %s specified twice, line %d\nDependencies can only be specified once. Modify the "
            "dependency name or delete line.\n",
            name, line);
    return nullptr;
  }
  cf_p_dep* stored = old != nullptr ? cf_lookup_p_dep_by_name(old, name) : nullptr;
  cl_config_object* copy = nullptr;
  if (stored != nullptr && stored->object != nullptr) {
    copy = cf_copy_object(stored->object, log);
    if (copy == nullptr) return nullptr;  // the copier logged why
  }
  auto* d = cf_append<cf_p_dep>(p->deps);
  d->dep.spare_4 = htonl(1);  // validity
  d->name = hm_strdup(name);
  uint32_t id = stored != nullptr ? ntohl(stored->dep.spare_8) : 0;
  if (id == 0) {
    id = cf_private_next_dep_id(old, *counter);
    *counter = id + 1;
  }
  d->dep.spare_8 = htonl(id);
  d->object = copy;
  return d;
}

int cf_set_dependency_condition(cl*, pkg*, cf_p_dep* dep, const char* text, int line, cl_clogh* log) {
  std::string t = text != nullptr ? text : "";
  size_t name_end = t.find_first_of(" =");
  std::string name = t.substr(0, name_end);
  std::string state;
  if (name_end != std::string::npos) {
    size_t from = t.find_first_not_of(" =", name_end);
    if (from != std::string::npos) state = t.substr(from, t.find_first_of(" =", from) - from);
  }
  if (name.size() > kConditionPartMax || state.size() > kConditionPartMax) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "DEPENDENCY_CONDITION is too long, line %d\nThe package name and the state may hold at most %zu "
            "characters each.\n",
            line, kConditionPartMax);
    return -1;
  }
  if (name.empty() || state.empty()) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s is an invalid DEPENDENCY_CONDITION, line %d %s %s\n",
            t.c_str(), line, name.c_str(), state.c_str());
    return -1;
  }
  bool down = strcasecmp(state.c_str(), "down") == 0;
  if (!down && strcasecmp(state.c_str(), "up") != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Dependencies can only require packages to be \"up\" or \"down\". %s is not valid, line %d\n",
            state.c_str(), line);
    return -1;
  }
  std::string condition = name + (down ? " = DOWN" : " = UP");
  hm_free(dep->text);
  dep->text = hm_strdup(name.c_str());
  hm_free(dep->condition);
  dep->condition = hm_strdup(condition.c_str());
  uint32_t flags = ntohl(dep->dep.flags);
  flags = down ? (flags | BCONFIG_DEP_DOWN) : (flags & ~uint32_t{BCONFIG_DEP_DOWN});
  dep->dep.flags = htonl(flags);
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "set_dependency_condition:value=%s, pred=%s %s\n", t.c_str(),
          name.c_str(), condition.c_str());
  return 0;
}
