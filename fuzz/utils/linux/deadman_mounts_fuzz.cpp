// Treats arbitrary bytes as the list of mounts a software reset takes off
// ($HMRUN/.reset_mounts, written by the file system module's script): each
// line read with the watchdog's reader, at its exact length, so that ASan
// sees any read past it; a line read as a mount must name a directory
// that begins with '/' inside the line.
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <vector>

#include "utils/linux/deadman_soft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t at = 0; at < size;) {
        const void *nl = memchr(text + at, '\n', size - at);
        size_t len = nl != nullptr ? size_t(static_cast<const char *>(nl) - (text + at)) : size - at;
        std::vector<char> line(text + at, text + at + len);
        size_t dir_at = 0;
        int by_device = -1;
        dev_t dev = 0;
        if (deadman_soft_mounts_line(line.data(), line.size(), &dir_at, &by_device, &dev) == 1 &&
            (dir_at >= line.size() || line[dir_at] != '/' || (by_device != 0 && by_device != 1)))
            __builtin_trap();
        at += len + 1;
    }
    return 0;
}
