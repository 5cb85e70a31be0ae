// hxlockvol in the test's process on loop devices: the command-line
// refusals with their reasons, a zero-filled device, a reset and the checks
// after it, a record held by another node, a device carrying a file system
// (refused also with -f) and a missing path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklock/hxlockvol.h"
#include "disklock/support/lun_loop.h"

namespace {

using hmtest::LunLoop;

struct Outcome {
    int status;
    std::string out, err;
};
Outcome run(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/sbin/hxlockvol");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Outcome r;
    r.status = hxlockvol_main(static_cast<int>(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

const std::string kUsage = "usage: hxlockvol [-D log_level] [-O log_file] [-f] check|reset device ...\n\n"
                           "lock lun device example: /dev/sda1\n";

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(Hxlockvol, CommandLineRefusals)
{
    struct Row {
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {{"-f", "check", "/dev/null"}, "-f is only valid with reset operation\n"},
        {{"get", "/dev/null"}, "missing -i id\n"},
        {{"clear", "/dev/null"}, "missing -i id\n"},
        {{"check"}, ""},
        {{}, ""},
        {{"-i", "3", "check", "/dev/null"}, "Unexpected argument: i\n"},
        {{"-x", "check", "/dev/null"}, "Unexpected argument: x\n"},
    };
    for (const Row &r : rows) {
        Outcome o = run(r.args);
        EXPECT_EQ(o.status, 1) << r.reason;
        EXPECT_EQ(o.err, r.reason + kUsage);
        EXPECT_EQ(o.out, "");
    }
}

TEST(Hxlockvol, CheckResetAndOwner)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    const std::string dev = loop.path();

    Outcome o = run({"check", dev});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, dev + " is inaccessible\nerror\n");

    o = run({"reset", dev});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(o.out.ends_with("cleared\n")) << o.out;
    o = run({"check", dev});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, dev + " is accessible\ncleared\n");
    EXPECT_EQ(loop.read_u32(0), 96u);

    // Held by node 2.
    std::vector<unsigned char> s0 = loop.read_sector(0);
    ASSERT_EQ(s0.size(), 2048u);
    uint32_t held = 128, two = 2;
    memcpy(s0.data(), &held, 4);
    memcpy(s0.data() + 4, &two, 4);
    ASSERT_TRUE(loop.write_sector(0, s0));
    o = run({"-D", "3", "check", dev});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, dev + " is accessible\n")) << o.out;
    EXPECT_TRUE(has(o.out, "Checking on device " + dev)) << o.out;
    EXPECT_TRUE(o.out.ends_with("granted to node 2\n")) << o.out;
    EXPECT_EQ(loop.read_sector(0), s0); // a check writes nothing

    // Whatever id another program left there is printed as the unsigned
    // number it is.
    uint32_t huge = 0xFFFFFFFFu;
    memcpy(s0.data() + 4, &huge, 4);
    ASSERT_TRUE(loop.write_sector(0, s0));
    o = run({"check", dev});
    EXPECT_TRUE(o.out.ends_with("granted to node 4294967295\n")) << o.out;

    o = run({"check", dev, "/dev/hm-no-such-lun"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.out, "Cannot access device \"/dev/hm-no-such-lun\"")) << o.out;

    o = run({"bogus", dev});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unknown operation\n" + kUsage);
}

TEST(Hxlockvol, DeviceWithAFileSystemIsRefusedAlsoWhenForced)
{
    LunLoop loop;
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(system(("mkfs.ext4 -q -F " + loop.path() + " >/dev/null 2>&1").c_str()), 0);
    const std::vector<unsigned char> before = loop.read_sector(0);
    for (std::vector<std::string> args : {std::vector<std::string>{"check", loop.path()},
                                          std::vector<std::string>{"-f", "reset", loop.path()}}) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_TRUE(has(o.out, "Using an LVM disk as quorum mechanism is not supported on linux.\n")) << o.out;
        EXPECT_FALSE(has(o.out, "cleared")) << o.out;
    }
    EXPECT_EQ(loop.read_sector(0), before);
    // The name handed to a fresh, empty file at once (well inside
    // libblkid's two-second cache): that device carries no file system.
    std::string name = loop.path();
    ASSERT_TRUE(loop.detach());
    LunLoop fresh;
    ASSERT_TRUE(fresh.ok());
    Outcome o = run({"check", fresh.path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, fresh.path() + " is inaccessible\nerror\n") << "same name: " << (name == fresh.path());
}

} // namespace
