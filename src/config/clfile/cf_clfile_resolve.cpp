// Host-name resolution of the cluster file's vCenter, ESX and quorum-server
// lines: through hm_getaddrinfo (stream sockets, the families hm_ipmode
// allows, the first result), or, for tests and the fuzz target, from a
// table that answers the same way without a name server.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"

namespace {

const cf_clfile_host* host_table = nullptr;
size_t host_count = 0;

bool family_allowed(int family) {
  if (hm_ipmode == IPMODE_IPV4) return family == AF_INET;
  if (hm_ipmode == IPMODE_IPV6) return family == AF_INET6;
  return true;
}

int table_lookup(const char* name, std::string* addr) {
  bool named = false;
  for (size_t i = 0; i < host_count; i++) {
    const cf_clfile_host& h = host_table[i];
    if (h.name == nullptr || h.addr == nullptr || strcmp(h.name, name) != 0) continue;
    named = true;
    int family = strchr(h.addr, ':') != nullptr ? AF_INET6 : AF_INET;
    if (!family_allowed(family)) continue;
    *addr = h.addr;
    return 0;
  }
  return named ? EAI_ADDRFAMILY : EAI_NONAME;
}

// 0 with the numeric text of the first address, or a resolver code.
int lookup(const char* name, std::string* addr) {
  if (host_table != nullptr) return table_lookup(name, addr);
  struct addrinfo* res = nullptr;
  int rc = hm_getaddrinfo(name, nullptr, AF_UNSPEC, 0, SOCK_STREAM, &res);
  if (rc != 0) return rc;
  char text[HM_ADDR_TEXT_MIN];
  hm_addr_ntop(res->ai_addr, res->ai_addrlen, text, sizeof text);
  *addr = text;
  freeaddrinfo(res);
  return 0;
}

}  // namespace

void cf_clfile_set_hosts_for_test(const cf_clfile_host* table, size_t count) {
  host_table = count > 0 ? table : nullptr;
  host_count = host_table != nullptr ? count : 0;
}

int clf_resolve(clf_read& r, const std::string& ztext, std::string* addr) {
  int rc = lookup(r.value.c_str(), addr);
  if (rc == 0) return 0;
  int err = errno;
  const char* v = r.value.c_str();
  const char* k = r.keyword.c_str();
  if (rc == EAI_ADDRFAMILY) {
    clf_refuse(r,
               clf_fmt("Invalid address %s for %s in line %d. The family\nfor address %s does not match the family "
                       "specified by\nHOSTNAME_ADDRESS_FAMILY.\nEither change the HOSTNAME_ADDRESS_FAMILY to match %s "
                       "resolution\nor modify %s to resolve to the HOSTNAME_ADDRESS_FAMILY specified.\n",
                       v, k, r.line, v, k, k),
               clf_fmt("Invalid address %s for %s. The family\nfor address %s does not match the family specified "
                       "by\nHOSTNAME_ADDRESS_FAMILY.\nEither change the HOSTNAME_ADDRESS_FAMILY to match %s "
                       "resolution\nor modify %s to resolve to the HOSTNAME_ADDRESS_FAMILY specified.\n",
                       v, k, v, k, k));
  } else {
    const char* why = rc == EAI_SYSTEM ? strerror(err) : gai_strerror(rc);
    clf_refuse(r, clf_fmt("Unable to determine an IP address for %s %s, line %d: %s\n", k, v, r.line, why), ztext);
  }
  r.err = EHOSTUNREACH;
  return -1;
}
