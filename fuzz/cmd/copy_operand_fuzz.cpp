// Fuzzes hxcopy's readers of outside text: an operand from the command
// line (split into node and path, made absolute, quoted for the daemons),
// the joins of a directory with a name, and a directory listing as a
// configuration daemon sends it. The first byte chooses the reader. A
// taken operand has a node of 1 to 64 characters and an absolute path
// that reaches the daemons literally within the limit; a join fits the
// limit or is refused; a listing gives names that can only be entries of
// one directory, or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/hxcopy.h"

namespace {

void check_wire(const std::string &path)
{
    std::string w = hxcopy_wire_path(path);
    if (w.empty() || w.size() > HXCOPY_PATH_MAX)
        __builtin_trap();
    bool quoted = path.find('$') != std::string::npos;
    if (quoted != (w.front() == '\'') || (quoted && w != "'" + path + "'") || (!quoted && w != path))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        hxcopy_messages = fopen("/dev/null", "w");
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        std::string operand = text.c_str(); // a command-line word ends at its NUL
        std::string node, path;
        bool dest = data[0] & 0x10;
        int rc = dest ? process_destination(operand.c_str(), &node, &path)
                      : process_source(operand.c_str(), &node, &path);
        if (rc == 0) {
            if (node.empty() || node.size() > HXCOPY_NODE_MAX || path.empty() || path[0] != '/')
                __builtin_trap();
            check_wire(path);
        }
        break;
    }
    case 1: {
        size_t cut = text.find('\n');
        std::string dir = text.substr(0, cut).c_str();
        std::string name = cut == std::string::npos ? "" : text.substr(cut + 1).c_str();
        char buf[HXCOPY_PATH_MAX + 1];
        if (get_file_path(buf, dir.c_str(), name.c_str()) == 0 &&
            std::string(buf).size() > HXCOPY_PATH_MAX)
            __builtin_trap();
        if (!dir.empty())
            (void)hxcopy_base_name(dir);
        break;
    }
    case 2: {
        std::vector<std::string> names;
        if (hxcopy_listing_names(text.data(), text.size(), &names) == 0) {
            for (const std::string &n : names)
                if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
                    n.size() >= 256)
                    __builtin_trap();
        } else if (!names.empty()) {
            __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
