// Disk groups checked by the storage product's tool $HMSBIN/hxgroupprobe,
// played by tests/config/pkgconf/dg_tool/hxgroupprobe: its command line,
// its exit status, its findings counted on packages, and the names that
// are refused before it runs.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_tree.h"
#include "config/support/pkg_verify_world.h"

namespace {

using pvtest::World;

struct Tool {
  hmtest::AdfTree tree;
  std::string args = tree.root() + "/args";
  std::string output = tree.root() + "/output";
  Tool() {
    tree.set_var("HMSBIN", hmtest::source_path("tests/config/pkgconf/dg_tool"));
    setenv("HXGROUPPROBE_ARGS", args.c_str(), 1);
    setenv("HXGROUPPROBE_OUTPUT", output.c_str(), 1);
    say("");
    exit_with(0);
  }
  ~Tool() {
    unsetenv("HXGROUPPROBE_ARGS");
    unsetenv("HXGROUPPROBE_OUTPUT");
    unsetenv("HXGROUPPROBE_EXIT");
  }
  void say(const std::string& text) { std::ofstream(output, std::ios::trunc) << text; }
  void exit_with(int status) { setenv("HXGROUPPROBE_EXIT", std::to_string(status).c_str(), 1); }
  // The arguments of the last run (none when it did not run), then cleared.
  std::vector<std::string> argv() {
    std::vector<std::string> v;
    std::ifstream in(args);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    unlink(args.c_str());
    return v;
  }
};

int run(World& w, int flags) {
  w.log.clear();
  errno = 0;
  return verify_all_package_dgs(w.c, flags, nullptr);
}

TEST(DiskGroups, CommandLineNamesEachGroupWithThePackagesNodes) {
  Tool t;
  World w(3);
  pkg* a = w.add(1, "A", 0, {2, 9, 1});  // node 9 is not in the record
  pkg* b = w.add(2, "B", 0, {3});
  pkg* c = w.add(3, "C", 0, {1});
  w.attrs(a, "vxvm_dg:\n  - dg01\n  - dg02\n");
  w.attrs(b, "vxvm_dg:\n  - \"dg 3; touch x\"\n");
  w.attrs(c, "vg:\n  - vg01\n");
  using V = std::vector<std::string>;
  const std::string tool = hmtest::source_path("tests/config/pkgconf/dg_tool") + "/hxgroupprobe";
  tool_log_level = 3;
  tool_log_file = "/var/log/cmd.log";
  EXPECT_EQ(run(w, CF_STORAGE_VERBOSE), 0);
  EXPECT_EQ(t.argv(), (V{tool, "-d", "dg01", "-n", "n2", "-n", "n1", "-d", "dg02", "-n", "n2", "-n", "n1", "-d",
                         "dg 3; touch x", "-n", "n3", "-v", "-D", "3", "-O", "/var/log/cmd.log"}));
  EXPECT_EQ(access("x", F_OK), -1) << "no shell read the name";
  EXPECT_EQ(w.log.count("Found 2 disk groups in package A to verify\n"), 1);
  EXPECT_EQ(w.log.count("Checking package disk groups\n"), 1);
  tool_log_level = 0;
  tool_log_file = nullptr;

  // Once a package is marked only marked packages count.
  b->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w, 0), 0);
  EXPECT_EQ(t.argv(), (V{tool, "-d", "dg 3; touch x", "-n", "n3", "-D", "0"}));
  // No disk group: nothing runs.
  w.attrs(b, "vg:\n  - vg02\n");
  b->flags |= CF_PKG_MODIFIED;
  EXPECT_EQ(run(w, 0), 0);
  EXPECT_TRUE(t.argv().empty());
  EXPECT_EQ(w.log.count("Checking package disk groups"), 0);
}

