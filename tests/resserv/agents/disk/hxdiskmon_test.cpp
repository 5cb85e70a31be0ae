// hxdiskmon run as a program against a loop device: the statuses and
// messages of each outcome, the offsets of many runs (aligned, inside the
// device, spread over all of it), a device node of mode 0600 read as
// nobody, a link in /dev resolved without udev, and the test double of
// the configuration file.
//
// The loop device, the device node and the link are the test's own and
// removed at the end, whatever the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::run_command;

namespace {

constexpr long long kImageBytes = 64LL * 1024 * 1024;

std::string program()
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/hxdiskmon";
}

// A loop device over a sparse image, a block node of it with mode 0600
// and a symbolic link to it, all in /dev under names of this test.
class LoopDisk {
  public:
    LoopDisk()
    {
        char tmpl[] = "/var/tmp/hxdiskmon-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        image_ = dir_ + "/disk.img";
        if (truncate_file(image_, kImageBytes) != 0)
            throw std::runtime_error("image");
        hmtest::CommandResult r = run_command({"losetup", "-f", "--show", image_});
        if (r.status != 0)
            throw std::runtime_error("losetup: " + r.output);
        device_ = r.output.substr(0, r.output.find('\n'));
        struct stat st;
        if (stat(device_.c_str(), &st) != 0)
            throw std::runtime_error("stat " + device_);
        std::string tag = std::to_string(getpid());
        node_ = "/dev/hxdiskmon-test-" + tag;
        link_ = "/dev/hxdiskmon-link-" + tag;
        unlink(node_.c_str());
        unlink(link_.c_str());
        if (mknod(node_.c_str(), S_IFBLK | 0600, st.st_rdev) != 0 || chmod(node_.c_str(), 0600) != 0)
            throw std::runtime_error("mknod");
        if (symlink(device_.c_str(), link_.c_str()) != 0)
            throw std::runtime_error("symlink");
        regular_ = dir_ + "/regular";
        std::ofstream(regular_) << std::string(4096, 'r');
    }
    ~LoopDisk()
    {
        unlink(link_.c_str());
        unlink(node_.c_str());
        if (!device_.empty())
            run_command({"losetup", "-d", device_});
        unlink(regular_.c_str());
        unlink(image_.c_str());
        for (const char *f : {"/conf", "/log"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    const std::string &device() const { return device_; }
    const std::string &node() const { return node_; }
    const std::string &link() const { return link_; }
    const std::string &regular() const { return regular_; }
    std::string file(const char *name) const { return dir_ + "/" + name; }

  private:
    static int truncate_file(const std::string &path, long long bytes)
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0)
            return -1;
        int rc = ftruncate(fd, bytes);
        close(fd);
        return rc;
    }
    std::string dir_, image_, device_, node_, link_, regular_;
};

hmtest::CommandResult diskmon(std::vector<std::string> args)
{
    args.insert(args.begin(), program());
    return run_command(args, 30s);
}

TEST(Hxdiskmon, StatusesAndMessages)
{
    LoopDisk d;
    std::string conf = d.file("conf");
    struct Row {
        std::vector<std::string> args;
        std::string config; // written to conf first when not empty
        int status;
        std::string message; // in the output ("" = none expected)
    } rows[] = {
        {{d.device()}, "", 0, ""},
        {{"-l", "3", d.device()}, "", 0, "--- DiskAgent will exit with 0 ---"},
        {{d.link()}, "", 0, ""},
        {{"/dev/hxdiskmon-no-such-device"}, "", 1, "Device /dev/hxdiskmon-no-such-device does not exist"},
        {{d.regular()}, "", 4, "Invalid device name.  All disk devices must begin with \"/dev/\""},
        {{"-v"}, "", 0, "Version is 1.0"},
        {{"--help"}, "", 0, "Usage: hxdiskmon [-h, --help] [-v, --version]"},
        {{d.device(), d.link()}, "", 255, "Usage Error: Unsupported option: " + d.device()},
        {{"-l", "8", d.device()}, "", 255, "Log Level 8 not in the range [0, 7]"},
        {{"-l", "2", "-l", "3", d.device()}, "", 255, "Log level file has been specified more than once"},
        {{"-l", "3", "-c"}, "", 255, "Usage Error: Option -c needs a value"},
        {{"-l", "0"}, "", 255, "You must specify a disk path for checking"},
        {{"-c", d.file("missing"), d.device()}, "", 255, "Unable to open " + d.file("missing") + " for reading"},
        {{"-c", conf, d.device()}, "DELAY\n", 255, "Error reading config file, ndx = 5"},
        {{"-c", conf, "/dev/hxdiskmon-no-such-device"}, "RETURN_CODE=7\n", 7,
         "Config entries are:"},
        {{"-c", conf, d.device()}, "RETURN_CODE=300", 44, "RETURN_CODE=300"},
        {{"-c", conf, "-l", "3", d.device()}, "SIGNAL_IGNORE_DURATION=0 RETURN_CODE=0", 0,
         "Debug Reader will return an exitcode of 0"},
        {{"-c", conf, "-l", "3", d.device()}, "SIGNAL_IGNORE_DURATION=1 RETURN_CODE=5", 5,
         "Going to unblock signals and sleep for 1 seconds"},
    };
    for (const Row &r : rows) {
        if (!r.config.empty())
            std::ofstream(conf, std::ios::trunc) << r.config;
        hmtest::CommandResult res = diskmon(r.args);
        std::string what = r.args.back() + " " + r.config;
        EXPECT_EQ(res.status, r.status) << what << "\n" << res.output;
        if (!r.message.empty()) {
            EXPECT_NE(res.output.find(r.message), std::string::npos) << what << "\n" << res.output;
        }
    }

    // With a log file, the lines go there and not to standard output.
    std::string log = d.file("log");
    hmtest::CommandResult res = diskmon({"-f", log, "-l", "3", d.device()});
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_EQ(res.output, "");
    EXPECT_NE(hmtest::slurp(log).find("Aligned offset to "), std::string::npos);
}

TEST(Hxdiskmon, ANodeOfMode0600IsRefusedToNobody)
{
    LoopDisk d;
    hmtest::CommandResult root = diskmon({d.node()});
    EXPECT_EQ(root.status, 0) << root.output;
    hmtest::CommandResult nobody = run_command(hmtest::as_user("65534", {program(), d.node()}, "65534"), 30s);
    EXPECT_EQ(nobody.status, 2) << nobody.output;
    EXPECT_NE(nobody.output.find("Improper Access permissions for device " + d.node()), std::string::npos)
        << nobody.output;
}

TEST(Hxdiskmon, OffsetsSpreadOverTheWholeDevice)
{
    LoopDisk d;
    std::regex offset_re("Aligned offset to ([0-9]+)\\.");
    std::set<long long> seen;
    long long highest = 0;
    const int runs = 200;
    for (int i = 0; i < runs; i++) {
        hmtest::CommandResult res = diskmon({"-l", "3", d.device()});
        ASSERT_EQ(res.status, 0) << res.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(res.output, m, offset_re)) << res.output;
        long long off = std::stoll(m[1]);
        EXPECT_EQ(off % 512, 0) << off;
        EXPECT_LT(off, kImageBytes - 512) << off;
        highest = std::max(highest, off);
        seen.insert(off);
    }
    // Offsets bounded by the block count would all lie in the first
    // 1/1024 of the device.
    EXPECT_GT(highest, kImageBytes / 1024);
    EXPECT_GT(highest, kImageBytes / 2);
    EXPECT_GT(seen.size(), size_t(runs / 2)) << "runs share their offsets";
}

TEST(Hxdiskmon, DelayComesBeforeTheCheck)
{
    LoopDisk d;
    std::string conf = d.file("conf");
    std::ofstream(conf) << "DELAY=1\n";
    auto t0 = std::chrono::steady_clock::now();
    hmtest::CommandResult res = diskmon({"-c", conf, "-l", "3", d.device()});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_GE(took, 1s);
    size_t slept = res.output.find("Going to sleep for 1 seconds");
    size_t read = res.output.find("Attempting to read 512");
    ASSERT_NE(slept, std::string::npos) << res.output;
    ASSERT_NE(read, std::string::npos) << res.output;
    EXPECT_LT(slept, read);
}

} // namespace
