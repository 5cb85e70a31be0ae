// Checked reading of a status entry's passthru value (internal to the
// status appliers).
//
// A reader is made over the entry's bytes; every word read through it is
// checked to lie inside the global part or the item it names. A read that
// does not fit gives 0 and marks the reader short; the appliers read
// everything they need first and change the record only when the reader
// is not short.
#pragma once

#include <stdint.h>

#include "lcomm/sdbapi_msg.h"
#include "utils/core/cl_log.h"

class cf_status_value {
public:
  explicit cf_status_value(const cf_status_entry* e);
  // The value is a whole container.
  bool valid() const { return pt_ != nullptr; }
  bool short_read() const { return short_ || pt_ == nullptr; }
  uint32_t global_size() const { return gsize_; }
  uint32_t num_items() const { return n_; }
  uint32_t item_size() const { return isize_; }
  // Word at byte offset off of the global part.
  uint32_t gw(uint32_t off);
  // Bytes [off, off + len) of the global part, or null (marked short).
  const uint8_t* gbytes(uint32_t off, uint32_t len);
  // Item i, or null (marked short).
  const uint8_t* item(uint32_t i);
  // Word at off of an item.
  uint32_t iw(const uint8_t* item, uint32_t off);
  const uint8_t* ibytes(const uint8_t* item, uint32_t off, uint32_t len);

private:
  void* pt_ = nullptr;
  const uint8_t* g_ = nullptr;
  uint32_t gsize_ = 0, n_ = 0, isize_ = 0;
  bool short_ = false;
};

// Logs that e's value is too short for what it carries: 22 with
// allow_unconfigured 0, else 0.
int cf_status_value_short(const cf_status_entry* e, int allow_unconfigured, cl_clogh* log);

#include <string>

struct cl;
// Shared by the appliers and the load (cf_status_load.cpp).
void cf_status_cleanup_down_nodes(cl* c, cl_clogh* log);
// The oldest release of the local cluster (through the test seam of
// cf_status.h when set), kept in keep; null when unknown.
const char* cf_status_oldest_release(cl_clogh* log, std::string& keep);
