// Reading the stored cluster map from an open configuration database (see
// cf_yo_view.h).  The stored text is outside input: a value that does not
// parse is reported, never trusted.
#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

yo* cf_get_cluster_yo(cl_config_handle* h, cl_clogh* log) {
  cl_config_object_set* set = cl_config_lookup(h, "/cluster_config", 0, log);
  if (!set) return nullptr;
  cl_config_object* o = cl_config_first_object(set);
  yo* map = o ? cf_object_yo(o) : nullptr;
  if (o && (!map || !yo_is_map(map))) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Corrupt configuration object /cluster_config (%d bytes): not a yo map.\n",
            cl_config_get_value_size(o));
    if (map) yo_delete(&map);
  }
  cl_config_destroy_object_set(set);
  return map;
}
