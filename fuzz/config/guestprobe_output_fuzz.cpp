// Fuzzes the reader of the guest probe's output ("hxguestprobe -M", text
// from another machine): getToken over any bytes with any separator and
// index, and the search for the value over the lines, each against a plain
// reading of the same rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/verify/cf_verify.h"
#include "utils/core/get_token.h"
#include "utils/core/hm_alloc.h"

namespace {

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out(1);
    for (char ch : s) {
        if (ch == sep)
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

std::optional<std::string> field(const std::string &text, char sep, int index)
{
    if (text.empty() || index < 0)
        return std::nullopt;
    std::vector<std::string> f = split(text, sep);
    if (size_t(index) >= f.size() || (size_t(index) == f.size() - 1 && f.back().empty()))
        return std::nullopt;
    return f[size_t(index)];
}

std::optional<std::string> value(const std::string &text)
{
    for (const std::string &line : split(text, '\n')) {
        if (line.empty())
            continue;
        if (line.find(':') == std::string::npos)
            return line;
        if (auto v = field(line, ':', CF_GUESTPROBE_FIELD))
            return v;
    }
    return std::nullopt;
}

void same(char *got, const std::optional<std::string> &want)
{
    if ((got == nullptr) != !want.has_value() || (got != nullptr && *want != got))
        __builtin_trap();
    hm_free(got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The value search reads up to the first NUL within the length given.
    std::string all(reinterpret_cast<const char *>(data), size);
    same(cf_guestprobe_value(all.data(), all.size()), value(all.substr(0, all.find('\0'))));
    if (size < 2)
        return 0;
    // getToken: separator and index from the first two bytes, the rest a
    // NUL-terminated text.
    const char sep = char(data[0]);
    const int index = int(int8_t(data[1]));
    std::string text = all.substr(2);
    text = text.substr(0, text.find('\0'));
    if (sep != '\0')
        same(getToken(text.c_str(), sep, index), field(text, sep, index));
    return 0;
}
