// Cluster records from the database and the nodes, on harness nodes that
// run the real configuration daemon (and, on some, the real cluster
// daemon):
// - cf_get_cluster fills each node's facts from the node search, refuses
//   bad flags before any request, marks a node whose daemon stopped
//   unreachable (keeping only its distribution texts), needs
//   "member_timeout" unless told otherwise, and refuses a node handle of a
//   node the configuration no longer lists; with the status flag it also
//   reads what the running cluster daemons publish;
// - cf_find_nodes builds one sorted record per cluster the search saw (the
//   nodes in no cluster under "UNUSED"), refuses two clusters of one id,
//   and does not find a cluster nobody claims; a node reporting no id gets
//   the next one; a node that refuses this host gives no handle.
//
// Timings: member timeout 2 s (two daemons forming); the searches' own
// time-outs bound every client.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

namespace {

// One line per node: "<name> id=<id> fl=<hex> os=<os> hm=<release>
// cmv=<n> dist=<distribution> drel=<release> ddesc=<set|empty>
// arch=<arch> cid=<cluster id>", after a first line for the record.
std::string dump(cl *r)
{
    std::ostringstream s;
    s << "cluster " << r->cluster.cluster_name << " id=" << ntohl(r->cluster.cluster_id) << " fl=" << std::hex
      << r->flags << std::dec << "\n";
    for (cf_node *n : cf_each<cf_node>(r->nodes))
        s << n->node.node_name << " id=" << ntohl(n->node.node_id) << " fl=" << std::hex << n->flags << std::dec
          << " os=" << n->os_release << " hm=" << n->hm_version << " cmv=" << n->config_message_version
          << " dist=" << n->distribution << " drel=" << n->distribution_release
          << " ddesc=" << (n->distribution_description[0] ? "set" : "empty") << " arch=" << n->arch
          << " cid=" << n->cluster_id << "\n";
    return s.str();
}

// The dump line of a node (empty when the record lacks it).
std::string line_of(const std::string &dump_text, const std::string &node)
{
    std::istringstream in(dump_text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(node + " ", 0) == 0)
            return l;
    return "";
}

std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "?";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// The text of a cluster map with these keys.
std::string map_text(const std::map<std::string, std::string> &keys)
{
    yo *m = yo_map_create();
    for (const auto &[k, v] : keys)
        yo_map_set(m, k.c_str(), yo_string_create(v.c_str()));
    size_t len = 0;
    char *text = yo_serialize(m, &len);
    std::string out(text != nullptr ? text : "", text != nullptr ? len : 0);
    free(text);
    yo_delete(&m);
    return out;
}

cl_com_handle *open_cluster(const char *name)
{
    char *names[] = {const_cast<char *>(name)};
    cl_com_search(0, nullptr, 0, names, 1, nullptr);
    return cl_com_open_cluster(name, nullptr, nullptr);
}

TEST(DiscoveryRecords, LoadedRecordCompletedFromTheNodes)
{
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++)
        h.prepare(i);
    // The first formation needs every node; node 2's cluster daemon then
    // stops, and the other two go on without it.
    for (int i = 0; i < 3; i++)
        h.start(i);
    ASSERT_TRUE(h.wait_log(0, "3 nodes have formed a new cluster", 90s)) << h.log(0);
    c.stop(h.pid(2));
    ASSERT_TRUE(h.wait_log(0, "2 nodes have formed a new cluster", 90s)) << h.log(0);
    const std::string cname = HxcoredNodes::kClusterName;

