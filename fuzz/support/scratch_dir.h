// A process's own scratch directory below /tmp, for the fuzz targets (and
// the benchmarks that share their worlds): made on the first call, named
// /tmp/<name>.XXXXXX, and removed with all it holds when the process
// exits. Later calls return the same directory, whatever the name.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace hmfuzz {

inline const std::string &scratch_dir(const char *name)
{
    static const std::string dir = [name] {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        return tmpl;
    }();
    static const bool removed_at_exit = atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }) == 0;
    (void)removed_at_exit;
    return dir;
}

} // namespace hmfuzz
