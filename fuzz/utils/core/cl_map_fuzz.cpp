// Reads arbitrary bytes as cl_map text, then writes the map again; the
// writer may refuse, nothing may crash or leak.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "utils/core/cl_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    cl_map *m = cl_map_unserialize(text.c_str(), text.size() + 1);
    if (m == nullptr)
        return 0;
    size_t len = 0;
    char *out = cl_map_serialize(m, &len);
    if (out != nullptr) {
        // What the writer accepts must read back into as many entries.
        cl_map *again = cl_map_unserialize(out, len);
        if (again == nullptr || cl_map_size(again) != cl_map_size(m))
            abort();
        cl_map_delete(&again);
    }
    free(out);
    cl_map_delete(&m);
    return 0;
}
