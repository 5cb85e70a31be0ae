// System name service for the configuration lookups; see cf_resolve.h.
#include "config/model/cf_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"

namespace {

int sys_ipv6_only() { return hm_is_ipv6only_hostname(); }

int sys_by_name(const char* name, cf_host* out) {
  const hostent* h = hm_gethostbyname(name);
  if (h == nullptr || h->h_name == nullptr) return -1;
  out->name = h->h_name;
  out->aliases.clear();
  for (char** a = h->h_aliases; a != nullptr && *a != nullptr; a++) out->aliases.emplace_back(*a);
  out->addrs.clear();
  if (h->h_length == 4 || h->h_length == 16)
    for (char** a = h->h_addr_list; a != nullptr && *a != nullptr; a++)
      out->addrs.emplace_back(*a, static_cast<size_t>(h->h_length));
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

int cf_alias_confirms(const cf_host& h, const std::string& alias) {
  cf_host back;
  if (current->by_name(alias.c_str(), &back) != 0) return 0;
  for (const std::string& a : back.addrs)
    for (const std::string& b : h.addrs)
      if (a == b) return 1;
  return 0;
}
