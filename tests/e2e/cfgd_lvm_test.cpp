// The volume-group query and the lock-device request of the real
// configuration daemon on node 0, asked from node 1. LVM is not on this
// machine: the daemon finds a stand-in vgdisplay first on its PATH, which
// records each run's arguments and prints scripted column output.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/daemon/cfgd_storage.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
namespace cc = hmtest::cfgd_client;

namespace {

std::vector<uint8_t> lvm_request(const std::string &host, const std::vector<std::string> &names)
{
    auto b = cfgd_request(LVM_QUERY_REQ, 44, host, "root");
    uint32_t first = uint32_t(b.size());
    hm_put_be32(&b[32], first);
    hm_put_be32(&b[36], uint32_t(names.size()));
    for (size_t i = 0; i < names.size(); i++) {
        size_t at = b.size();
        b.resize(at + CFGD_VGD_SIZE, 0);
        hm_put_be32(&b[at], i + 1 < names.size() ? uint32_t(at + CFGD_VGD_SIZE) : 0);
        memcpy(&b[at + 4], names[i].data(), names[i].size());
    }
    return b;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Group {
    std::string name, id;
    uint32_t count;
    std::vector<std::string> pvs;
};

std::vector<Group> groups_of(const std::vector<uint8_t> &r)
{
    std::vector<Group> out;
    if (r.size() < 44 || reply_word(r, 4) != LVM_QUERY_ACK)
        return out;
    uint32_t at = reply_word(r, 32);
    for (uint32_t i = 0; i < reply_word(r, 36) && at + CFGD_VGD_SIZE <= r.size(); i++) {
        Group g{hmtest::reply_text_at(r, at + 4), hmtest::reply_text_at(r, at + 80),
                reply_word(r, at + 60), {}};
        for (uint32_t pv = reply_word(r, at + 56); pv < reply_word(r, at + 64); pv += CFGD_PVD_SIZE)
            g.pvs.push_back(hmtest::reply_text_at(r, pv + 4));
        out.push_back(g);
        at = reply_word(r, at);
    }
    return out;
}

TEST(CfgdLvm, VolumeGroupsFromVgdisplayAndTheLockRequest)
{
    TestCluster c(2);
    const std::string fake = c.node_dir(0) + "/fakebin";
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    {
        std::ofstream f(fake + "/vgdisplay");
        f << "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "n=$(cat \"$d/runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/runs\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv.$n\"\n"
             "cat \"$d/output\"\n";
    }
    chmod((fake + "/vgdisplay").c_str(), 0755);
    {
        std::ofstream f(fake + "/output");
        f << "  vgdata|3|UUID-DATA|/dev/loop1\n"
             "  vgdata|3|UUID-DATA|/dev/loop2\n"
             "  vgdata|3|UUID-DATA|/dev/loop3\n"
             "  vg24|2|UUID-24|/dev/sdx\n"
             "  vgshort|3|UUID-S|/dev/loop4\n"
             "  vgshort|3|UUID-S|/dev/loop5\n"
             "  -x|1|UUID-DASH|/dev/loop6\n"
             "  vg with blank|1|UUID-BLANK|/dev/loop7\n";
    }
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    const char *path = getenv("PATH");
    c.start_cfgd(0, {"-d"}, "hxcfgd", {{"PATH", fake + ":" + (path ? path : "/usr/bin:/bin")}});
    const std::string h1 = c.hostname(1), to = c.addr4(0);

    // Three runs of 10, 10 and 5 groups, each name one argument after "--".
    std::vector<std::string> names;
    for (int i = 0; i < 25; i++)
        names.push_back("vg" + std::to_string(i));
    names[0] = "/dev/vgdata";
    names[1] = "vgshort";
    names[2] = "-x";
    names[3] = "vg with blank";
    auto r = cc::ask_from(c, 1, to, lvm_request(h1, names));
    ASSERT_GE(r.size(), 44u) << c.output_of(0, "hxcfgd");
    auto g = groups_of(r);
    ASSERT_EQ(g.size(), 25u);
    EXPECT_EQ(r.size(), 44u + 25 * CFGD_VGD_SIZE + (3 + 3 + 1 + 1 + 2) * CFGD_PVD_SIZE);
    EXPECT_EQ(read_file(fake + "/runs"), "3\n");
    const std::string fixed = "-C\n--noheadings\n--separator\n|\n-o\nvg_name,pv_count,vg_uuid,pv_name\n--\n";
    std::string run1 = fixed, run2 = fixed, run3 = fixed;
    for (int i = 0; i < 25; i++)
        (i < 10 ? run1 : i < 20 ? run2 : run3) += names[size_t(i)] + "\n";
    EXPECT_EQ(read_file(fake + "/argv.1"), run1);
    EXPECT_EQ(read_file(fake + "/argv.2"), run2);
    EXPECT_EQ(read_file(fake + "/argv.3"), run3);

    EXPECT_EQ(g[0].name, "/dev/vgdata");
    EXPECT_EQ(g[0].id, "UUID-DATA");
    EXPECT_EQ(g[0].pvs, (std::vector<std::string>{"/dev/loop1", "/dev/loop2", "/dev/loop3"}));
    EXPECT_EQ(g[1].pvs, (std::vector<std::string>{"/dev/loop4", "/dev/loop5", ""}));
    EXPECT_EQ(g[2].pvs, (std::vector<std::string>{"/dev/loop6"}));
    EXPECT_EQ(g[3].pvs, (std::vector<std::string>{"/dev/loop7"}));
    EXPECT_EQ(g[24].pvs, (std::vector<std::string>{"/dev/sdx", ""}));
    EXPECT_EQ(g[5].count, 0u);
    EXPECT_TRUE(g[5].pvs.empty());
    EXPECT_EQ(g[5].id, "");

    // No groups: count 0; a chain that leaves the message: 22.
    r = cc::ask_from(c, 1, to, lvm_request(h1, {}));
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(reply_word(r, 4), uint32_t(LVM_QUERY_ACK));
    EXPECT_EQ(reply_word(r, 36), 0u);
    auto broken = lvm_request(h1, {"a", "b"});
    hm_put_be32(&broken[reply_word(broken, 32)], uint32_t(broken.size()));
    r = cc::ask_from(c, 1, to, broken);
    EXPECT_EQ(cc::ack_error(r, LVM_QUERY_REQ), 22) << c.output_of(0, "hxcfgd");
    EXPECT_EQ(hmtest::count_of(c.output_of(0, "hxcfgd"), "Malformed volume group query"), 1u);

    // The lock request comes back as sent, op 33, bytes 16-23 zero.
    auto lock = cfgd_request(INIT_CLUSTER_LOCK_REQ, CFGD_LOCK_PATH_OFF + 32, h1, "root");
    memcpy(&lock[CFGD_LOCK_PATH_OFF], "/dev/loop9", 11);
    r = cc::ask_from(c, 1, to, lock);
    ASSERT_EQ(r.size(), lock.size()) << c.output_of(0, "hxcfgd");
    auto expect = lock;
    hm_put_be32(&expect[4], 33);
    memset(&expect[16], 0, 8);
    EXPECT_EQ(r, expect);
    EXPECT_EQ(hmtest::count_of(c.output_of(0, "hxcfgd"),
                               "Initializing cluster lock device /dev/loop9 for node " + h1),
              1u);
    // A path without its end inside the message: 22.
    auto cut = cfgd_request(INIT_CLUSTER_LOCK_REQ, CFGD_LOCK_PATH_OFF, h1, "root");
    cut.resize(CFGD_LOCK_PATH_OFF + 4);
    hm_put_be32(&cut[8], 0);
    hm_put_be32(&cut[12], 0);
    hm_put_be32(&cut[16], 0);
    hm_put_be32(&cut[20], 0);
    memcpy(&cut[CFGD_LOCK_PATH_OFF], "/dev", 4);
    r = cc::ask_from(c, 1, to, cut);
    EXPECT_EQ(cc::ack_error(r, INIT_CLUSTER_LOCK_REQ), 22) << c.output_of(0, "hxcfgd");
    EXPECT_EQ(hmtest::count_of(c.output_of(0, "hxcfgd"), "Malformed lock device request"), 1u);
}

} // namespace
