// The configuration commands without nodes: the four option grammars
// (hxverify, hxdeploy, hxpurge, hxexport) as refusal tables, the words
// beside -V, the package reference file and the list of package files,
// the rehearsal id, the confirmation answer, the verification summary as
// golden text, the judging of the consistency checks' outputs on a fixture
// record, and the -P output path of hxexport (a regular file refused before
// any node is asked).
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cmd_checks.h"
#include "cmd/cmd_config_apply.h"
#include "cmd/cmd_config_check.h"
#include "cmd/cmd_config_common.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/cmd_verification_util.h"
#include "cmd/hxexport.h"
#include "cmd/hxpurge.h"
#include "cmd/support/cmd_capture.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "config/discovery/cf_network.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_fixture.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using hmtest::argv_of;
using hmtest::capture;
using hmtest::Captured;

const std::string kVerifyUsage = "usage: hxverify [-v] [-C cluster_ascii_file [-k] ]  \n"
                                 "       [[-p pkg_reference_file] | [-P pkg_ascii_file]...]\n"
                                 "   or: hxverify [-v (1|2)] \n"
                                 "   or: hxverify -V [all] | [cluster] | [package] \n"
                                 "   or: hxverify -V [(cluster|package) -p pkg_name_reference_file] \n";
const std::string kDeployUsage = "usage: hxdeploy [-v] [-C cluster_ascii_file [-k]]  \n"
                                 "       [[-p pkg_reference_file] | [-P pkg_ascii_file]...]\n";
const std::string kPurgeUsage = "usage: hxpurge [-v] [-f] [-c cluster_name] [-p package_name]...\n";
const std::string kExportUsage = "usage: hxexport [-v] [[-K] -c cluster_name] [-p package_name] [output_filename]\n"
                                 "usage: hxexport [-v] [-K]\n";

struct Parsed {
    Captured c;
    cfg_opts cfg;
    purge_opts purge;
    export_opts exp;
};

Parsed parse(const std::string &cmd, std::vector<std::string> words)
{
    Cmd_Name = cmd.c_str();
    words.insert(words.begin(), "/usr/sbin/" + cmd);
    std::vector<char *> v = argv_of(words);
    const int argc = int(words.size());
    Parsed p;
    p.c = capture([&] {
        if (cmd == "hxverify")
            return hxverify_parse(argc, v.data(), &p.cfg);
        if (cmd == "hxdeploy")
            return hxdeploy_parse(argc, v.data(), &p.cfg);
        if (cmd == "hxpurge")
            return hxpurge_parse(argc, v.data(), &p.purge);
        return hxexport_parse(argc, v.data(), &p.exp);
    });
    free(rehearsal_id);
    rehearsal_id = nullptr;
    return p;
}

struct GrammarRow {
    std::string cmd;
    std::vector<std::string> words;
    int rc;
    std::string message;  // on standard error before the usage text ("" none)
    bool usage;
};

