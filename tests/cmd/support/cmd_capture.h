// What a command routine writes: its standard error and output captured
// around one call, and argument vectors built from words.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hmtest {

struct Captured {
    int rc;
    std::string err, out;
};
// Runs fn with descriptors 1 and 2 on temporary files; its result and
// both texts.
Captured capture(const std::function<int()> &fn);

// An argv over the words (kept by the caller), ended by a null pointer.
std::vector<char *> argv_of(std::vector<std::string> &words);

} // namespace hmtest
