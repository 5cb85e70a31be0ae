// hxdiscover's command line: the refusal table (message and usage text,
// usage alone, or message alone), what accepted lines leave in the
// options (quorum-server words, lock modes and slots), the warnings, and
// the discovery step mask and flags of each option set.
#include <gtest/gtest.h>
#include <stddef.h>

#include <ios>
#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/hxdiscover.h"
#include "cmd/support/cmd_capture.h"
#include "utils/msg/hm_net.h"

namespace {

using hmtest::capture;
using hmtest::Captured;

const std::string kUsage =
    "usage: hxdiscover [-v] [-w {none|local|full}]\n       [-C cluster_ascii_file] [-l {net|lvm}] \n       [-c "
    "cluster_name] [-q qs_host [qs_addr] |-L [lock_device | lock_vg:lock_pv]\n       [-n node_name [-L "
    "lock_device]]... [-f {table|line}] \n       [-h {ipv4|ipv6}] [-a {ipv4|ipv6|any}]\n       hxdiscover [-v] -N "
    "network_file -n node_name ...\n       [-f {table|line}]\n       [-a {ipv4|ipv6|any}]\n";

class HxdiscoverArgs : public ::testing::Test {
  protected:
    void SetUp() override { Cmd_Name = "hxdiscover"; }
    Captured parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "hxdiscover");
        kept = words;
        std::vector<char *> argv = hmtest::argv_of(kept);
        return capture([&] { return hxdiscover_parse(int(kept.size()), argv.data(), &o); });
    }
    std::vector<std::string> nodes(int count)
    {
        std::vector<std::string> w;
        for (int i = 0; i < count; i++) {
            w.push_back("-n");
            w.push_back("n" + std::to_string(i));
        }
        return w;
    }
    discover_opts o;
    std::vector<std::string> kept;
};

