// Where a benchmark on harness nodes finds the programs it starts: the
// harness reads $HM_TEST_BIN_DIR (ctest sets it for the tests); a
// benchmark run by hand from the build tree sets it here.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace hmbench {

// Sets HM_TEST_BIN_DIR to the build tree two levels above this program
// (build/bench/<this program> -> build) when it is not set already.
inline void default_test_bin_dir()
{
    if (getenv("HM_TEST_BIN_DIR"))
        return;
    char exe[4096] = "";
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, len > 0 ? size_t(len) : 0);
    path = path.substr(0, path.rfind('/'));
    setenv("HM_TEST_BIN_DIR", path.substr(0, path.rfind('/')).c_str(), 0);
}

} // namespace hmbench