    // The record as loaded; bad flags are refused first (that nothing is
    // asked of a node then is shown where no node-access layer runs at
    // all: config/discovery/cf_discovery_test.cpp).
    std::string got = hmtest::run_command_client(c, 0, "discovery_test", 0, [&] {
        cl_com_handle *clh = open_cluster(cname.c_str());
        if (clh == nullptr)
            return std::string("no handle");
        std::ostringstream s;
        for (int flags : {0x40001, 0x1000000}) {
            cl *r = nullptr;
            errno = 0;
            s << "flags " << std::hex << flags << std::dec << " rc=" << cf_get_cluster(clh, &r, flags, nullptr)
              << " errno=" << errno << " record=" << (r != nullptr) << "\n";
        }
        cl *r = nullptr;
        hmtest::LogCapture log;
        int rc = cf_get_cluster(clh, &r, CF_GET_CACHE, nullptr);
        int e = errno;
        s << "get rc=" << rc << "\n";
        if (rc != 0) {
            s << "errno " << e << ":";
            for (auto &l : log.lines())
                if (l.level <= 1)
                    s << " " << l.text;
        }
        if (r != nullptr) {
            s << dump(r);
            cl *cached = cf_private_lookup_cache_cl(&cdb_cache, cname.c_str());
            s << "cached " << (cached != nullptr && cached->nodes.count == 3 ? "yes" : "no") << "\n";
            cf_destroy_cluster(&r);
        }
        // With the status of the objects: what the running daemons publish.
        rc = cf_get_cluster(clh, &r, CF_GET_STATUS | 0x400, nullptr);
        s << "status rc=" << rc << "\n";
        if (r != nullptr) {
            s << "status cluster " << std::hex << (r->flags & 0x3f) << std::dec << "\n";
            for (cf_node *n : cf_each<cf_node>(r->nodes))
                s << "status " << n->node.node_name << " " << std::hex << (n->flags & 0x70) << std::dec << "\n";
            cf_destroy_cluster(&r);
        }
        cl_com_close_cluster(clh);
        return s.str();
    });
    // Node 2's configuration daemon answers, its cluster daemon does not:
    // down, the other two up, the cluster up.
    EXPECT_NE(got.find("status rc=0\nstatus cluster 4\n"), std::string::npos) << got;
    for (int n = 0; n < 3; n++)
        EXPECT_NE(got.find("status " + c.hostname(n) + (n < 2 ? " 40\n" : " 20\n")), std::string::npos)
            << n << "\n" << got;
    EXPECT_NE(got.find("flags 40001 rc=-1 errno=22 record=0\nflags 1000000 rc=-1 errno=22 record=0\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("get rc=0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("cached yes\n"), std::string::npos) << got;
    EXPECT_NE(got.find("cluster " + cname + " id=11 fl="), std::string::npos) << got;
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        std::string l = line_of(got, c.hostname(n));
        ASSERT_FALSE(l.empty()) << got;
        EXPECT_EQ(field(l, "id"), std::to_string(n + 1));
        EXPECT_EQ(field(l, "os"), "Linux") << l; // "Linux <kernel release>"
        EXPECT_EQ(field(l, "hm"), "A.12.20.00");
        EXPECT_EQ(field(l, "cmv"), "33");
        EXPECT_EQ(field(l, "cid"), "11");
        unsigned fl = std::stoul(field(l, "fl"), nullptr, 16);
        EXPECT_EQ(fl & 0xf, (n == 0 ? 0x8u : 0u) | (n < 2 ? 0x4u : 0x2u)) << l;
    }

    // The record flag from the cluster loader, and no node unreachable.
    {
        std::string rec = got.substr(got.find("cluster "));
        EXPECT_EQ(std::stoul(field(rec.substr(0, rec.find('\n')), "fl"), nullptr, 16) & CF_CL_UNKNOWN, 0u) << got;
    }

