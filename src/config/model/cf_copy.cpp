// The object copy behind every record copy (with its test seam) and the
// small list copies the record copies share.
#include <cstring>

#include "cdb/cdb_object.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_records.h"
#include "config/model/cf_record_parts.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

cf_object_copy_fn object_copy = nullptr;

}  // namespace

void cf_set_object_copy(cf_object_copy_fn fn) { object_copy = fn; }

cl_config_object* cf_copy_object(const cl_config_object* o, cl_clogh* log) {
  return object_copy != nullptr ? object_copy(o, log) : cl_config_duplicate_object(o, log);
}

bool cf_copy_obj(cl_config_object** dst, const cl_config_object* src, const char* what, cl_clogh* log) {
  *dst = nullptr;
  if (src == nullptr) return true;
  *dst = cf_copy_object(src, log);
  if (*dst != nullptr) return true;
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "%s", what);
  return false;
}

void cf_copy_err_list(cl_list& dst, const cl_list& src) {
  for (err_warn_entry* s : cf_each<err_warn_entry>(src)) {
    auto* e = cf_append<err_warn_entry>(dst);
    e->type = s->type;
    e->subtype = s->subtype;
    memcpy(e->text, s->text, sizeof e->text);
  }
}

bool cf_copy_weights(cl_list& dst, const cl_list& src, const char* what, cl_clogh* log) {
  for (cf_weight* s : cf_each<cf_weight>(src)) {
    auto* w = cf_append<cf_weight>(dst);
    w->weight = s->weight;
    w->name = s->name != nullptr ? hm_strdup(s->name) : nullptr;
    w->value = s->value != nullptr ? hm_strdup(s->value) : nullptr;
    if (!cf_copy_obj(&w->object, s->object, what, log)) return false;
  }
  return true;
}

void cf_copy_netds(cl_list& dst, const cl_list& src) {
  for (cf_netd* s : cf_each<cf_netd>(src)) {
    auto* e = cf_append<cf_netd>(dst);
    e->node_id = s->node_id;
    e->if_id = s->if_id;
  }
}

void cf_copy_nodeds(cl_list& dst, const cl_list& src) {
  for (cf_noded* s : cf_each<cf_noded>(src)) {
    auto* e = cf_append<cf_noded>(dst);
    e->node_id = s->node_id;
    e->status = s->status;
    e->word1 = s->word1;
    e->word2 = s->word2;
    e->word3 = s->word3;
  }
}
