// Reads arbitrary bytes as a platform-variable file, then expands paths
// through the loaded variables into small and large buffers. A load may
// fail; nothing may crash, leak, or write past a buffer, and an expansion
// either fits with its NUL or fails with an empty buffer.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "../../support/scratch_dir.h"
#include "utils/core/platform_vars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = hmfuzz::scratch_dir("platform_vars_fuzz") + "/hxcluster.conf";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    platform_vars_set_file_for_test(path.c_str());

    // The first bytes double as a path to expand.
    std::string text(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    for (size_t bufsize : {1, 8, PLATFORM_VAR_BUF_SIZE}) {
        char buf[PLATFORM_VAR_BUF_SIZE + 1];
        memset(buf, 'Z', sizeof buf);
        int rc = expand_platform_vars(text.c_str(), buf, bufsize);
        if (buf[bufsize] != 'Z')
            abort();
        if (rc == 0 && strnlen(buf, bufsize) >= bufsize)
            abort();
        if (rc != 0 && (buf[0] != '\0' || (errno != ENOENT && errno != ENAMETOOLONG)))
            abort();
    }
    for (const char *name : {"HMCONF", "A", "HM_TEST_LIB"}) {
        const char *v = get_platform_var(name);
        if (v != nullptr && strlen(v) >= PLATFORM_VAR_BUF_SIZE)
            abort();
    }
    destroy_platform_vars();
    unlink(path.c_str());
    return 0;
}
