// Volume use on real loop devices: a file system (cross-checked with the
// blkid command), LVM labels in any of the first four sectors (before a
// file system), ASM headers, lock-LUN records, blank disks, unreadable
// descriptors, and the caller's O_DIRECT kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/daemon/io_vol.h"
#include "config/support/loop_device.h"
#include "e2e/support/harness.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::LoopDevice;

int use_of(const LoopDevice &d, int flags, int *error)
{
    int fd = open(d.path().c_str(), flags);
    EXPECT_GE(fd, 0) << d.path();
    *error = 0;
    int before = fcntl(fd, F_GETFL);
    int use = io_vol_get_use(fd, d.path().c_str(), error, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFL), before) << "file status flags not restored";
    close(fd);
    return use;
}

std::string blkid_type(const std::string &dev)
{
    auto r = hmtest::run_command({"blkid", "-p", "-o", "value", "-s", "TYPE", dev});
    return r.output.substr(0, r.output.find('\n'));
}

// libblkid trusts its cache file for two seconds; the tests reattach loop
// device names faster than that, so they probe without one.
class VolumeUse : public ::testing::Test {
protected:
    void SetUp() override { setenv("BLKID_FILE", "/dev/null", 1); }
};

TEST_F(VolumeUse, SignaturesOnLoopDevices)
{
    // All devices live at once, so no two cases share a loop device name.
    struct Case {
        const char *what;
        bool ext4;
        std::vector<std::pair<size_t, std::string>> writes;
        int use;
    } cases[] = {
        {"blank", false, {}, IO_VOL_USE_UNUSED},
        {"ext4", true, {}, IO_VOL_USE_FS},
        {"LVM label at 0", false, {{0, "LABELONE"}}, IO_VOL_USE_LVM},
        {"LVM label at 512", false, {{512, "LABELONE"}}, IO_VOL_USE_LVM},
        {"LVM label at 1536", false, {{1536, "LABELONE"}}, IO_VOL_USE_LVM},
        {"LVM label over ext4", true, {{512, "LABELONE"}}, IO_VOL_USE_LVM},
        {"LVM label at 2048 is not one", false, {{2048, "LABELONE"}}, IO_VOL_USE_UNUSED},
        {"ASM", false, {{32, "ORCLDISK"}, {71, std::string(1, '\0')}}, IO_VOL_USE_ASM},
        // Not taken for ASM by the header test; libblkid still knows the
        // signature (TYPE "oracleasm"), so the disk is not free either.
        {"ASM byte 71 = 4", false, {{32, "ORCLDISK"}, {71, std::string(1, '\4')}}, IO_VOL_USE_FS},
        {"lock LUN", false, {{132, "HMQuorum"}}, IO_VOL_USE_LOCK_LUN},
        {"lock LUN text elsewhere", false, {{128, "HMQuorum"}}, IO_VOL_USE_UNUSED},
    };
    std::vector<std::unique_ptr<LoopDevice>> devs;
    for (const Case &c : cases) {
        devs.push_back(std::make_unique<LoopDevice>(8 << 20));
        const LoopDevice &d = *devs.back();
        if (c.ext4) {
            auto r = hmtest::run_command({"mkfs.ext4", "-q", "-F", d.path()});
            ASSERT_EQ(r.status, 0) << r.output;
        }
        for (const auto &w : c.writes)
            d.write_at(w.first, w.second.data(), w.second.size());
    }
    for (size_t i = 0; i < devs.size(); i++) {
        const Case &c = cases[i];
        int error = -1;
        EXPECT_EQ(use_of(*devs[i], O_RDONLY, &error), c.use) << c.what;
        EXPECT_EQ(error, 0) << c.what;
        // The caller's O_DIRECT (as the lock-LUN programs open) changes nothing.
        EXPECT_EQ(use_of(*devs[i], O_RDONLY | O_DIRECT, &error), c.use) << c.what;
        EXPECT_EQ(error, 0) << c.what;
        // Past the LVM and ASM tests, a file system exactly when the blkid
        // command finds a type.
        if (c.use == IO_VOL_USE_FS || c.use == IO_VOL_USE_UNUSED) {
            EXPECT_EQ(!blkid_type(devs[i]->path()).empty(), c.use == IO_VOL_USE_FS) << c.what;
        }
    }
}

TEST_F(VolumeUse, ReadErrorsAreNeverUnused)
{
    LoopDevice d;
    int error = 0;
    EXPECT_EQ(use_of(d, O_WRONLY, &error), IO_VOL_USE_UNKNOWN);
    EXPECT_NE(error, 0);
    // A device smaller than the lock-LUN record cannot be read whole.
    LoopDevice tiny(1024);
    EXPECT_EQ(use_of(tiny, O_RDONLY, &error), IO_VOL_USE_UNKNOWN);
    EXPECT_NE(error, 0);
}

TEST_F(VolumeUse, CodesAndTexts)
{
    const int used[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
    for (int u = IO_VOL_USE_FIRST; u <= IO_VOL_USE_LAST; u++)
        EXPECT_EQ(io_vol_used(u), used[u]) << u;
    EXPECT_STREQ(io_vol_use_string(IO_VOL_USE_LOCK_LUN), "is used by Hexmoor for lock lun");
    EXPECT_STREQ(io_vol_use_string(IO_VOL_USE_UNKNOWN), "use could not be determined");
    EXPECT_EQ(hm_lvml_session_is_open(), 0);
    EXPECT_EQ(io_vol_clear_labels(), 0);
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            io_vol_use_string(10);
        },
        "\\(use >= IO_VOL_USE_FIRST\\) && \\(use <= IO_VOL_USE_LAST\\)");
}

} // namespace
