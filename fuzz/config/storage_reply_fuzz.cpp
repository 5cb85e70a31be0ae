// Feeds mutated replies to the disk-query and volume-group-query readers,
// each with an empty request (the reply's own count) and with a request of
// a few descriptors: whatever the reply says, the readers must take it or
// refuse it, never read outside it, crash or leak. The first byte chooses
// the reader and the caller's count.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "config/discovery/cf_storage_query.h"
#include "utils/core/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    std::vector<uint8_t> msg(data + 1, data + size); // exactly the reply's bytes
    static cf_node node;
    strcpy(node.node.node_name, "fz");
    node.config_message_version = (sel & 0x40) ? 21 : 33;
    int asked = sel & 0x7;
    if (!(sel & 0x80)) {
        std::vector<cf_diskd> mine(size_t(asked > 0 ? asked : 1));
        cf_diskd *d = asked > 0 ? mine.data() : nullptr;
        int count = asked;
        if (disk_query_ack_save(msg.data(), &node, &d, &count, uint32_t(msg.size()), nullptr) == 0 && asked == 0)
            hm_free(d);
        return 0;
    }
    cf_vgd *v = nullptr;
    int n = 0;
    if (asked > 0) {
        v = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd) * size_t(asked)));
        memset(v, 0, sizeof(cf_vgd) * size_t(asked));
        n = asked;
    }
    cf_pvd **pvds = nullptr;
    cf_lvd **lvds = nullptr;
    int *npv = nullptr, *nlv = nullptr;
    lvm_query_ack_save(msg.data(), &node, &v, &n, &pvds, &npv, &lvds, &nlv, uint32_t(msg.size()), nullptr);
    cf_free_lvm_tables(&v, n, &pvds, &npv, &lvds, &nlv);
    return 0;
}
