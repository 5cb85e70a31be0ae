#include "cmdcln/support/cs_wire.h"

namespace hmtest {

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

uint32_t be32_at(const std::string &s, size_t off)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s.at(off + i))); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

CsItem cs_text(uint32_t type, const std::string &text)
{
    return CsItem{type, text + std::string(1, '\0')};
}

CsItem cs_int(uint32_t type, int32_t v)
{
    return CsItem{type, be32(static_cast<uint32_t>(v))};
}

std::string cs_items(const std::vector<CsItem> &items)
{
    std::string out;
    for (const CsItem &i : items) {
        out += be32(i.type);
        out += be32(i.length < 0 ? static_cast<uint32_t>(i.data.size())
                                 : static_cast<uint32_t>(i.length));
        out += i.data;
    }
    return out;
}

std::string cs_wire(const CsWire &w)
{
    std::string region = w.region.empty() ? cs_items(w.items) : w.region;
    std::string out;
    out += be32(w.op);
    out += be32(w.version);
    out += be32(1);
    out += be32(4);
    out += be32(4);
    out += be32(w.result);
    out += be32(w.num_items == 0xFFFFFFFF ? static_cast<uint32_t>(w.items.size()) : w.num_items);
    out += be32(w.data_offset);
    out += be32(w.data_length == 0xFFFFFFFF ? static_cast<uint32_t>(region.size()) : w.data_length);
    out += be32(w.style);
    return out + region + w.tail;
}

} // namespace hmtest
