// The lock controller over a table of device operations whose answers the
// test sets per path: results no loop device gives (a second device held
// elsewhere, a device that comes and goes, a time-out convention), and the
// state enforcement.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "disklock/disklock.h"
#include "utils/core/cl_log.h"

namespace {

// What each fake device answers next, by path.
struct FakeDisk {
    bool valid = true;
    int check = DL_RESULT_CLEARED, get = DL_RESULT_GRANTED, clear = DL_RESULT_CLEARED;
    int owner = 0;     // the holder a check or get reports
    int err = 0;       // errno left by an error result
    std::vector<std::string> calls;
};
std::map<std::string, FakeDisk> disks;

struct Dev {
    std::string path;
};

FakeDisk &disk(void *d) { return disks[static_cast<Dev *>(d)->path]; }
int answer(FakeDisk &f, int result, int *owner)
{
    if (owner != nullptr && f.owner != 0 && result != DL_RESULT_ERROR)
        *owner = f.owner;
    if (result == DL_RESULT_ERROR)
        errno = f.err;
    return result;
}

const dl_device_ops fake_ops = {
    [](const char *path, int, int) -> void * {
        if (disks.count(path) == 0) {
            errno = ENOENT;
            return nullptr;
        }
        return new Dev{path};
    },
    [](void **d) {
        delete static_cast<Dev *>(*d);
        *d = nullptr;
    },
    [](void *d, int *owner, int) {
        disk(d).calls.push_back("check");
        return answer(disk(d), disk(d).check, owner);
    },
    [](void *d, int *owner, int) {
        disk(d).calls.push_back("get");
        return answer(disk(d), disk(d).get, owner);
    },
    [](void *d, int) {
        disk(d).calls.push_back("clear");
        return answer(disk(d), disk(d).clear, nullptr);
    },
    [](void *d, int, int) -> int {
        disk(d).calls.push_back("reset");
        return DL_RESULT_CLEARED;
    },
    [](void *d) { return disk(d).valid ? 1 : 0; },
};

std::vector<std::string> reports;
void record_status(const char *method, const char *path, int status)
{
    reports.push_back(std::string(method) + " " + path + " " + dl_status_to_string(status));
}

class Controller : public testing::Test {
protected:
    void SetUp() override
    {
        disks.clear();
        reports.clear();
        dl_set_lun_ops(&fake_ops);
        dl_init(3600, DL_FLAG_ENFORCE_STATES);
    }
    void TearDown() override
    {
        dl_shutdown();
        dl_set_lun_ops(nullptr);
    }
};

TEST_F(Controller, FreeThenHeldElsewhereGivesTheFirstBack)
{
    disks["/d1"] = FakeDisk{};
    disks["/d2"] = FakeDisk{};
    disks["/d2"].check = DL_RESULT_DENIED;
    disks["/d2"].get = DL_RESULT_DENIED;
    disks["/d2"].owner = 7;
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    ASSERT_EQ(dl_add(1, "lun", "/d2", record_status), 0);
    EXPECT_EQ(dl_current_timeout, 5);
    EXPECT_EQ(dl_get(), DL_RESULT_DENIED);
    EXPECT_EQ(disks["/d1"].calls, (std::vector<std::string>{"check", "get", "clear"}));
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_READY);
    EXPECT_EQ(dl_lock_state("/d2"), DL_STATE_READY);
    EXPECT_EQ(dl_get_owning_node_id(), 7);
    EXPECT_EQ(dl_check(), DL_RESULT_DENIED);
    // Deleting the second device leaves no time-out.
    EXPECT_EQ(dl_delete("/d2"), 0);
    EXPECT_EQ(dl_current_timeout, 0);
    EXPECT_EQ(dl_delete("/d2"), -1);
    EXPECT_EQ(errno, ENOENT);
    // Alone and free, the first is granted, then released.
    disks["/d1"].owner = 1;
    EXPECT_EQ(dl_get(), DL_RESULT_GRANTED);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_GOT);
    EXPECT_EQ(dl_clear(), DL_RESULT_CLEARED);
    EXPECT_EQ(dl_get_owning_node_id(), 0);
}

