// Where a benchmark on harness nodes finds the programs it starts: the
// harness reads $HM_TEST_BIN_DIR (ctest sets it for the tests); the main
// of those benchmarks (harness_main.cpp) sets it here when they are run by
// hand from the build tree.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace hmbench {

// Sets HM_TEST_BIN_DIR to the build tree two levels above this program
// (build/bench/<this program> -> build) when it is not set already. A
// relative one given by hand ("HM_TEST_BIN_DIR=build") is made absolute:
// the programs it names are started inside the nodes, from other
// directories. So is HM_TEST_INSTALL_DIR, which is <build>/stage unless
// set.
inline void default_test_bin_dir()
{
    for (const char *name : {"HM_TEST_BIN_DIR", "HM_TEST_INSTALL_DIR"}) {
        const char *v = getenv(name);
        char *abs = v != nullptr && v[0] != '/' ? realpath(v, nullptr) : nullptr;
        if (abs != nullptr)
            setenv(name, abs, 1);
        free(abs);
    }
    if (!getenv("HM_TEST_BIN_DIR")) {
        char exe[4096] = "";
        ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path(exe, len > 0 ? size_t(len) : 0);
        path = path.substr(0, path.rfind('/'));
        setenv("HM_TEST_BIN_DIR", path.substr(0, path.rfind('/')).c_str(), 0);
    }
    // The nodes run the build's install (<build>/stage), as the tests do.
    setenv("HM_TEST_INSTALL_DIR", (std::string(getenv("HM_TEST_BIN_DIR")) + "/stage").c_str(), 0);
}

} // namespace hmbench