TEST_F(HxdiscoverArgs, Refusals)
{
    struct Row {
        std::vector<std::string> argv;
        std::string message;  // printed before the usage text ("" none)
        bool usage = true;
    };
    std::vector<std::string> n65 = nodes(65);
    std::vector<Row> rows = {
        {n65, "The number of nodes inputted exceeds 64, the maximum number supported.\n"},
        {{"-n", "a", "-q", "a", "b", "c"},
         "Too many Quorum Server IP addresses.\nMaximum number of Quorum Server IP addresses supported are 2.\n"},
        {{"-n", "a", "-q", "a", "-q", "b"}, "Error: The -q option is already specified.\n"},
        {{"-n", "a", "-q", "-v"}, "Error: The option -q requires an argument.\n"},
        {{"-q", "x", "-L", "y"}, "-L and -q are mutually exclusive.\n"},
        {{"-L", "y", "-q", "x"}, "-L and -q are mutually exclusive.\n"},
        {{"-L", "dev", "-L", "vg:pv"},
         "-L [lock_device] and -L [lock_vg:lock_pv] are mutually exclusive.\nMultiple -L [lock_vg:lock_pv] is "
         "disallowed.\n"},
        {{"-L", "vg:pv", "-L", "vg2:pv2"},
         "-L [lock_device] and -L [lock_vg:lock_pv] are mutually exclusive.\nMultiple -L [lock_vg:lock_pv] is "
         "disallowed.\n"},
        {{"-L", "vg:pv", "-L", "dev"}, "-L [lock_vg:lock_pv] and -L [lock_device] are mutually exclusive.\n"},
        {{"-k", "-L", "vg:pv"}, "[-L lock_vg:lock_pv] and [-k] are mutually exclusive.\n"},
        {{"-L", ":pv"}, "Volume group name not specified before ':'.\n"},
        {{"-L", "vg:"}, "Physical volume name not specified after ':'.\n"},
        {{"-N", "f", "-L", "d"}, "-L option is not supported with -N option.\n"},
        {{"-s", "10.0.0.0", "-n", "a"}, "-n option cannot be specified with -s option.\n"},
        {{"-s", "10.0.0.0", "-C", "f"}, "-C option cannot be specified with -s option.\n"},
        {{"-s", "10.0.0.0", "-k"}, "-k option cannot be specified with -s option.\n"},
        {{"-n", "a", "-s", "10.0.0.0"}, "-s option is not supported with options other than -a, -v and -f.\n"},
        {{"-i", "-s", "10.0.0.0"}, "-s option is not supported with options other than -a, -v and -f.\n"},
        {{"-s", ""}, "Subnet is not specified for -s option.\n"},
        {{"-s", "a", "-s", "b"}, ""},
        {{"-N", ""}, "Network file name is not specified for -N option.\n"},
        {{"-l", "net", "-N", "f"}, ""},
        {{"-N", "f", "-C", "x"}, ""},
        {{"-N", "f", "-h", "ipv4"}, ""},
        {{"-N", "f", "-n", "a", "-N", "g"}, ""},
        {{"-C", "a", "-C", "b"}, ""},
        {{"-l", "disk"}, ""},
        {{"-w", "most"}, ""},
        {{"-h", "IPv4"}, ""},
        {{"-f", "xml"}, ""},
        {{"-v", "-v"}, ""},
        {{"-k", "-k"}, ""},
        {{"-a", "ipv4", "-a", "ipv6"}, "Error: The -a option is already specified.\n"},
        {{"-a", "ipv5"}, "Invalid -a argument. Must be one of: ipv4 ipv6 any\n"},
        {{"-n", "a", "node2"}, ""},
        {{"-n", "a", "--"}, "hxdiscover: Bad option --\n"},
        {{"-n", "a", "-L", "x", "-n", "b"}, "-L may be used either once before all nodes or after every node.\n"},
        {{"-L", "x", "-n", "a", "-L", "y"}, "-L may be used either once before all nodes or after every node.\n"},
        {{"-N", "f"}, "-N option requires at least one node to be specified.\n"},
        {{"-q", "qs"}, "Error: You must specify a -n or -c option when using the -q option.\n", false},
    };
    // A 65th lock device is refused at once: one slot per node.
    std::vector<std::string> l65;
    for (int i = 0; i < 65; i++) {
        l65.push_back("-n");
        l65.push_back("n" + std::to_string(i % 64));
        l65.push_back("-L");
        l65.push_back("/dev/d" + std::to_string(i));
    }
    l65.erase(l65.begin() + 256, l65.begin() + 258);  // 64 nodes, 65 devices
    rows.push_back({l65, "-L may be used either once before all nodes or after every node.\n"});
    for (const Row &r : rows) {
        Captured c = parse(r.argv);
        std::string line;
        for (const std::string &w : r.argv)
            line += w + " ";
        EXPECT_EQ(1, c.rc) << line;
        EXPECT_EQ(r.message + (r.usage ? kUsage : ""), c.err) << line;
        EXPECT_LE(o.lock_devices.size(), size_t(HXDISCOVER_LOCK_SLOTS)) << line;
    }
    Captured c = parse({"-n", "a", "-C", "f"});
    EXPECT_EQ(0, c.rc) << c.err;
}