    // Node 2's configuration daemon stops: unreachable, the record flag, and
    // of what it said before only the distribution texts stay.
    pid_t cfgd2 = h.cfgd_pid(2);
    got = hmtest::run_command_client(c, 0, "discovery_test", 0, [&] {
        cl_com_handle *clh = open_cluster(cname.c_str());
        cl *r = nullptr;
        if (clh == nullptr || cf_get_cluster(clh, &r, 0, nullptr) != 0)
            return std::string("first load failed");
        std::string s = "before " + line_of(dump(r), c.hostname(2)) + "\n";
        kill(cfgd2, SIGTERM);
        bool expired = hmtest::wait_until(60s, [&] {
            cl_com_refresh(clh, nullptr);
            cl_com_handle *nh = cl_com_open_node(clh, c.hostname(2).c_str(), nullptr, nullptr);
            bool gone = nh != nullptr && cl_com_is_expired_node(nh, nullptr) == 1;
            if (nh != nullptr)
                cl_com_close_node(nh);
            return gone;
        });
        s += std::string("expired ") + (expired ? "yes" : "no") + "\n";
        int rc = sync_cl_with_com(r, clh, nullptr);
        s += "sync rc=" + std::to_string(rc) + "\n" + dump(r);
        cf_destroy_cluster(&r);
        // A fresh load sees the same.
        rc = cf_get_cluster(clh, &r, 0, nullptr);
        s += "again rc=" + std::to_string(rc) + "\n" + (r != nullptr ? dump(r) : "");
        if (r != nullptr)
            cf_destroy_cluster(&r);
        cl_com_close_cluster(clh);
        return s;
    });
    c.stop(cfgd2);
    EXPECT_NE(got.find("expired yes\nsync rc=0\n"), std::string::npos) << got;
    {
        std::string before = got.substr(0, got.find('\n'));
        std::string after = line_of(got.substr(got.find("sync rc=")), c.hostname(2));
        EXPECT_EQ(field(before, "ddesc"), "set") << before;
        EXPECT_NE(field(before, "drel"), "") << before;
        EXPECT_EQ(std::stoul(field(after, "fl"), nullptr, 16) & 0xf, 0x1u) << after;
        EXPECT_EQ(field(after, "drel"), field(before, "drel")) << after;
        EXPECT_EQ(field(after, "ddesc"), "set") << after;
        for (const char *gone : {"os", "hm", "dist", "arch"})
            EXPECT_EQ(field(after, gone), "") << gone << ": " << after;
        EXPECT_EQ(field(after, "cmv"), "0");
        EXPECT_EQ(field(after, "cid"), "0");
        std::string rec = got.substr(got.find("sync rc="));
        rec = rec.substr(rec.find("cluster "));
        EXPECT_EQ(std::stoul(field(rec.substr(0, rec.find('\n')), "fl"), nullptr, 16) & CF_CL_UNKNOWN,
                  unsigned(CF_CL_UNKNOWN));
        std::string again = line_of(got.substr(got.find("again rc=0")), c.hostname(2));
        EXPECT_EQ(std::stoul(field(again, "fl"), nullptr, 16) & 0xf, 0x1u) << got;
    }

    // Node 2's own database, read from its file: without "member_timeout"
    // the load fails unless told to accept it; once the configuration no
    // longer lists node 2, a load for node 2 alone says so.
    hmtest::write_cluster_db(c, 2, cname, HxcoredNodes::kClusterId, {0, 1, 2}, map_text({{"cluster_name", cname}}));
    h.prepare(2); // already prepared: nothing happens
    c.start_cfgd(2, {"-d"}, "cfgd-again");
    got = hmtest::run_command_client(c, 2, "discovery_test", 0, [&] {
        cl_com_handle *clh = open_cluster(cname.c_str());
        if (clh == nullptr)
            return std::string("no handle");
        std::ostringstream s;
        hmtest::LogCapture log;
        cl *r = nullptr;
        errno = 0;
        s << "plain rc=" << cf_get_cluster(clh, &r, 0x2, nullptr) << " errno=" << errno << " null="
          << (r == nullptr) << "\n";
        s << "texts " << log.count("ERROR: Configuration database doesn't have updated cluster configuration "
                                   "information.\n")
          << log.count("Make sure Hexmoor is installed with out any error.\n") << "\n";
        s << "accepting rc=" << cf_get_cluster(clh, &r, 0x2 | CF_GET_NO_MEMBER_TIMEOUT, nullptr) << "\n";
        if (r != nullptr)
            cf_destroy_cluster(&r);
        cl_com_close_cluster(clh);
        return s.str();
    });
    EXPECT_NE(got.find("plain rc=-1 errno=" + std::to_string(ENODATA) + " null=1\ntexts 11\naccepting rc=0\n"),
              std::string::npos)
        << got;

