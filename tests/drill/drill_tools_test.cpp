// The pieces of the rehearsal tools that need no cluster: the command line
// hxonall hands to each node's shell, and the rehearsal package file
// hxdrillprep makes of a primary package's exported file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drill/drill.h"
#include "e2e/support/harness.h"

namespace {

// Every word reaches the program on the far side as it was given, however
// much of it a shell would otherwise read: the line runs through a real
// "sh -c" here, and printf gives the words back one a line.
TEST(DrillTools, HxonallWordsReachTheNodesShellUnread)
{
    const std::vector<std::vector<std::string>> rows = {
        {"plain", "/run/DRxR/r1"},
        {"a b", "  two  blanks "},
        {"it's", "'", "''", "a'b'c"},
        {"$HOME", "${PATH}", "`id`", "$(id)", "a;b", "a|b", "a&&b", ">x", "<x", "*", "?", "~", "#c", "\\n"},
        {"line\nbreak", "tab\there", ""},
    };
    for (const auto &words : rows) {
        SCOPED_TRACE(testing::PrintToString(words));
        std::vector<std::string> argv = {"/bin/sh", "-c", "printf '[%s]\\n' " + drill_shell_words(words)};
        hmtest::CommandResult r = hmtest::run_command(argv);
        std::string want;
        for (const auto &w : words)
            want += "[" + w + "]\n";
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(want, r.output);
    }
}

// A primary's exported file becomes its rehearsal package: named and
// placed on the targets, never started by itself, no fail-fast, and none
// of what the running primary holds (addresses, file systems, volume
// groups, reserved disks) or needs where it runs (dependencies).
TEST(DrillTools, TheRehearsalPackageIsThePrimaryWithoutWhatItHolds)
{
    const std::string primary = "# Package file of p1\n"
                                "package_name p1\n"
                                "module_name hm/basic\n"
                                "module_version 1\n"
                                "module_name hm/failover\n"
                                "module_version 1\n"
                                "module_name hm/package_ip\n"
                                "module_version 1\n"
                                "\n"
                                "package_type failover\n"
                                "node_name n1\n"
                                "node_name n2\n"
                                "auto_run yes\n"
                                "node_fail_fast_enabled yes\n"
                                "  ip_subnet 10.1.2.0\n"
                                "  ip_address 10.1.2.7\n"
                                "service_name app\n"
                                "service_cmd \"/opt/app/bin/run -x\"\n"
                                "service_fail_fast_enabled yes\n"
                                "fs_name /dev/vg1/lv1\n"
                                "fs_directory /srv/app\n"
                                "fs_type ext4\n"
                                "vg vg1\n"
                                "pv /dev/sdc\n"
                                "hm/pr_cntl/pv /dev/sdd\n"
                                "pr_unsupported_disk skip\n"
                                "dependency_name d1\n"
                                "dependency_condition p2 = up\n"
                                "generic_resource_name gr1\n"
                                "pev_app_mode \"dr\"\n";
    EXPECT_EQ("package_name DRxR_7\n"
              "module_name hm/basic\n"
              "module_version 1\n"
              "module_name hm/failover\n"
              "module_version 1\n"
              "module_name hm/package_ip\n"
              "module_version 1\n"
              "node_name n2\n"
              "node_name n3\n"
              "auto_run no\n"
              "node_fail_fast_enabled no\n"
              "package_type failover\n"
              "service_name app\n"
              "service_cmd \"/opt/app/bin/run -x\"\n"
              "service_fail_fast_enabled no\n"
              "pr_unsupported_disk skip\n"
              "generic_resource_name gr1\n"
              "pev_app_mode \"dr\"\n",
              drill_rehearsal_pkg_text(primary, "DRxR_7", {"n2", "n3"}));
    // A file of modules alone still gets its nodes.
    EXPECT_EQ("package_name DRxR_1\nmodule_name hm/basic\nnode_name n2\nauto_run no\nnode_fail_fast_enabled no\n",
              drill_rehearsal_pkg_text("package_name p\nmodule_name hm/basic\n", "DRxR_1", {"n2"}));
}

// Command lines the tools refuse with their usage text or a message,
// before anything is looked up or run.
TEST(DrillTools, MisuseIsRefusedBeforeAnythingRuns)
{
    struct Row {
        int (*run)(int, char **, cl_clogh *);
        std::vector<std::string> words;
        const char *says;
    };
    const std::vector<Row> rows = {
        {hxonall_run, {"hxonall"}, "usage: hxonall"},
        {hxonall_run, {"hxonall", "-k", "label"}, "usage: hxonall"},
        {hxdrillprep_run, {"hxdrillprep"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-i"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-e"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-r", "r1"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-i", "in", "-e", "-r", "r1"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-e", "-r", "r1", "extra"}, "usage: hxdrillprep"},
        {hxdrillprep_run, {"hxdrillprep", "-e", "-r", "../r1"}, "Invalid rehearsal id ../r1"},
        {hxdrillprep_run, {"hxdrillprep", "-i", "/nonexistent/input"}, "Unable to read /nonexistent/input"},
        {hxdrillpurge_run, {"hxdrillpurge"}, "usage: hxdrillpurge"},
        {hxdrillpurge_run, {"hxdrillpurge", "r1", "--logs"}, "usage: hxdrillpurge"},
        {hxdrillpurge_run, {"hxdrillpurge", "--log"}, "usage: hxdrillpurge"},
        {hxdrillpurge_run, {"hxdrillpurge", "r1/../x", "--log"}, "Invalid rehearsal id r1/../x"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.words));
        std::vector<std::string> words = r.words;
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        int rc = r.run(int(words.size()), argv.data(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, rc);
        EXPECT_NE(std::string::npos, err.find(r.says)) << err;
    }
}

} // namespace
