// The shipped master control script and module scripts on a harness node
// (its own /etc names its $HMCONF, where the harness installs them as the
// system does), run with environment files as the configuration commands
// and the package manager give them; no cluster daemon runs, so nothing
// here adds an address or starts a service (the multi-node tests do).
//  - validate: for every module, a table of attribute values, each with
//    the ERROR lines the configuration commands read and the closing
//    "Failed to validate" line of its script, and the values that pass;
//    the modules whose platform this node lacks (LVM, the site
//    controller, VMware) refuse to validate and to start, naming what is
//    missing;
//  - start and stop: the order of the scripts, the unwinding of a start
//    that fails, the bounds of hxpkgstart -m and -e, the abort and the
//    symmetric halt of hxpkgstop, all with recording scripts (a site's
//    module script and the package's external scripts);
//  - hxpkgenv -s: the order of the scripts of the shipped modules;
//  - an environment file someone else could have written is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/pkg_control.h"
#include "support/text.h"

namespace {

using hmtest::CommandResult;
using hmtest::TestCluster;
using hmtest::lines_of;

bool write_file(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::trunc) << text;
    return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), 0, 0) == 0;
}

// The lines of text that begin with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(text))
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

// text with every {key} replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string> &values)
{
    for (const auto &[k, v] : values)
        for (size_t at; (at = text.find("{" + k + "}")) != std::string::npos;)
            text.replace(at, k.size() + 2, v);
    return text;
}

class ModuleScripts : public ::testing::Test {
protected:
    TestCluster c{1};
    std::string dir = c.node_dir(0) + "/t";
    std::string hmconf = c.hmconf(0);
    std::string mcs = c.hmconf(0) + "/scripts/mscripts/master_control_script.sh";
    std::map<std::string, std::string> values;

    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_TRUE(hmtest::set_script_sbin(c, 0));
        values = {{"node", c.hostname(0)}, {"hm", hmconf + "/scripts/hm"}, {"dir", dir}};
    }
    // Runs the node's master control script with op and an environment
    // file of text (placeholders filled) and the variables env.
    CommandResult mcs_run(const std::string &op, const std::string &text,
                          std::map<std::string, std::string> env = {})
    {
        static int seq = 0;
        const std::string file = dir + "/env." + std::to_string(++seq);
        EXPECT_TRUE(write_file(file, fill(text, values), 0600));
        return c.run(0, {mcs, op, file}, std::chrono::seconds(60), env);
    }
    // A script of the test that appends "<name> <action>" to dir/record,
    // and fails that action when dir/fail.<name>.<action> exists.
    std::string recorder(const std::string &name)
    {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(write_file(path,
                               "#!/bin/bash\n"
                               "echo \"" + name + " $1\" >> '" + dir + "/record'\n"
                               "[ ! -e '" + dir + "/fail." + name + ".'\"$1\" ]\n",
                               0755));
        return path;
    }
    std::string record() { return hmtest::slurp(dir + "/record"); }
    void fail(const std::string &name, const std::string &action)
    {
        std::ofstream(dir + "/fail." + name + "." + action).close();
    }
    // hxnetset, hxsvcstart and hxsvcstop of the node's $HMSBIN as programs
    // that append their command line to dir/record and fail a call when
    // dir/fail.<command line> exists.
    void recording_commands()
    {
        for (const std::string p : {"hxnetset", "hxsvcstart", "hxsvcstop"}) {
            const std::string path = c.node_dir(0) + "/sbin/" + p;
            unlink(path.c_str());
            ASSERT_TRUE(write_file(path,
                                   "#!/bin/bash\n"
                                   "echo \"" + p + " $*\" >> '" + dir + "/record'\n"
                                   "[ ! -e '" + dir + "/fail." + p + " '\"$*\" ]\n",
                                   0755));
        }
    }
};

struct ValidateCase {
    const char *what;
    const char *env;               // the module's attributes
    const char *script;            // the module script of the case
    std::vector<const char *> errors;  // every ERROR line but the closing one
    std::vector<const char *> continued = {};  // lines continuing an error
};