    hmtest::write_cluster_db(c, 2, cname, HxcoredNodes::kClusterId, {0, 1}, map_text({{"member_timeout", "2"}}));
    got = hmtest::run_command_client(c, 2, "discovery_test", 0, [&] {
        open_cluster(cname.c_str());
        cl_com_handle *self = cl_com_open_node(nullptr, c.hostname(2).c_str(), nullptr, nullptr);
        if (self == nullptr)
            return std::string("no node handle");
        hmtest::LogCapture log;
        cl *r = nullptr;
        errno = 0;
        int rc = cf_get_cluster(self, &r, CF_GET_LOCAL_ONLY | 0x2, nullptr);
        std::string s = "local rc=" + std::to_string(rc) + " errno=" + std::to_string(errno) +
                        " lines=" + std::to_string(log.count("Node is no longer configured in a cluster.\n")) + "\n";
        // A node it still lists loads alone.
        cl_com_handle *n0 = cl_com_open_node(nullptr, c.hostname(0).c_str(), nullptr, nullptr);
        if (n0 != nullptr && cf_get_cluster(n0, &r, CF_GET_LOCAL_ONLY | 0x2, nullptr) == 0) {
            s += "node 0 alone: " + line_of(dump(r), c.hostname(0)) + "\n";
            cf_destroy_cluster(&r);
        }
        return s;
    });
    EXPECT_NE(got.find("local rc=-1 errno=" + std::to_string(ENOENT) + " lines=1\n"), std::string::npos) << got;
    std::string alone = line_of(got.substr(got.find("node 0 alone: ") + 14), c.hostname(0));
    EXPECT_EQ(field(alone, "id"), "1") << got;
    EXPECT_EQ(field(alone, "fl").empty() ? 0 : std::stoul(field(alone, "fl"), nullptr, 16) & 0xf, 0x4u) << got;
    if (HasFailure())
        c.dump_logs();
}

// A record of the clusters a search saw: "<cluster> <id>: <node>=<id> ...".
std::string records()
{
    std::string s;
    for (cl *r : cf_each<cl>(cls)) {
        s += std::string(r->cluster.cluster_name) + " " + std::to_string(ntohl(r->cluster.cluster_id)) + ":";
        for (cf_node *n : cf_each<cf_node>(r->nodes))
            s += std::string(" ") + n->node.node_name + "=" + std::to_string(ntohl(n->node.node_id));
        s += "\n";
    }
    return s;
}

