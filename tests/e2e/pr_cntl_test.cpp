// The module scripts of hm/pr_cntl as shipped (pr_cntl.sh, and pr_util.sh
// as hxreservd runs it) on harness nodes n1, n2 of a three-node cluster
// with the real configuration daemon and an applied cluster (not started),
// so that hxshow gives each node its reservation key; the nodes share pretend disks of the
// sg_persist stand-in (tests/e2e/support/pr_disks.h). The package's
// control-script environment is a file the test writes, as the package
// configuration would give it. What is compared is the disks' state
// itself: whose keys are registered and who holds the reservation.
#include <unistd.h>

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "e2e/support/pr_disks.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

class PrCntlNodes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int n = 0; n < 2; n++) {
            const std::string sbin = k.c.node_dir(n) + "/sbin";
            disks.install(k.c, n, sbin);
            ASSERT_EQ(0, symlink(hmtest::bin("hxshow").c_str(), (sbin + "/hxshow").c_str()));
        }
        ASSERT_EQ("rc=0", k.apply_cluster_file(0, CmdNodes::put(k.c.node_dir(0) + "/cluster.ascii",
                                                                   k.cluster_file("prtest", {0, 1, 2}))));
        for (int n = 0; n < 2; n++) {
            key[n] = node_key(n);
            ASSERT_FALSE(key[n].empty()) << n;
        }
        ASSERT_NE(key[0], key[1]);
        for (const char *d : {"/dev/pr_a", "/dev/pr_b"})
            disks.add(d);
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- sg_persist calls\n%s\n", disks.calls().c_str());
    }
    // The node's key as its line-format status gives it ("0x...").
    std::string node_key(int n)
    {
        CommandResult r = k.cmd(n, {"hxshow", "-f", "line", "-n", k.c.hostname(n)});
        size_t at = r.output.find("node_pr_key=");
        if (r.status != 0 || at == std::string::npos) {
            ADD_FAILURE() << r.output;
            return "";
        }
        at += 12;
        return "0x" + r.output.substr(at, r.output.find('\n', at) - at);
    }
    // The package's environment file: a package p of the given type on
    // the disks, extra lines after them.
    std::string env(const std::string &type, const std::vector<std::string> &pvs, const std::string &extra = "",
                    const std::string &mode = "pr_enabled")
    {
        std::string t = "PACKAGE_NAME=\"p\"\nPACKAGE_TYPE=\"" + type + "\"\nPKG_PR_MODE=\"" + mode + "\"\n";
        for (size_t i = 0; i < pvs.size(); i++)
            t += "PV[" + std::to_string(i) + "]=\"" + pvs[i] + "\"\n";
        return CmdNodes::put(k.c.node_dir(0) + "/p.env." + std::to_string(++envs), t + extra);
    }
    CommandResult script(int n, const std::string &name, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/bin/bash", hmtest::PrDisks::script(k.c, n, name)};
        argv.insert(argv.end(), args.begin(), args.end());
        return k.c.run(n, argv, 60s, {{"HM_NODE", k.c.hostname(n)}});
    }
    CommandResult pr_cntl(int n, const std::string &op, const std::string &env_file)
    {
        return script(n, "pr_cntl.sh", {op, env_file});
    }
    std::string reg(int n) const { return k.c.hostname(n) + " " + key[n] + "\n"; }
    std::string record(int n) const { return hmtest::slurp(k.c.hmrun(n) + "/pr_cntl/p"); }

    CmdNodes k{3};
    hmtest::PrDisks disks{k.c.root_dir()};
    std::string key[2];
    int envs = 0;
};

