#include "e2e/support/db_file_reader.h"

#include <stddef.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

namespace hmtest {

namespace {

constexpr uint32_t kMagic = 0x27FD659Fu;
constexpr uint32_t kFormat = 12, kCompat = 5;
constexpr uint32_t kHeader = 28, kObject = 28, kLink = 12;

uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// The bytes of the image with every read checked against its length.
class Bytes {
public:
    explicit Bytes(const std::string &b) : b_(b) {}
    uint32_t size() const { return uint32_t(b_.size()); }
    // Whether [at, at + n) lies inside.
    bool holds(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    // Written out here rather than taken from the product's helpers, so
    // that the reader shares no code with the writer it checks.
    uint32_t word(uint32_t at) const
    {
        auto u = [&](uint32_t k) { return uint32_t(static_cast<unsigned char>(b_[at + k])); };
        return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    }
    bool zeros(uint32_t at, uint32_t n) const
    {
        for (uint32_t k = 0; k < n; k++)
            if (b_[at + k] != '\0')
                return false;
        return true;
    }
    std::string text(uint32_t at, uint32_t n) const { return b_.substr(at, n); }
    // The CRC register over the first n bytes with the CRC field (bytes
    // 16-19) taken as 0.
    uint32_t crc(uint32_t n) const
    {
        uint32_t reg = 0xFFFFFFFFu;
        for (uint32_t k = 0; k < n; k++) {
            const uint32_t byte = k >= 16 && k < 20 ? 0u : uint32_t(static_cast<unsigned char>(b_[k]));
            reg ^= byte;
            for (int bit = 0; bit < 8; bit++)
                reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
        }
        return reg;
    }

private:
    const std::string &b_;
};

std::optional<DbImage> refuse(std::string *why, const std::string &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

std::string at_text(uint32_t at) { return " (record at " + std::to_string(at) + ")"; }

// A NUL-terminated path of len bytes at off, its padding 0; the path
// without its NUL in *out.
bool path_at(const Bytes &b, uint32_t total, uint32_t off, uint32_t len, std::string *out)
{
    if (len < 2 || pad4(len) < len || !b.holds(off, pad4(len)) || uint64_t(off) + pad4(len) > total)
        return false;
    const std::string t = b.text(off, len - 1);
    if (t.find('\0') != std::string::npos || !b.zeros(off + len - 1, pad4(len) - len + 1))
        return false;
    *out = t;
    return true;
}

std::string parent_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::optional<DbImage> read_db_image(const std::string &bytes, std::string *why)
{
    const Bytes b(bytes);
    if (!b.holds(0, kHeader))
        return refuse(why, "shorter than the header: " + std::to_string(bytes.size()) + " bytes");
    if (b.word(0) != kMagic)
        return refuse(why, "not a database file (magic " + std::to_string(b.word(0)) + ")");
    if (b.word(8) != kFormat || b.word(12) != kCompat)
        return refuse(why, "format " + std::to_string(b.word(8)) + ", compatibility " + std::to_string(b.word(12)));
    const uint32_t total = b.word(24);
    if (total != b.size())
        return refuse(why, "total length " + std::to_string(total) + " in a file of " + std::to_string(b.size()) +
                               " bytes");
    if (b.word(20) != kHeader)
        return refuse(why, "first object at " + std::to_string(b.word(20)));
    if ((b.crc(total) & 0xFFFFu) != b.word(16))
        return refuse(why, "CRC " + std::to_string(b.word(16)) + " does not match the bytes (" +
                               std::to_string(b.crc(total) & 0xFFFFu) + ")");
    DbImage img;
    img.data_version = b.word(4);
    std::set<std::string> paths;
    // Each record starts where the one before ended: the chain only moves
    // forward, so a lying pointer cannot turn it into a loop.
    uint32_t rec = kHeader;
    while (true) {
        if (!b.holds(rec, kObject))
            return refuse(why, "an object record runs past the end" + at_text(rec));
        DbObject o;
        o.handle_word = b.word(rec + 4);
        const uint32_t path_off = b.word(rec + 8), path_len = b.word(rec + 12);
        const uint32_t value_off = b.word(rec + 16), value_size = b.word(rec + 20);
        uint32_t link = b.word(rec + 24);
        if (path_off != rec + kObject)
            return refuse(why, "path at " + std::to_string(path_off) + at_text(rec));
        if (!path_at(b, total, path_off, path_len, &o.path) || o.path[0] != '/')
            return refuse(why, "path of " + std::to_string(path_len) + " bytes at " + std::to_string(path_off) +
                                   " is not a NUL-terminated path inside the file" + at_text(rec));
        if (value_off != path_off + pad4(path_len))
            return refuse(why, "value at " + std::to_string(value_off) + at_text(rec));
        if (!b.holds(value_off, pad4(value_size)) || uint64_t(value_off) + pad4(value_size) > total ||
            pad4(value_size) < value_size)
            return refuse(why, "value of " + std::to_string(value_size) + " bytes runs past the end" + at_text(rec));
        if (!b.zeros(value_off + value_size, pad4(value_size) - value_size))
            return refuse(why, "value padding not zero" + at_text(rec));
        o.value = b.text(value_off, value_size);
        uint32_t end = value_off + pad4(value_size);
        if (img.objects.empty() ? o.path != "/" : !paths.count(parent_of(o.path)) || paths.count(o.path))
            return refuse(why, "object " + o.path + " out of order or twice" + at_text(rec));
        for (uint32_t want = end; link != 0; want = end) {
            if (link != want)
                return refuse(why, "link record at " + std::to_string(link) + " where " + std::to_string(want) +
                                       " was next" + at_text(rec));
            if (!b.holds(link, kLink))
                return refuse(why, "a link record runs past the end" + at_text(rec));
            const uint32_t target_off = b.word(link + 4), target_len = b.word(link + 8);
            std::string target;
            if (target_off != link + kLink || !path_at(b, total, target_off, target_len, &target))
                return refuse(why, "link target of " + std::to_string(target_len) + " bytes at " +
                                       std::to_string(target_off) + " is not a path inside the file" + at_text(rec));
            o.links.push_back(target);
            end = target_off + pad4(target_len);
            link = b.word(link);
        }
        paths.insert(o.path);
        img.objects.push_back(std::move(o));
        const uint32_t next = b.word(rec);
        if (next == 0) {
            if (end != total)
                return refuse(why, std::to_string(total - end) + " bytes after the last object");
            break;
        }
        if (next != end)
            return refuse(why, "next object at " + std::to_string(next) + " where " + std::to_string(end) +
                                   " was next" + at_text(rec));
        rec = next;
    }
    for (const DbObject &o : img.objects)
        for (const std::string &t : o.links)
            if (!paths.count(t))
                return refuse(why, "object " + o.path + " is linked to " + t + ", which the file does not hold");
    return img;
}

std::optional<DbImage> read_db_file(const std::string &path, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return refuse(why, "cannot open " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return read_db_image(all.str(), why);
}

std::string db_text(const std::string &value) { return value.substr(0, value.find('\0')); }

} // namespace hmtest
