// Name-service slots (hm_intf.h): host, service and address lookups bound
// at start-up by hm_load_nameservice, so that a program decides when the C
// library's resolver may be used. Lookups before binding fail.
#include "utils/linux/hm_intf.h"

#include <netdb.h>
#include <sys/socket.h>

#include "utils/linux/hm_sys.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

struct hostent *(*host_lookup)(const char *) = nullptr;
struct servent *(*service_lookup)(const char *, const char *) = nullptr;
int (*address_lookup)(const char *, const char *, const struct addrinfo *,
                      struct addrinfo **) = nullptr;

} // namespace

void hm_load_nameservice(void)
{
    host_lookup = gethostbyname;
    service_lookup = getservbyname;
    address_lookup = getaddrinfo;
    hm_load_pw_funcs();
}

struct hostent *hm_gethostbyname(const char *name)
{
    return host_lookup ? host_lookup(name) : nullptr;
}

struct servent *hm_getservbyname(const char *name, const char *proto)
{
    return service_lookup ? service_lookup(name, proto) : nullptr;
}

int hm_getaddrinfo_platform(const char *name, const char *service, int family, int flags,
                            int socktype, struct addrinfo **result)
{
    if (!address_lookup)
        return EAI_FAIL;
    struct addrinfo hints = {};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    int r = address_lookup(name, service, &hints, result);
    if (r == 0)
        CL_CASSERT(nullptr, CL_MOD_UTL,
                   (*result)->ai_family == AF_INET || (*result)->ai_family == AF_INET6);
    return r;
}
