// Inside hxshow's table views: the helpers the two view files share. Not
// for use outside src/cmd/hxshow*.
#pragma once

#include <string.h>

#include <string>

#include "cmd/cmd_utils.h"

// The status codes of interfaces, services, resources, subnets and generic
// resources as the tables show them.
extern const cmd_view_text cmd_view_generic_status_map[];

namespace hxshow_view {

// A fixed-size name field of a record, which need not end in a NUL.
template <size_t N> std::string name_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

inline const char *text_or(const char *text, const char *other)
{
    return text != nullptr ? text : other;
}

} // namespace hxshow_view
