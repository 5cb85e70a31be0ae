// The scratch run directory of the tests (see scratch_run.h).
#include "support/scratch_run.h"

#include "support/exit_sweep.h"
#include "utils/core/platform_vars.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace hmtest {

ScratchRun::ScratchRun(const std::string &prefix, Sweep sweep, Place place)
{
    const std::string name = (place == memory ? "/dev/shm/" : "/tmp/") + prefix + "XXXXXX";
    std::string tmpl = name; // mkdtemp may change it even when it fails
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << name << ": " << strerror(errno);
        return;
    }
    dir_ = tmpl;
    if (sweep == swept) {
        sweep_at_exit(dir_);
        swept_ = true;
    }
}

ScratchRun::~ScratchRun()
{
    if (platform_set_)
        platform_vars_set_file_for_test(nullptr);
    if (dir_.empty())
        return;
    // Not rm through system(): a test may have SIGCHLD ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec)
        ADD_FAILURE() << "removing " << dir_ << ": " << ec.message();
    if (swept_)
        sweep_forget(dir_);
}

bool ScratchRun::write_platform_file(const std::string &text) const
{
    if (dir_.empty()) {
        ADD_FAILURE() << "no scratch directory for the platform file";
        return false;
    }
    std::ofstream f(conf(), std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        ADD_FAILURE() << "cannot write " << conf();
        return false;
    }
    return true;
}

bool ScratchRun::platform(const std::string &text)
{
    if (!write_platform_file(text))
        return false;
    platform_vars_set_file_for_test(conf().c_str());
    platform_set_ = true;
    return true;
}

} // namespace hmtest
