// hxshow's command line: the refusal table of the option parser (message
// and usage text, or usage alone), what accepted lines leave in the
// filter, the load-flag word of each option set, when the record is read a
// second time, and the messages of the name checks.
#include <gtest/gtest.h>
#include <stdio.h>

#include <ios>
#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/hxshow.h"
#include "cmd/support/cmd_capture.h"
#include "cmdutils/cf_status.h"
#include "config/support/cf_fixture.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

using hmtest::capture;
using hmtest::Captured;

const std::string kUsage = "usage: hxshow [-v] [-f {table|line}] [-s config]\n"
                           "       [-l {package|cluster|node|group}] [-c cluster_name]\n"
                           "       {[-n node_name]... | [-p package_name]... | [-S site_name]...}\n";

class HxshowArgs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        Cmd_Name = "hxshow";
        cl_flog_clog_handle_setup_fp(&log, &rec, stderr, 0, 0);
    }
    void TearDown() override { view_filter_clear(&f); }

    Captured parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "hxshow");
        view_filter_clear(&f);
        kept = words;
        std::vector<char *> argv = hmtest::argv_of(kept);
        return capture([&] { return parse_args_to_filter(int(kept.size()), argv.data(), &f, &log); });
    }
    std::vector<std::string> names(cl_list2 *l)
    {
        std::vector<std::string> out;
        for (cl_list2_element *e = cl_list2_first(l); e != nullptr; e = cl_list2_next(e))
            out.emplace_back(static_cast<const char *>(cl_list2_element_get_data(e)));
        return out;
    }

    cl_clogh log{};
    flogh rec{};
    view_filter f{};
    std::vector<std::string> kept;
};

TEST_F(HxshowArgs, RefusalsPrintTheirTextThenTheUsage)
{
    struct Row {
        std::vector<std::string> argv;
        std::string message; // "" : the usage text alone
    };
    const Row rows[] = {
        {{"-p", "a", "-l", "node"}, "hxshow: Only a single limit can be specified.\n"},
        {{"-l", "node", "-l", "cluster"}, "hxshow: Only a single limit can be specified.\n"},
        {{"-l", "nodes"}, "hxshow: Illegal limit nodes specified.\n"},
        {{"-n", "a", "-p", "b"}, "hxshow: The \"p\" option may not be used along with \"n\" or \"S\".\n"},
        {{"-p", "b", "-n", "a"}, "hxshow: The \"n\" option may not be used along with \"p\" or \"S\".\n"},
        {{"-n", "a", "-S", "s"}, "hxshow: The \"S\" option may not be used along with \"n\" or \"p\".\n"},
        {{"-S", "s", "-p", "b"}, "hxshow: The \"p\" option may not be used along with \"n\" or \"S\".\n"},
        {{"-l", "cluster", "-n", "a"},
         "hxshow: The \"n\", \"p\" or \"S\" option may not be used along with the cluster \"l\" option.\n"},
        {{"-S", "s", "-l", "cluster"},
         "hxshow: The \"n\", \"p\" or \"S\" option may not be used along with the cluster \"l\" option.\n"},
        {{"-s", "config"},
         "hxshow: The '-s config' option can only be used when '-f line' option has also been specified..\n"},
        {{"-s", "all"}, "hxshow: Illegal scope all specified.\n"},
        {{"-f", "line", "-s", "config", "-s", "config"}, "hxshow: Only a single scope can be specified.\n"},
        {{"-f", "line", "-r", "11.16"},
         "hxshow: The '-f line' option cannot be used with '-r 11.12|A.11.12|11.16|A.11.16 ' option.\n"},
        {{"-r", "A.11.12", "-f", "line"},
         "hxshow: The '-f line' option cannot be used with '-r 11.12|A.11.12|11.16|A.11.16 ' option.\n"},
        {{"-r", "A.11.17"}, "hxshow: Illegal argument for -r option: A.11.17.\n"},
        {{"-f", "xml"}, "hxshow: Illegal format xml specified.\n"},
        {{"-c", "a", "-c", "b"}, "hxshow: Multiple \"c\" options may not be used together.\n"},
        {{"-n", "a", "-"}, "hxshow: Bad option -\n"},
        {{"-c", "-"}, "hxshow: Bad option -\n"},
        {{"-v", "--"}, "hxshow: Bad option --\n"},
        {{"-v", "node1"}, "hxshow: Bad option node1\n"},
        {{"-v", "-v"}, ""},
        {{"-r", "11.12", "-r", "11.16"}, ""},
        {{"-x"}, ""},
    };
    for (const Row &r : rows) {
        Captured c = parse(r.argv);
        std::string line;
        for (const std::string &w : r.argv)
            line += w + " ";
        EXPECT_EQ(1, c.rc) << line;
        if (r.message.empty() && r.argv[0] == "-x")
            EXPECT_EQ(kUsage, c.err.substr(c.err.size() - kUsage.size())) << line << c.err;
        else
            EXPECT_EQ(r.message + kUsage, c.err) << line;
        EXPECT_EQ("", c.out) << line;
    }
    // After the refusals a good line still parses.
    Captured c = parse({"-v", "-f", "line", "-n", "a"});
    EXPECT_EQ(0, c.rc) << c.err;
}