TEST_F(ModuleScripts, ValidationOfEveryModuleInTheLineProtocol)
{
    ASSERT_TRUE(write_file(dir + "/ext_ok", "#!/bin/sh\nexit 0\n", 0755));
    ASSERT_TRUE(write_file(dir + "/ext_no", "#!/bin/sh\necho 'ERROR: not on this node'\nexit 1\n", 0755));
    ASSERT_TRUE(write_file(dir + "/ext_writable", "#!/bin/sh\nexit 0\n", 0775));
    ASSERT_EQ(0, mkdir((dir + "/mnt").c_str(), 0755));
    values["subnet"] = c.subnet4(0);
    values["in"] = c.subnet4(0).substr(0, c.subnet4(0).rfind('.')) + ".77";
    values["subnet6"] = c.addr6(0).substr(0, c.addr6(0).rfind(':') + 1);
    values["in6"] = c.addr6(0).substr(0, c.addr6(0).rfind(':') + 1) + "77";
    const std::vector<ValidateCase> cases = {
        {"services whose programs are there: a path, one found through PATH, a quoted one",
         "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"/bin/sleep 10\"\nSERVICE_NAME[1]=\"s2\"\n"
         "SERVICE_CMD[1]=\"sleep 10\"\nSERVICE_RESTART[1]=\"unlimited\"\nSERVICE_NAME[2]=\"s3\"\n"
         "SERVICE_CMD[2]=\"'/bin/true' x\"\nSERVICE_RESTART[2]=\"3\"\nSERVICE_HALT_TIMEOUT[2]=\"4294\"\n",
         "service", {}},
        {"a service whose program is missing, and values out of their forms",
         "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"/nonexistent/prog -x\"\nSERVICE_NAME[1]=\"s2\"\n"
         "SERVICE_CMD[1]=\"true\"\nSERVICE_RESTART[1]=\"often\"\nSERVICE_FAIL_FAST_ENABLED[1]=\"maybe\"\n"
         "SERVICE_HALT_TIMEOUT[1]=\"4295\"\nSERVICE_NAME[2]=\"s3\"\n",
         "service",
         {"ERROR: The program of service s1, /nonexistent/prog, does not exist or is not executable on node {node}",
          "ERROR: Service s2: service_restart \"often\" is none, unlimited or a number",
          "ERROR: Service s2: service_fail_fast_enabled \"maybe\" is yes or no",
          "ERROR: Service s2: service_halt_timeout \"4295\" is a number of seconds up to 4294",
          "ERROR: Service s3 has no command (service_cmd)"}},
        {"addresses on this node's subnets, IPv4 and IPv6, and one of a subnet this node does not reach",
         "IP_SUBNET[0]=\"{subnet}\"\nIP_ADDRESS[0]=\"{in}\"\nIP_SUBNET[1]=\"{subnet6}\"\nIP_ADDRESS[1]=\"{in6}\"\n"
         "IP_SUBNET[2]=\"10.99.0.0\"\nIP_SUBNET_NODE[2]=\"elsewhere\"\nIP_SUBNET[3]=\"10.99.0.0\"\n"
         "IP_ADDRESS[3]=\"10.99.0.5\"\n",
         "package_ip", {}},
        {"addresses that are none, outside their subnet, of the other family, of a subnet not here",
         "IP_SUBNET[0]=\"{subnet}\"\nIP_ADDRESS[0]=\"10.1.2.300\"\nIP_SUBNET[1]=\"{subnet}\"\n"
         "IP_ADDRESS[1]=\"10.99.0.5\"\nIP_SUBNET[2]=\"{subnet}\"\nIP_ADDRESS[2]=\"{in6}\"\n"
         "IP_SUBNET[3]=\"10.99.0.0\"\nIP_ADDRESS[3]=\"10.99.0.5\"\nIP_SUBNET[4]=\"{subnet6}\"\n"
         "IP_ADDRESS[4]=\"fd00::1::2\"\nIP_SUBNET[5]=\"10.99.0\"\n",
         "package_ip",
         {"ERROR: Subnet \"10.99.0\" of the package is not an IPv4 or IPv6 address",
          "ERROR: Relocatable address \"10.1.2.300\" is not an IPv4 or IPv6 address",
          "ERROR: Relocatable address 10.99.0.5 is not in its subnet {subnet}/24",
          "ERROR: Relocatable address {in6} and its subnet {subnet} are of different families",
          "ERROR: Subnet 10.99.0.0 of address 10.99.0.5 is not configured on node {node}",
          "ERROR: Relocatable address \"fd00::1::2\" is not an IPv4 or IPv6 address"}},
        {"a file system on a block device with its mount point here",
         "FS_NAME[0]=\"/dev/loop0\"\nFS_DIRECTORY[0]=\"{dir}/mnt\"\nFS_TYPE[0]=\"ext4\"\n", "filesystem", {}},
        {"file systems whose device, mount point or type this node lacks",
         "FS_NAME[0]=\"/dev/nosuchdisk\"\nFS_DIRECTORY[0]=\"{dir}/mnt\"\nFS_NAME[1]=\"/dev/loop0\"\n"
         "FS_DIRECTORY[1]=\"mnt\"\nFS_NAME[2]=\"/dev/loop0\"\nFS_DIRECTORY[2]=\"{dir}/none\"\n"
         "FS_TYPE[2]=\"nosuchfs\"\nFS_UMOUNT_RETRY_COUNT=\"x\"\n",
         "filesystem",
         {"ERROR: fs_umount_retry_count \"x\" is not a number",
          "ERROR: File system device /dev/nosuchdisk is not a block device on node {node}",
          "ERROR: Mount point \"mnt\" of /dev/loop0 is not an absolute path",
          "ERROR: Mount point {dir}/none of /dev/loop0 is not a directory on node {node}",
          "ERROR: File system type nosuchfs of /dev/loop0 is not known on node {node} (/proc/filesystems, "
          "mount.nosuchfs)"}},
        {"volume groups on a node without LVM", "VG[0]=\"vg01\"\nVG[1]=\"vg02\"\nVGCHANGE_CMD=\"vgchange -a ey\"\n",
         "volume_group",
         {"ERROR: Volume groups vg01 vg02 of package p1 cannot be used on node {node}, which lacks:"},
         {"    the LVM command vgchange", "    the LVM command vgs",
          "    the kernel's device-mapper (/dev/mapper/control)"}},
        {"the volume group module without volume groups", "VGCHANGE_CMD=\"vgchange -a ey\"\n", "volume_group", {}},
        {"generic resources of both evaluation types with criteria",
         "GENERIC_RESOURCE_NAME[0]=\"r1\"\nGENERIC_RESOURCE_EVALUATION_TYPE[0]=\"during_package_start\"\n"
         "GENERIC_RESOURCE_NAME[1]=\"r2\"\nGENERIC_RESOURCE_EVALUATION_TYPE[1]=\"before_package_start\"\n"
         "GENERIC_RESOURCE_UP_CRITERIA[1]=\">= 5\"\n",
         "resource", {}},
        {"generic resources whose evaluation type or up criterion is of no form",
         "GENERIC_RESOURCE_NAME[0]=\"r1\"\nGENERIC_RESOURCE_EVALUATION_TYPE[0]=\"sometimes\"\n"
         "GENERIC_RESOURCE_NAME[1]=\"r2\"\nGENERIC_RESOURCE_UP_CRITERIA[1]=\"=> 5\"\n"
         "GENERIC_RESOURCE_NAME[2]=\"r3\"\nGENERIC_RESOURCE_UP_CRITERIA[2]=\"> 2147483648\"\n",
         "resource",
         {"ERROR: Generic resource r1: evaluation type \"sometimes\" is during_package_start or before_package_start",
          "ERROR: Generic resource r2: up criterion \"=> 5\" is an operator (==, !=, <, >, <=, >=) and a number "
          "from 1 to 2147483647",
          "ERROR: Generic resource r3: up criterion \"> 2147483648\" is an operator (==, !=, <, >, <=, >=) and a "
          "number from 1 to 2147483647"}},
        {"external scripts that are trusted and pass", "EXTERNAL_SCRIPT[0]=\"{dir}/ext_ok\"\n", "external", {}},
        {"external scripts that are relative, writable by others, missing, or fail their own validate",
         "EXTERNAL_PRE_SCRIPT[0]=\"ext_ok\"\nEXTERNAL_PRE_SCRIPT[1]=\"{dir}/ext_writable\"\n"
         "EXTERNAL_PRE_SCRIPT[2]=\"{dir}/missing\"\nEXTERNAL_PRE_SCRIPT[3]=\"{dir}/ext_no\"\n",
         "external_pre",
         {"ERROR: External script \"ext_ok\" is not an absolute path",
          "ERROR: External script {dir}/ext_writable: {dir}/ext_writable must be owned by root and writable by root "
          "only (owner 0, mode 775)",
          "ERROR: External script {dir}/missing does not exist or is not executable on node {node}",
          "ERROR: not on this node", "ERROR: External script {dir}/ext_no failed to validate"}},
        {"a site controller package", "SC_SITE[0]=\"east\"\n", "sc",
         {"ERROR: Package p1 is a site controller package (hm/sc): node {node} has no site controller manager, "
          "which moves a workload of packages between sites; this Hexmoor release does not include it"}},
        {"VMware disks", "VMDK_FILE_NAME[0]=\"[ds1] vm/disk1.vmdk\"\nDATASTORE_NAME[0]=\"ds1\"\n", "vmfs",
         {"ERROR: VMware disks [ds1] vm/disk1.vmdk of package p1 cannot be attached on node {node}: it needs the "
          "VMware vSphere layer that attaches virtual disks through the ESXi host or vCenter server, which this "
          "Hexmoor release does not include"}},
        {"the VMware module without disks", "", "vmfs", {}},
    };
    for (const ValidateCase &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string env = std::string("PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/") +
                                k.script + ".sh\"\n" + k.env;
        CommandResult r = mcs_run("validate", env, {{"HM_COMMAND", "hxverify"}});
        std::vector<std::string> want;
        for (const char *e : k.errors)
            want.push_back(fill(e, values));
        if (!want.empty())
            want.push_back(fill(std::string("ERROR: Failed to validate {hm}/") + k.script + ".sh", values));
        EXPECT_EQ(want, lines_with(r.output, "ERROR:")) << r.output;
        EXPECT_EQ(want.empty() ? 0 : 1, r.status) << r.output;
        std::vector<std::string> continued;
        for (const char *l : k.continued)
            continued.push_back(l);
        EXPECT_EQ(continued, lines_with(r.output, "    ")) << r.output;
        // Nothing else: the commands read every line.
        EXPECT_EQ(want.size() + continued.size(), lines_of(r.output).size()) << r.output;
    }

    // Every module together: each script runs, the faulty ones close their
    // errors, the others pass.
    CommandResult r = mcs_run("validate",
                              "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/volume_group.sh\"\n"
                              "OPERATION_SEQUENCE[1]=\"$HMCONF/scripts/hm/service.sh\"\n"
                              "OPERATION_SEQUENCE[2]=\"{dir}/missing_module.sh\"\nVG[0]=\"vg01\"\n"
                              "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"true\"\n",
                              {{"HM_COMMAND", "hxverify"}});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::vector<std::string>(
                  {fill("ERROR: Volume groups vg01 of package p1 cannot be used on node {node}, which lacks:", values),
                   fill("ERROR: Failed to validate {hm}/volume_group.sh", values),
                   fill("ERROR: Module script {dir}/missing_module.sh does not exist or is not executable on node "
                        "{node}",
                        values),
                   fill("ERROR: Failed to validate {dir}/missing_module.sh", values)}),
              lines_with(r.output, "ERROR:"))
        << r.output;
}

