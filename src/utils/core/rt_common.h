// Private helpers of the event, select-loop, timer, chain, daemon and
// reader/writer-lock modules: their log lines all go out under module UTL
// with no handle, and their misuse checks are assertions.
#pragma once

#include <stddef.h>

#include "utils/core/cl_log.h"

// Log one line of the core runtime (module UTL, no handle).
#define UTL_LOG(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

// Assertion of our own callers' correct use; the text is the expression as
// written (stringized here, before NULL and constants are expanded).
#define UTL_ASSERT(expr)                                                     \
    do {                                                                     \
        if (!(expr))                                                         \
            cl_cassfail(NULL, CL_MOD_UTL, #expr, HM_FILE, __LINE__);         \
    } while (0)

// Fatal stop on an impossible state.
#define UTL_FATAL(reason) CL_CABORT(CL_MOD_UTL, reason)