TEST_F(Controller, AccessibilityIsReportedOncePerChange)
{
    disks["/d1"] = FakeDisk{};
    disks["/d1"].check = DL_RESULT_ERROR;
    disks["/d1"].err = EIO;
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    EXPECT_EQ(dl_check(), DL_RESULT_ERROR);
    EXPECT_EQ(dl_check(), DL_RESULT_ERROR);
    EXPECT_EQ(reports, (std::vector<std::string>{"lun /d1 inaccessible"}));
    disks["/d1"].check = DL_RESULT_CLEARED;
    EXPECT_EQ(dl_check(), DL_RESULT_CLEARED);
    EXPECT_EQ(dl_check(), DL_RESULT_CLEARED);
    EXPECT_EQ(reports, (std::vector<std::string>{"lun /d1 inaccessible", "lun /d1 accessible"}));
}

TEST_F(Controller, ClearOwedWhileUnknownIsPaidWhenTheDeviceReturns)
{
    disks["/d1"] = FakeDisk{};
    disks["/d1"].check = DL_RESULT_ERROR;
    disks["/d1"].err = EIO;
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    EXPECT_EQ(dl_clear(), DL_RESULT_ERROR);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_UNKNOWN_ABORTING);
    // The device comes back holding this node's lock: released at once.
    disks["/d1"].check = DL_RESULT_GRANTED;
    disks["/d1"].owner = 1;
    disks["/d1"].calls.clear();
    EXPECT_EQ(dl_check(), DL_RESULT_CLEARED);
    EXPECT_EQ(disks["/d1"].calls, (std::vector<std::string>{"check", "clear"}));
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_READY);
}

TEST_F(Controller, RefusedDevicesAreNotAdded)
{
    struct Row {
        const char *method, *path;
        bool known, valid;
        int err;
    } rows[] = {
        {"lvm", "/d1", true, true, ENOSYS},
        {"raw", "/d1", true, true, EINVAL},
        {"lun", "/missing", false, true, ENOENT},
        {"lun", "/used", true, false, EBUSY},
    };
    for (const Row &r : rows) {
        disks.clear();
        if (r.known) {
            disks[r.path] = FakeDisk{};
            disks[r.path].valid = r.valid;
        }
        errno = 0;
        EXPECT_EQ(dl_add(1, r.method, r.path, record_status), -1) << r.method << " " << r.path;
        EXPECT_EQ(errno, r.err) << r.method << " " << r.path;
        EXPECT_EQ(dl_lock_state(r.path), -1);
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(Controller, TimedOutAnswerStopsNothingWithOneDevice)
{
    disks["/d1"] = FakeDisk{};
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    disks["/d1"].check = DL_RESULT_ERROR;
    disks["/d1"].get = DL_RESULT_ERROR;
    disks["/d1"].err = ETIMEDOUT;
    EXPECT_EQ(dl_get(), DL_RESULT_ERROR);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_UNKNOWN);
    EXPECT_EQ(dl_check(), DL_RESULT_ERROR);
    EXPECT_EQ(dl_clear(), DL_RESULT_ERROR);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_UNKNOWN_ABORTING);
    // With two devices the answer means "still under way": the get stays.
    disks["/d2"] = FakeDisk{};
    disks["/d1"].check = DL_RESULT_CLEARED;
    ASSERT_EQ(dl_add(1, "lun", "/d2", record_status), 0);
    EXPECT_EQ(dl_check(), DL_RESULT_CLEARED);
    disks["/d1"].err = ETIMEDOUT;
    EXPECT_EQ(dl_get(), DL_RESULT_GRANTED);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_GETTING);
    EXPECT_EQ(dl_lock_state("/d2"), DL_STATE_GOT);
}