TEST(ConfigCommands, OptionGrammars)
{
    const std::string big(40, 'r');
    const std::vector<GrammarRow> rows = {
        // hxverify: the -v level.
        {"hxverify", {"-v", "3"}, 1, "", true},
        {"hxverify", {"-vx"}, 1, "", true},
        {"hxverify", {"-v2", "-C", "f"}, 0, "", false},
        {"hxverify", {"-v", "-C", "f"}, 0, "", false},
        {"hxverify", {"-v", "-v"}, 1, "", true},
        {"hxverify", {"-C", "a", "-C", "b"}, 1, "", true},
        {"hxverify", {"-P", "a", "-P", "a"}, 1, "hxverify: Package file a has been specified more than once.\n",
         true},
        {"hxverify", {"-P", "a", "-p", "l"}, 1, "", true},
        {"hxverify", {"-C", "f", "-"}, 1, "/usr/sbin/hxverify: Invalid option -.\n", true},
        {"hxverify", {"-C", "f", "--"}, 1, "/usr/sbin/hxverify: Invalid option --.\n", true},
        {"hxverify", {"-C", "f", "extra"}, 1, "", true},
        {"hxverify", {"-f"}, 1, "", true},
        {"hxverify", {"-d"}, 1, "", true},
        {"hxverify", {"-r", "../x"}, 1,
         "hxverify: Invalid rehearsal id ../x: it must begin with a letter or a digit and hold at most 39 letters, "
         "digits, '_', '.' and '-'.\n",
         false},
        {"hxverify", {"-r", big}, 1, "", false},
        {"hxverify", {"-r", "dr.1_a-b", "-C", "f"}, 0, "", false},
        // hxverify -V.
        {"hxverify", {"-V", "all", "-v"}, 1,
         "hxverify: Unsupported option. Options -v and -V are mutually exclusive.\n", true},
        {"hxverify", {"-V", "all", "-C", "f"}, 1, "hxverify: Unsupported option. -C with -V is not supported.\n",
         true},
        {"hxverify", {"-V", "cluster", "-P", "f"}, 1, "hxverify: Unsupported option. -P with -V is not supported.\n",
         true},
        {"hxverify", {"-V", "nodes"}, 1,
         "hxverify: Unsupported option. 'all' or 'cluster' or 'package' is mandatory with -V.\n", true},
        {"hxverify", {"-V", "all", "-p", "r"}, 1, "hxverify: Unsupported option. 'all' with -p is not supported.\n",
         true},
        {"hxverify", {"-V", "package", "-p", "r", "-z"}, 0, "", false},
        {"hxverify", {"-V", "cluster", "extra"}, 1, "hxverify: Unsupported option: extra.\n", true},
        {"hxverify", {"-V", "cluster", "package"}, 1,
         "hxverify: Unsupported option. Options 'cluster' and 'package' are mutually exclusive.\n", true},
        // hxdeploy.
        {"hxdeploy", {}, 1, "", true},
        {"hxdeploy", {"-t", "-C", "f"}, 1, "-t is only supported with -N\n", true},
        {"hxdeploy", {"-N", "n", "-C", "f"}, 1, "", true},
        {"hxdeploy", {"-C", "f", "-N", "n"}, 1, "", true},
        {"hxdeploy", {"-N", "n", "-P", "f"}, 1, "", true},
        {"hxdeploy", {"-k", "-N", "n"}, 1, "", true},
        {"hxdeploy", {"-N", "n", "-k"}, 1, "", true},
        {"hxdeploy", {"-N", "n", "-t"}, 0, "", false},
        {"hxdeploy", {"-P", "a", "-P", "a"}, 1, "hxdeploy: Package file a has been specified more than once.\n",
         true},
        {"hxdeploy", {"-P", "a", "-p", "l"}, 1, "", true},
        {"hxdeploy", {"-C", "f", "-f", "-f"}, 1, "", true},
        {"hxdeploy", {"-C", "f", "-F", "-F"}, 1, "", true},
        {"hxdeploy", {"-C", "f", "-K"}, 1, "", true},
        {"hxdeploy", {"-C", "f", "-"}, 1, "/usr/sbin/hxdeploy: Bad option -\n", true},
        {"hxdeploy", {"-C", "f", "x"}, 1, "", true},
        {"hxdeploy", {"-r", "..", "-P", "f"}, 1, "", false},
        {"hxdeploy", {"-C", "f", "-f", "-F", "-v", "-z", "-I", "-k"}, 0, "", false},
        // hxpurge.
        {"hxpurge", {"-p", "a", "-p", "b", "-p", "a"}, 1, "hxpurge: Package a has been specified more than once.\n",
         true},
        {"hxpurge", {"-c", "x", "-c", "y"}, 1, "", true},
        {"hxpurge", {"-f", "-f"}, 1, "", true},
        {"hxpurge", {"-M", "m"}, 1, "", true},
        {"hxpurge", {"word"}, 1, "", true},
        {"hxpurge", {"-c", "x", "--"}, 1, "/usr/sbin/hxpurge: Bad option --\n", true},
        {"hxpurge", {"-v", "-f", "-c", "x", "-p", "a"}, 0, "", false},
        // hxexport.
        {"hxexport", {"-v", "file"}, 1, "hxexport: Illegal verbosity level file specified.\n", true},
        {"hxexport", {"-v", "3"}, 1, "hxexport: Illegal verbosity level 3 specified.\n", true},
        {"hxexport", {"-v"}, 0, "", false},
        {"hxexport", {"-v", "-c", "x", "out"}, 0, "", false},
        {"hxexport", {"-v1", "-p", "pkg"}, 0, "", false},
        {"hxexport", {"a", "b"}, 1, "", true},
        {"hxexport", {"-p", "a", "-P"}, 1, "", true},
        {"hxexport", {"-P", "-p", "a"}, 1, "", true},
        {"hxexport", {"-K", "-K"}, 1, "", true},
        {"hxexport", {"-M", "m"}, 1, "", true},
        {"hxexport", {"-"}, 1, "/usr/sbin/hxexport: Bad option -\n", true},
    };
    for (const GrammarRow &row : rows) {
        std::string shown = row.cmd;
        for (const std::string &w : row.words)
            shown += " " + w;
        SCOPED_TRACE(shown);
        Parsed p = parse(row.cmd, row.words);
        EXPECT_EQ(p.c.rc, row.rc) << p.c.err;
        const std::string usage = row.cmd == "hxverify"   ? kVerifyUsage
                                  : row.cmd == "hxdeploy" ? kDeployUsage
                                  : row.cmd == "hxpurge"  ? kPurgeUsage
                                                          : kExportUsage;
        if (row.usage) {
            ASSERT_GE(p.c.err.size(), usage.size()) << p.c.err;
            EXPECT_EQ(p.c.err.substr(p.c.err.size() - usage.size()), usage) << p.c.err;
        } else {
            EXPECT_EQ(p.c.err.find("usage:"), std::string::npos) << p.c.err;
        }
        if (!row.message.empty()) {
            EXPECT_EQ(p.c.err.substr(0, row.message.size()), row.message) << p.c.err;
        }
    }

    // What the accepted lines set.
    Parsed p = parse("hxverify", {"-v", "-C", "f"});
    EXPECT_TRUE(p.cfg.verbose);
    EXPECT_EQ(p.cfg.level, 1);
    EXPECT_EQ(p.cfg.cluster_file, "f");
    p = parse("hxverify", {"-v2"});
    EXPECT_EQ(p.cfg.level, 2);
    p = parse("hxexport", {"-v", "0", "-c", "x", "out"});
    EXPECT_EQ(p.exp.level, 0);
    EXPECT_EQ(p.exp.output, "out");
    p = parse("hxexport", {"-p", "pkg"});
    EXPECT_EQ(p.exp.level, 2);
    p = parse("hxexport", {"-K", "-P", "dir"});
    EXPECT_NE(p.c.out.find("The resulting cluster configuration file will not contain a list of cluster aware "
                           "LVM volume groups\n"),
              std::string::npos);
    EXPECT_TRUE(p.exp.all_pkgs);
    EXPECT_EQ(p.exp.output, "dir");
    p = parse("hxdeploy", {"-N", "n", "-t"});
    EXPECT_TRUE(p.cfg.net_test);
    EXPECT_EQ(p.cfg.net_file, "n");
    p = parse("hxpurge", {"-c", "x", "-p", "a", "-p", "b"});
    EXPECT_EQ(p.purge.pkgs, (std::vector<std::string>{"a", "b"}));

    // The 301st -P file is refused.
    std::vector<std::string> many;
    for (int i = 0; i <= CMD_PKG_FILES_MAX; i++) {
        many.push_back("-P");
        many.push_back("f" + std::to_string(i));
    }
    p = parse("hxdeploy", many);
    EXPECT_EQ(p.c.rc, 1);
    EXPECT_NE(p.c.err.find("hxdeploy: More than 300 package files specified.\n"), std::string::npos) << p.c.err;
    many.resize(many.size() - 2);
    EXPECT_EQ(parse("hxdeploy", many).c.rc, 0);
}

