// A package's generic_resource_name values merged into the cluster's one
// list of generic resources, their up criteria checked, and a package taken
// out of the resources it no longer names.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "config/model/genres_status.h"
#include "config/model/genres_criteria.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

yo* find_resource(yo* list, const char* name) {
  for (yo* r : cf_yo_list(list))
    if (same(cf_yo_str(r, "genres_name"), name)) return r;
  return nullptr;
}

yo* find_pkg_entry(yo* resource, const char* pkg_name) {
  for (yo* e : cf_yo_list(yo_map_get(resource, "pkgs")))
    if (same(cf_yo_str(e, "pkg_name"), pkg_name)) return e;
  return nullptr;
}

// The package leaves the resource; the resource goes when it was its only
// user.
void delete_pkg_from_genres(yo* resource, const char* pkg_name) {
  yo* entry = find_pkg_entry(resource, pkg_name);
  if (entry == nullptr) return;
  yo* pkgs = yo_map_get(resource, "pkgs");
  if (yo_list_size(pkgs) <= 1) {
    yo_delete(&resource);
    return;
  }
  yo_delete(&entry);
}

// "<op> <number>" with a value some status can satisfy: 1, else 0 after
// the message.
int is_up_criteria_valid(const char* text, const char* path, int line, cl_clogh* log) {
  int op = genres_get_operator_from_up_criteria(text);
  long n = op != GENRES_OP_NONE ? genres_extract_value_from_up_criteria(op, text) : 0;
  if (op == GENRES_OP_NONE || n <= 0 || n > 2147483647L) {
    cf_adf_log(log, "%s:%d: Generic resource up criteria '%s' is out of the supported range '1 - 2147483647(2^31-1)'.\n",
               path, line, text);
    return 0;
  }
  const char* msg = nullptr;
  if (op == GENRES_OP_LT && n == 1)
    msg = "%s:%d: Generic resource up criteria %s does not satisfy the\nlower limit value as generic resource status "
          "can never become up.\n";
  if (op == GENRES_OP_GT && n == 2147483647L)
    msg = "%s:%d: Generic resource up criteria %s does not satisfy the\nupper limit value as generic resource status "
          "can never become up.\n";
  if (op == GENRES_OP_LE && n == 2147483647L)
    msg = "%s:%d: Generic resource up criteria %s does not satisfy the upper\nlimit value as generic resource status "
          "can never become down.\n";
  if (op == GENRES_OP_GE && n == 1)
    msg = "%s:%d: Generic resource up criteria %s does not satisfy the\nlower limit value as generic resource status "
          "can never become down.\n";
  if (msg == nullptr) return 1;
  cf_adf_log(log, msg, path, line, text);
  return 0;
}

void mod_pkg_attrib_in_genres(yo* resource, yo* entry, yo* fresh) {
  const char* eval = cf_yo_str(fresh, "eval_type");
  if (eval != nullptr && !same(eval, cf_yo_str(entry, "eval_type")))
    yo_map_set(entry, "eval_type", yo_string_create(eval));
  const char* now = cf_yo_str(fresh, "up_criteria");
  const char* was = cf_yo_str(entry, "up_criteria");
  if (now == nullptr && was != nullptr) {
    genres_set_genres_type_to_yo(resource, GENRES_TYPE_SIMPLE);
    yo* u = yo_map_get(entry, "up_criteria");
    yo_delete(&u);
    genres_delete_genres_status(resource, nullptr);
  } else if (now != nullptr && was == nullptr) {
    genres_set_genres_type_to_yo(resource, GENRES_TYPE_EXTENDED);
    yo_map_set(entry, "up_criteria", yo_string_create(now));
    genres_delete_genres_status(resource, nullptr);
  } else if (now != nullptr && !same(now, was)) {
    yo_map_set(entry, "up_criteria", yo_string_create(now));
  }
}

// A resource the package shares with others keeps its kind: the package's
// criteria must be of that kind.  0, or -1 after the message.
int check_kind(yo* resource, yo* fresh_resource, const char* pkg_name, const char* path, cl_clogh* log) {
  bool others = false;
  for (yo* e : cf_yo_list(yo_map_get(resource, "pkgs"))) others |= !same(cf_yo_str(e, "pkg_name"), pkg_name);
  if (!others) return 0;
  int kind = genres_get_genres_type_from_yo(resource);
  int want = genres_get_genres_type_from_yo(fresh_resource);
  if (kind == want) return 0;
  const char* name = text_or_empty(cf_yo_str(resource, "genres_name"));
  cf_adf_log(log,
             "%s: The generic resource %s is %s for the other packages that use it.\nPackage %s must use it as %s "
             "too: %s.\n",
             path, name, kind == GENRES_TYPE_SIMPLE ? "simple" : "extended", pkg_name,
             kind == GENRES_TYPE_SIMPLE ? "simple" : "extended",
             kind == GENRES_TYPE_SIMPLE ? "remove its generic_resource_up_criteria"
                                        : "give it a generic_resource_up_criteria");
  return -1;
}

struct MergeCtx {
  yo* temp;
  cl* c;
  const char* pkg_name;
  int error;
  cl_clogh* log;
  const char* path;
};

}  // namespace

void cf_add_pkg_genres_to_cl(yo* resource, void* context) {
  auto* ctx = static_cast<MergeCtx*>(context);
  if (ctx->c->genres == nullptr) ctx->c->genres = yo_list_create();
  yo_list_remove(ctx->temp, resource);
  yo_list_append(ctx->c->genres, resource);
}

