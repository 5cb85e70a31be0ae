// Fuzzes the reader of the known-commands file: any text gives a table
// of labels of at most 39 characters with the levels 10 or 40, or no
// table at all.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/daemon/cfgd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (load_known_commands_text(text, "hxknowncmds") == 0) {
        // Every label of the text that was kept can be found again.
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            line = line.substr(0, 819).c_str(); // read in pieces; a NUL ends it
            if (!line.empty() && line[0] == '#')
                continue;
            size_t first = line.find_first_not_of(' ');
            if (first == std::string::npos)
                __builtin_trap(); // an empty line empties the table
            std::string label = line.substr(first, line.find(' ', first) - first).substr(0, 39);
            const known_command *k = lookup_known_command(label.c_str());
            if (k == nullptr || (k->level != 10 && k->level != 40) || k->label.size() > 39)
                __builtin_trap();
        }
    }
    delete_all_known_commands();
    return 0;
}
