// Helpers the cluster-lock sources share (not for other callers).
#pragma once

#include <stddef.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

namespace cf_lock_detail {

enum Record { kNoRecord, kError, kWarning };

// Logs text (category, level 0, module CNF) and, with zoption, adds it to
// the cluster's error or warning list with type and subtype.
void report(cl *c, cl_clogh *log, int category, Record where, int type, int subtype, const std::string &text);
// An External error recorded on the error list.
inline void error(cl *c, cl_clogh *log, int type, int subtype, const std::string &text)
{
    report(c, log, CL_LOG_EXTERNAL_ERROR, kError, type, subtype, text);
}
// A text field of a record that need not hold a NUL.
std::string field(const char *f, size_t size);
inline bool is_lun(const cl *c) { return (__builtin_bswap32(c->cluster.flags) & 0x40) != 0; }
inline bool is_lvm(const cl *c) { return (__builtin_bswap32(c->cluster.flags) & (0x2 | 0x4)) != 0; }
inline bool has_second_vg(const cl *c) { return (__builtin_bswap32(c->cluster.flags) & 0x4) != 0; }

} // namespace cf_lock_detail