TEST_F(HxshowArgs, AcceptedLinesFillTheFilter)
{
    // A node limit followed by -p ends with the package limit, package a only.
    Captured c = parse({"-l", "node", "-p", "a"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ(VIEW_LIMIT_PACKAGE, f.limit);
    EXPECT_EQ((std::vector<std::string>{"a"}), names(f.packages));
    EXPECT_EQ(1, f.package_count);

    c = parse({"-u", "-u", "-v", "-f", "table", "-f", "line", "-s", "config", "-c", "cl", "-n", "b", "-n", "a"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ(VIEW_VERBOSE | VIEW_VERBOSE2 | VIEW_INTERNAL, f.flags);
    EXPECT_EQ(VIEW_FORMAT_LINE, f.format);
    EXPECT_EQ(VIEW_SCOPE_CONFIG, f.scope);
    EXPECT_STREQ("cl", f.cluster_name);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names(f.nodes));
    EXPECT_EQ(2, f.node_count);
    // The list holds the argument texts themselves.
    EXPECT_EQ(kept[kept.size() - 3].c_str(), static_cast<const char *>(cl_list2_first(f.nodes)->data));

    c = parse({"-r", "11.16", "-S", "east", "-S", "west", "-l", "package"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_STREQ("11.16", f.release);
    EXPECT_EQ(VIEW_LIMIT_PACKAGE, f.limit);
    EXPECT_EQ((std::vector<std::string>{"east", "west"}), names(f.sites));
    EXPECT_EQ("", c.err);
}

TEST_F(HxshowArgs, LoadFlagsPerOptionSet)
{
    struct Row {
        std::vector<std::string> argv;
        int flags;
    };
    const Row rows[] = {
        {{}, 0x41100},
        {{"-f", "line", "-s", "config"}, 0x1100},
        {{"-p", "a"}, 0x41100},
        {{"-l", "node"}, 0x40100},
        {{"-l", "cluster"}, 0x40100},
        {{"-l", "group"}, 0x40100},
        {{"-v"}, 0x17df00},
        {{"-v", "-f", "line"}, 0x1fff00},
        {{"-v", "-f", "line", "-s", "config"}, 0x13ff00},
        {{"-v", "-l", "node"}, 0x61f00},
        {{"-v", "-l", "cluster"}, 0x60f00},
        {{"-v", "-l", "cluster", "-f", "line"}, 0xe1f00},
        {{"-v", "-p", "a", "-f", "line"}, 0x1fff00},
    };
    for (const Row &r : rows) {
        Captured c = parse(r.argv);
        ASSERT_EQ(0, c.rc) << c.err;
        std::string line;
        for (const std::string &w : r.argv)
            line += w + " ";
        EXPECT_EQ(r.flags, hxshow_load_flags(&f)) << line << std::hex << hxshow_load_flags(&f);
    }
}

TEST_F(HxshowArgs, SecondReadOnlyWhenAPackageStatusIsMissing)
{
    cl *c = fx::new_cluster(7, "c7");
    fx::add_node(c, 1, "n1");
    parse({});
    const int flags = hxshow_load_flags(&f);
    c->flags |= CF_CL_NO_PKG_ENTRY;
    EXPECT_EQ(0, hxshow_needs_second_read(&f, flags, c)) << "no packages";
    fx::add_pkg(c, 1, "p1");
    EXPECT_EQ(1, hxshow_needs_second_read(&f, flags, c));
    EXPECT_EQ(0, hxshow_needs_second_read(&f, flags & ~CF_LOAD_PACKAGES, c)) << "no package status asked for";
    c->flags &= ~CF_CL_NO_PKG_ENTRY;
    EXPECT_EQ(0, hxshow_needs_second_read(&f, flags, c)) << "every status loaded";
    c->flags |= CF_CL_NO_PKG_ENTRY;
    parse({"-v"});
    EXPECT_EQ(0, hxshow_needs_second_read(&f, hxshow_load_flags(&f), c)) << "verbose";
    parse({"-f", "line", "-s", "config"});
    EXPECT_EQ(0, hxshow_needs_second_read(&f, hxshow_load_flags(&f), c)) << "configuration only";
    fx::free_cluster(c);
}

TEST_F(HxshowArgs, NameChecksReportEveryBadName)
{
    cl *c = fx::new_cluster(7, "c7");
    fx::add_node(c, 1, "n1");
    fx::add_pkg(c, 1, "p1");
    parse({"-n", "x", "-n", "n1", "-n", "y"});
    Captured r = capture([&] { return validate_filter(c, &f, &log); });
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("hxshow: \"x\" is not a configured node name.\nhxshow: \"y\" is not a configured node name.\n", r.err);
    parse({"-p", "p1"});
    r = capture([&] { return validate_filter(c, &f, &log); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.err);
    // Sites named on a cluster without sites: both messages.
    parse({"-S", "east"});
    r = capture([&] { return validate_filter(c, &f, &log); });
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("hxshow: Sites are not configured on this cluster.\nhxshow: \"east\" is not a configured site name.\n",
              r.err);
    fx::free_cluster(c);
}

} // namespace
