// The legacy control-script template: its text, and a filled copy run
// under bash with stand-ins of the cluster's and the volume manager's
// commands (tests/config/pkgconf/control_script_stubs) over a loop device
// holding a real file system.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_tree.h"
#include "config/support/loop_device.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/scratch_run.h"

namespace {

using hmtest::run_command;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ControlScript, TemplateTextOnAFileAndOnStandardOutput) {
  hmtest::ScratchRun scratch("ctlscript");
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.dir();
  std::string path = dir + "/pkg.cntl";
  ASSERT_EQ(cf_write_control_script(path.c_str()), 0);
  std::string text = hmtest::slurp(path);
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 1891);
  EXPECT_EQ(text.rfind("# @(#) A.12.20.00 Date: 01/05/18  $\n", 0), 0u);
  EXPECT_TRUE(has(text, "\n#       HIGH AVAILABILITY PACKAGE CONTROL SCRIPT (template)\n"));
  EXPECT_TRUE(has(text, "\nhmlinux[0]=1 >/dev/null 2>&1\n"));
  EXPECT_TRUE(has(text, "\n. ${HMCONFFILE:=/etc/hxcluster.conf}\nPATH=$HMSBIN:/bin:/sbin:/usr/bin:/usr/sbin\n"));
  EXPECT_TRUE(has(text, "\nlog_file=${HM_SCRIPT_LOG_FILE:-$0.log}\n"));
  hmtest::CommandResult syntax = run_command({"/bin/bash", "-n", path});
  EXPECT_EQ(syntax.status, 0) << syntax.output;

  testing::internal::CaptureStdout();
  EXPECT_EQ(cf_write_control_script(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);

  EXPECT_EQ(cf_write_control_script((dir + "/no/such/dir/pkg.cntl").c_str()), -1);
  EXPECT_EQ(cf_write_control_script("/dev/full"), -1);
}

// A filled copy of the template: one volume group on a loop device, one
// file system on it, one address, one service; the stand-ins in $HMSBIN.
struct FilledScript : ::testing::Test {
  hmtest::ScratchRun scratch{"ctlscript"};  // removed after the unmount below
  std::string dir = scratch.dir();
  std::string state = dir + "/state";
  std::string mnt = dir + "/mnt";
  std::string script = dir + "/pkg1.cntl";
  hmtest::LoopDevice disk{16u << 20};

  FilledScript() {
    mkdir(state.c_str(), 0755);
    mkdir(mnt.c_str(), 0755);
    std::string stubs = dir + "/sbin";
    EXPECT_EQ(run_command({"/bin/cp", "-r", hmtest::source_path("tests/config/pkgconf/control_script_stubs"), stubs})
                  .status,
              0);
    scratch.write_platform_file("HMSBIN=" + stubs + "\n");
    std::ofstream(state + "/pv") << disk.path() << "\n";
    EXPECT_EQ(cf_write_control_script(script.c_str()), 0);
    std::string text = hmtest::slurp(script);
    fill(&text, "#VG[0]=\"\"", "VG[0]=\"vg01\"");
    fill(&text, "#LV[0]=\"\"; FS[0]=\"\"; FS_TYPE[0]=\"\"; FS_MOUNT_OPT[0]=\"\"; FS_UMOUNT_OPT[0]=\"\"; FS_FSCK_OPT[0]=\"\"",
         "LV[0]=\"" + disk.path() + "\"; FS[0]=\"" + mnt +
             "\"; FS_TYPE[0]=\"ext4\"; FS_MOUNT_OPT[0]=\"-o rw\"; FS_UMOUNT_OPT[0]=\"\"; FS_FSCK_OPT[0]=\"\"");
    fill(&text, "#IP[0]=\"\"; SUBNET[0]=\"\"", "IP[0]=\"10.71.0.5\"; SUBNET[0]=\"10.71.0.0\"");
    fill(&text, "#SERVICE_NAME[0]=\"\"", "SERVICE_NAME[0]=\"svc1\"");
    fill(&text, "#SERVICE_CMD[0]=\"\"", "SERVICE_CMD[0]=\"/bin/sleep 1000\"");
    std::ofstream(script, std::ios::trunc) << text;
    chmod(script.c_str(), 0755);
  }
  ~FilledScript() override {
    if (mounted()) run_command({"/bin/umount", mnt});
  }
  static void fill(std::string* text, const std::string& line, const std::string& with) {
    size_t at = text->find("\n" + line + "\n");
    ASSERT_NE(at, std::string::npos) << line;
    text->replace(at + 1, line.size(), with);
  }
  bool mounted() const { return has(hmtest::slurp("/proc/mounts"), " " + mnt + " "); }
  void touch(const char* name) const { std::ofstream(state + "/" + name) << ""; }
  hmtest::CommandResult run(const char* action) {
    return run_command({"/usr/bin/env", "STUB_STATE=" + state, "HMCONFFILE=" + scratch.conf(),
                        "HM_SCRIPT_LOG_FILE=" + dir + "/pkg1.log", "/bin/bash", script, action},
                       60s);
  }
  std::string calls() const { return hmtest::slurp(state + "/calls"); }
  void make_file_system() {
    hmtest::CommandResult mk = run_command({"/sbin/mkfs.ext4", "-q", "-F", disk.path()}, 60s);
    ASSERT_EQ(mk.status, 0) << mk.output;
  }
};

