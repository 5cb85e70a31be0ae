// hxtracedump in the test's process: the command-line refusals, the path
// checks with their reasons (and the path sent: its directory resolved),
// the text of each request error, and a daemon that accepts the dump but
// never writes it (the command-server stand-in), waited for only a few
// polls through the test seam.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/hxtracedump.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "support/scratch_run.h"

namespace {

// Runs the command with args; its status and what it wrote to standard
// error and output.
struct Outcome {
    int status;
    std::string err, out;
};
Outcome run(std::vector<std::string> args, const char *argv0 = "/usr/sbin/hxtracedump")
{
    args.insert(args.begin(), argv0);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Outcome r;
    r.status = frdump_main(static_cast<int>(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

const char kUsage[] = "usage: hxtracedump [-d daemon_name] -o dumpfile\n";

TEST(Hxtracedump, CommandLineRefusals)
{
    hmtest::ScratchRun t("hxtracedump_test.");
    ASSERT_TRUE(t.ok());
    std::string dump = t.dir() + "/dump";
    struct Row {
        std::vector<std::string> args;
        const char *argv0;
        int status;
        std::string err;
    } rows[] = {
        {{"-o", dump}, "/usr/bin/frdump", 1, "frdump: Unable to determine which command to run.\n"},
        {{"-d", "other", "-o", dump}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-d", "hxcoredhxcoredhx", "-o", dump}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-d", "hxcored"}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-x", "-o", dump}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-o", dump, "extra"}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-o", dump, "--"}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
        {{"-o"}, "hxtracedump", 1, std::string("Invalid argument\n") + kUsage},
    };
    for (const Row &r : rows) {
        Outcome got = run(r.args, r.argv0);
        EXPECT_EQ(got.status, r.status) << r.args[0];
        EXPECT_EQ(got.err, r.err) << r.args[0];
    }
    Outcome help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kUsage);
    EXPECT_EQ(get_daemon_id("hxcored"), FRDUMP_DAEMON_HXCORED);
    EXPECT_EQ(get_daemon_id("hxcore"), -1);
    EXPECT_EQ(get_daemon_id(""), -1);
}

TEST(Hxtracedump, PathChecksAndThePathSent)
{
    hmtest::ScratchRun t("hxtracedump_test.");
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(mkdir((t.dir() + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((t.dir() + "/sub").c_str(), (t.dir() + "/link").c_str()), 0);
    std::ofstream(t.dir() + "/plain") << "x";
    std::ofstream(t.dir() + "/sub/file") << "x";
    char real[PATH_MAX];
    ASSERT_NE(realpath(t.dir().c_str(), real), nullptr);
    std::string base = real;
    struct Row {
        std::string given;
        std::string sent; // "" when refused
        std::string why;
    } rows[] = {
        {t.dir() + "/dump", base + "/dump", ""},
        {t.dir() + "/sub/../dump", base + "/dump", ""},
        {t.dir() + "/link/dump", base + "/sub/dump", ""},
        {t.dir() + "/plain", base + "/plain", ""},
        {"", "", "Null filepath"},
        {"/" + std::string(4095, 'p'), "", "Specified path is too long (>= 4096 bytes)"},
        {t.dir() + "/no/such/dir/f", "", "Could not find directory of file " + t.dir() + "/no/such/dir/f"},
        {t.dir() + "/plain/f", "", t.dir() + "/plain is not a directory"},
        {t.dir() + "/sub", "", t.dir() + "/sub exists and is not a regular file"},
        {t.dir() + "/sub/", "", t.dir() + "/sub/ exists and is not a regular file"},
        {t.dir() + "/sub/..", "", t.dir() + "/sub/.. exists and is not a regular file"},
        {t.dir() + "/link", "", t.dir() + "/link exists and is not a regular file"},
    };
    for (const Row &r : rows) {
        char abs[FRDUMP_PATH_MAX];
        std::string why;
        int rc = frdump_build_log_file_path(abs, sizeof abs, r.given.c_str(), &why);
        if (r.sent.empty()) {
            EXPECT_EQ(rc, -1) << r.given;
            EXPECT_EQ(why, r.why) << r.given;
        } else {
            ASSERT_EQ(rc, 0) << r.given << ": " << why;
            EXPECT_EQ(std::string(abs), r.sent);
        }
    }
    // A relative path is taken from the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((t.dir() + "/sub").c_str()), 0);
    char abs[FRDUMP_PATH_MAX];
    std::string why;
    EXPECT_EQ(frdump_build_log_file_path(abs, sizeof abs, "dump", &why), 0) << why;
    EXPECT_EQ(std::string(abs), base + "/sub/dump");
    EXPECT_EQ(frdump_build_log_file_path(abs, sizeof abs, "../dump", &why), 0) << why;
    EXPECT_EQ(std::string(abs), base + "/dump");
    ASSERT_EQ(chdir(cwd), 0);

    // The command prints the reason and sends nothing.
    Outcome got = run({"-o", t.dir() + "/no/such/dir/f"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Cannot open the specified file: Could not find directory of file " + t.dir() +
                           "/no/such/dir/f\n");
}

TEST(Hxtracedump, ErrorTexts)
{
    frdump_set_cmd_name("hxtracedump");
    struct Row {
        int err;
        std::string text;
    } rows[] = {
        {EIO, "hxtracedump : Unable to perform dump for hxcored.\n"},
        {ENOMEM, "hxtracedump : Ran out of memory.\n"},
        {EACCES, "hxtracedump : Flight Recorder is disabled in hxcored.\n"},
        {ENOLINK, "hxtracedump : Connection to hxcored daemon has been broken.\n"},
        {ECOMM, "hxtracedump : Unable to connect to hxcored daemon.\n"
                "To use this command, hxcored daemon must be running on this node.\n"},
        {EILSEQ, "hxtracedump : Installed versions of Hexmoor and this command are not compatible.\n"},
        {ETIMEDOUT, "hxtracedump : Unable to verify dump file creation for hxcored.\n"},
        {EINVAL, "hxtracedump : Unable to complete command : Invalid argument\n"},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        frdump_handle_error(r.err, "hxcored");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text) << r.err;
    }
}

TEST(Hxtracedump, ADaemonThatNeverWritesTheFile)
{
    // The stand-in answers the dump request with result 0 and writes
    // nothing: the command looks for the file and gives up.
    hmtest::CmdsrvPeer peer;
    hmtest::ScratchRun t("hxtracedump_test.");
    ASSERT_TRUE(t.ok());
    int saved = frdump_wait_polls;
    frdump_wait_polls = 2;
    Outcome got = run({"-o", t.dir() + "/dump"});
    frdump_wait_polls = saved;
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "hxtracedump : Unable to verify dump file creation for hxcored.\n");
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hmtest::be32_at(sent[0], 0), 26u); // the dump request
    char real[PATH_MAX];
    ASSERT_NE(realpath(t.dir().c_str(), real), nullptr);
    EXPECT_NE(sent[0].find(std::string(real) + "/dump"), std::string::npos);

    // Its refusal reaches the user as its text.
    peer.reconnect();
    hmtest::CsWire refused;
    refused.result = EACCES;
    peer.script({hmtest::cs_wire(refused)});
    got = run({"-o", t.dir() + "/dump"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "hxtracedump : Flight Recorder is disabled in hxcored.\n");
}

} // namespace
