// The tests' own reader of the database file ($HMCONF/hxclconfig), so
// that a check of what the members stored does not rest on the product's
// reader: a fault shared by the product's writer and reader (an offset
// written and read one field off, a CRC taken over the wrong bytes) would
// pass a check made through them, and fails this one.
//
// It knows the file's layout and nothing of the product's code: its own
// big-endian fields and its own CRC. The layout (32-bit big-endian words,
// offsets from the start of the file, paths and values zero-padded to a
// multiple of 4):
//   header, 28 bytes: magic 0x27FD659F, data version, format 12,
//     compatibility 5, CRC, offset of the first object (28), total length;
//   an object record, 28 bytes: next object (0 after the last), handle
//     word, path offset, path length (its NUL counted), value offset,
//     value size, first link (0 for none); then its path, its value and
//     its link records;
//   a link record, 12 bytes: next link (0 after the last), target path
//     offset, target path length; then the target path.
// Objects come in pre-order from "/". The CRC is the low 16 bits of the
// reflected CRC-32 register (0xEDB88320, started at 0xFFFFFFFF, not
// inverted) over the total length with the CRC field 0.
//
// The reader is strict: it takes a file only when every record sits where
// the layout puts it, right after the one before, every padding byte is 0,
// every object's parent comes before it and every link names an object of
// the file. Anything else (short, foreign, damaged, a length or offset
// that lies) is refused with the reason; it never reads outside the bytes
// it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hmtest {

struct DbObject {
    std::string path;
    std::string value; // the stored bytes, value size of them
    uint32_t handle_word = 0;
    std::vector<std::string> links; // target paths, in the file's order
};

struct DbImage {
    uint32_t data_version = 0;
    std::vector<DbObject> objects; // in the file's order
};

// The image in bytes, or nothing with the reason in *why (may be null).
std::optional<DbImage> read_db_image(const std::string &bytes, std::string *why);
// The same of the file at path (its whole content).
std::optional<DbImage> read_db_file(const std::string &path, std::string *why);

// A stored value as text: its bytes up to the first NUL.
std::string db_text(const std::string &value);

} // namespace hmtest
