// hxverify -P of package files a user writes, on three harness nodes with
// the real configuration daemons and a configured cluster (heartbeats on
// two networks): the shipped master control script validates each file
// on every node of the package with the node's own module scripts. A file
// whose service program and file-system device are missing prints, for
// every node, each error in the validation protocol, closed by the module
// script it belongs to, and the command fails; a package whose program,
// address subnet and external script every node has passes on every node.
// (A file system on a device outside a volume group passes its module's
// validation but not the cluster's storage rules, which want the volume
// group of every file system on a /dev path in a package: the file
// system module's passing values are shown on one node, in
// pkg_module_scripts_test.)
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/support/cmd_nodes.h"
#include "support/text.h"

namespace {

using hmtest::CmdNodes;
using hmtest::CommandResult;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(PackageVerification, MissingProgramAndDeviceAreReportedByEveryNodeAndAGoodFilePasses)
{
    CmdNodes k(3, -1, 2);
    const std::string dir = k.c.node_dir(0);
    ASSERT_EQ("rc=0", k.apply_cluster_file(0, CmdNodes::put(dir + "/cluster.ascii",
                                                            k.cluster_file("verifytest", {0, 1, 2}))));
    const std::string mnt = dir + "/mnt";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    const std::string bad = CmdNodes::put(
        dir + "/bad.conf",
        k.package_file("bad", {0, 1, 2},
                       "module_name hm/service\nmodule_version 1\nmodule_name hm/filesystem\nmodule_version 1\n"
                       "service_name bad_svc\nservice_cmd \"/nonexistent/prog 60\"\n"
                       "fs_name /dev/nosuchdisk\nfs_directory " + mnt + "\n"));
    CommandResult r = k.cmd(0, {"hxverify", "-P", bad});
    EXPECT_NE(0, r.status) << r.output;
    for (int n = 0; n < 3; n++) {
        const std::string host = k.c.hostname(n), hm = k.c.hmconf(n) + "/scripts/hm/";
        EXPECT_TRUE(has(r.output, "On node " + host + ", validation of package bad failed with:\n")) << r.output;
        EXPECT_TRUE(has(r.output, "ERROR: File system device /dev/nosuchdisk is not a block device on node " + host +
                                      "\nERROR: Failed to validate " + hm + "filesystem.sh\n"
                                      "ERROR: The program of service bad_svc, /nonexistent/prog, does not exist or "
                                      "is not executable on node " + host + "\nERROR: Failed to validate " + hm +
                                      "service.sh\n"))
            << r.output;
    }

    const std::string ext = dir + "/ext";
    CmdNodes::put(ext, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(0, chmod(ext.c_str(), 0755));
    const std::string net = k.c.subnet4(0);
    const std::string good = CmdNodes::put(
        dir + "/good.conf",
        k.package_file("good", {0, 1, 2},
                       "module_name hm/service\nmodule_version 1\nmodule_name hm/package_ip\nmodule_version 1\n"
                       "module_name hm/external\nmodule_version 1\nservice_name good_svc\n"
                       "service_cmd \"/bin/sleep 60\"\nip_subnet " + net + "\nip_address " +
                           net.substr(0, net.rfind('.')) + ".77\nexternal_script " + ext + "\n"));
    r = k.cmd(0, {"hxverify", "-P", good});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_FALSE(has(r.output, "ERROR")) << r.output;
    EXPECT_FALSE(has(r.output, "validation of package good failed")) << r.output;
    EXPECT_TRUE(has(r.output, "Use the hxdeploy command to apply the configuration.\n")) << r.output;
}

} // namespace