TEST(ConfigCommands, RehearsalIds)
{
    const std::string longest(39, 'x');
    for (const char *good : {"a", "Z9", "dr_1.x-y", longest.c_str()})
        EXPECT_EQ(cmd_valid_rehearsal_id(good), 1) << good;
    for (const char *bad : {"", ".", "..", "../x", "_a", "-a", "a/b", "a b", "a'b", "0123456789012345678901234567890123456789"})
        EXPECT_EQ(cmd_valid_rehearsal_id(bad), 0) << bad;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text)
    {
        char buf[] = "/tmp/config_cmds_test.XXXXXX";
        int fd = mkstemp(buf);
        path = buf;
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(ConfigCommands, PackageReferenceFiles)
{
    Cmd_Name = "hxverify";
    std::string names301;
    for (int i = 0; i < 301; i++)
        names301 += "p" + std::to_string(i) + "\n";
    struct Row {
        const char *what;
        std::string text;
        int rc;
        std::vector<std::string> names;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"plain", "a\nb\n", 0, {"a", "b"}, ""},
        {"comments and blanks skipped", "# all of them\n\na\n#b\n\nc\n", 0, {"a", "c"}, ""},
        {"last line without newline", "a\nlast_one", 0, {"a", "last_one"}, ""},
        {"a tab refuses the whole file", "a\nb\tc\nd\n", 1, {},
         "Empty and tab spaces found in the file %s.\nhxverify: The package reference file is supported only with "
         "package names.\n"},
        {"a blank too", "a b\n", 1, {},
         "Empty and tab spaces found in the file %s.\nhxverify: The package reference file is supported only with "
         "package names.\n"},
        {"duplicate", "a\nb\na\n", 1, {},
         "Duplicate package name(s) found in the file %s.\nhxverify: Remove the Duplicate package names and retry.\n"},
        {"empty", "# nothing\n\n", 1, {}, "The file %s is empty.\n"},
        {"301 names", names301, 1, {}, "The file %s lists more than 300 package names.\n"},
        {"300 names", names301.substr(0, names301.rfind("p300")), 0, {}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempFile f(row.text);
        char *names[CMD_PKG_NAMES_MAX] = {};
        int count = -1;
        Captured c = capture([&] { return read_pkg_names_from_file(names, &count, f.path.c_str()); });
        EXPECT_EQ(c.rc, row.rc) << c.err;
        if (row.rc != 0) {
            EXPECT_EQ(count, 0);
            std::string want = row.err;
            size_t at = want.find("%s");
            want.replace(at, 2, f.path);
            EXPECT_EQ(c.err, "hxverify: " + want);
            continue;
        }
        if (!row.names.empty()) {
            ASSERT_EQ(count, int(row.names.size()));
            for (int i = 0; i < count; i++)
                EXPECT_EQ(names[i], row.names[size_t(i)]);
        } else {
            EXPECT_EQ(count, 300);
        }
        free_array(names, count);
    }
    char *names[CMD_PKG_NAMES_MAX] = {};
    int count = -1;
    Captured c = capture([&] { return read_pkg_names_from_file(names, &count, "/nonexistent/ref"); });
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.err, "hxverify: Non-existent file: /nonexistent/ref.\n");
}

