// hxcopy's operands (node, path, the working directory, quoting and the
// limits), the path joins, the directory listing of the daemons and the
// base names; and hxdo's command line and output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/hxcopy.h"
#include "cmd/hxdo.h"
#include "support/text.h"
#include "support/scratch_run.h"

namespace {

struct InDir {
    hmtest::ScratchRun scratch{"hxcopy_test."}; // removed after the way back
    std::string path = scratch.dir(), old;
    InDir()
    {
        char buf[PATH_MAX];
        old = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
        if (path.empty() || chdir(path.c_str()) != 0)
            path.clear();
    }
    ~InDir() { (void)!chdir(old.c_str()); }
};

TEST(HxcopyOperands, NodeAndPathOfEachForm)
{
    InDir d;
    ASSERT_FALSE(d.path.empty());
    std::string cwd = d.path;
    std::string local = hxcopy_local_node();
    ASSERT_FALSE(local.empty());
    ASSERT_EQ(local.find('.'), std::string::npos);
    std::string n64(64, 'n'), n65(65, 'n');
    std::string p4096 = "/" + std::string(4095, 'p');
    struct Row {
        std::string operand;
        bool dest;
        std::string node, path; // expected; node "" = refused
        std::string message;    // printed on a refusal
    } rows[] = {
        {"n2:/etc/hosts", false, "n2", "/etc/hosts", ""},
        {":/etc/hosts", false, local, "/etc/hosts", ""},
        {"/etc/hosts", false, local, "/etc/hosts", ""},
        {"rel/f", false, local, cwd + "/rel/f", ""},
        {"n2:rel/f", false, "n2", cwd + "/rel/f", ""},
        {"n2:a:b", false, "n2", cwd + "/a:b", ""},
        {"n2:/d/$HMRUN", false, "n2", "/d/$HMRUN", ""},
        {n64 + ":/f", false, n64, "/f", ""},
        {n65 + ":/f", false, "", "", "hxcopy: Source node is invalid.\n"},
        {n65 + ":/f", true, "", "", "hxcopy: Destination node is invalid.\n"},
        {"n2:", false, "", "", "hxcopy: Source file name is invalid.\n"},
        {"n2:", true, "n2", cwd + "/", ""},
        {"n2:" + p4096, false, "n2", p4096, ""},
        {"n2:" + p4096 + "q", false, "", "", "hxcopy: Source file name is invalid.\n"},
        // Joined with the working directory it no longer fits.
        {"n2:" + std::string(4090, 'r'), true, "", "", "hxcopy: Destination file name is invalid.\n"},
        // Quoted it no longer fits; with a quote inside it cannot be quoted.
        {"n2:/" + std::string(4093, 'q') + "$", false, "", "", "hxcopy: Source file name is invalid.\n"},
        {"n2:/d/it's$HOME", false, "", "", "hxcopy: Source file name is invalid.\n"},
        {"n2:/d/it's", false, "n2", "/d/it's", ""},
    };
    for (const Row &r : rows) {
        std::string node, path;
        testing::internal::CaptureStderr();
        int rc = r.dest ? process_destination(r.operand.c_str(), &node, &path)
                        : process_source(r.operand.c_str(), &node, &path);
        std::string err = testing::internal::GetCapturedStderr();
        std::string what = r.operand.substr(0, 40) + (r.dest ? " (destination)" : "");
        if (r.node.empty()) {
            EXPECT_EQ(rc, -1) << what;
            EXPECT_EQ(err, r.message) << what;
            continue;
        }
        ASSERT_EQ(rc, 0) << what << ": " << err;
        EXPECT_EQ(node, r.node) << what;
        EXPECT_EQ(path, r.path) << what;
        EXPECT_EQ(err, "") << what;
    }
}

TEST(HxcopyOperands, PathsAsTheDaemonsGetThem)
{
    struct Row {
        std::string path, wire;
    } rows[] = {
        {"/etc/hosts", "/etc/hosts"},
        {"/d/$HMRUN", "'/d/$HMRUN'"},
        {"/d/$", "'/d/$'"},
        {"/d/it's", "/d/it's"},
        {"/d/it's$X", ""},
        {"/" + std::string(4095, 'p'), "/" + std::string(4095, 'p')},
        {"/" + std::string(4096, 'p'), ""},
        {"/" + std::string(4093, 'p'), "/" + std::string(4093, 'p')},
        {"/" + std::string(4092, 'p') + "$", "'/" + std::string(4092, 'p') + "$'"},
        {"/" + std::string(4093, 'p') + "$", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(hxcopy_wire_path(r.path), r.wire) << r.path.substr(0, 30);

    struct Join {
        const char *dir, *name, *joined;
    } joins[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/", "b", "/b"},
    };
    char buf[HXCOPY_PATH_MAX + 1];
    for (const Join &j : joins) {
        ASSERT_EQ(get_file_path(buf, j.dir, j.name), 0);
        EXPECT_STREQ(buf, j.joined);
    }
    std::string long_dir = "/" + std::string(4090, 'd');
    EXPECT_EQ(get_file_path(buf, long_dir.c_str(), "1234"), 0);
    EXPECT_EQ(get_file_path(buf, long_dir.c_str(), "12345"), -1);

    struct Base {
        const char *path, *base;
    } bases[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"/b", "b"}, {"/", "/"}, {"/a//b//", "b"}};
    for (const Base &b : bases)
        EXPECT_EQ(hxcopy_base_name(b.path), b.base) << b.path;
}

// A listing as the configuration daemon sends it: 260-byte entries, the
// buffer padded with zeros to 280 bytes an entry.
std::string listing(const std::vector<std::string> &names)
{
    std::string b(names.size() * 280, '\0');
    for (size_t i = 0; i < names.size(); i++)
        memcpy(&b[i * 260], names[i].data(), names[i].size());
    return b;
}

TEST(HxcopyOperands, DirectoryListings)
{
    std::vector<std::string> names;
    std::string b = listing({".", "..", "a", "sub", std::string(255, 'l'), "$HMRUN"});
    ASSERT_EQ(hxcopy_listing_names(b.data(), b.size(), &names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "sub", std::string(255, 'l'), "$HMRUN"}));
    // A short tail is no entry.
    ASSERT_EQ(hxcopy_listing_names(b.data(), 260 * 3 + 100, &names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a"}));
    ASSERT_EQ(hxcopy_listing_names(nullptr, 0, &names), 0);
    EXPECT_TRUE(names.empty());
    // Names that cannot be entries of one directory.
    std::string slash = listing({"a", "../../etc"});
    EXPECT_EQ(hxcopy_listing_names(slash.data(), slash.size(), &names), -1);
    std::string unterminated(260, 'x');
    EXPECT_EQ(hxcopy_listing_names(unterminated.data(), unterminated.size(), &names), -1);
    EXPECT_TRUE(names.empty());
}

// ---- hxdo

int parse(std::vector<std::string> args, hxdo_args *a, std::string *err)
{
    args.insert(args.begin(), "hxdo");
    std::vector<char *> argv;
    for (std::string &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int rc = hxdo_parse(static_cast<int>(args.size()), argv.data(), a);
    *err = testing::internal::GetCapturedStderr();
    return rc;
}

TEST(HxdoCommandLine, NodeOptionsAndWords)
{
    struct Row {
        std::vector<std::string> args;
        int rc;
        std::string node, line, label, err;
        int timeout;
    } rows[] = {
        {{"n2", "ls", "-l", "/"}, 0, "n2", "ls -l /", "", "", 0},
        {{"n2.example.com", "exit", "3"}, 0, "n2", "exit 3", "", "", 0},
        {{"-n", "n2", "-t", "5", "-o", "out", "echo", "-t", "x"}, 0, "n2", "echo -t x", "", "", 5},
        {{"n2", "-k", "LABEL"}, 0, "n2", "", "LABEL", "", 0},
        {{"n2", "-t", "2147483647", "true"}, 0, "n2", "true", "", "", 2147483647},
        {{"n2", "-n", "n3", "ls"}, HXDO_USAGE_ERROR, "", "", "", "", 0},
        {{"-t", "5", "ls"}, HXDO_USAGE_ERROR, "", "", "", "hxdo: Must specify a node name\n", 0},
        {{"n2", "-k", "LABEL", "ls"}, HXDO_USAGE_ERROR, "", "", "",
         "hxdo: Can not specify -k and a regular command as well\n", 0},
        {{"n2", "-o", "out"}, HXDO_USAGE_ERROR, "", "", "", "", 0},
        {{"n2", "-q", "ls"}, HXDO_USAGE_ERROR, "", "", "", "", 0},
        {{"n2"}, HXDO_USAGE_ERROR, "", "", "", "", 0},
        {{"n2", "-t", "0", "ls"}, HXDO_BAD_TIMEOUT, "", "", "",
         "Invalid timeout with -t : 0. Specify value between 1 and 2147483647\n", 0},
        {{"n2", "-t", "x", "ls"}, HXDO_BAD_TIMEOUT, "", "", "",
         "Invalid timeout with -t : 0. Specify value between 1 and 2147483647\n", 0},
        {{"n2", "-t", "-4", "ls"}, HXDO_BAD_TIMEOUT, "", "", "",
         "Invalid timeout with -t : -4. Specify value between 1 and 2147483647\n", 0},
        {{"n2", "-t", "2147483648", "ls"}, HXDO_BAD_TIMEOUT, "", "", "",
         "Invalid timeout with -t : 0. Specify value between 1 and 2147483647\n", 0},
    };
    for (const Row &r : rows) {
        hxdo_args a;
        std::string err;
        int rc = parse(r.args, &a, &err);
        std::string what = hxdo_join_words(r.args);
        EXPECT_EQ(rc, r.rc) << what;
        EXPECT_EQ(err, r.err) << what;
        if (rc != 0)
            continue;
        EXPECT_EQ(a.node, r.node) << what;
        EXPECT_EQ(hxdo_join_words(a.words), r.line) << what;
        EXPECT_EQ(a.label, r.label) << what;
        EXPECT_EQ(a.timeout_s, r.timeout) << what;
    }
}

TEST(HxdoOutput, StatusLineFirstInTheOutfile)
{
    InDir d;
    char text[] = "remote says\n";
    cmd_output out[1] = {{2, 3, text, 12}};
    std::string file = d.path + "/out";
    // A link left where the outfile goes is removed, not followed.
    ASSERT_EQ(symlink("/etc/hxdo-test-must-not-exist", file.c_str()), 0);
    ASSERT_EQ(setup_cmd_output(file.c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(access("/etc/hxdo-test-must-not-exist", F_OK), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_cmd_output(out, 1, file.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hmtest::slurp(file), "3\nremote says\n");

    // To the terminal: standard error for a failed command, else output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_cmd_output(out, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "remote says\n");
    out[0].status = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_cmd_output(out, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "remote says\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
