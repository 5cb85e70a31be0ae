// Fuzzes the reader of hxlockvol's output: the text is split into lines
// and each line asked for the lock's owner. Any bytes give lines that stay
// inside the text, and an owner only for a line that is exactly "granted
// to node " and a decimal number from 1 to 2^32-1 (with at most its
// newline), checked against a plain reading of the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/discovery/cf_cluster_lock.h"

namespace {

uint32_t reference(const std::string &l)
{
    const std::string prefix = "granted to node ";
    if (l.compare(0, prefix.size(), prefix) != 0)
        return 0;
    std::string digits = l.substr(prefix.size());
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    uint64_t v = 0;
    for (char d : digits)
        if ((v = v * 10 + uint64_t(d - '0')) > UINT32_MAX)
            return 0;
    return uint32_t(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    if (parse_owner_line(text, size) != reference(std::string(text, size)))
        __builtin_trap();
    std::vector<std::string> lines;
    buf_to_lines(text, size, &lines);
    size_t total = 0;
    uint32_t first = 0;
    for (const std::string &l : lines) {
        if (l.empty() || l.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
        total += l.size();
        if (first == 0)
            first = reference(l);
    }
    if (total > size || parse_owner_node(lines) != first)
        __builtin_trap();
    return 0;
}
