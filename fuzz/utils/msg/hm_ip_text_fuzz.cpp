// Address texts from outside (configuration, peers): whatever
// hm_check_ip_addr_text accepts must parse with hm_parse_ip_addr without
// reaching its assertions, and the dotted-text helpers take anything.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>

#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str(); // cut at the first NUL, as a C caller would
    (void)hm_get_ip_addr(t);
    (void)hm_calculate_subnet(t);
    if (hm_check_ip_addr_text(t) != 0)
        return 0;
    socklen_t len = 0;
    int prefix = -1;
    struct sockaddr *sa = hm_parse_ip_addr(t, 0, &len, &prefix);
    if (prefix < 0 || prefix > (sa->sa_family == AF_INET6 ? 128 : 32))
        abort();
    hm_free(sa);
    return 0;
}
