// The package reference file of hxverify -V and the -p list of package
// files, read from a file holding the input (rewritten for every run). A
// reference file accepted gives at most the most names allowed, each
// non-empty, printable, without blanks and never twice; a refused one
// keeps nothing. A -p list accepted gives at most the most files allowed,
// none empty and none longer than a list line may be. The readers'
// messages go to /dev/null.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "cmd/cmd_config_common.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_verification_util.h"

namespace {

const std::string &input_path()
{
    static const std::string path = hmfuzz::scratch_dir("pkg_list_fuzz") + "/input";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Cmd_Name = "hxverify";
    const std::string &path = input_path();
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    // The readers' messages go to /dev/null, the checks' traps to the
    // fuzzer's standard error.
    static const int null_fd = open("/dev/null", O_WRONLY);
    static const int err_fd = dup(2);
    char *names[CMD_PKG_NAMES_MAX] = {};
    int count = -1;
    std::vector<std::string> files;
    fflush(stderr);
    dup2(null_fd, 2);
    const int names_rc = read_pkg_names_from_file(names, &count, path.c_str());
    const int files_rc = cmd_read_pkg_file_list(path.c_str(), "Nonexistent file:", &files);
    fflush(stderr);
    dup2(err_fd, 2);
    if (names_rc == 0) {
        if (count < 1 || count > CMD_PKG_NAMES_MAX)
            __builtin_trap();
        std::set<std::string> seen;
        for (int i = 0; i < count; i++) {
            if (names[i] == nullptr || names[i][0] == '\0' || !seen.insert(names[i]).second)
                __builtin_trap();
            for (const char *c = names[i]; *c != '\0'; c++)
                if (*c == ' ' || *c == '\t' || static_cast<unsigned char>(*c) < 0x20)
                    __builtin_trap();
        }
        free_array(names, count);
    } else {
        for (char *n : names)
            if (n != nullptr)
                __builtin_trap();
    }

    if (files_rc == 0) {
        if (files.size() > CMD_PKG_FILES_MAX)
            __builtin_trap();
        for (const std::string &p : files)
            if (p.empty() || p.size() > CMD_PKG_LIST_LINE_MAX)
                __builtin_trap();
    }
    return 0;
}
