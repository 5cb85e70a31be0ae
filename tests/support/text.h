// Small text helpers of the tests: a file's whole contents, how often a
// text occurs in another (log lines, server output), its lines, and lines
// prefixed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hmtest {

// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// Occurrences of what in text from offset from on (overlapping ones
// counted).
size_t count_of(const std::string &text, const std::string &what, size_t from = 0);
// The lines of text, without their newlines (a last line without one
// counts too).
std::vector<std::string> lines_of(const std::string &text);
// Every line of text (each ending in a newline) with prefix in front.
std::string under(const std::string &prefix, const std::string &text);
// text with blanks after it up to width characters (a table column).
std::string padded(const std::string &text, size_t width);

} // namespace hmtest
