// Shared between the files of the IP layer (hxlinkd_ip.h); not for callers.
#pragma once

#include <stddef.h>

#include <string>

#include "netsen/hxlinkd_ip.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

#define NET(level, ...) cl_clog(nullptr, CL_LOG_ACTION, (level), CL_MOD_NET, __VA_ARGS__)
#define NET_EVENT(level, ...) cl_clog(nullptr, CL_LOG_EVENT, (level), CL_MOD_NET, __VA_ARGS__)
#define NET_EXTERNAL(level, ...) cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, (level), CL_MOD_NET, __VA_ARGS__)

namespace hxlinkd_ip_detail {

extern hxlinkd_ip_sys sys;

std::string addr_text(int af, const void *a);
std::string name_of(const char *field, size_t size);
hxlinkd_ip *add_ip(const std::string &address, hxlinkd_subnet *subnet, int stationary, int lif, const char *package);
void delete_ip_record(hxlinkd_ip *ip);
// Removes a recorded package address (hxlinkd_remove_ip with these texts).
int remove_request(const std::string &address, const std::string &subnet, const char *package);
// Hands the tree's package addresses, and the one about to be added when
// address is given (its subnet s, its interface's), to the reset record.
void record_package_addresses(const std::string *address = nullptr, const hxlinkd_subnet *s = nullptr);

} // namespace hxlinkd_ip_detail
