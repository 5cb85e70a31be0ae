// Test helper: commits the request-side transaction with `id` the way an
// in-process database does (descriptor, engine begin, prepare, commit,
// clear) and drops the request-side record. Returns the first failure.
#pragma once

#include "cdb/cdb_trans_id.h"

namespace cdbtest {

int commit_request_side(const cdb_trans_id &id);

} // namespace cdbtest
