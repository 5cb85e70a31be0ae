// Fuzzes the reader of a node's network-query reply (op 21). The input is
// the reply as received. The reader either refuses it with EPROTO and
// keeps nothing, or gives entries whose names and hardware paths end
// inside their fields and whose MAC lengths fit the MAC field.
#include <errno.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/discovery/cf_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cf_nq_reply r;
    errno = 0;
    int rc = cf_net_query_reply_decode(data, size, &r);
    if (rc != 0) {
        if (errno != EPROTO || r.entries != nullptr || r.ip6s != nullptr || r.count != 0)
            abort();
        return 0;
    }
    if (r.count < 0 || r.ip6_count < 0 || size_t(r.count) * 96 > size)
        abort();
    for (int i = 0; i < r.count; i++) {
        const cf_nq_entry &e = r.entries[i];
        if (strnlen(e.name, sizeof e.name) >= sizeof e.name ||
            strnlen(e.hw_path, sizeof e.hw_path) >= sizeof e.hw_path || e.mac_len > sizeof e.mac)
            abort();
    }
    for (int i = 0; i < r.ip6_count; i++)
        if (strnlen(r.ip6s[i].name, sizeof r.ip6s[i].name) >= sizeof r.ip6s[i].name)
            abort();
    cf_nq_reply_free(&r);
    return 0;
}
