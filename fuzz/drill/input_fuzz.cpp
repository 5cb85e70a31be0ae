// hxdrillstart's input file and the preparation tool's output through
// their readers. Input: the bytes up to the first NUL are the input file,
// the rest the tool's output. A record built from the input always carries
// a valid rehearsal id; an id refused never yields a record; every value
// taken from the tool's output is non-empty and at most 39 characters.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "drill/drill.h"
#include "utils/core/yo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t nul = all.find('\0');
    std::string input = all.substr(0, nul), prep = nul == std::string::npos ? "" : all.substr(nul + 1);

    bool bad_id = false;
    yo *r = drill_parse_input(input, &bad_id);
    if (r != nullptr) {
        if (bad_id || !drill_id_valid(drill::str(r, "rehearsal_id")))
            __builtin_trap();
        yo_delete(&r);
    }
    drill_prep_result p = drill_parse_prep_output(prep);
    for (const auto *list : {&p.targets, &p.passed, &p.failed})
        for (const auto &v : *list)
            if (v.empty() || v.size() > DRILL_NAME_MAX)
                __builtin_trap();
    return 0;
}