// A start of a module whose platform this node lacks fails naming what is
// missing; its halt has nothing to undo.
TEST_F(ModuleScripts, TheModulesOfMissingPlatformsRefuseTheStart)
{
    struct Case {
        const char *script, *env, *error, *warning;
    };
    const std::vector<Case> cases = {
        {"volume_group", "VG[0]=\"vg01\"\n",
         "ERROR: Volume groups vg01 of package p1 cannot be activated on node {node}, which lacks:",
         "WARNING: Node {node} has no LVM: volume groups vg01 cannot be active here, nothing to deactivate"},
        {"sc", "SC_SITE[0]=\"east\"\n",
         "ERROR: Package p1 is a site controller package (hm/sc): node {node} has no site controller manager, which "
         "moves a workload of packages between sites; this Hexmoor release does not include it",
         "WARNING: No site controller manager runs on node {node}: nothing to halt for hm/sc"},
        {"vmfs", "VMDK_FILE_NAME[0]=\"[ds1] d.vmdk\"\n",
         "ERROR: VMware disks [ds1] d.vmdk of package p1 cannot be attached on node {node}: it needs the VMware "
         "vSphere layer that attaches virtual disks through the ESXi host or vCenter server, which this Hexmoor "
         "release does not include",
         "WARNING: No VMware disk of package p1 can be attached on node {node}: nothing to detach"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        const std::string env = std::string("PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/") +
                                k.script + ".sh\"\n" + k.env;
        CommandResult r = mcs_run("start", env, {{"HM_PACKAGE", "p1"}});
        EXPECT_EQ(1, r.status) << r.output;
        const std::vector<std::string> errors = lines_with(r.output, "ERROR: ");
        ASSERT_EQ(1u, errors.size()) << r.output;
        EXPECT_EQ(fill(k.error, values), errors[0]);
        EXPECT_TRUE(r.output.find(fill(std::string("]: ERROR: Package p1: start {hm}/") + k.script +
                                           ".sh failed (exit 1)\n",
                                       values)) != std::string::npos)
            << r.output;
        r = mcs_run("stop", env, {{"HM_PACKAGE", "p1"}});
        EXPECT_EQ(0, r.status) << r.output;
        EXPECT_EQ(std::vector<std::string>({fill(k.warning, values)}), lines_with(r.output, "WARNING: "));
    }
}

// The modules of several steps (the addresses of hm/package_ip through
// hxnetset, the services of hm/service through hxsvcstart and hxsvcstop,
// here recording programs that fail a call when told) take back what a
// start that fails part way did, last first, and a halt takes every step
// back, last first, even past a failure.
TEST_F(ModuleScripts, TheStepsOfAModuleAreTakenBackLastFirst)
{
    ASSERT_NO_FATAL_FAILURE(recording_commands());
    const std::string addresses = "IP_SUBNET[0]=\"10.9.0.0\"\nIP_ADDRESS[0]=\"10.9.0.1\"\n"
                                  "IP_SUBNET[1]=\"10.9.0.0\"\nIP_ADDRESS[1]=\"10.9.0.2\"\n"
                                  "IP_SUBNET[2]=\"10.9.0.0\"\nIP_ADDRESS[2]=\"10.9.0.3\"\n";
    const std::string services = "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"true\"\n"
                                 "SERVICE_NAME[1]=\"s2\"\nSERVICE_CMD[1]=\"true\"\n"
                                 "SERVICE_NAME[2]=\"s3\"\nSERVICE_CMD[2]=\"true\"\n";
    const struct {
        const char *what, *script;
        const std::string &env;
        const char *op, *fail;  // the call made to fail, or none
        int status;
        const char *record;
    } cases[] = {
        {"a start failing at the third address", "package_ip", addresses, "start", "hxnetset -a -i 10.9.0.3 10.9.0.0",
         1,
         "hxnetset -a -i 10.9.0.1 10.9.0.0\nhxnetset -a -i 10.9.0.2 10.9.0.0\nhxnetset -a -i 10.9.0.3 10.9.0.0\n"
         "hxnetset -r -i 10.9.0.2 10.9.0.0\nhxnetset -r -i 10.9.0.1 10.9.0.0\n"},
        {"a start failing at the first address", "package_ip", addresses, "start", "hxnetset -a -i 10.9.0.1 10.9.0.0",
         1, "hxnetset -a -i 10.9.0.1 10.9.0.0\n"},
        {"a halt past a failing removal", "package_ip", addresses, "stop", "hxnetset -r -i 10.9.0.2 10.9.0.0", 1,
         "hxnetset -r -i 10.9.0.3 10.9.0.0\nhxnetset -r -i 10.9.0.2 10.9.0.0\nhxnetset -r -i 10.9.0.1 10.9.0.0\n"},
        {"a start failing at the third service", "service", services, "start", "hxsvcstart -r 0 s3 true", 1,
         "hxsvcstart -r 0 s1 true\nhxsvcstart -r 0 s2 true\nhxsvcstart -r 0 s3 true\n"
         "hxsvcstop s2\nhxsvcstop s1\n"},
        {"a halt", "service", services, "stop", nullptr, 0, "hxsvcstop s3\nhxsvcstop s2\nhxsvcstop s1\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        unlink((dir + "/record").c_str());
        const std::string fail_file = k.fail != nullptr ? dir + "/fail." + k.fail : "";
        if (k.fail != nullptr)
            std::ofstream(fail_file).close();
        const std::string env = std::string("PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/") +
                                k.script + ".sh\"\n" + k.env;
        const std::string reason = std::string(k.op) == "stop" ? "user_halt" : "none";
        CommandResult r = mcs_run(k.op, env, {{"HM_PACKAGE", "p1"}, {"HM_HALT_REASON", reason}});
        EXPECT_EQ(k.status, r.status) << r.output;
        EXPECT_EQ(k.record, record()) << r.output;
        if (k.fail != nullptr)
            unlink(fail_file.c_str());
    }
}

TEST_F(ModuleScripts, TheEnvironmentFileMustBeRootsAlone)
{
    const std::string env = dir + "/env.shared";
    ASSERT_TRUE(write_file(env, "PACKAGE_NAME=\"p1\"\n", 0620));
    CommandResult r = c.run(0, {mcs, "validate", env});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("ERROR: The package environment file " + env +
                  " must be owned by root and writable by root only (owner 0, mode 620)\n",
              r.output);
    ASSERT_EQ(0, symlink(env.c_str(), (dir + "/env.link").c_str()));
    ASSERT_EQ(0, chmod(env.c_str(), 0600));
    r = c.run(0, {mcs, "validate", dir + "/env.link"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("ERROR: Package environment file \"" + dir + "/env.link\" not found\n", r.output);
    // The same file, its own: it passes (no module has a script).
    r = c.run(0, {mcs, "validate", env});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", r.output);
}

// Three modules: the package's external_pre script A, a site module's
// script M, the package's external script B.
class Sequence : public ModuleScripts {
protected:
    std::string env;
    void SetUp() override
    {
        ModuleScripts::SetUp();
        const std::string a = recorder("A"), m = recorder("M"), b = recorder("B");
        env = "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/external_pre.sh\"\n"
              "OPERATION_SEQUENCE[1]=\"" + m + "\"\nOPERATION_SEQUENCE[2]=\"$HMCONF/scripts/hm/external.sh\"\n"
              "EXTERNAL_PRE_SCRIPT[0]=\"" + a + "\"\nEXTERNAL_SCRIPT[0]=\"" + b + "\"\n";
    }
    CommandResult run(const std::string &op, std::map<std::string, std::string> vars = {})
    {
        vars["HM_PACKAGE"] = "p1";
        vars["HM_HALT_REASON"] = op == "stop" ? "user_halt" : "none";
        unlink((dir + "/record").c_str());
        return mcs_run(op, env, vars);
    }
};

TEST_F(Sequence, AStartThatFailsAtTheThirdModuleStopsTheFirstTwoInReverse)
{
    fail("B", "start");
    CommandResult r = run("start");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ("A start\nM start\nB start\nM stop\nA stop\n", record()) << r.output;
    // The package's log names each step and the module that failed.
    std::vector<std::string> steps;
    for (const std::string &l : lines_of(r.output))
        if (size_t at = l.find("]: "); at != std::string::npos && l.find(" master_control_script.sh[") != std::string::npos)
            steps.push_back(l.substr(at + 3));
    EXPECT_EQ(std::vector<std::string>({"Package p1: start begins (halt reason none)",
                                        fill("Package p1: start {hm}/external_pre.sh", values),
                                        fill("Package p1: start {dir}/M", values),
                                        fill("Package p1: start {hm}/external.sh", values),
                                        fill("ERROR: Package p1: start {hm}/external.sh failed (exit 1)", values),
                                        fill("Package p1: stop {dir}/M", values),
                                        fill("Package p1: stop {hm}/external_pre.sh", values),
                                        "Package p1: start ends with status 1"}),
              steps)
        << r.output;
    // Each line carries the node and the time the run's reader takes.
    std::vector<hmtest::ScriptRun> runs = hmtest::read_script_runs(r.output);
    ASSERT_EQ(1u, runs.size()) << r.output;
    EXPECT_EQ("start", runs[0].action);
    EXPECT_EQ(c.hostname(0), runs[0].host);
    EXPECT_EQ(1, runs[0].rc);
    EXPECT_EQ("none", runs[0].reason);
    EXPECT_LE(runs[0].start, runs[0].end);
}

// A change of a running package's configuration, as the package manager
// runs it: the master control script with "reconfigure", the environment
// the package started with in $HMRUN/.mcs_env.<package>. Addresses and
// services follow the change (here recording programs); what cannot change
// while the package runs is refused with 18, the package's environment
// then left as it was.
TEST_F(ModuleScripts, AReconfigurationAppliesWhatChangedAndRefusesTheRest)
{
    ASSERT_NO_FATAL_FAILURE(recording_commands());
    const std::string b = recorder("B");
    const std::string ip_svc = "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/package_ip.sh\"\n"
                               "OPERATION_SEQUENCE[1]=\"$HMCONF/scripts/hm/service.sh\"\n";
    const std::string before = ip_svc +
                               "IP_SUBNET[0]=\"10.9.0.0\"\nIP_ADDRESS[0]=\"10.9.0.1\"\n"
                               "IP_SUBNET[1]=\"10.9.0.0\"\nIP_ADDRESS[1]=\"10.9.0.2\"\n"
                               "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"true\"\n"
                               "SERVICE_NAME[1]=\"s2\"\nSERVICE_CMD[1]=\"true\"\n"
                               "SERVICE_NAME[2]=\"s3\"\nSERVICE_CMD[2]=\"true\"\n";
    // .2 and s2 removed, .3 and s4 added, s3's command changed; s1 and .1
    // as they were (and a value of no script, the halt time-out of s1).
    const std::string after = ip_svc +
                              "IP_SUBNET[0]=\"10.9.0.0\"\nIP_ADDRESS[0]=\"10.9.0.1\"\n"
                              "IP_SUBNET[1]=\"10.9.0.0\"\nIP_ADDRESS[1]=\"10.9.0.3\"\n"
                              "SERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"true\"\nSERVICE_HALT_TIMEOUT[0]=\"20\"\n"
                              "SERVICE_NAME[1]=\"s3\"\nSERVICE_CMD[1]=\"true 3\"\n"
                              "SERVICE_NAME[2]=\"s4\"\nSERVICE_CMD[2]=\"true\"\nSERVICE_RESTART[2]=\"unlimited\"\n";
    const std::string applied = "hxnetset -r -i 10.9.0.2 10.9.0.0\nhxnetset -a -i 10.9.0.3 10.9.0.0\n"
                                "hxsvcstop s3\nhxsvcstop s2\nhxsvcstart -r 0 s3 true 3\nhxsvcstart -R s4 true\n";
    const std::string fs = "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/filesystem.sh\"\n"
                           "FS_NAME[0]=\"/dev/loop7\"\nFS_TYPE[0]=\"ext4\"\nFS_UMOUNT_OPT[0]=\"\"\n";
    const std::string ext = "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/external.sh\"\n"
                            "EXTERNAL_SCRIPT[0]=\"" + b + "\"\n";
    const struct {
        const char *what;
        std::string before, after;  // "" before: no environment of a start
        const char *fail;           // the call made to fail, or none
        int status;
        std::string record;
        const char *error;  // in an ERROR line of the output, or none
    } cases[] = {
        {"addresses and services added, removed and changed", before, after, nullptr, 0, applied, nullptr},
        {"the same configuration once more", after, after, nullptr, 0, "", nullptr},
        {"an added service that does not start", before, after, "hxsvcstart -R s4 true", 18,
         applied + "hxsvcstop s3\n", "Service s4 of package p1 not started"},
        {"an added address that is not added", before, after, "hxnetset -a -i 10.9.0.3 10.9.0.0", 18,
         "hxnetset -r -i 10.9.0.2 10.9.0.0\nhxnetset -a -i 10.9.0.3 10.9.0.0\n",
         "reconfigure {hm}/package_ip.sh failed (exit 1)"},
        {"a file system's mount point", fs + "FS_DIRECTORY[0]=\"/srv/a\"\n",
         fs + "FS_DIRECTORY[0]=\"/srv/b\"\n", nullptr, 18, "",
         "fs_directory of module hm/filesystem cannot change while the package runs"},
        {"a file system's unmount options, read at the halt", fs + "FS_DIRECTORY[0]=\"/srv/a\"\n",
         fs + "FS_DIRECTORY[0]=\"/srv/a\"\nFS_UMOUNT_OPT[0]=\"-l\"\n", nullptr, 0, "", nullptr},
        {"a package variable the external scripts read", ext + "PEV_LIMIT=\"1\"\n", ext + "PEV_LIMIT=\"2\"\n",
         nullptr, 18, "", "pev_limit of module hm/external cannot change"},
        {"a package variable removed", ext + "PEV_LIMIT=\"1\"\n", ext, nullptr, 18, "",
         "pev_limit of module hm/external cannot change"},
        {"a module added", before, after + "OPERATION_SEQUENCE[2]=\"$HMCONF/scripts/hm/resource.sh\"\n", nullptr,
         18, "", "its modules changed"},
        {"no environment of a start", "", after, nullptr, 18, "", "no environment of its start on this node"},
    };
    const std::string previous = c.hmrun(0) + "/.mcs_env.p1";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        unlink((dir + "/record").c_str());
        unlink(previous.c_str());
        if (!k.before.empty()) {
            ASSERT_TRUE(write_file(previous, fill(k.before, values), 0600));
        }
        const std::string fail_file = k.fail != nullptr ? dir + "/fail." + k.fail : "";
        if (k.fail != nullptr)
            std::ofstream(fail_file).close();
        CommandResult r = mcs_run("reconfigure", k.after, {{"HM_PACKAGE", "p1"}});
        EXPECT_EQ(k.status, r.status) << r.output;
        EXPECT_EQ(k.record, record()) << r.output;
        // The ERROR lines, the package log's own with their time in front.
        std::vector<std::string> errors;
        for (const std::string &l : lines_of(r.output))
            if (l.find("ERROR: ") != std::string::npos)
                errors.push_back(l);
        if (k.error != nullptr) {
            const std::string want = fill(k.error, values);
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](const std::string &l) { return l.find(want) != std::string::npos; }))
                << r.output;
        } else {
            EXPECT_TRUE(errors.empty()) << r.output;
        }
        // What the package now runs with: the new configuration once
        // applied, else the one it had.
        if (!k.before.empty()) {
            EXPECT_EQ(fill(k.status == 0 ? k.after : k.before, values), hmtest::slurp(previous));
        }
        if (k.fail != nullptr)
            unlink(fail_file.c_str());
    }
}

