// Node capacities, package weight defaults and load balancing in the
// cluster file, with their end-of-file rules (see cf_clfile_private.h).
//
// A CAPACITY_NAME (or WEIGHT_NAME) line appends its element at once and
// leaves it pending until the value line that follows; the pending
// capacity is the one named last, even across a NODE_NAME line.  The
// reserved capacity "package_limit" excludes every other capacity and every
// weight default, and brings its own weight default of 1.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

constexpr int kCapacitiesMax = 4;
constexpr int kWeightDefaultsMax = 4;
constexpr float kValueMax = 1000000.0f;
constexpr const char kReserved[] = "package_limit";
constexpr const char kReservedDefault[] = "1";
constexpr const char kValuePattern[] = "^[0-9]*[.]?[0-9]{1,3}$";
// The value text field holds 19 characters.
constexpr int kValueLimit = static_cast<int>(sizeof(bconfig_weight::value));

bool named(const cf_weight* w, const char* name) { return w->name != nullptr && strcmp(w->name, name) == 0; }

cf_weight* add_weight(cl_list& list, const std::string& name) {
  auto* w = cf_append<cf_weight>(list);
  w->weight.spare_0 = htonl(1);  // validity
  w->name = hm_strdup(name.c_str());
  return w;
}

void set_value(cf_weight* w, const std::string& text) {
  hm_free(w->value);
  w->value = hm_strdup(text.c_str());
  clf_copy_text(w->weight.value, text);
}

bool reserved_anywhere(const clf_read& r) { return r.package_limit_used; }

int no_node(clf_read& r) {
  const char* k = r.keyword.c_str();
  return clf_refuse(r,
                    clf_fmt("Unable to find NODE_NAME entry for %s entry on line: %d \nSpecify NODE_NAME entry first. \n",
                            k, r.line),
                    clf_fmt("Unable to find NODE_NAME entry for %s entry. \nSpecify NODE_NAME entry first. \n", k));
}

int no_value_word(clf_read& r) {
  const char* k = r.keyword.c_str();
  return clf_refuse(r, clf_fmt("A valid value is required for %s, line %d \n", k, r.line),
                    clf_fmt("A valid value is required for %s \n", k));
}

int refuse_same(clf_read& r, const std::string& text) { return clf_refuse(r, text, text); }

bool is_infinite(const std::string& v) { return strcasecmp(v.c_str(), "INFINITE") == 0; }
bool value_is_infinite(const cf_weight* w) { return w->value != nullptr && strcmp(w->value, "-1") == 0; }

// The number rule shared by capacity values and weight defaults; *out is
// the value as a single-precision float.
bool number_form(const std::string& v) { return cf_private_match_regexp(v.c_str(), kValuePattern) == 0; }
bool in_range(const std::string& v) {
  float f = strtof(v.c_str(), nullptr);
  return f >= 0.0f && f <= kValueMax;
}

}  // namespace

int clf_capacity_name(clf_read& r) {
  const char* k = r.keyword.c_str();
  if (r.node == nullptr) return no_node(r);
  bool reserved = r.value == kReserved;
  if (reserved_anywhere(r) && !reserved)
    return clf_refuse(r,
                      clf_fmt("Invalid entry %s line %d. You cannot define another capacity when the reserved capacity "
                              "\"%s\" is defined\n",
                              k, r.line, kReserved),
                      clf_fmt("Invalid entry %s. You cannot define another capacity when the reserved capacity \"%s\" "
                              "is defined\n",
                              k, kReserved));
  if (r.node->capacities.count >= kCapacitiesMax)
    return clf_refuse(r, clf_fmt("Invalid entry %s line %d. Number of capacities cannot exceed %d\n", k, r.line, kCapacitiesMax),
                      clf_fmt("Invalid entry %s. Number of capacities cannot exceed %d\n", k, kCapacitiesMax));
  if (clf_length(r, CLF_NAME_LIMIT) != 0 ||
      cf_private_check_valid_name(r.value.c_str(), "capacity name", r.line, r.log) != 0)
    return -1;
  if (r.pending_capacity != nullptr)
    return refuse_same(r, clf_fmt("Invalid node capacity definition. No CAPACITY_VALUE parameter specified for the "
                                  "CAPACITY_NAME entry %s\n",
                                  r.pending_capacity->name));
  for (cf_weight* w : cf_each<cf_weight>(r.node->capacities))
    if (named(w, r.value.c_str()))
      return clf_refuse(r, clf_fmt("CAPACITY_NAME %s specified twice, line %d\n", r.value.c_str(), r.line),
                        clf_fmt("CAPACITY_NAME %s specified twice\n", r.value.c_str()));
  if (reserved) {
    if (r.node->capacities.count > 0)
      return clf_refuse(r,
                        clf_fmt("Invalid entry %s line %d. You cannot define the reserved capacity \"%s\" when another "
                                "capacity is defined\n",
                                k, r.line, kReserved),
                        clf_fmt("Invalid entry %s . You cannot define the reserved capacity \"%s\" when another "
                                "capacity is defined\n",
                                k, kReserved));
    r.package_limit_used = true;
  }
  r.pending_capacity = add_weight(r.node->capacities, r.value);
  return 0;
}

