// Treats arbitrary bytes as a process's /proc/<pid>/stat line, whose
// command name the process chooses: every field read lies inside the line
// (the copy is exactly the input's size, so ASan sees a read past it),
// holds no blank, and comes after the line's last ')'.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "utils/linux/hm_sys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> line(data, data + size);
    const char *close = nullptr;
    for (size_t i = size; i-- > 0;)
        if (line[i] == ')') {
            close = line.data() + i;
            break;
        }
    for (int n = -1; n <= 60; n++) {
        size_t at = 0, len = 0;
        if (!hm_proc_stat_field(line.data(), size, n, &at, &len))
            continue;
        if (n < 3 || close == nullptr || at > size || len > size - at || line.data() + at <= close ||
            memchr(line.data() + at, ' ', len) != nullptr)
            __builtin_trap();
    }
    return 0;
}