struct RunCase {
    const char *what;
    const char *op;
    std::map<std::string, std::string> vars;  // {M} and {B}: the scripts
    std::vector<std::string> fail;            // "<name> <action>" made to fail
    int status;
    const char *record;
};

// The rows run in order on one node: what a start ran is what the next
// symmetric halt finds.
TEST_F(Sequence, StartAndHaltAsTheCommandsBoundThem)
{
    const std::map<std::string, std::string> scripts = {{"M", dir + "/M"},
                                                        {"B", hmconf + "/scripts/hm/external.sh"}};
    const std::vector<RunCase> cases = {
        {"a start runs every module in order", "start", {}, {}, 0, "A start\nM start\nB start\n"},
        {"a halt runs them in reverse", "stop", {}, {}, 0, "B stop\nM stop\nA stop\n"},
        {"a halt carries on past a failing module", "stop", {}, {"M stop"}, 1, "B stop\nM stop\nA stop\n"},
        {"an abort on failure stops the halt there", "stop", {{"HM_ABORT_HALT_ON_FAILURE", "yes"}}, {"B stop"}, 16,
         "B stop\n"},
        {"no abort when the command says no", "stop", {{"HM_ABORT_HALT_ON_FAILURE", "no"}}, {"B stop"}, 1,
         "B stop\nM stop\nA stop\n"},
        {"-m: from a module's script on", "start", {{"HM_MODULE_SCRIPT", "{M}"}}, {}, 0, "M start\nB start\n"},
        {"-e: up to, not including, a module's script", "start", {{"HM_EXCLUDE_MODULE_SCRIPT", "{B}"}}, {}, 0,
         "A start\nM start\n"},
        {"-s after -e: the halt stops what the start ran", "stop", {{"HM_SYMMETRIC_HALT", "yes"}}, {}, 0,
         "M stop\nA stop\n"},
        {"a plain halt stops every module", "stop", {}, {}, 0, "B stop\nM stop\nA stop\n"},
        {"-m naming no script of the package runs nothing", "start", {{"HM_MODULE_SCRIPT", "/no/such.sh"}}, {}, 1,
         ""},
    };
    for (const RunCase &k : cases) {
        SCOPED_TRACE(k.what);
        for (const std::string &f : k.fail)
            fail(f.substr(0, 1), f.substr(2));
        std::map<std::string, std::string> vars;
        for (const auto &[n, v] : k.vars)
            vars[n] = fill(v, scripts);
        CommandResult r = run(k.op, vars);
        EXPECT_EQ(k.status, r.status) << r.output;
        EXPECT_EQ(k.record, record()) << r.output;
        for (const std::string &f : k.fail)
            unlink((dir + "/fail." + f.substr(0, 1) + "." + f.substr(2)).c_str());
    }
}