TEST(ConfigCommands, PackageFileLists)
{
    Cmd_Name = "hxdeploy";
    std::string lines301;
    for (int i = 0; i < 301; i++)
        lines301 += "/f" + std::to_string(i) + "\n";
    std::vector<std::string> files;
    TempFile good("#c\n/a/p1.conf\n\n/a/p2.conf");
    Captured c = capture([&] { return cmd_read_pkg_file_list(good.path.c_str(), "Nonexistent file:", &files); });
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(files, (std::vector<std::string>{"/a/p1.conf", "/a/p2.conf"}));
    TempFile many(lines301);
    c = capture([&] { return cmd_read_pkg_file_list(many.path.c_str(), "Nonexistent file:", &files); });
    EXPECT_EQ(c.rc, 1);
    EXPECT_TRUE(files.empty());
    EXPECT_NE(c.err.find("names more than 300 package files"), std::string::npos) << c.err;
    TempFile longer(std::string(4096, 'x') + "\n");
    c = capture([&] { return cmd_read_pkg_file_list(longer.path.c_str(), "Nonexistent file:", &files); });
    EXPECT_EQ(c.rc, 1);
    c = capture([&] { return cmd_read_pkg_file_list("/nonexistent/list", "Nonexistent file:", &files); });
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.err, "hxdeploy: Nonexistent file: /nonexistent/list.\n");

    // The package file checks before the reader.
    TempFile empty("");
    for (const auto &[path, want] : {std::pair<std::string, std::string>{"/nonexistent/p.conf",
                                                                         "hxdeploy: Nonexistent package ascii file: "
                                                                         "/nonexistent/p.conf.\n"},
                                     {"/tmp", "hxdeploy: /tmp is not a regular file.\n"},
                                     {empty.path, "hxdeploy: " + empty.path + " is an empty file.\n"}}) {
        const std::string file = path;
        c = capture([&] { return process_package_file(file.c_str(), nullptr, 1, 0, nullptr); });
        EXPECT_EQ(c.rc, 1);
        EXPECT_EQ(c.out, "\n");
        EXPECT_EQ(c.err, want);
    }
}

