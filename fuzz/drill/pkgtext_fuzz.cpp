// The rehearsal package file hxdrillprep makes of a primary's exported
// package file, on any text. The made file always opens with its own
// package_name, names each target exactly once and never starts by
// itself; no line of the primary that names an address, storage, a
// dependency, nodes or fail-fast survives.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

#include "drill/drill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string out = drill_rehearsal_pkg_text(text, "DRxR_9", {"t1", "t2"});
    if (out.rfind("package_name DRxR_9\n", 0) != 0)
        __builtin_trap();
    std::istringstream in(out);
    int t1 = 0, t2 = 0, auto_run = 0, names = 0;
    for (std::string line; std::getline(in, line);) {
        size_t b = line.find_first_not_of(" \t\r\v\f");
        if (b == std::string::npos || line[b] == '#')
            continue;
        std::string key = line.substr(b, line.find_first_of(" \t\r\v\f", b) - b);
        if (size_t slash = key.rfind('/'); slash != std::string::npos)
            key = key.substr(slash + 1);
        if (!key.empty() && key.back() == '"')
            key.pop_back();
        if (key == "node_name") {
            t1 += line == "node_name t1";
            t2 += line == "node_name t2";
            if (line != "node_name t1" && line != "node_name t2")
                __builtin_trap();
        }
        if (key == "auto_run" && (line != "auto_run no" || ++auto_run > 1))
            __builtin_trap();
        if (key == "package_name" && ++names > 1)
            __builtin_trap();
        if (key.rfind("ip_", 0) == 0 || key.rfind("fs_", 0) == 0 || key.rfind("dependency_", 0) == 0 || key == "vg" ||
            key == "pv" || (key == "node_fail_fast_enabled" && line != "node_fail_fast_enabled no"))
            __builtin_trap();
    }
    if (t1 != 1 || t2 != 1 || auto_run != 1)
        __builtin_trap();
    return 0;
}