TEST_F(ModuleScripts, TheScriptsOfModulesInTheOrderTheTemplateWrites)
{
    const std::string hm = hmconf + "/scripts/hm/";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"hm/basic", "hm/failover"}, ""},
        {{"hm/service", "hm/basic", "hm/package_ip"}, hm + "package_ip.sh\n" + hm + "service.sh\n"},
        {{"hm/generic_resource", "hm/filesystem"}, hm + "filesystem.sh\n" + hm + "resource.sh\n"},
        {{"hm/default"},
         hm + "external_pre.sh\n" + hm + "volume_group.sh\n" + hm + "filesystem.sh\n" + hm + "package_ip.sh\n" + hm +
             "external.sh\n" + hm + "service.sh\n" + hm + "resource.sh\n"},
    };
    const std::string pkgenv = c.lbin(0) + "/hxpkgenv";
    for (const auto &[modules, scripts] : cases) {
        std::vector<std::string> argv = {pkgenv, "-s"};
        argv.insert(argv.end(), modules.begin(), modules.end());
        CommandResult r = c.run(0, argv);
        EXPECT_EQ(0, r.status) << r.output;
        EXPECT_EQ(scripts, r.output) << modules[0];
    }
    CommandResult r = c.run(0, {pkgenv, "-s", "hm/service", "hm/nosuch", "../hm/basic"});
    EXPECT_EQ(1, r.status);
    const std::vector<std::string> errors = lines_with(r.output, "ERROR: ");
    ASSERT_EQ(3u, errors.size()) << r.output;
    EXPECT_NE(std::string::npos, errors[0].find(hmconf + "/modules/hm/nosuch does not exist")) << r.output;
    EXPECT_EQ("ERROR: The module file of hm/nosuch cannot be read on this node", errors[1]);
    EXPECT_EQ("ERROR: Invalid module name \"../hm/basic\"", errors[2]);

    // A package file written without an operation sequence runs the
    // scripts of its modules in that order.
    ASSERT_TRUE(write_file(dir + "/svc_prog", "#!/bin/sh\nexit 0\n", 0755));
    r = mcs_run("validate",
                "PACKAGE_NAME=\"p1\"\nMODULE_NAME[0]=\"hm/basic\"\nMODULE_NAME[1]=\"hm/service\"\n"
                "MODULE_NAME[2]=\"hm/volume_group\"\nSERVICE_NAME[0]=\"s1\"\nSERVICE_CMD[0]=\"/nonexistent\"\n"
                "VG[0]=\"vg01\"\n",
                {{"HM_COMMAND", "hxverify"}});
    EXPECT_EQ(1, r.status);
    const std::vector<std::string> closing = lines_with(r.output, "ERROR: Failed to validate");
    EXPECT_EQ(std::vector<std::string>({"ERROR: Failed to validate " + hm + "volume_group.sh",
                                        "ERROR: Failed to validate " + hm + "service.sh"}),
              closing)
        << r.output;
}

} // namespace