int clf_capacity_value(clf_read& r) {
  const char* k = r.keyword.c_str();
  const char* v = r.value.c_str();
  if (r.value.empty()) return no_value_word(r);
  if (r.node == nullptr) return no_node(r);
  if (r.pending_capacity == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find CAPACITY_NAME entry for %s entry on line %d.\nSpecify CAPACITY_NAME entry "
                              "first.\n",
                              k, r.line),
                      clf_fmt("Unable to find CAPACITY_NAME entry for %s entry .\nSpecify CAPACITY_NAME entry first.\n", k));
  bool infinite = is_infinite(r.value);
  if (!infinite && !number_form(r.value))
    return clf_refuse(r,
                      clf_fmt("Invalid value (%s) for entry %s, line %d. Capacity value must be an unsigned floating "
                              "point with at most 3 digits after decimal point or INFINITE.\n",
                              v, k, r.line),
                      clf_fmt("Invalid value (%s) for entry %s. Capacity value must be an unsigned floating point with "
                              "at most 3 digits after decimal point or INFINITE.\n",
                              v, k));
  if (!infinite && !in_range(r.value))
    return clf_refuse(r,
                      clf_fmt("Invalid value %s for entry %s line %d. Capacity value must be between 0 and %d\n", v, k,
                              r.line, static_cast<int>(kValueMax)),
                      clf_fmt("Invalid value %s for entry %s . Capacity value must be between 0 and %d\n", v, k,
                              static_cast<int>(kValueMax)));
  // Leading zeros pass the number rule but would not fit the value field.
  if (!infinite && clf_length(r, kValueLimit) != 0) return -1;
  cf_weight* w = r.pending_capacity;
  set_value(w, infinite ? std::string("-1") : r.value);
  cl_clog(r.log, CL_LOG_ACTION, 3, CNF, "added capacity %s %s %s\n", w->name, w->weight.value, w->value);
  r.pending_capacity = nullptr;
  return 0;
}

int clf_weight_name(clf_read& r) {
  const char* k = r.keyword.c_str();
  if (r.c->weight_defaults.count >= kWeightDefaultsMax)
    return clf_refuse(r,
                      clf_fmt("Invalid entry %s line %d. Number of package weight defaults cannot exceed %d\n", k, r.line,
                              kWeightDefaultsMax),
                      clf_fmt("Invalid entry %s . Number of package weight defaults cannot exceed %d\n", k,
                              kWeightDefaultsMax));
  if (clf_length(r, CLF_NAME_LIMIT) != 0 ||
      cf_private_check_valid_name(r.value.c_str(), "weight name", r.line, r.log) != 0)
    return -1;
  if (r.value == kReserved)
    return clf_refuse(r,
                      clf_fmt("Invalid entry %s line %d. Default value for the reserved weight \"%s\" is %s. It cannot "
                              "be redefined\n",
                              k, r.line, kReserved, kReservedDefault),
                      clf_fmt("Invalid entry %s . Default value for the reserved weight \"%s\" is %s. It cannot be "
                              "redefined\n",
                              k, kReserved, kReservedDefault));
  if (r.pending_weight != nullptr)
    return refuse_same(r, clf_fmt("Invalid package weight default definition. No WEIGHT_DEFAULT parameter specified for "
                                  "the WEIGHT_NAME entry %s.\n",
                                  r.pending_weight->name));
  for (cf_weight* w : cf_each<cf_weight>(r.c->weight_defaults))
    if (named(w, r.value.c_str()))
      return clf_refuse(r, clf_fmt("WEIGHT_NAME %s specified twice, line %d\n", r.value.c_str(), r.line),
                        clf_fmt("WEIGHT_NAME %s specified twice\n", r.value.c_str()));
  r.pending_weight = add_weight(r.c->weight_defaults, r.value);
  return 0;
}

int clf_weight_default(clf_read& r) {
  const char* k = r.keyword.c_str();
  const char* v = r.value.c_str();
  if (r.value.empty()) return no_value_word(r);
  if (r.pending_weight == nullptr)
    return clf_refuse(r,
                      clf_fmt("Unable to find WEIGHT_NAME entry for %s entry on, line %d\nSpecify WEIGHT_NAME entry "
                              "first.\n",
                              k, r.line),
                      clf_fmt("Unable to find WEIGHT_NAME entry for %s entry. \nSpecify WEIGHT_NAME entry first.\n", k));
  if (!number_form(r.value))
    return clf_refuse(r,
                      clf_fmt("Invalid value (%s) for entry %s, line %d. Default value for weight must be an unsigned "
                              "floating point with at most 3 digits after decimal point\n",
                              v, k, r.line),
                      clf_fmt("Invalid value (%s) for entry %s. Default value for weight must be an unsigned floating "
                              "point with at most 3 digits after decimal point\n",
                              v, k));
  if (!in_range(r.value))
    return clf_refuse(r,
                      clf_fmt("Invalid value %s for entry %s line %d. Weight default value must be between 0 and %d\n",
                              v, k, r.line, static_cast<int>(kValueMax)),
                      clf_fmt("Invalid value %s for entry %s . Weight default value must be between 0 and %d\n", v, k,
                              static_cast<int>(kValueMax)));
  if (clf_length(r, kValueLimit) != 0) return -1;
  cf_weight* w = r.pending_weight;
  set_value(w, r.value);
  cl_clog(r.log, CL_LOG_ACTION, 3, CNF, "added weight_default %s %s %s\n", w->name, w->weight.value, w->value);
  r.pending_weight = nullptr;
  return 0;
}

