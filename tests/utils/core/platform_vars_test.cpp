// Platform variables read from a test file through the library's seam: the
// file syntax, the line limit, expansion and reloading.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"
#include "support/scratch_run.h"

namespace {

class PlatformVars : public ::testing::Test {
protected:
    // The file is written by each test itself, through the seam directly:
    // the seam and the reloading are what these tests are about.
    hmtest::ScratchRun scratch{"platform_vars_test"};
    const std::string dir = scratch.dir();
    const std::string file = scratch.conf();
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        platform_vars_set_file_for_test(file.c_str());
    }
    void TearDown() override { platform_vars_set_file_for_test(nullptr); }
    void write(const std::string &text)
    {
        std::ofstream(file, std::ios::trunc) << text;
        destroy_platform_vars();
    }
};

} // namespace

TEST_F(PlatformVars, LineSyntaxTable)
{
    struct {
        const char *line;
        const char *name;
        const char *value; // nullptr: the load fails
    } cases[] = {
        {"HMCONF = /etc/hx cluster\n", "HMCONF", "/etc/hxcluster"},
        {"A=1=2\n", "A", "1=2"},
        {"A=1 # note\n", "A", "1"},
        {"A= \n", "A", ""},
        {"\tA\t=\tx\n", "A", "x"},
        {"==A=v\n", "A", "v"},
        {"A='q'\n", "A", "'q'"},
        {"A=\n", "A", nullptr},
        {"A=", "A", nullptr},
        {"A=#x\n", "A", nullptr},
        {"A-B=1\n", "A-B", nullptr},
        {"NOEQUALS\n", "NOEQUALS", nullptr},
        {" = x\n", "", nullptr},
    };
    for (const auto &c : cases) {
        write(std::string("# comment line\n\n  ---  \n") + c.line);
        const char *got = get_platform_var(c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(got, nullptr) << c.line;
            // A failed load leaves nothing: other names are unknown too.
            EXPECT_EQ(get_platform_var("A"), nullptr) << c.line;
        } else {
            ASSERT_NE(got, nullptr) << c.line;
            EXPECT_STREQ(got, c.value) << c.line;
        }
    }
}

TEST_F(PlatformVars, FirstOfTwoEntriesWinsAndBadNamesAreNull)
{
    write("X=first\nX=second\n");
    EXPECT_STREQ(get_platform_var("X"), "first");
    EXPECT_EQ(get_platform_var("X-Y"), nullptr);
    EXPECT_EQ(get_platform_var(""), nullptr);
    EXPECT_EQ(get_platform_var("NOSUCH"), nullptr);
}

TEST_F(PlatformVars, FourHundredNinetyNineLinesLoadFiveHundredFail)
{
    std::string text;
    for (int i = 0; i < 498; i++)
        text += "# filler\n";
    write(text + "LAST=499\n");
    EXPECT_STREQ(get_platform_var("LAST"), "499");
    write(text + "# one more\nLAST=500\n");
    EXPECT_EQ(get_platform_var("LAST"), nullptr);
    // A long line counts as several pieces of 819 characters.
    write(std::string(819 * 2, '#') + "\nA=1\n");
    EXPECT_STREQ(get_platform_var("A"), "1");
}

TEST_F(PlatformVars, ExpansionTable)
{
    write("HMCONF=/etc/hx\nHM=/a\nHMRUN=/var/run/hx\n");
    struct {
        const char *text;
        size_t size;
        int rc;
        int err;
        const char *want;
    } cases[] = {
        {"$HMCONF/x", 820, 0, 0, "/etc/hx/x"},
        {"$HM_X", 820, 0, 0, "/a_X"},
        {"$HMRUN$HM", 820, 0, 0, "/var/run/hx/a"},
        {"'$HMCONF'", 820, 0, 0, "$HMCONF"},
        {"plain/path", 820, 0, 0, "plain/path"},
        {"'", 820, 0, 0, "'"},
        {"$NOSUCH/x", 820, -1, ENOENT, ""},
        {"a/$/b", 820, -1, ENOENT, ""},
        {"end$", 820, -1, ENOENT, ""},
        {"$HMCONF/x", 10, 0, 0, "/etc/hx/x"},
        {"$HMCONF/xy", 10, -1, ENAMETOOLONG, ""},
        {"/123456789", 8, -1, ENAMETOOLONG, ""},
        {"$HMRUN", 8, -1, ENAMETOOLONG, ""},
        {"'abcdefgh'", 8, -1, ENAMETOOLONG, ""},
    };
    for (const auto &c : cases) {
        char buf[821];
        memset(buf, 'Z', sizeof buf);
        errno = 0;
        int rc = expand_platform_vars(c.text, buf, c.size);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc != 0) {
            EXPECT_EQ(errno, c.err) << c.text;
        }
        EXPECT_STREQ(buf, c.want) << c.text;
        // Nothing is written past the given size.
        EXPECT_EQ(buf[c.size], 'Z') << c.text;
    }
}

