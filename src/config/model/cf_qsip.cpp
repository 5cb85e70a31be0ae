// Quorum-server address entries; see cf_qsip.h.
#include "config/model/cf_qsip.h"

#include <cstring>

#include "config/model/cf_list_walk.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

qsip* cf_add_qsip(cf_qs* qs, const char* addr) {
  CL_CASSERT(nullptr, CL_MOD_CNF, strlen(addr) < CF_QSIP_ADDR_MAX);
  auto* e = static_cast<qsip*>(cl_list_add(&qs->addrs, sizeof(qsip)));
  CL_CASSERT(nullptr, CL_MOD_CNF, nullptr != e);
  e->addr_text = hm_strdup(addr);
  e->nodes = yo_list_create();
  return e;
}

void cf_add_qsip_nodes(cf_qs* qs, uint32_t node_id, const char* node_name) {
  for (qsip* e : cf_each<qsip>(qs->addrs)) {
    yo* m = yo_map_create();
    yo_set_ubit32(m, "id", node_id);
    yo_set_string(m, "name", node_name);
    yo_set_string(m, "status", "unknown");
    yo_set_string(m, "state", "unknown");
    yo_list_append(e->nodes, m);
  }
}

void cf_delete_qsip(cf_qs* qs, qsip* entry) {
  if (entry->nodes != nullptr) yo_delete(&entry->nodes);
  cl_list_delete(&qs->addrs, entry);
}

void cf_free_qsips(cf_qs* qs) {
  while (qs->addrs.first != nullptr) {
    qsip* e = reinterpret_cast<qsip*>(qs->addrs.first);
    hm_free(e->addr_text);
    cf_delete_qsip(qs, e);
  }
}