int clf_load_balancing(clf_read& r) {
  if (r.load_balancing_seen) {
    const char* was = strcmp(yo_get_string(r.map, "load_balancing"), "true") == 0 ? "ON" : "OFF";
    return clf_refuse(r,
                      clf_fmt("LOAD_BALANCING already set to %s.Too many LOAD_BALANCING entries, line %d\nRemove extra "
                              "LOAD_BALANCING entries \n",
                              was, r.line),
                      clf_fmt("LOAD_BALANCING already set to %s.Too many LOAD_BALANCING entries\nRemove extra "
                              "LOAD_BALANCING entries \n",
                              was));
  }
  const char* v = r.value.c_str();
  if (strcasecmp(v, "ON") == 0)
    yo_set_string(r.map, "load_balancing", "true");
  else if (strcasecmp(v, "OFF") == 0)
    yo_set_string(r.map, "load_balancing", "false");
  else
    return clf_refuse(r, clf_fmt("%s is not a correct value for LOAD_BALANCING on line %d\n", v, r.line),
                      clf_fmt("%s is not a correct value for LOAD_BALANCING.\n", v));
  r.load_balancing_seen = true;
  return 0;
}

int clf_end_capacities(clf_read& r) {
  if (r.pending_capacity != nullptr)
    return refuse_same(r, clf_fmt("Invalid node capacity definition. No CAPACITY_VALUE parameter specified for the "
                                  "CAPACITY_NAME entry %s\n",
                                  r.pending_capacity->name));
  if (r.pending_weight != nullptr)
    return refuse_same(r, clf_fmt("Invalid package weight default definition. No WEIGHT_DEFAULT parameter specified for "
                                  "the WEIGHT_NAME entry %s\n",
                                  r.pending_weight->name));
  if (r.package_limit_used) {
    for (cf_node* n : cf_each<cf_node>(r.c->nodes))
      for (cf_weight* w : cf_each<cf_weight>(n->capacities))
        if (!named(w, kReserved))
          return refuse_same(r, clf_fmt("Invalid CAPACITY_NAME \"%s\" for node \"%s\". No other capacity can be defined "
                                        "when the reserved capacity \"%s\" is defined\n",
                                        w->name, n->node.node_name, kReserved));
    if (r.c->weight_defaults.count > 0) {
      auto* first = reinterpret_cast<cf_weight*>(r.c->weight_defaults.first);
      return refuse_same(r, clf_fmt("Invalid WEIGHT_NAME \"%s\". No weight default can be defined when the reserved "
                                    "capacity \"%s\" is defined\n",
                                    first->name, kReserved));
    }
    set_value(add_weight(r.c->weight_defaults, kReserved), kReservedDefault);
  }
  const char* lb = yo_get_string(r.map, "load_balancing");
  if (lb != nullptr && strcmp(lb, "true") == 0) {
    const char* reference = nullptr;
    bool infinite = false, finite = false;
    for (cf_node* n : cf_each<cf_node>(r.c->nodes)) {
      const char* name = n->node.node_name;
      if (n->capacities.count == 0)
        return refuse_same(r, clf_fmt("At least one capacity should be defined for node %s when LOAD_BALANCING is ON.\n", name));
      auto* first = reinterpret_cast<cf_weight*>(n->capacities.first);
      if (named(first, kReserved))
        return refuse_same(r, clf_fmt("Reserved capacity \"%s\" cannot be defined for node %s when LOAD_BALANCING is "
                                      "ON \n",
                                      kReserved, name));
      if (reference == nullptr) reference = first->name;
      if (!named(first, reference)) return refuse_same(r, "All nodes should have same capacity name configured\n");
      if (n->capacities.count > 1)
        return refuse_same(r, clf_fmt("Number of capacities defined for node %s is more than one. Only one capacity can "
                                      "be defined when LOAD_BALANCING is ON.\n",
                                      name));
      (value_is_infinite(first) ? infinite : finite) = true;
    }
    if (infinite && finite)
      return refuse_same(r, "Capacity should be a finite value or INFINITE for all nodes when LOAD_BALANCING is ON.\n");
    return 0;
  }
  for (cf_node* n : cf_each<cf_node>(r.c->nodes))
    for (cf_weight* w : cf_each<cf_weight>(n->capacities))
      if (value_is_infinite(w))
        return refuse_same(r, clf_fmt("Capacity value for node %s cannot be INFINITE when LOAD_BALANCING is OFF.\n",
                                      n->node.node_name));
  return 0;
}
