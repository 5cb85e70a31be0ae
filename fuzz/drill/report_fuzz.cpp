// hxdrillshow's report of one rehearsal (r1: target n1, passed p1, failed
// p2) built from what a target hands back. Input: the bytes up to the
// first NUL are the target's record (its "hxdrillshow -n" output), the
// rest is every error file or package log read from it. Also the error
// lines of that text: each splits into a package and a kind without '|'.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "drill/drill.h"
#include "utils/core/yo.h"

namespace {

struct Target {
    std::string record, files;
};
int health(void *, const char *) { return 1; }
int show(void *ctx, const char *, const char *args, std::string *out)
{
    auto *t = static_cast<Target *>(ctx);
    *out += std::string(args) == " -n" ? t->record : t->files;
    return 0;
}
int load(void *, cl *) { return 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t nul = all.find('\0');
    Target t{all.substr(0, nul), nul == std::string::npos ? "" : all.substr(nul + 1)};

    for (const auto &l : drill_split_error_lines(t.files))
        if (l.pkg.find('|') != std::string::npos || l.kind.find('|') != std::string::npos)
            __builtin_trap();

    yo *v = yo_map_create();
    yo *rec = yo_map_create();
    drill::set_str(rec, "rehearsal_id", "r1");
    drill_set_string_list(rec, "targets", {"n1"});
    drill_set_string_list(rec, "passed_packages", {"p1"});
    drill_set_string_list(rec, "failed_packages", {"p2"});
    yo_list_append(drill::list_of(v, "rehearsal_ids"), rec);
    rhl_report_io io{health, show, load, &t};
    std::string out = rhl_build_report(v, nullptr, &io, nullptr);
    // Both packages are always reported.
    if (out.find("rehearsal_id:r1|package=p1\n") == std::string::npos ||
        out.find("rehearsal_id:r1|package=p2\n") == std::string::npos)
        __builtin_trap();
    yo_delete(&v);
    return 0;
}