TEST_F(PrCntlNodes, ValidationSaysWhetherTheDisksHoldReservations)
{
    disks.add("/dev/pr_none", true);
    struct Row {
        const char *what;
        std::vector<std::string> pvs;
        std::string extra;
        int status;
        std::vector<std::string> lines;
    };
    const std::string n1 = k.c.hostname(0);
    const std::vector<Row> rows = {
        {"disks that answer", {"/dev/pr_a", "/dev/pr_b"}, "", 0, {"PR_mode:ENABLED\n"}},
        {"no disk", {}, "", 0, {"PR_mode:DISABLED\n"}},
        {"a disk without reservations, refused",
         {"/dev/pr_a", "/dev/pr_none"},
         "",
         1,
         {"ERROR: Package p: disk /dev/pr_none does not answer persistent-reservation requests (sg_persist: PR in: "
          "command not supported) on node " + n1 + "; the package is not run without its reservation",
          "PR_mode:DISABLED\n"}},
        {"a disk without reservations, skipped",
         {"/dev/pr_a", "/dev/pr_none"},
         "PR_UNSUPPORTED_DISK=\"skip\"\n",
         0,
         {"WARNING: Package p: disk /dev/pr_none does not answer", "used without a reservation", "PR_mode:DISABLED\n"}},
        {"a disk that is not there", {"/dev/pr_gone"}, "", 1, {"sg_persist: error opening file: /dev/pr_gone"}},
        {"a path that is no plain path", {"/dev/pr_a;touch /tmp/x"}, "", 1, {"\"/dev/pr_a;touch /tmp/x\" is not a disk path"}},
        {"a bad refusal value", {"/dev/pr_a"}, "PR_UNSUPPORTED_DISK=\"maybe\"\n", 1, {"neither refuse nor skip"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CommandResult v = pr_cntl(0, "validate", env("failover", r.pvs, r.extra));
        EXPECT_EQ(r.status, v.status) << v.output;
        for (const std::string &l : r.lines)
            EXPECT_TRUE(has(v.output, l)) << l << "\n" << v.output;
    }
    // Validation reads, it never registers.
    EXPECT_EQ("", disks.keys("/dev/pr_a"));
    EXPECT_FALSE(has(disks.calls(), "--out"));
}

// A node without sg_persist (or without the LVM commands for the package's
// volume groups) refuses the package with a message naming what is
// missing, or skips the disks when the package says so. This machine has
// neither; where it has one, an empty file that cannot be run covers it on
// the node.
TEST_F(PrCntlNodes, ANodeWithoutTheToolsRefusesOrSkips)
{
    const std::string none = CmdNodes::put(k.c.node_dir(0) + "/not_a_program", "");
    for (const char *dir : {"/usr/sbin/", "/usr/bin/"})
        for (const char *tool : {"sg_persist", "vgs"})
            if (access((std::string(dir) + tool).c_str(), F_OK) == 0)
                for (int n = 0; n < 2; n++)
                    k.c.bind_file(n, std::string(dir) + tool, none);
    ASSERT_EQ(0, unlink((k.c.node_dir(1) + "/sbin/sg_persist").c_str()));
    const std::string installed = "sg_persist (Debian's sg3-utils) is not installed on node " + k.c.hostname(1);
    CommandResult v = pr_cntl(1, "validate", env("failover", {"/dev/pr_a"}));
    EXPECT_EQ(1, v.status) << v.output;
    EXPECT_TRUE(has(v.output, "ERROR: Package p: " + installed)) << v.output;
    v = pr_cntl(1, "start", env("failover", {"/dev/pr_a"}));
    EXPECT_EQ(1, v.status) << v.output;
    EXPECT_TRUE(has(v.output, installed)) << v.output;
    v = pr_cntl(1, "validate", env("failover", {"/dev/pr_a"}, "PR_UNSUPPORTED_DISK=\"skip\"\n"));
    EXPECT_EQ(0, v.status) << v.output;
    EXPECT_TRUE(has(v.output, "WARNING: Package p: " + installed)) << v.output;
    EXPECT_TRUE(has(v.output, "PR_mode:DISABLED")) << v.output;

    v = pr_cntl(0, "validate", env("failover", {}, "VG[0]=\"vg_p\"\n"));
    EXPECT_EQ(1, v.status) << v.output;
    EXPECT_TRUE(has(v.output, "ERROR: Package p: the disks of volume group vg_p cannot be listed: the LVM command vgs "
                              "is not installed on node " + k.c.hostname(0)))
        << v.output;
}

// A failover package: the node that starts it clears what its former
// owner left and holds the disks alone; its halt leaves them clean.
TEST_F(PrCntlNodes, AFailoverPackageFencesItsFormerOwner)
{
    const std::string e = env("failover", {"/dev/pr_a", "/dev/pr_b"});
    CommandResult r = pr_cntl(0, "start", e);
    ASSERT_EQ(0, r.status) << r.output;
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ(reg(0), disks.keys(d)) << d;
        EXPECT_EQ(key[0] + " 5\n", disks.reservation(d)) << d;
    }
    EXPECT_EQ("key " + key[0] + "\ntype 5\ndisk /dev/pr_a\ndisk /dev/pr_b\n", record(0));

    // n1 fails without halting; n2 takes the package over.
    r = pr_cntl(1, "start", e);
    ASSERT_EQ(0, r.status) << r.output;
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ(reg(1), disks.keys(d)) << d;
        EXPECT_EQ(key[1] + " 5\n", disks.reservation(d)) << d;
    }
    r = pr_cntl(1, "stop", e);
    ASSERT_EQ(0, r.status) << r.output;
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ("", disks.keys(d)) << d;
        EXPECT_EQ("", disks.reservation(d)) << d;
    }
    EXPECT_NE(0, access((k.c.hmrun(1) + "/pr_cntl/p").c_str(), F_OK));
    // A halt with nothing reserved here has nothing to do.
    r = pr_cntl(1, "stop", e);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "no reservation of this node to release")) << r.output;
}

