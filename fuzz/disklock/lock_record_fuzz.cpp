// Sector 0 of a lock LUN as another node (or anything else) left it: the
// check's result, the owner it names and the label flags, checked twice on
// one handle so the label seen before takes part.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "disklock/disklock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    char path[] = "/dev/fuzz-lun";
    lock_lun_device dev{};
    dev.fd = -1;
    dev.path = path;
    dev.raw_path = path;
    dev.node_id = data[0] % (DL_NODES_MAX + 2); // 0 (the command) to 33
    for (int round = 0; round < 2; round++) {
        int owner = 0;
        int r = dl_ll_check_record(&dev, data + 1, size - 1, &owner);
        if (r < DL_RESULT_CLEARED || r > DL_RESULT_ERROR)
            __builtin_trap();
        dl_record rec;
        bool whole = dl_record_decode(data + 1, size - 1, &rec) == 0;
        if (!whole && r != DL_RESULT_ERROR)
            __builtin_trap();
        // Held for this node: the owner is this node (the command, id 0,
        // takes the holder named before the first empty entry).
        if (r == DL_RESULT_GRANTED && dev.node_id != 0 && owner != dev.node_id)
            __builtin_trap();
        // Held for another: the owner is whatever 32-bit id the record
        // names last (none at all in a held record that lists nobody).
        if (whole && memcmp(rec.label, DL_LABEL, DL_LABEL_SIZE) == 0 && !(dev.label_seen && dev.magic_good))
            __builtin_trap();
    }
    return 0;
}
