// Name-service access of the configuration lookups (node by host, policy
// host matching), kept behind one small table so that tests can answer
// without a name service.
//
// The default table asks the system: whether the local host name resolves
// to IPv6 addresses only, a host by name (official name and aliases), and
// the name of an IPv4 address by reverse lookup.  Calls may block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cf_host {
  std::string name;                  // official name
  std::vector<std::string> aliases;
  std::vector<std::string> addrs;    // raw addresses (4 or 16 bytes each)
};

struct cf_resolver {
  // 1 when the local host name has IPv6 addresses only.
  int (*ipv6_only)();
  // 0 and *out filled, or -1 when the name does not resolve.
  int (*by_name)(const char* name, cf_host* out);
  // 0 and the host name of an IPv4 address (network order), or -1.
  int (*by_addr4)(uint32_t addr, std::string* out);
};

// The table in use.
const cf_resolver& cf_resolver_get();
// Replaces the table (null restores the system's); for tests.
void cf_resolver_set(const cf_resolver* r);

// 1 when alias, looked up by itself, resolves to an address of h: an alias
// an administrator (or a name server) gives a host counts for that host
// only when it leads back to it.
int cf_alias_confirms(const cf_host& h, const std::string& alias);
