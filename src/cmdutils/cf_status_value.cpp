#include "cmdutils/cf_status_value.h"

#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

cf_status_value::cf_status_value(const cf_status_entry* e) {
  if (e == nullptr || e->value == nullptr || pt_check_received(e->value, e->value_length) != 0) return;
  pt_ = const_cast<void*>(e->value);
  gsize_ = pt_get_global_size(pt_);
  n_ = pt_get_num_items(pt_);
  isize_ = pt_get_item_size(pt_);
  g_ = gsize_ != 0 ? static_cast<const uint8_t*>(pt_get_global(pt_)) : nullptr;
  if (gsize_ != 0 && g_ == nullptr) pt_ = nullptr;
}

uint32_t cf_status_value::gw(uint32_t off) {
  const uint8_t* p = gbytes(off, 4);
  return p != nullptr ? hm_get_be32(p) : 0;
}

const uint8_t* cf_status_value::gbytes(uint32_t off, uint32_t len) {
  if (g_ == nullptr || uint64_t(off) + len > gsize_) {
    short_ = true;
    return nullptr;
  }
  return g_ + off;
}

const uint8_t* cf_status_value::item(uint32_t i) {
  if (pt_ == nullptr || i >= n_) {
    short_ = true;
    return nullptr;
  }
  auto* it = static_cast<const uint8_t*>(pt_get_item(pt_, i));
  if (it == nullptr) short_ = true;
  return it;
}

uint32_t cf_status_value::iw(const uint8_t* it, uint32_t off) {
  const uint8_t* p = ibytes(it, off, 4);
  return p != nullptr ? hm_get_be32(p) : 0;
}

const uint8_t* cf_status_value::ibytes(const uint8_t* it, uint32_t off, uint32_t len) {
  if (it == nullptr || uint64_t(off) + len > isize_) {
    short_ = true;
    return nullptr;
  }
  return it + off;
}

int cf_status_value_short(const cf_status_entry* e, int allow_unconfigured, cl_clogh* log) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Status value of %s (type %u, %u bytes, from node %u) is too short, skipped\n",
          e->name != nullptr ? e->name : "", e->type, e->value_length, e->node_id);
  return allow_unconfigured ? 0 : 22;
}
