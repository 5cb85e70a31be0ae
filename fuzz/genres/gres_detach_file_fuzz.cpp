// Arbitrary text as hxgresd's detach file, taken back at start over a
// configured simple resource A and an extended resource B, then (the same
// text again) swept of A as hxgresd_sweep does. Nothing may crash, read
// past the text or leak, and:
//  - after the take-back the file is gone from its place (taken, or set
//    aside), and only configured resources were set, each as its
//    configuration types it whatever the file says: A up or down with no
//    value, B with a value and no status;
//  - a sweep either fails and leaves the file byte for byte as it was, or
//    leaves no file or a list without A.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../support/scratch_dir.h"
#include "genres/hxgresd.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

std::string run_dir;
bool bad_set = false;

int f_create(const char *) { return 0; }
int f_set(const char *name, uint32_t status, uint32_t value)
{
    if (strcmp(name, "A") == 0)
        bad_set = bad_set || value != 0 || (status != HXGRES_SIMPLE_UP && status != HXGRES_SIMPLE_DOWN);
    else if (strcmp(name, "B") == 0)
        bad_set = bad_set || status != 0 || value == 0;
    else
        bad_set = true;
    return 0;
}
int f_remove(const char *) { return 0; }
int f_get(const char *, uint32_t *, uint32_t *) { return ENOENT; }
const hxgresd_sdb_ops kOps = {f_create, f_set, f_remove, f_get};

const char kConfig[] = "- genres_name: A\n  genres_type: simple\n- genres_name: B\n  genres_type: extended\n";

void setup()
{
    run_dir = hmfuzz::scratch_dir("gres_detach_file_fuzz");
    std::ofstream(run_dir + "/hxcluster.conf") << "HMRUN=" << run_dir << "\n";
    platform_vars_set_file_for_test((run_dir + "/hxcluster.conf").c_str());
    hxgresd_set_sdb_ops(&kOps);
}

void put(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    if (!out.flush())
        abort();
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the list text names A among its elements' "genres_name".
bool names_a(const std::string &text)
{
    yo *l = yo_unserialize(text.c_str(), text.size() + 1);
    bool found = l == nullptr || !yo_is_list(l) || yo_list_find_by_value(l, "genres_name", "A") != nullptr;
    yo_delete(&l);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    static bool once = [] {
        setup();
        return true;
    }();
    (void)once;
    const std::string file = run_dir + "/.hxgresd.detached_generic_resources";

    if (hxgresd_apply_config_text(kConfig, sizeof kConfig) != 0)
        abort();
    put(file, data, size);
    bad_set = false;
    hxgresd_reattach_genres();
    if (bad_set || access(file.c_str(), F_OK) == 0)
        abort();
    hxgresd_free_list();
    unlink((file + ".bad").c_str());

    put(file, data, size);
    const std::string before = slurp(file);
    if (hxgresd_sweep_resource("A", nullptr) != 0) {
        if (slurp(file) != before)
            abort();
    } else if (access(file.c_str(), F_OK) == 0 && names_a(slurp(file))) {
        abort();
    }
    unlink(file.c_str());
    return 0;
}
