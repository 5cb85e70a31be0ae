// System name service for the configuration lookups; see cf_resolve.h.
#include "config/cf_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "utils/hm_net.h"
#include "utils/linux/hm_intf.h"

namespace {

int sys_ipv6_only() { return hm_is_ipv6only_hostname(); }

int sys_by_name(const char* name, cf_host* out) {
  const hostent* h = hm_gethostbyname(name);
  if (h == nullptr || h->h_name == nullptr) return -1;
  out->name = h->h_name;
  out->aliases.clear();
  for (char** a = h->h_aliases; a != nullptr && *a != nullptr; a++) out->aliases.emplace_back(*a);
  return 0;
}

int sys_by_addr4(uint32_t addr, std::string* out) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return -1;
  *out = host;
  return 0;
}

const cf_resolver kSystem = {sys_ipv6_only, sys_by_name, sys_by_addr4};
const cf_resolver* current = &kSystem;

}  // namespace

const cf_resolver& cf_resolver_get() { return *current; }

void cf_resolver_set(const cf_resolver* r) { current = r != nullptr ? r : &kSystem; }