TEST(ConfigCommands, VerifyOptionWords)
{
    Cmd_Name = "hxverify";
    struct Row {
        std::vector<std::string> words;
        int rc;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"/usr/sbin/hxverify", "-V", "all"}, 0, ""},
        {{"hxverify", "-Vcluster", "-z", "-p", "anything-here"}, 0, ""},
        {{"hxverify", "-V", "package", "-pref"}, 0, ""},
        {{"hxverify", "-V", "all", "cluster"}, 1,
         "hxverify: Unsupported option. Options 'all' and 'cluster' are mutually exclusive.\n"},
        {{"hxverify", "-V", "all", "package"}, 1,
         "hxverify: Unsupported option. Options 'all' and 'package' are mutually exclusive.\n"},
        {{"hxverify", "-V", "x", "-k", "cluster"}, 1,
         "hxverify: Unsupported option: x.\nhxverify: Unsupported option: -k.\n"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> w = row.words;
        std::vector<char *> v = argv_of(w);
        Captured c = capture([&] { return cf_verify_options_ver2(int(w.size()), v.data()); });
        EXPECT_EQ(c.rc, row.rc) << row.words[2];
        EXPECT_EQ(c.err, row.err);
    }
}

TEST(ConfigCommands, ConfirmationAnswers)
{
    struct Row {
        std::string input;
        int dflt;
        int rc;
        int invalid;  // "Invalid answer." lines
    };
    const std::vector<Row> rows = {
        {"y\n", 0, 1, 0},
        {"n\n", 1, 0, 0},
        {"\n", 1, 1, 0},
        {"\n", 0, 0, 0},
        {"", 1, 1, 0},   // end of input: the default
        {"", 0, 0, 0},
        {"yes\ny\n", 0, 1, 1},
        {"yes\n", 0, 0, 1},  // asked again, then the end of input
        {std::string(39, 'y') + "\nn\n", 1, 0, 1},
        // A long line is one invalid answer, not several.
        {std::string(200, 'y') + "\nn\n", 1, 0, 1},
        {"y", 0, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.input.substr(0, 10));
        FILE *in = fmemopen(const_cast<char *>(row.input.data()), row.input.size(), "r");
        if (row.input.empty()) {
            fclose(in);
            in = fopen("/dev/null", "r");
        }
        Captured c = capture([&] { return delete_confirmation(in, "c1", row.dflt); });
        fclose(in);
        EXPECT_EQ(c.rc, row.rc);
        size_t invalid = 0;
        for (size_t at = 0; (at = c.out.find("Invalid answer.\n", at)) != std::string::npos; at++)
            invalid++;
        EXPECT_EQ(invalid, size_t(row.invalid)) << c.out;
        const std::string q = row.dflt ? "\nDelete cluster c1 ([y]/n)? " : "\nDelete cluster c1 anyway (y/[n])? ";
        EXPECT_EQ(c.out.substr(0, q.size()), q);
    }
}

TEST(ConfigCommands, SummaryGoldenText)
{
    cl *c = fx::new_cluster(7, "c1");
    fx::add_node(c, 1, "n1");
    c->verify_counts[CF_LOCK_ERROR_COUNT] = 1;
    c->verify_counts[CF_NET_ERROR_COUNT] = 2;
    c->verify_counts[CF_ERROR_COUNT] = 10;
    c->verify_counts[CF_WARNING_COUNT] = 3;
    pkg *a = fx::add_pkg(c, 1, "pkgA");
    a->error_count = 2;
    a->warning_count = 11;
    fx::add_pkg(c, 2, "a_package_name_as_long_as_the_errors_column");
    const std::string stars(69, '*');
    const std::string cluster_part = stars + "\n     CONSOLIDATED ERROR/WARNING SUMMARY FOR CLUSTER VERIFICATION     \n" +
                                     stars + "\n\n" +
                                     "TOTAL NUMBER OF ERRORS ENCOUNTERED:          13\n"
                                     "  Storage errors(Lock LUN)                   1\n"
                                     "  Network errors                             2\n"
                                     "  Others                                     10\n\n"
                                     "TOTAL NUMBER OF WARNINGS ENCOUNTERED:        3\n\n";
    const std::string pkg_head = "\n" + stars + "\n     CONSOLIDATED ERROR/WARNING SUMMARY FOR PACKAGE VERIFICATION     \n" +
                                 stars + "\n\n" + "PACKAGE NAME                              ERRORS          WARNINGS\n";
    // Every number of the cluster part begins in column 46.
    for (size_t at = 0; at < cluster_part.size();) {
        size_t end = cluster_part.find('\n', at);
        std::string line = cluster_part.substr(at, end - at);
        if (!line.empty() && isdigit(static_cast<unsigned char>(line.back()))) {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[45])) && line[44] == ' ') << line;
        }
        at = end + 1;
    }

    Captured got = capture([&] {
        cf_print_summary(c, "all", nullptr, 0);
        return 0;
    });
    EXPECT_EQ(got.out, cluster_part + pkg_head +
                           "pkgA                                       2              11\n"
                           "a_package_name_as_long_as_the_errors_column0               0\n");
    got = capture([&] {
        cf_print_summary(c, "cluster", nullptr, 0);
        return 0;
    });
    EXPECT_EQ(got.out, cluster_part);
    // A listed name the record lacks shows 1 error.
    std::string n1 = "pkgA", n2 = "missing";
    char *names[] = {n1.data(), n2.data()};
    got = capture([&] {
        cf_print_summary(c, "package", names, 2);
        return 0;
    });
    EXPECT_EQ(got.out, pkg_head +
                           "pkgA                                       2              11\n"
                           "missing                                    1               0\n");
    // Without packages and without a list, no package part.
    cl *bare = fx::new_cluster(8, "c2");
    got = capture([&] {
        cf_print_summary(bare, "all", nullptr, 0);
        return 0;
    });
    EXPECT_EQ(got.out.find("PACKAGE"), std::string::npos);
    fx::free_cluster(bare);
    fx::free_cluster(c);
}

