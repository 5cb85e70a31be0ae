// Small helpers the network-model sources share (not for other callers).
#pragma once

#include <string.h>

#include <string>

#include "config/cf_cluster.h"
#include "config/cf_yo_text.h"

namespace cf_network_detail {

// The interface's name (its field need not hold a NUL).
inline std::string net_name(const cf_net *n)
{
    return std::string(n->net.if_name, strnlen(n->net.if_name, sizeof n->net.if_name));
}

inline bool begins(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Dotted text of an address in host order.
inline std::string ip4_text(uint32_t host_order) { return cf_yo_dotted(__builtin_bswap32(host_order)); }

inline bool all_zero(const unsigned char *b)
{
    static const unsigned char zero[16] = {};
    return memcmp(b, zero, 16) == 0;
}

} // namespace cf_network_detail