TEST_F(PlatformVars, StandardPathsAndReloadAfterDestroy)
{
    write("HMCONF=/etc/hx\n");
    char buf[PLATFORM_VAR_BUF_SIZE];
    struct {
        int (*fn)(char *);
        const char *want;
    } paths[] = {
        {get_config_dir, "/etc/hx"},
        {get_bconfig_filename, "/etc/hx/hxclconfig"},
        {get_nodelist_file, "/etc/hx/hxpeerallow"},
        {get_lock_file, "/etc/hx/config.lck"},
        {get_hxnotdisk_file, "/etc/hx/hxnotdisk.conf"},
        {get_hxignoretypes_file, "/etc/hx/hxignoretypes.conf"},
        {get_pd_file, "/etc/hx/hmlxpdf.txt"},
    };
    for (const auto &p : paths) {
        EXPECT_EQ(p.fn(buf), 0);
        EXPECT_STREQ(buf, p.want);
    }
    EXPECT_EQ(get_run_dir(buf), -1);
    EXPECT_EQ(errno, ENOENT);

    // The map stays until destroyed, then the file is read again.
    std::ofstream(file, std::ios::trunc) << "HMCONF=/other\nHMRUN=/run/hx\n";
    EXPECT_EQ(get_config_dir(buf), 0);
    EXPECT_STREQ(buf, "/etc/hx");
    destroy_platform_vars();
    EXPECT_EQ(get_config_dir(buf), 0);
    EXPECT_STREQ(buf, "/other");
    EXPECT_EQ(get_run_dir(buf), 0);
}

TEST_F(PlatformVars, UnreadableFileLogsOnEveryUse)
{
    unlink(file.c_str());
    destroy_platform_vars();
    FILE *log = tmpfile();
    cl_flog_global_setup_fp(log, 0, 0);
    char path[PLATFORM_VAR_BUF_SIZE];
    EXPECT_NE(check_conf_file_access(path), 0);
    EXPECT_EQ(std::string(path), file);
    EXPECT_EQ(get_platform_var("HMCONF"), nullptr);
    EXPECT_EQ(get_platform_var("HMCONF"), nullptr);
    // Each use tries again, so a file that appears is picked up.
    std::ofstream(file) << "HMCONF=/late\n";
    EXPECT_STREQ(get_platform_var("HMCONF"), "/late");
    cl_flog_close();
    cl_clog_output none{};
    cl_clog_set_global_output(&none);
    clog_global_max_level = 0;

    rewind(log);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, log) != nullptr)
        text += buf;
    fclose(log);
    std::string msg = "Unable to open " + file + ", please check to make sure\n";
    size_t first = text.find(msg);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(msg, first + 1), std::string::npos) << text;
}

TEST_F(PlatformVars, PidFileHoldsThePidWithMode0644)
{
    write("HMRUN=" + dir + "\n");
    umask(077);
    ASSERT_EQ(cl_write_pid_file("$HMRUN/pid"), 0);
    umask(022);
    std::ifstream in(dir + "/pid");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(cl_clear_pid_file("$HMRUN/pid"), 0);
    EXPECT_NE(access((dir + "/pid").c_str(), F_OK), 0);
    EXPECT_EQ(cl_write_pid_file("$NOSUCH/pid"), -1);
}