cmd_output result(int node, int status, const std::string &text)
{
    cmd_output o{};
    o.node_id = node;
    o.status = status;
    o.output = static_cast<char *>(hm_alloc(text.size() + 1));
    memcpy(o.output, text.data(), text.size());
    o.output_length = int(text.size());
    return o;
}

TEST(ConfigCommands, CheckOutputsJudged)
{
    struct Row {
        const char *what;
        int check;  // 0 files, 1 volume groups, 2 master script
        int error_mode;
        std::vector<cmd_output> out;
        int rc;
        uint32_t errors, warnings;
        std::vector<std::string> logged;  // texts the log must hold
    };
    std::vector<Row> rows;
    rows.push_back({"files equal", 0, 1, {result(1, 0, "WARNING: w\n")}, 0, 0, 0, {}});
    rows.push_back({"files differ, error mode", 0, 1, {result(1, 1, "ERROR: a\nERROR: b\nnote ERROR: c\n")}, -1, 2, 0,
                    {"Differences were found in one or more files listed in L\n"}});
    rows.push_back({"files differ, warning mode", 0, 0, {result(1, 1, "ERROR: a\n")}, -1, 0, 0,
                    {"Differences were found in one or more files listed in L\n"}});
    rows.push_back({"comparison unable", 0, 1, {result(1, 2, "")}, -1, 0, 0,
                    {"Command 'LINE' exited with status 2\n", "ERROR: Unable to check consistency of all files listed "
                                                              "in L\n"}});
    rows.push_back({"unknown node id", 0, 1, {result(9, 0, "ERROR: x\n")}, -1, 0, 0,
                    {"Result of node id 9, which is not in the cluster\n"}});
    rows.push_back({"protection on both", 1, 1, {result(1, 0, CMD_CHECK_HOSTTAGS), result(2, 0, CMD_CHECK_HOSTTAGS)},
                    0, 0, 0, {}});
    rows.push_back({"protection off on n2", 1, 1,
                    {result(1, 0, CMD_CHECK_HOSTTAGS), result(2, 0, "tags {hosttags = 0}")}, -1, 1, 0,
                    {"ERROR: On node n2, volume group activation protection is not enabled. \n"}});
    rows.push_back({"protection with a newline is not the exact text", 1, 0,
                    {result(1, 0, CMD_CHECK_HOSTTAGS "\n")}, -1, 0, 0,
                    {"WARNING: On node n1, volume group activation protection is not enabled. \n"}});
    rows.push_back({"master script markers", 2, 1,
                    {result(1, 0, "n1: ERROR: x\nWARNING: y\nplain\n\nERROR: WARNING: both\n")}, 0, 2, 1, {}});
    rows.push_back({"master script status", 2, 1, {result(1, 3, "")}, -1, 0, 0,
                    {"Command 'LINE' exited with status 3\n"}});
    // A NUL inside the reported length ends the text.
    cmd_output cut = result(1, 0, std::string("ERROR: one\n\0ERROR: two\n", 24));
    rows.push_back({"text cut at a NUL", 2, 1, {cut}, 0, 1, 0, {}});
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        cl *c = fx::new_cluster(7, "c1");
        fx::add_node(c, 1, "n1");
        fx::add_node(c, 2, "n2");
        std::string logged;
        cl_clogh log{};
        flogh out{};
        FILE *f = tmpfile();
        cl_flog_clog_handle_setup_fp(&log, &out, f, 0, 3);
        int rc = row.check == 0   ? cmd_judge_file_consistency(c, row.out.data(), int(row.out.size()), row.error_mode,
                                                               "LINE", "L", &log)
                 : row.check == 1 ? cmd_judge_vg_protection(c, row.out.data(), int(row.out.size()), row.error_mode,
                                                            "/etc/lvm/lvm.conf", &log)
                                  : cmd_judge_cluster_params(c, row.out.data(), int(row.out.size()), "LINE", &log);
        fflush(f);
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            logged.append(buf, n);
        fclose(f);
        EXPECT_EQ(rc, row.rc) << logged;
        EXPECT_EQ(c->verify_counts[CF_ERROR_COUNT], row.errors);
        EXPECT_EQ(c->verify_counts[CF_WARNING_COUNT], row.warnings);
        for (const std::string &t : row.logged)
            EXPECT_NE(logged.find(t), std::string::npos) << t << "\n" << logged;
        for (cmd_output &o : row.out)
            hm_free(o.output);
        fx::free_cluster(c);
    }
}

