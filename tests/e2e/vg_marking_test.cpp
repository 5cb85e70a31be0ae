// Marking the cluster's volume groups for cluster use (LVM_INIT_VG_REQ,
// op 34) on three harness nodes running the configuration daemon's
// stand-in, which answers LVM_INIT_VG_ACK (op 35) and prints each one whole (the
// real daemon has no handler for it). The request's bytes against a
// golden fixture; a group already as wanted and a group of another
// cluster skipped, the progress counting their nodes; unmarking with
// cluster id 0 and the removal warning (none with 0x200); a node that
// refuses stops the marking; an apply whose applied-version step fails
// after the marking rolls back and gives the groups their previous state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_apply.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/support/log_capture.h"

using hmtest::TestCluster;

namespace {

// The golden fixture: the request for group "vgA" of cluster 7, to be
// marked exclusive, from the fixed part on (bytes 32..1067): the name
// NUL-padded to 1024 bytes, the cluster id, exclusive 1, shared 0.
std::string golden_vga_fixed()
{
    std::string hex = "766741" + std::string(2 * (1024 - 3), '0');
    return hex + "00000007" + "00000001" + "00000000";
}

// The requests a node's stand-in received: each as hex text.
std::vector<std::string> bodies(const std::string &log)
{
    std::vector<std::string> out;
    for (const std::string &l : hmtest::lines_with(log, "body op=34 hex="))
        out.push_back(l.substr(l.find("hex=") + 4));
    return out;
}

// The group name of a request's hex text.
std::string group_of(const std::string &hex)
{
    std::string name;
    for (size_t i = 64; i + 1 < hex.size() && hex.compare(i, 2, "00") != 0; i += 2)
        name += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return name;
}
std::string word_at(const std::string &hex, size_t off) { return hex.substr(2 * off, 8); }

struct Group {
    const char *name;
    std::vector<uint32_t> nodes;
    uint32_t flags;
    uint32_t cluster_id;
};

void add_groups(cl *r, const std::vector<Group> &groups)
{
    for (const Group &g : groups) {
        auto *v = cf_append<cf_cl_vg>(r->cl_vgs);
        strcpy(v->name, g.name);
        snprintf(v->vg_id, sizeof v->vg_id, "%s-id", g.name);
        v->flags = g.flags;
        v->cluster_id = g.cluster_id;
        for (uint32_t id : g.nodes)
            cf_append<cf_noded>(v->nodeds)->node_id = id;
    }
}

struct VgMarking : hmtest::SearchTest {
    TestCluster c{3};
    void start(int n, std::vector<std::string> extra = {}, const std::string &name = "cfgd")
    {
        extra.insert(extra.end(), {"--reply-op", "34", "--dump-op", "34"});
        start_daemon(c, n, {0, 1, 2}, extra, name);
    }
    std::vector<std::string> sent(int n) { return bodies(daemon_log(c, n)); }
    size_t sent_for(int n, const std::string &group)
    {
        size_t k = 0;
        for (const std::string &b : sent(n))
            k += group_of(b) == group;
        return k;
    }
    // cf_private_init_cluster_vgs(flags) from node 0 over the groups: the
    // result, then the bits and owner of each group, then standard output.
    std::string mark(const std::vector<Group> &groups, int flags, const std::vector<std::string> &wanted)
    {
        return hmtest::run_command_client(c, 0, "marking_test", 0, [&] {
            cl *r = fx::new_cluster(7, "c1");
            for (int n = 0; n < 3; n++)
                fx::add_node(r, uint32_t(n + 1), c.hostname(n).c_str())->config_message_version = 33;
            add_groups(r, groups);
            std::string out_path = c.node_dir(0) + "/marking.stdout";
            fflush(stdout);
            int saved = dup(1), out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
            hmtest::LogCapture log;
            int rc = cf_private_init_cluster_vgs(r, flags, nullptr);
            fflush(stdout);
            dup2(saved, 1);
            close(saved);
            std::ostringstream s;
            s << "rc=" << rc << "\n";
            for (cf_cl_vg *v : cf_each<cf_cl_vg>(r->cl_vgs))
                s << v->name << " flags=" << std::hex << v->flags << std::dec << " owner=" << v->cluster_id << "\n";
            for (const std::string &w : wanted)
                s << log.count(w) << " " << w;
            if (rc != 0 && getenv("VG_DEBUG"))
                for (const auto &l : log.lines())
                    s << "  | " << l.text;
            s << "stdout " << hmtest::slurp(out_path);
            fx::free_cluster(r);
            return s.str();
        });
    }
};

const uint32_t kWantX = CF_VG_WANT_EXCLUSIVE, kX = CF_CL_VG_EXCLUSIVE;

TEST_F(VgMarking, MarkSkipUnmarkAndRefuse)
{
    for (int n = 0; n < 3; n++)
        start(n);
    const std::string warning = "Warning : Removing Volume group vgC from membership in the cluster\n";
    const std::vector<std::string> said = {warning, "VG:: vgB, ef: 1, wef: 1, sf: 0, wsf: 0\n",
                                           "VG:: vgD, ef: 0, wef: 1, sf: 0, wsf: 0\n",
                                           "Marking/unmarking volume groups for use in the cluster\n"};
    const std::vector<Group> groups = {{"vgA", {1, 2, 3}, kWantX, 0},
                                       {"vgB", {1, 2, 3}, kX | kWantX, 7},
                                       {"vgC", {1, 2, 3}, kX, 7},
                                       {"vgD", {1, 2, 3}, kWantX, 99}};
    std::string got = mark(groups, CF_INIT_VGS_PROGRESS_BAR, said);
    EXPECT_EQ(got.substr(0, got.find("stdout")),
              "rc=0\nvgA flags=22 owner=7\nvgB flags=22 owner=7\nvgC flags=0 owner=0\nvgD flags=20 owner=99\n1 " +
                  said[0] + "1 " + said[1] + "1 " + said[2] + "1 " + said[3]);
    EXPECT_TRUE(got.ends_with("100%\n")) << "the skipped groups count their nodes: " << got;
    for (int n = 0; n < 3; n++) {
        std::vector<std::string> b = sent(n);
        ASSERT_EQ(b.size(), 2u) << n << " " << daemon_log(c, n);
        EXPECT_EQ(group_of(b[0]), "vgA");
        EXPECT_EQ(group_of(b[1]), "vgC");
        // The header: version 33, op 34, the sender's names from 1068;
        // then the fixed part byte for byte.
        EXPECT_EQ(word_at(b[0], 0), "00000021");
        EXPECT_EQ(word_at(b[0], 4), "00000022");
        EXPECT_EQ(word_at(b[0], 8), "0000042c");
        EXPECT_EQ(word_at(b[0], 24), "00000005");
        EXPECT_EQ(b[0].substr(64, 2 * (1068 - 32)), golden_vga_fixed());
        const uint32_t host_len = uint32_t(std::stoul(word_at(b[0], 12), nullptr, 16));
        EXPECT_EQ(std::stoul(word_at(b[0], 16), nullptr, 16), 1068 + ((host_len + 3) & ~3u)) << "the user name behind";
        EXPECT_EQ(b[0].size(), 2 * (1068 + ((host_len + 3) & ~3u) + 8)) << "the user \"root\"";
        // Unmarking: cluster id 0, neither exclusive nor shared.
        EXPECT_EQ(word_at(b[1], 1056) + word_at(b[1], 1060) + word_at(b[1], 1064), std::string(24, '0'));
    }

    // Unmarking without the warning (0x200).
    got = mark({{"vgC", {1, 2, 3}, kX, 7}}, CF_INIT_VGS_NO_REMOVAL_WARNING, {warning});
    EXPECT_EQ(got.substr(0, got.find("stdout")), "rc=0\nvgC flags=0 owner=0\n0 " + warning);
    EXPECT_EQ(got, got.substr(0, got.find("stdout")) + "stdout ") << "no progress bar";
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(sent_for(n, "vgC"), 2u) << n;

    // The second node refuses: the marking stops there; the group keeps
    // its bits, the third node and the later group get nothing.
    c.stop(pids_[1]);
    start(1, {"--op-error", "34:5"}, "cfgd-refusing");
    got = mark({{"vgA", {1, 2, 3}, kWantX, 0}, {"vgE", {1, 2, 3}, kWantX, 0}}, 0,
               {"Unable to initialize Volume Group vgA on node" + c.hostname(1) + ".\n"});
    EXPECT_EQ(got.substr(0, got.find("stdout")), "rc=-1\nvgA flags=20 owner=0\nvgE flags=20 owner=0\n1 Unable to "
                                                 "initialize Volume Group vgA on node" +
                                                     c.hostname(1) + ".\n");
    EXPECT_EQ(sent_for(0, "vgA"), 2u);
    EXPECT_EQ(sent_for(1, "vgA"), 1u);
    EXPECT_EQ(sent_for(2, "vgA"), 1u) << "the third node was not asked again";
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(sent_for(n, "vgE"), 0u) << n;
    if (HasFailure())
        c.dump_logs();
}

int failing_applied_version(cl_config_handle *, cl_clogh *) { return -1; }

// An apply that marks a group and then fails gives it its state back.
TEST_F(VgMarking, RolledBackApplyUnmarks)
{
    for (int n = 0; n < 3; n++)
        start(n);
    std::string got = hmtest::run_command_client(c, 0, "marking_test", 0, [&] {
        std::string text = "CLUSTER_NAME c1\nMAX_CONFIGURED_PACKAGES 300\nCONFIGURED_IO_TIMEOUT_EXTENSION 0\n";
        for (int n = 0; n < 3; n++)
            text += "NODE_NAME " + c.hostname(n) + "\n  NETWORK_INTERFACE " + c.ifname(0) + "\n    HEARTBEAT_IP " +
                    c.addr4(n) + "\n";
        std::string path = c.node_dir(0) + "/cluster.ascii";
        std::ofstream(path) << text;
        cl *r = nullptr;
        hmtest::LogCapture log;
        if (cf_read_cluster_file(path.c_str(), &r, CF_READ_ALL, nullptr) != 0 || cf_find_config(r, 0x10, 0, nullptr) != 0)
            return std::string("no record");
        add_groups(r, {{"vgR", {1, 2, 3}, kWantX, 0}});
        cf_apply_hooks hooks{failing_applied_version, nullptr};
        cf_set_apply_hooks_for_test(&hooks);
        int rc = cf_configure_cluster(r, nullptr, 0, CF_CMD_APPLY, nullptr);
        std::ostringstream s;
        s << "rc=" << rc << "\n";
        for (const char *w : {"Volume group vgR was marked by this configuration change: giving it its previous state "
                              "back\n",
                              "Apply cancelled due to timeout or connection dropped.\n",
                              "Warning : Removing Volume group vgR from membership in the cluster\n"})
            s << log.count(w) << " " << w;
        auto *v = reinterpret_cast<cf_cl_vg *>(r->cl_vgs.first);
        s << "flags=" << std::hex << v->flags << std::dec << " owner=" << v->cluster_id << "\n";
        cf_destroy_cluster(&r);
        return s.str();
    });
    EXPECT_EQ(got, "rc=-1\n1 Volume group vgR was marked by this configuration change: giving it its previous state "
                   "back\n1 Apply cancelled due to timeout or connection dropped.\n1 Warning : Removing Volume group "
                   "vgR from membership in the cluster\nflags=20 owner=0\n");
    for (int n = 0; n < 3; n++) {
        std::vector<std::string> b = sent(n);
        ASSERT_EQ(b.size(), 2u) << n;
        EXPECT_NE(word_at(b[0], 1056), "00000000") << "marked for the new cluster";
        EXPECT_EQ(word_at(b[0], 1060), "00000001");
        EXPECT_EQ(word_at(b[1], 1056) + word_at(b[1], 1060), std::string(16, '0')) << "and unmarked";
        EXPECT_EQ(access((c.hmconf(n) + "/hxclconfig").c_str(), F_OK), -1) << "nothing committed on " << n;
    }
    if (HasFailure())
        c.dump_logs();
}

} // namespace
