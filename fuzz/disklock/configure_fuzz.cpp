// A "configure" message from hxcored as yo text: either a usable lock
// configuration (an id with a flag sector, a known method, named disks in
// order) or a logged refusal - never a stop.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "disklock/disklock.h"
#include "disklock/hxlockvold.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    yo *msg = yo_unserialize(text.c_str(), text.size() + 1);
    if (msg == nullptr)
        return 0;
    dl_lock_config cfg;
    if (dl_srv_load_config(msg, &cfg) == 0) {
        if (cfg.local_node_id < 1 || cfg.local_node_id > DL_NODES_MAX)
            __builtin_trap();
        if (cfg.method != "lun" && cfg.method != "lvm")
            __builtin_trap();
        if (cfg.disks.empty())
            __builtin_trap();
        for (size_t k = 0; k < cfg.disks.size(); k++) {
            if (cfg.disks[k].name.empty() || cfg.disks[k].name.size() >= HXLOCKVOLD_PATH_MAX)
                __builtin_trap();
            if (k > 0 && cfg.disks[k - 1].order > cfg.disks[k].order)
                __builtin_trap();
        }
    }
    yo_delete(&msg);
    return 0;
}