// The module checks' node operations, recorded: each remote run's words
// and nodes; every write and run succeeds on every node named.
struct McsRuns {
    std::vector<std::vector<std::string>> argv, nodes;
};
McsRuns *mcs_runs = nullptr;

int mcs_write(cl *, const char *, const char *, const char *, size_t, cl_clogh *)
{
    return 0;
}

int mcs_write_all(cl *, const char *const *, int, const char *, const char *, size_t, cl_clogh *)
{
    return 0;
}

int mcs_exec(cl *c, const char *const *names, int count, char *const argv[], char *const[], int, cmd_output **out,
             int *out_count, cl_clogh *)
{
    std::vector<std::string> words, nodes(names, names + count);
    for (int i = 0; argv[i] != nullptr; i++)
        words.push_back(argv[i]);
    mcs_runs->argv.push_back(words);
    mcs_runs->nodes.push_back(nodes);
    *out = static_cast<cmd_output *>(hm_alloc(sizeof(cmd_output) * size_t(count > 0 ? count : 1)));
    for (int i = 0; i < count; i++) {
        cf_node *n = cf_lookup_node_by_name(c, names[i]);
        (*out)[i] = cmd_output{n != nullptr ? int(ntohl(n->node.node_id)) : 0, 0, nullptr, 0};
    }
    *out_count = count;
    return 0;
}