TEST(DiscoveryRecords, OneRecordPerClusterTheSearchSaw)
{
    // Nodes 0 and 1 in "zeta" (id 21), 2 and 3 in "alpha" (id 22), node 4
    // in no cluster.
    TestCluster c(5);
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    std::vector<pid_t> cfgd(5);
    for (int n : {0, 1})
        hmtest::write_cluster_db(c, n, "zeta", 21, {0, 1});
    for (int n : {2, 3})
        hmtest::write_cluster_db(c, n, "alpha", 22, {2, 3});
    for (int n = 0; n < 5; n++)
        cfgd[size_t(n)] = hmtest::start_node_cfgd(c, n);
    auto h = [&](int n) { return c.hostname(n); };

    std::string got = hmtest::run_command_client(c, 0, "discovery_test", 0, [&] {
        std::ostringstream s;
        s << "all rc=" << cf_find_nodes(nullptr, nullptr, nullptr) << "\n" << records();
        // A node that reports no id joins a record with the next one.
        cl *zeta = cf_lookup_cl_by_name("zeta");
        cl_com_handle *tmp = cl_com_create_temporary_cluster(CF_TEMPORARY_CLUSTER, 21, nullptr);
        cl_com_handle *nh = tmp != nullptr ? cl_com_add_node(tmp, h(4).c_str(), nullptr) : nullptr;
        if (nh != nullptr)
            cl_com_close_node(nh);
        s << "sync rc=" << (zeta != nullptr && tmp != nullptr ? sync_cl_with_com(zeta, tmp, nullptr) : -9) << " ";
        cf_node *added = zeta != nullptr ? cf_lookup_node_by_name(zeta, h(4).c_str()) : nullptr;
        s << "added id=" << (added != nullptr ? int(ntohl(added->node.node_id)) : -1) << "\n";
        if (tmp != nullptr)
            cl_com_close_cluster(tmp);
        // A cluster the search did not see (asking for it by name would
        // only add the named search's 30 s of silence).
        errno = 0;
        s << "unseen rc=" << cf_setup_cl("nosuch", nullptr, nullptr) << " errno=" << errno << "\n";
        return s.str();
    });
    std::string unused = "UNUSED 0: " + h(4) + "=0\n";
    std::string alpha = "alpha 22: " + std::min(h(2), h(3)) + "=" + (h(2) < h(3) ? "3 " : "4 ") +
                        std::max(h(2), h(3)) + "=" + (h(2) < h(3) ? "4\n" : "3\n");
    std::string zeta = "zeta 21: " + h(0) + "=1 " + h(1) + "=2\n";
    EXPECT_NE(got.find("all rc=0\n" + unused + alpha + zeta), std::string::npos) << got;
    EXPECT_NE(got.find("sync rc=0 added id=3\n"), std::string::npos) << got;
    EXPECT_NE(got.find("unseen rc=-1 errno=" + std::to_string(ENOENT) + "\n"), std::string::npos) << got;

    // Node 4 claims zeta's id under another name.
    c.stop(cfgd[4]);
    hmtest::write_cluster_db(c, 4, "clash", 21, {4});
    cfgd[4] = hmtest::start_node_cfgd(c, 4, "cfgd-clash");
    got = hmtest::run_command_client(c, 0, "discovery_test", 0, [&] {
        hmtest::LogCapture log;
        errno = 0;
        int rc = cf_find_nodes(nullptr, nullptr, nullptr);
        return "rc=" + std::to_string(rc) + " errno=" + std::to_string(errno) + " lines=" +
               std::to_string(log.count("Found two clusters with the same ID but different names: ")) + "\n";
    });
    EXPECT_EQ(got, "rc=-1 errno=" + std::to_string(EXDEV) + " lines=1\n");

    // Node 3 no longer lets node 0 in: no handle for a record with it.
    c.stop(cfgd[3]);
    c.write_peerallow(3, {{h(1), "root"}});
    c.start_cfgd(3, {"-d"}, "cfgd-refusing");
    got = hmtest::run_command_client(c, 0, "discovery_test", 0, [&] {
        cl *r = fx::new_cluster(22, "alpha");
        fx::add_node(r, 4, h(3).c_str());
        hmtest::LogCapture log;
        errno = 0;
        cl_com_handle *clh = cf_private_get_cluster_handle(r, 0, nullptr);
        std::string s = std::string("handle ") + (clh != nullptr ? "yes" : "no") + " errno=" +
                        std::to_string(errno) + " lines=" +
                        std::to_string(log.count("ERROR: Node " + h(3) + " is refusing Hexmoor communication.\n"
                                                 "Please make sure that the proper security access is configured "
                                                 "on node\n" + h(3))) + "\n";
        if (clh != nullptr)
            cl_com_close_cluster(clh);
        fx::free_cluster(r);
        return s;
    });
    EXPECT_EQ(got, "handle no errno=" + std::to_string(EACCES) + " lines=1\n");
    if (HasFailure())
        c.dump_logs();
}

} // namespace