TEST_F(FilledScript, ADiskWithoutReservationsFailsTheStartAndNothingIsMounted) {
  make_file_system();
  touch("pr_enabled");
  touch("sg_fail");
  hmtest::CommandResult r = run("start");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(has(r.output, "ERROR: Function persist_reservation; Failed to reserve LUN: ")) << r.output;
  EXPECT_TRUE(has(r.output, "Package start FAILED at")) << r.output;
  EXPECT_FALSE(has(r.output, "Package start completed")) << r.output;
  EXPECT_FALSE(mounted());
  // Stopped before the volume group, the addresses and the services.
  std::string c = calls();
  EXPECT_TRUE(has(c, "sg_persist -k ")) << c;
  EXPECT_FALSE(has(c, "vgchange -a y")) << c;
  EXPECT_FALSE(has(c, "hxnetset")) << c;
  EXPECT_FALSE(has(c, "hxsvcstart")) << c;
}

TEST_F(FilledScript, AFailedFileSystemCheckEndsTheStartAfterItsUndoSteps) {
  // No file system on the device: the check fails (exit 8).
  hmtest::CommandResult r = run("start");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(has(r.output, "ERROR: Function check_and_mount; Failed to fsck one of the devices.")) << r.output;
  EXPECT_TRUE(has(r.output, "Package start FAILED at")) << r.output;
  EXPECT_FALSE(has(r.output, "Mounting ")) << r.output;
  EXPECT_FALSE(mounted());
  std::string c = calls();
  EXPECT_TRUE(has(c, "vgchange -a y vg01\nvgchange -a n vg01\n")) << c;
  EXPECT_FALSE(has(c, "hxnetset")) << c;
  EXPECT_FALSE(has(c, "hxsvcstart")) << c;
}

TEST_F(FilledScript, StartAndStopWithEveryStepPassing) {
  make_file_system();
  touch("pr_enabled");
  hmtest::CommandResult r = run("start");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "###### Node \"")) << r.output;
  EXPECT_TRUE(has(r.output, "\": Package start completed at ")) << r.output;
  EXPECT_TRUE(mounted());
  std::string c = calls();
  for (const char* call : {"sg_persist --out -G --param-sark=0x70001 /dev/loop", "sg_persist --out -C --param-rk=0x70001",
                           "sg_persist --out -R --param-rk=0x70001 --prout-type=5 /dev/loop", "vgchange -a y vg01",
                           "hxnetset -a -i 10.71.0.5 10.71.0.0"})
    EXPECT_TRUE(has(c, call)) << call << "\n" << c;
  EXPECT_TRUE(has(c, "hxsvcstart svc1 >> " + dir + "/pkg1.log 2>&1 /bin/sleep 1000\n")) << c;

  r = run("stop");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "\": Package halt completed at ")) << r.output;
  EXPECT_FALSE(mounted());
  c = calls();
  size_t stop = c.find("hxsvcstop svc1");
  ASSERT_NE(stop, std::string::npos) << c;
  EXPECT_LT(stop, c.find("hxnetset -r -i 10.71.0.5 10.71.0.0"));
  EXPECT_LT(c.find("hxnetset -r -i"), c.find("vgchange -a n vg01"));
}

}  // namespace