// Without a batch each package's environment file is removed right after
// its run; in a batch the runs come first, and the files go together when
// it ends: one removal per set of package nodes.
TEST(ConfigCommands, ModuleChecksRemoveTheirFilesTogether)
{
    cl *c = fx::new_cluster(7, "c1");
    for (uint32_t n = 1; n <= 3; n++)
        fx::add_node(c, n, ("n" + std::to_string(n)).c_str());
    const std::vector<std::vector<uint32_t>> nodes_of = {{1, 2}, {2, 3}, {1, 2}};
    std::vector<pkg *> pkgs;
    for (size_t i = 0; i < nodes_of.size(); i++) {
        const std::string name = "p" + std::to_string(i + 1);
        pkg *p = fx::add_pkg(c, uint32_t(i + 1), name.c_str(), BCONFIG_PKG_MODULAR);
        snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "/etc/hx/mcs.sh");
        p->attributes = yo_map_create();
        yo_map_set(p->attributes, "package_name", yo_string_create(name.c_str()));
        uint32_t order = 1;
        for (uint32_t n : nodes_of[i])
            fx::add_pkg_node(p, n, order++);
        pkgs.push_back(p);
    }
    McsRuns runs;
    mcs_runs = &runs;
    const cf_mcs_node_ops ops = {mcs_write, mcs_exec, mcs_write_all};
    cf_set_mcs_node_ops_for_test(&ops);
    hmtest::LogCapture log;
    int begun = 0, failed = 0;

    EXPECT_EQ(cf_validate_package(c, pkgs[0], 0, &begun, &failed, 0, nullptr), 0);
    ASSERT_EQ(runs.argv.size(), 2u);
    EXPECT_EQ(runs.argv[0][0], "/bin/sh");
    EXPECT_EQ(runs.argv[1], (std::vector<std::string>{"/bin/rm", runs.argv[0][3]}));
    EXPECT_EQ(runs.nodes[1], (std::vector<std::string>{"n1", "n2"}));

    runs = McsRuns();
    {
        cmd_env_file_batch batch(c, nullptr);
        for (pkg *p : pkgs)
            EXPECT_EQ(cf_validate_package(c, p, 0, &begun, &failed, 0, nullptr), 0);
        ASSERT_EQ(runs.argv.size(), 3u);
        for (const auto &words : runs.argv)
            EXPECT_EQ(words[0], "/bin/sh");
    }
    ASSERT_EQ(runs.argv.size(), 5u);
    EXPECT_EQ(runs.argv[3], (std::vector<std::string>{"/bin/rm", runs.argv[0][3], runs.argv[2][3]}));
    EXPECT_EQ(runs.nodes[3], (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(runs.argv[4], (std::vector<std::string>{"/bin/rm", runs.argv[1][3]}));
    EXPECT_EQ(runs.nodes[4], (std::vector<std::string>{"n2", "n3"}));
    EXPECT_EQ(log.count("Successfully removed /var/tmp/master_control_script_env."), 4);
    EXPECT_EQ(failed, 0);

    cf_set_mcs_node_ops_for_test(nullptr);
    mcs_runs = nullptr;
    fx::free_cluster(c);
}

// The packages named hxpurge may delete under smart quorum: one that
// carries "sitecontroller_genres" must stay, and a cluster without that
// resource gets its own message rather than a silent refusal.
TEST(ConfigCommands, SmartQuorumCarriers)
{
    Cmd_Name = "hxpurge";
    const std::string no_entry = "hxpurge: Unable to delete the packages. \nSmart quorum is enabled, but the cluster "
                                 "has no sitecontroller_genres\ngeneric resource for it.\n";
    const std::string last = "hxpurge: Unable to delete the packages. \nDeleting the package would result in "
                             "deletion of the sitecontroller_genres\ngeneric resource used by the cluster for the "
                             "smart quorum feature.\nConfigure sitecontroller_genres in another package or disable "
                             "smart quorum\nto delete this package.\n";
    struct Row {
        const char *what;
        const char *resource;               // the generic resource's name (null: no list at all)
        std::vector<std::string> carriers;  // the packages that use it
        std::vector<std::string> names;     // the packages to delete
        int rc;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"no generic resources", nullptr, {}, {"a"}, -1, no_entry},
        {"others only", "other_genres", {"a"}, {"a"}, -1, no_entry},
        {"one carrier stays", CMD_PURGE_SC_GENRES, {"a", "b"}, {"a"}, 0, ""},
        {"another package", CMD_PURGE_SC_GENRES, {"a"}, {"b"}, 0, ""},
        {"every carrier named", CMD_PURGE_SC_GENRES, {"a", "b"}, {"b", "a"}, -1, last},
        {"no carrier left", CMD_PURGE_SC_GENRES, {}, {"a"}, -1, last},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        cl *c = fx::new_cluster(7, "c1");
        if (row.resource != nullptr) {
            c->genres = yo_list_create();
            yo *g = yo_map_create();
            yo_set_string(g, "genres_name", row.resource);
            yo *pkgs = yo_map_set(g, "pkgs", yo_list_create());
            for (const std::string &p : row.carriers) {
                yo *e = yo_map_create();
                yo_set_string(e, "pkg_name", p.c_str());
                yo_list_append(pkgs, e);
            }
            yo_list_append(c->genres, g);
        }
        Captured got = capture([&] { return verify_smart_quorum_sc_resource(c, row.names, nullptr); });
        EXPECT_EQ(got.rc, row.rc);
        EXPECT_EQ(got.err, row.err);
        fx::free_cluster(c);
    }
}

TEST(ConfigCommands, ExportPathRoom)
{
    std::string path;
    EXPECT_EQ(hxexport_pkg_path("/d", "p", &path), 0);
    EXPECT_EQ(path, "/d/p.ascii");
    const std::string dir(4096 - 8, 'd');  // dir + "/p.ascii" is 4096 bytes: no room for the NUL
    EXPECT_EQ(hxexport_pkg_path(dir, "p", &path), -1);
    EXPECT_EQ(hxexport_pkg_path(dir.substr(1), "p", &path), 0);
    EXPECT_EQ(path.size(), 4095u);

    // -P to a regular file is refused before any node is asked.
    TempFile regular("x");
    Parsed p = parse("hxexport", {"-P", regular.path});
    ASSERT_EQ(p.c.rc, 0) << p.c.err;
    Captured c = capture([&] { return hxexport_run(p.exp, "/usr/sbin/hxexport", nullptr); });
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.err, "/usr/sbin/hxexport: Unable to open directory " + regular.path + ", Not a directory.\n");
}

} // namespace