void cf_mod_pkg_in_genres(yo* resource, void* context) {
  auto* ctx = static_cast<MergeCtx*>(context);
  yo* there = find_resource(ctx->c->genres, cf_yo_str(resource, "genres_name"));
  if (there == nullptr) {
    cf_add_pkg_genres_to_cl(resource, context);
    return;
  }
  yo* fresh = find_pkg_entry(resource, ctx->pkg_name);
  if (fresh == nullptr) return;
  yo* entry = find_pkg_entry(there, ctx->pkg_name);
  if (entry != nullptr)
    mod_pkg_attrib_in_genres(there, entry, fresh);
  else
    yo_list_append(yo_map_get(there, "pkgs"), yo_duplicate(fresh));
}

void cf_check_package_not_in_genres_and_delete(cl* c, pkg* p, cl_clogh* /*log*/) {
  if (c == nullptr || p == nullptr || c->genres == nullptr) return;
  for (yo* r : cf_yo_list(c->genres)) delete_pkg_from_genres(r, p->pkg.pkg_name);
  if (yo_list_size(c->genres) == 0) yo_delete(&c->genres);
}

int save_pkg_genres_list(cl_list2* values, cl* c, pkg* p, const char* path, cl_clogh* log) {
  path = text_or_empty(path);
  const char* pkg_name = p->pkg.pkg_name;
  if (cf_verify_config_message_version(c, 29)) {
    cf_adf_log(log,
               "Cannot configure package %s with generic resource(s), since\nall nodes do not support the generic "
               "resources feature.\n",
               pkg_name);
    return -1;
  }
  MergeCtx ctx{yo_list_create(), c, pkg_name, 0, log, path};
  for (cl_list2_element* e = cl_list2_first(values); e != nullptr; e = cl_list2_next(e)) {
    auto* v = static_cast<config_value*>(e->data);
    const char* name = text_or_empty(v->value);
    int line = static_cast<int>(v->line);
    if (strpbrk(name, "|=") != nullptr) {
      cf_adf_log(log, "%s:%d: Invalid generic_resource_name value (%s): it may not contain '|' or '='.\n", path, line,
                 name);
      ctx.error = -1;
      continue;
    }
    if (find_resource(ctx.temp, name) != nullptr) {
      cf_adf_log(log,
                 "%s:%d: The generic resource name %s is specified more than once.\nGeneric resource names must be "
                 "unique. Modify the duplicate generic resource names.\n",
                 path, line, name);
      ctx.error = -1;
      continue;
    }
    yo* r = yo_map_create();
    yo_list_append(ctx.temp, r);
    yo_map_set(r, "genres_name", yo_string_create(name));
    yo_map_set(r, "genres_type", yo_string_create("simple"));
    yo* entry = yo_map_create();
    yo_list_append(yo_map_set(r, "pkgs", yo_list_create()), entry);
    yo_map_set(entry, "pkg_name", yo_string_create(pkg_name));
    for (cl_list2_element* g = cl_list2_first(v->children); g != nullptr; g = cl_list2_next(g))
      for (cl_list2_element* x = cl_list2_first(static_cast<cl_list2*>(g->data)); x != nullptr; x = cl_list2_next(x)) {
        auto* ch = static_cast<config_value*>(x->data);
        const char* t = text_or_empty(ch->value);
        if (strcasecmp(text_or_empty(ch->name), "generic_resource_evaluation_type") == 0) {
          yo_map_set(entry, "eval_type", yo_string_create(t));
        } else if (strcasecmp(text_or_empty(ch->name), "generic_resource_up_criteria") == 0 &&
                   strcmp(t, "N/A") != 0) {
          if (is_up_criteria_valid(t, path, static_cast<int>(ch->line), log)) {
            yo_map_set(entry, "up_criteria", yo_string_create(t));
            genres_set_genres_type_to_yo(r, GENRES_TYPE_EXTENDED);
          } else {
            ctx.error = -1;
          }
        }
      }
  }
  // A resource shared with other packages keeps its kind.
  if (ctx.error == 0)
    for (yo* r : cf_yo_list(ctx.temp)) {
      yo* there = find_resource(c->genres, cf_yo_str(r, "genres_name"));
      if (there != nullptr && check_kind(there, r, pkg_name, path, log) != 0) ctx.error = -1;
    }
  if (ctx.error != 0) {
    yo_delete(&ctx.temp);
    return -1;
  }
  if (c->genres != nullptr) {
    for (yo* r : cf_yo_list(c->genres))
      if (find_pkg_entry(r, pkg_name) != nullptr && find_resource(ctx.temp, cf_yo_str(r, "genres_name")) == nullptr)
        delete_pkg_from_genres(r, pkg_name);
    for (yo* r : cf_yo_list(ctx.temp)) cf_mod_pkg_in_genres(r, &ctx);
  } else {
    for (yo* r : cf_yo_list(ctx.temp)) cf_add_pkg_genres_to_cl(r, &ctx);
  }
  yo_delete(&ctx.temp);
  return 0;
}

void cf_merge_genres_into_cl(cl* c, yo* temp, const char* pkg_name, cl_clogh* log) {
  if (c == nullptr || temp == nullptr) return;
  MergeCtx ctx{temp, c, pkg_name, 0, log, ""};
  if (c->genres != nullptr)
    for (yo* r : cf_yo_list(temp)) cf_mod_pkg_in_genres(r, &ctx);
  else
    for (yo* r : cf_yo_list(temp)) cf_add_pkg_genres_to_cl(r, &ctx);
}

int cf_is_genres_modular_pkg_allowed(cl* /*c*/, pkg* p, cl_clogh* /*log*/) {
  if (p == nullptr || p->attributes == nullptr) return 0;
  for (yo* m : cf_yo_list(yo_map_get(p->attributes, "module_name")))
    if (same(cf_yo_str(m, "module_name"), "hm/generic_resource")) return 1;
  return 0;
}