// A multi-node package: each node joins the disks; pr_util.sh revokes the
// key of a node that went down and nothing else; a node that halts leaves
// the others' reservation in place.
TEST_F(PrCntlNodes, AMultiNodePackageSharesTheDisksAndAFailedNodeIsRevoked)
{
    const std::string e = env("multi_node", {"/dev/pr_a", "/dev/pr_b"});
    for (int n = 0; n < 2; n++) {
        CommandResult r = pr_cntl(n, "start", e);
        ASSERT_EQ(0, r.status) << r.output;
    }
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ(reg(0) + reg(1), disks.keys(d)) << d;
        EXPECT_EQ(key[0] + " 7\n", disks.reservation(d)) << d;
    }

    // Calls hxreservd cannot make: each refused before any disk is touched.
    const std::string calls = disks.calls();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"revoke", "-p", "p", "-k", key[1]},
        {"failed", "-p", "p"},
        {"failed", "-p", "p", "-k"},
        {"failed", "-p", "p", "-k", "0xzz"},
        {"failed", "-p", "p", "-k", "0x123456789"},
        {"failed", "-p", "../p", "-k", key[1]},
        {"failed", "-p", "p", "-x", key[1]},
        {"failed", "-p", "q", "-k", key[1]}, // no registration record of q
    };
    for (const auto &words : bad) {
        CommandResult r = script(0, "pr_util.sh", words);
        EXPECT_EQ(2, r.status) << testing::PrintToString(words) << "\n" << r.output;
    }
    EXPECT_EQ(calls, disks.calls());
    EXPECT_EQ(reg(0) + reg(1), disks.keys("/dev/pr_a"));

    // n2 went down: n1 preempts its key on both disks. A key registered
    // nowhere is passed over; the upper-case form is the same key.
    std::string upper = key[1];
    for (char &ch : upper)
        ch = char(toupper(ch));
    CommandResult r = script(0, "pr_util.sh", {"failed", "-p", "p", "-k", "0x7fff0009", "-k", "0x" + upper.substr(2)});
    ASSERT_EQ(0, r.status) << r.output;
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ(reg(0), disks.keys(d)) << d;
        EXPECT_EQ(key[0] + " 7\n", disks.reservation(d)) << d;
        EXPECT_TRUE(has(disks.calls(), k.c.hostname(0) + ": --no-inquiry --out --preempt-abort --param-rk=" + key[0] +
                                           " --param-sark=" + key[1] + " --prout-type=7 " + d + "\n"))
            << disks.calls();
    }
    EXPECT_TRUE(has(r.output, "0x7fff0009 is not registered on /dev/pr_a")) << r.output;
    // Its own key is never revoked.
    r = script(0, "pr_util.sh", {"failed", "-p", "p", "-k", key[0]});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(reg(0), disks.keys("/dev/pr_a"));

    // n2 comes back and joins again, then halts: n1 keeps the reservation.
    ASSERT_EQ(0, pr_cntl(1, "start", e).status);
    ASSERT_EQ(0, pr_cntl(1, "stop", e).status);
    EXPECT_EQ(reg(0), disks.keys("/dev/pr_a"));
    EXPECT_EQ(key[0] + " 7\n", disks.reservation("/dev/pr_a"));
    // The last node halts: the disks are free.
    ASSERT_EQ(0, pr_cntl(0, "stop", e).status);
    EXPECT_EQ("", disks.keys("/dev/pr_a"));
    EXPECT_EQ("", disks.reservation("/dev/pr_a"));
}

// A start meeting a disk without reservations: refused, with what it had
// reserved given back; skipped, with the other disks reserved.
TEST_F(PrCntlNodes, AStartRefusedOnADiskWithoutReservationsGivesTheOthersBack)
{
    disks.add("/dev/pr_none", true);
    CommandResult r = pr_cntl(0, "start", env("failover", {"/dev/pr_a", "/dev/pr_none", "/dev/pr_b"}));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "ERROR: Package p: disk /dev/pr_none does not answer")) << r.output;
    for (const char *d : {"/dev/pr_a", "/dev/pr_b"}) {
        EXPECT_EQ("", disks.keys(d)) << d;
        EXPECT_EQ("", disks.reservation(d)) << d;
    }
    EXPECT_NE(0, access((k.c.hmrun(0) + "/pr_cntl/p").c_str(), F_OK));

    r = pr_cntl(0, "start", env("failover", {"/dev/pr_a", "/dev/pr_none", "/dev/pr_b"}, "PR_UNSUPPORTED_DISK=\"skip\"\n"));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "WARNING: Package p: disk /dev/pr_none does not answer")) << r.output;
    EXPECT_EQ(reg(0), disks.keys("/dev/pr_b"));
    EXPECT_EQ("key " + key[0] + "\ntype 5\ndisk /dev/pr_a\ndisk /dev/pr_b\n", record(0));

    // A package whose reservations are off takes none.
    const std::string before = disks.calls();
    r = pr_cntl(1, "start", env("failover", {"/dev/pr_a"}, "", "pr_disabled"));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(before, disks.calls());
    EXPECT_EQ(reg(0), disks.keys("/dev/pr_a"));
}

} // namespace
