// Arbitrary text as hxprocd's detached-services file, taken back at start
// with the process checks, signals and status database behind the
// daemon's seam (the pids in the text are looked up in /proc only with
// signal 0). A text that does not parse is set aside; either way nothing
// may crash, read past the text or leak, and the file is gone from its
// place afterwards (taken, or renamed).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../support/scratch_dir.h"
#include "hxprocd_fake_env.h"
#include "servsen/hxprocd.h"
#include "utils/core/platform_vars.h"

namespace {

std::string run_dir;

void setup()
{
    run_dir = hmfuzz::scratch_dir("detach_file_fuzz");
    std::ofstream(run_dir + "/hxcluster.conf") << "HMRUN=" << run_dir << "\n";
    platform_vars_set_file_for_test((run_dir + "/hxcluster.conf").c_str());
    fuzzenv::install();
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
    std::string file = run_dir + "/.hxprocd.detached_services";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    hxprocd_services_init();
    hxprocd_take_back();
    hxprocd_services_shutdown();
    unlink(file.c_str());
    unlink((file + ".bad").c_str());
    return 0;
}
