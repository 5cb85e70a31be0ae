// Names under the process's IP mode (hm_net.h): address lookups that honour
// hm_ipmode, the preferred address family, the local host name cache and
// the IPv6 capability test. The lookups themselves go through the bound
// name-service functions of hm_intf.h.
//
// The IP mode, the preferred family and the host-name cache are process
// wide and set at start-up or from the main thread.
#include "utils/msg/hm_net.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/linux/hm_intf.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int hm_ipmode = IPMODE_BOTH;
int user_specified_override_flag = 0;

namespace {

int default_af = PROTO_NONE;
char host_name_cache[MAX_HOST_NAME_LENGTH];
bool host_name_cached = false;
int ipv6_capable = -1;

} // namespace

int hm_getaddrinfo(const char *name, const char *service, int family, int flags, int socktype,
                   struct addrinfo **result)
{
    if (hm_ipmode == IPMODE_IPV4) {
        if (family == AF_INET6)
            return EAI_FAIL;
        if (family == AF_UNSPEC)
            family = AF_INET;
    } else if (hm_ipmode == IPMODE_IPV6) {
        if (family == AF_INET)
            return EAI_FAIL;
        if (family == AF_UNSPEC)
            family = AF_INET6;
    }
    flags |= AI_ADDRCONFIG;
    if (hm_ipmode == IPMODE_BOTH && family == AF_UNSPEC && !(flags & AI_NUMERICHOST)) {
        int r = hm_getaddrinfo_platform(name, service, AF_INET, flags, socktype, result);
        if (r == 0)
            return 0;
        return hm_getaddrinfo_platform(name, service, AF_INET6, flags, socktype, result);
    }
    return hm_getaddrinfo_platform(name, service, family, flags, socktype, result);
}

int hm_is_ipv6only_hostname(void)
{
    char name[MAX_HOST_NAME_LENGTH];
    if (hm_gethostname(name, sizeof name) != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to get local hostname. %s\n",
                strerror(errno));
        return 0;
    }
    struct addrinfo *res = nullptr;
    if (hm_getaddrinfo_platform(name, nullptr, AF_INET, AI_ADDRCONFIG, SOCK_STREAM, &res) == 0) {
        freeaddrinfo(res);
        return 0;
    }
    int r = hm_getaddrinfo_platform(name, nullptr, AF_INET6, AI_ADDRCONFIG, SOCK_STREAM, &res);
    if (r == 0) {
        freeaddrinfo(res);
        return 1;
    }
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
            "Unable to resolve localhost(%s) IP addresses. Error: %s \n", name,
            r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r));
    return 0;
}

void hm_forget_hostname(void) { host_name_cached = false; }

int hm_gethostname(char *buf, size_t size)
{
    if (!host_name_cached) {
        char tmp[MAX_HOST_NAME_LENGTH + 1];
        memset(tmp, 0, sizeof tmp);
        int r = gethostname(tmp, sizeof tmp - 1);
        if (r != 0)
            return r;
        tmp[MAX_HOST_NAME_LENGTH - 1] = 0;
        char *dot = strchr(tmp, '.');
        if (dot)
            *dot = 0;
        memcpy(host_name_cache, tmp, MAX_HOST_NAME_LENGTH);
        host_name_cached = true;
    }
    if (strlen(host_name_cache) + 1 > size) {
        errno = EINVAL;
        return -1;
    }
    strcpy(buf, host_name_cache);
    return 0;
}

int hm_get_full_hostname(const char *name, char *buf, size_t size)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, buf != NULL);
    CL_CASSERT(nullptr, CL_MOD_UTL, size >= MAX_FULL_HOST_NAME_LENGTH);
    char local[MAX_HOST_NAME_LENGTH];
    if (!name) {
        if (hm_gethostname(local, sizeof local) != 0)
            return 0;
        if (strlen(local) >= MAX_SUPPORTED_HOST_NAME) {
            cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UNK,
                    "Hostname greater than %d chars is not supported\n", MAX_SUPPORTED_HOST_NAME);
            return 0;
        }
        name = local;
    }
    struct addrinfo *res = nullptr;
    if (hm_getaddrinfo(name, nullptr, AF_UNSPEC, AI_CANONNAME, 0, &res) != 0)
        return 0;
    int ok = 0;
    if (res && res->ai_canonname) {
        if (strlen(res->ai_canonname) > MAX_FULL_HOST_NAME_LENGTH - 1) {
            cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UNK,
                    "Full Hostname greater than %d chars is not supported\n",
                    MAX_FULL_HOST_NAME_LENGTH);
        } else {
            strncpy(buf, res->ai_canonname, size - 1);
            buf[size - 1] = 0;
            ok = 1;
        }
    }
    freeaddrinfo(res);
    return ok;
}

const char *hm_get_domain_name(const char *hostname) { return strchr(hostname, '.'); }

int hm_is_default_hostname(void) { return 1; }

int hm_get_preferred_af(void)
{
    int af;
    switch (hm_ipmode) {
    case IPMODE_IPV4:
        af = PROTO_IPV4;
        break;
    case IPMODE_IPV6:
        af = PROTO_IPV6;
        break;
    case IPMODE_BOTH:
        if (default_af == PROTO_NONE) {
            if (hm_is_ipv6only_hostname()) {
                default_af = PROTO_IPV6;
                if (user_specified_override_flag != 1)
                    hm_ipmode = IPMODE_IPV6;
            } else {
                default_af = PROTO_IPV4;
            }
        }
        af = default_af;
        break;
    default:
        CL_CABORT(CL_MOD_UTL, "invalid hm_ipmode");
    }
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "preferred af is: %d ipmode %d\n", af,
            hm_ipmode);
    return af;
}

int hm_switch_preferred_af(void)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, IPMODE_BOTH == hm_ipmode);
    CL_CASSERT(nullptr, CL_MOD_UTL, (default_af == PROTO_IPV4 || default_af == PROTO_IPV6));
    default_af = default_af == PROTO_IPV4 ? PROTO_IPV6 : PROTO_IPV4;
    return default_af;
}

int ipv6_enabled(void)
{
    if (ipv6_capable < 0) {
        int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ipv6_capable = s >= 0 ? 1 : 0;
        if (s >= 0)
            close(s);
    }
    return ipv6_capable;
}