TEST(DiskGroups, ExitStatusAndFindingsOnPackages) {
  Tool t;
  World w;
  pkg* a = w.add(1, "A");
  pkg* b = w.add(2, "B");
  w.attrs(a, "vxvm_dg:\n  - dg00\n");
  w.attrs(b, "vxvm_dg:\n  - dg01\n");
  t.say("checking\nERROR: Disk Group dg01 is not imported.\nWARNING: disk Groups: dg00 seems slow\n"
        "error: Group dg01 lower case is no finding\nERROR: nothing named here\n");
  t.exit_with(2);
  zoption = 1;
  EXPECT_EQ(run(w, CF_STORAGE_REPORT), 2);
  zoption = 0;
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(w.log.count("Disk group consistency check failed: No such file or directory\n"), 1);
  EXPECT_EQ(w.log.count("ERROR: Disk Group dg01 is not imported.\n"), 1) << "every line is logged";
  EXPECT_EQ(b->error_count, 1);
  EXPECT_EQ(b->warning_count, 0);
  EXPECT_EQ(a->error_count, 0);
  EXPECT_EQ(a->warning_count, 1);
  EXPECT_EQ(pvtest::texts(b->lists[CF_PKG_ERRORS]), (std::vector<std::string>{"ERROR: Disk Group dg01 is not imported."}));
  EXPECT_EQ(pvtest::texts(w.c->errors),
            (std::vector<std::string>{"Disk group consistency check failed: No such file or directory+"}));
  // Without the report flag the lines are only logged.
  EXPECT_EQ(run(w, 0), 2);
  EXPECT_EQ(b->error_count, 1);
  // Through the storage checks the status is the failure's errno.
  t.exit_with(0);
  EXPECT_EQ(cf_verify_all_package_storage(w.c, CF_STORAGE_CHECK_DGS, nullptr, nullptr), 0);
  t.exit_with(5);
  EXPECT_EQ(cf_verify_all_package_storage(w.c, CF_STORAGE_CHECK_DGS, nullptr, nullptr), -1);
  EXPECT_EQ(errno, 5);
}

TEST(DiskGroups, NamesThatWouldReadAsOptionsAreRefused) {
  Tool t;
  World w;
  pkg* a = w.add(1, "A");
  w.attrs(a, "vxvm_dg:\n  - dg01\n  - \"-n\"\n");
  zoption = 1;
  EXPECT_EQ(run(w, 0), EINVAL);
  zoption = 0;
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(t.argv().empty()) << "the tool does not run";
  EXPECT_EQ(w.log.count("ERROR: Disk group -n of package A cannot begin with '-'.\n"), 1);
  EXPECT_EQ(pvtest::texts(a->lists[CF_PKG_ERRORS]).size(), 1u);
}

TEST(DiskGroups, ToolThatCannotRun) {
  Tool t;
  t.tree.set_var("HMSBIN", t.tree.root() + "/none");
  World w;
  w.attrs(w.add(1, "A"), "vxvm_dg:\n  - dg01\n");
  EXPECT_EQ(run(w, 0), ENOENT);
  EXPECT_EQ(w.log.count("Disk group consistency check failed: No such file or directory\n"), 1);
}

TEST(DiskGroups, GroupNamedByALine) {
  struct Row {
    const char* line;
    int named, error;
    const char* dg;
  } rows[] = {
      {"ERROR: Disk Group dg01 is not imported\n", 1, 1, "dg01"},
      {"ERROR: Group dg01.\n", 1, 1, "dg01"},
      {"warning: DiskGroup: dg02 slow", 1, 0, "dg02"},
      {"WARNING:Groups\tdg03\tx", 1, 0, "dg03"},
      {"Error: Group dg01", 0, 0, ""},
      {"ERROR: no group here", 0, 0, ""},
      {"ERROR: Group", 0, 0, ""},
      {"ERROR: Group .", 0, 0, ""},
      {"INFO: Group dg01", 0, 0, ""},
      {"", 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char dg[64] = "x";
    int error = -1;
    EXPECT_EQ(get_dg_name(r.line, dg, sizeof dg, &error), r.named);
    EXPECT_STREQ(dg, r.dg);
    if (r.named) {
      EXPECT_EQ(error, r.error);
    }
  }
  char small[4];
  int error = 0;
  EXPECT_EQ(get_dg_name("ERROR: Group longname", small, sizeof small, &error), 1);
  EXPECT_STREQ(small, "lon");
}

}  // namespace