TEST_F(HxdiscoverArgs, AcceptedLines)
{
    // -q takes the words up to the next option.
    Captured c = parse({"-n", "a", "-q", "qs1", "10.0.0.9", "-n", "b", "-f", "line", "-f", "table"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ((std::vector<std::string>{"qs1", "10.0.0.9"}), o.qs);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), o.nodes);
    EXPECT_EQ(0, o.format);
    // One device before all nodes, or one after each node.
    c = parse({"-L", "/dev/sdb", "-n", "a", "-n", "b"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ(HXD_LOCK_ONCE, o.lock_mode);
    c = parse({"-n", "a", "-L", "/dev/sdb", "-n", "b", "-L", "/dev/sdc"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ(HXD_LOCK_EVERY_NODE, o.lock_mode);
    EXPECT_EQ((std::vector<std::string>{"/dev/sdb", "/dev/sdc"}), o.lock_devices);
    c = parse({"-n", "a", "-L", "vg01:/dev/sdb"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_TRUE(o.lock_vg_form);
    EXPECT_EQ(HXD_LOCK_ONCE, o.lock_mode);
    EXPECT_EQ("vg01", o.lock_vg);
    EXPECT_EQ("/dev/sdb", o.lock_pv);
    // The probe word additive, -a in any case, -s with -a, -v and -f.
    c = parse({"-n", "a", "-w", "additive", "-a", "IPv6"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ("additive", o.probe);
    EXPECT_EQ(IPMODE_IPV6, o.ipmode);
    c = parse({"-v", "-s", "10.0.0.0", "-a", "any", "-f", "line"});
    ASSERT_EQ(0, c.rc) << c.err;
    EXPECT_EQ("10.0.0.0", o.subnet);
    c = parse(nodes(64));
    EXPECT_EQ(0, c.rc) << c.err;
}

TEST_F(HxdiscoverArgs, WarningsGoOn)
{
    struct Row {
        std::vector<std::string> argv;
        std::string warning;
    };
    const Row rows[] = {
        {{"-C", "f"}, "Warning: -C option ignored because there is no -n or -c option.\n"},
        {{"-l", "net"}, "Warning: -l option ignored because there is no -n or -c option.\n"},
        {{"-c", "cl", "-h", "ipv4"}, "Warning: -h option ignored because there is no -n and -C option.\n"},
        {{"-n", "a", "-k", "-l", "net"}, "Warning: -k option ignored because there is -l net option.\n"},
        {{"-n", "a", "-w", "full", "-l", "lvm"}, "Warning -w option ignored because there is -l lvm option.\n"},
    };
    for (const Row &r : rows) {
        Captured c = parse(r.argv);
        EXPECT_EQ(0, c.rc) << r.warning;
        EXPECT_EQ(r.warning, c.err);
    }
}

TEST_F(HxdiscoverArgs, StepMaskAndFlags)
{
    struct Row {
        std::vector<std::string> argv;
        int steps, flags;
    };
    const Row rows[] = {
        {{"-n", "a"}, 0xfd1, 0x10},
        {{"-n", "a", "-k"}, 0x611, 0x10},
        {{"-n", "a", "-C", "f"}, 0xfd3, 0x10},
        {{"-n", "a", "-C", "f", "-w", "full"}, 0xfd9, 0x40010},
        {{"-c", "cl", "-C", "f", "-w", "full"}, 0xfd9, 0x810},
        {{"-n", "a", "-w", "additive"}, 0xfd5, 0x10},
        {{"-n", "a", "-w", "none", "-l", "net"}, 0x11, 0x10},
        {{"-n", "a", "-l", "lvm"}, 0xfd0, 0x10},
        {{"-n", "a", "-l", "lvm", "-L", "vg:pv"}, 0xfd0, 0x10},
        {{"-n", "a", "-l", "net", "-L", "vg:pv"}, 0xfd1, 0x10},
        {{"-n", "a", "-q", "qs"}, 0x1fd1, 0x10},
        {{"-v", "-n", "a"}, 0xfd1, 0x13},
        {{"-v", "-n", "a", "-f", "line"}, 0xfd1, 0x11},
        {{"-N", "f", "-n", "a"}, 0x19, 0x60810},
    };
    for (const Row &r : rows) {
        Captured c = parse(r.argv);
        ASSERT_EQ(0, c.rc) << c.err;
        int steps = 0, flags = 0;
        EXPECT_EQ(0, hxdiscover_steps(o, &steps, &flags));
        std::string line;
        for (const std::string &w : r.argv)
            line += w + " ";
        EXPECT_EQ(r.steps, steps) << line << std::hex << steps;
        EXPECT_EQ(r.flags, flags) << line << std::hex << flags;
    }
}

} // namespace