TEST_F(Controller, ForbiddenTransitionStopsOnlyWhenEnforced)
{
    disks["/d1"] = FakeDisk{};
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    ASSERT_EQ(dl_lock_state("/d1"), DL_STATE_READY);
    // A reset from READY passes through CLEARING, which the table forbids.
    EXPECT_DEATH(
        {
            cl_flog_global_setup_fp(stderr, 0, 0);
            dl_reset(0);
        },
        "Assertion failed: .*dl_state_good_transitions");
    dl_shutdown();
    dl_init(0, 0);
    ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0);
    EXPECT_EQ(dl_reset(0), DL_RESULT_CLEARED);
    EXPECT_EQ(dl_lock_state("/d1"), DL_STATE_READY);
}

// A check follows the disk even where the table has no such move: another
// node or the administrator's tool wrote the record under this node. The
// daemon logs the change and runs on, with state enforcement on.
TEST_F(Controller, CheckFollowsARecordChangedOutsideThisNode)
{
    struct Row {
        const char *what;
        bool held_first;  // this node got the lock before the change
        int check, owner; // what the disk answers then
        int state, result;
    } rows[] = {
        {"held for this node while ready", false, DL_RESULT_GRANTED, 1, DL_STATE_GOT, DL_RESULT_GRANTED},
        {"cleared while held", true, DL_RESULT_CLEARED, 0, DL_STATE_READY, DL_RESULT_CLEARED},
        {"taken by another node while held", true, DL_RESULT_DENIED, 7, DL_STATE_READY, DL_RESULT_DENIED},
    };
    for (const Row &r : rows) {
        dl_shutdown();
        dl_init(3600, DL_FLAG_ENFORCE_STATES);
        disks.clear();
        reports.clear();
        disks["/d1"] = FakeDisk{};
        ASSERT_EQ(dl_add(1, "lun", "/d1", record_status), 0) << r.what;
        if (r.held_first) {
            disks["/d1"].owner = 1;
            ASSERT_EQ(dl_get(), DL_RESULT_GRANTED) << r.what;
        }
        disks["/d1"].check = r.check;
        disks["/d1"].owner = r.owner;
        FILE *log = tmpfile();
        ASSERT_NE(log, nullptr);
        cl_flog_global_setup_fp(log, 0, 3);
        EXPECT_EQ(dl_check(), r.result) << r.what;
        cl_flog_global_setup_fp(stderr, 0, 0);
        EXPECT_EQ(dl_lock_state("/d1"), r.state) << r.what;
        std::string text(4096, '\0');
        rewind(log);
        text.resize(fread(text.data(), 1, text.size(), log));
        fclose(log);
        EXPECT_NE(text.find("Lock disk /d1 changed outside this node: " + std::string(dl_state_strings[r.state]) +
                            " after " + dl_state_strings[r.held_first ? DL_STATE_GOT : DL_STATE_READY]),
                  std::string::npos)
            << r.what << "\n" << text;
        // The move is traced as any other.
        EXPECT_NE(text.find("Disk lock state is " + std::string(dl_state_strings[r.state])), std::string::npos)
            << r.what << "\n" << text;
        // Accessible before and after: nothing to report.
        EXPECT_EQ(reports, (std::vector<std::string>{"lun /d1 accessible"})) << r.what;
    }
}

TEST(ControllerTable, EveryRowMatchesItsStates)
{
    // Each state may stay as it is, except the fresh one; nothing returns
    // to the fresh state.
    for (int s = 0; s < DL_STATE_COUNT; s++) {
        EXPECT_EQ(dl_state_good_transitions[s][0], 0) << dl_state_strings[s];
        EXPECT_EQ(dl_state_good_transitions[s][s], s == 0 ? 0 : 1) << dl_state_strings[s];
    }
    EXPECT_EQ(dl_state_good_transitions[DL_STATE_READY][DL_STATE_CLEARING], 0);
    EXPECT_EQ(dl_state_good_transitions[DL_STATE_GOT][DL_STATE_READY], 0);
    EXPECT_EQ(dl_state_good_transitions[DL_STATE_UNKNOWN_ABORTING][DL_STATE_GOT], 1);
}

} // namespace
