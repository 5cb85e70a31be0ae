// The configuration client offline across three harness nodes, each with
// a configuration daemon serving its files and its configuration lock: the
// load from the node with the highest configuration version, the lock on
// every node at begin, the disk probe and the new image written to every
// node at commit (3020 when one node cannot take it), the commit types
// refused or writing nothing, and a fresh database created on one node,
// read back and changed from others, agreeing everywhere, then destroyed.
// The real hxcfgd -d runs wherever the nodes have databases; the fresh
// database is made on nodes whose daemon stand-in reports them members of
// a cluster before any database exists (a working daemon without a
// database reports no cluster, and the client needs the cluster's handle).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"
#include "utils/support/log_capture.h"
#include "support/text.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

using hmtest::count_of;
using hmtest::slurp;

namespace {

// A cluster of three nodes, each running the daemon stand-in for cluster
// c1 (down) reporting the given configuration version.
struct Nodes {
    TestCluster c{3};
    std::vector<pid_t> daemons;

    void start(const std::vector<int> &versions, int odd_node = -1,
               const std::vector<std::string> &odd_args = {})
    {
        std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
        for (int n = 0; n < 3; n++) {
            std::vector<std::string> argv{bin,           "--cluster", "c1",
                                          "--cluster-id", "7",        "--status",
                                          "1",            "--node-id", std::to_string(n + 1),
                                          "--config-version", std::to_string(versions[n])};
            for (int m = 0; m < 3; m++)
                argv.insert(argv.end(),
                            {"--member", c.hostname(m) + ":" + std::to_string(m + 1) + ":1"});
            if (n == odd_node)
                argv.insert(argv.end(), odd_args.begin(), odd_args.end());
            hmtest::Ready up = c.spawn_ready(n, argv, "cfgd", hmtest::ready_port_line(TestCluster::kCfgPort), 10s);
            daemons.push_back(up.pid);
            ASSERT_TRUE(up.ok) << "node " << n << ": " << up.why;
        }
    }
    // The real daemon on every node, serving the database each node has
    // (written before).
    void start_real()
    {
        for (int n = 0; n < 3; n++)
            ASSERT_NO_THROW(daemons.push_back(hmtest::start_node_cfgd(c, n))) << "node " << n;
    }
    std::string out(int n) const { return slurp(c.logdir(n) + "/cfgd.out"); }
    std::string db(int n) const { return c.hmconf(n) + "/hxclconfig"; }
};

// In a node: the local cluster's handle as the node search finds it.
cl_com_handle *local_cluster()
{
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("cl_config_nodes_test", nullptr) != 0)
        return nullptr;
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (clh && cl_com_get_number_of_nodes(clh) != 3) {
        cl_com_close_cluster(clh);
        return nullptr;
    }
    return clh;
}

int create(cl_config_handle *h, const char *path, const std::string &value)
{
    cl_config_object *co = cl_config_allocate_object();
    cl_config_set_name(co, path);
    if (!value.empty())
        cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
    int rc = cl_config_create(h, co, nullptr);
    cl_config_destroy_object(co);
    return rc;
}

// The value of path, or "<errno>".
std::string value(cl_config_handle *h, const char *path)
{
    cl_config_object_set *set = cl_config_lookup(h, path, 0, nullptr);
    if (!set)
        return "<" + std::to_string(errno) + ">";
    cl_config_object *co = cl_config_first_object(set);
    std::string v(static_cast<char *>(cl_config_get_value(co)),
                  static_cast<size_t>(cl_config_get_value_size(co)));
    cl_config_destroy_object_set(set);
    return v;
}

uint32_t stored_version(cl_config_handle *h)
{
    std::string v = value(h, "/configuration_data_version");
    uint32_t n = 0;
    if (v.size() == 4)
        memcpy(&n, v.data(), 4);
    return n;
}

// An image of cluster c1 (id 7, the three nodes of cluster c) holding
// /who = who, with data version version.
std::string image_of(const TestCluster &c, const std::string &dir, const std::string &who, uint32_t version)
{
    std::string path = dir + "/image." + who;
    {
        cdbfx::Builder b(path);
        b.cluster(7, "c1");
        for (int m = 0; m < 3; m++)
            b.node(c.hostname(m), static_cast<uint32_t>(m + 1));
        b.put("/who", who.data(), who.size());
        if (b.commit() != 0)
            return "";
    }
    if (!cdbfx::set_image_version(path, version))
        return "";
    std::string bytes = slurp(path);
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
    return bytes;
}

void put(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), 0600);
}

} // namespace

TEST(ClConfigNodes, LoadFromNewestNodeLockProbeAndWriteEveryNode)
{
    Nodes n;
    for (int i = 0; i < 3; i++)
        put(n.db(i), image_of(n.c, n.c.node_dir(0), "n" + std::to_string(i), i == 0 ? 5 : 7));
    n.start_real();
    std::string node2_db = n.db(2);

    int rc = n.c.run_in_node(0, [&] {
        cl_com_handle *clh = local_cluster();
        if (!clh)
            return 1;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0 || h->mode != CL_CONFIG_MODE_OFFLINE)
            return 2;
        // The first node with version 7 in the cluster's order.
        if (value(h, "/who") != "n1")
            return 3;
        uint32_t v0 = cl_config_version(h, nullptr);
        if (cl_config_begin_transaction(h, nullptr) != 0)
            return 4;
        if (cl_config_begin_transaction(h, nullptr) != -1 || errno != EEXIST)
            return 5;
        for (int type : {0, 4}) {
            if (cl_config_commit_transaction(h, type, nullptr) != -1 || errno != EINVAL)
                return 6;
            if (cl_config_begin_transaction(h, nullptr) != 0)
                return 7;
        }
        // A memory commit changes memory only.
        if (create(h, "/mem", "m") != 0 || cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr) != 0)
            return 8;
        if (value(h, "/mem") != "m")
            return 9;
        if (cl_config_begin_transaction(h, nullptr) != 0 || create(h, "/new", "x") != 0)
            return 10;
        if (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != 0)
            return 11;
        uint32_t v1 = cl_config_version(h, nullptr);
        if (v1 != v0 + 2 || stored_version(h) != v1)
            return 12;
        // Node 2's file can no longer be replaced: the change stays in
        // memory and the caller learns that a node missed it.
        unlink(node2_db.c_str());
        mkdir(node2_db.c_str(), 0700);
        mkdir((node2_db + "/x").c_str(), 0700);
        hmtest::LogCapture cap;
        if (cl_config_begin_transaction(h, nullptr) != 0 || create(h, "/late", "l") != 0)
            return 13;
        if (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != -1 ||
            errno != CDB_E_OFFLINE_WRITE)
            return 14;
        if (cap.count("Unable to write committed transaction to disk\n") != 1 ||
            cap.count("Failed to write the updated configuration file to disk.") != 1)
            return 15;
        if (value(h, "/late") != "l")
            return 16;
        cl_config_disconnect(&h, nullptr);
        cl_com_close_cluster(clh);
        return 0;
    }, 60s);
    ASSERT_EQ(rc, 0) << n.out(0) << n.out(1) << n.out(2);

    // Nodes 0 and 1 hold the same bytes: the image with /late; node 2 kept
    // the directory.
    std::string img = slurp(n.db(0));
    EXPECT_FALSE(img.empty());
    EXPECT_TRUE(img == slurp(n.db(1)));
    struct stat st;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(stat(n.db(i).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, 0100600u) << "node " << i;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        // The probe file, written and emptied, is removed.
        EXPECT_NE(stat((n.db(i) + ".tmp").c_str(), &st), 0) << "node " << i;
        EXPECT_EQ(errno, ENOENT) << "node " << i;
    }
    // Every node was locked at each begin and took the probe of twice the
    // loaded file's size before the first normal commit.
    size_t loaded = image_of(n.c, n.c.node_dir(1), "n1", 7).size();
    const std::string probe_len = " (length = " + std::to_string(2 * loaded) + ").";
    for (int i = 0; i < 3; i++) {
        std::string out = n.out(i);
        EXPECT_GE(count_of(out, "Locking configuration change lock "), 4u) << "node " << i << out;
        size_t probes = 0;
        for (const std::string &l : hmtest::lines_with(out, "Updated file " + n.db(i) + ".tmp for node "))
            probes += l.find(probe_len) != std::string::npos ? 1 : 0;
        EXPECT_EQ(probes, i == 0 ? 0u : 1u) << out;
    }
}

TEST(ClConfigNodes, FreshDatabaseCreatedReadAndChangedEverywhere)
{
    Nodes n;
    n.start({1, 1, 1});
    // Created from node 0: no database anywhere yet.
    int rc = n.c.run_in_node(0, [&] {
        cl_com_handle *clh = local_cluster();
        if (!clh)
            return 1;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != -1 || errno != ENOENT)
            return 2;
        if (cl_config_connect_create(clh, &h, 0, nullptr, nullptr) != 0)
            return 3;
        if (cl_config_begin_transaction(h, nullptr) != 0)
            return 4;
        if (create(h, "/cluster", "c1") != 0 || create(h, "/nodes", "") != 0 ||
            create(h, "/nodes/a", "1") != 0 || create(h, "/nodes/b", "2") != 0)
            return 5;
        if (cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != 0)
            return 6;
        cl_config_disconnect(&h, nullptr);
        cl_com_close_cluster(clh);
        return 0;
    }, 60s);
    ASSERT_EQ(rc, 0) << n.out(0) << n.out(1) << n.out(2);

    // Read back on every node, from its own file (versions tie).
    auto read_back = [&](const std::string &cluster, const std::string &b, uint32_t version) {
        for (int i = 0; i < 3; i++) {
            int r = n.c.run_in_node(i, [&] {
                cl_com_handle *clh = local_cluster();
                if (!clh)
                    return 1;
                cl_config_handle *h = nullptr;
                if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0)
                    return 2;
                int bad = value(h, "/cluster") != cluster ? 3
                          : value(h, "/nodes/a") != "1"    ? 4
                          : value(h, "/nodes/b") != b      ? 5
                          : cl_config_version(h, nullptr) != version || stored_version(h) != version ? 6
                                                                                                  : 0;
                cl_config_disconnect(&h, nullptr);
                cl_com_close_cluster(clh);
                return bad;
            }, 30s);
            EXPECT_EQ(r, 0) << "node " << i;
        }
        std::string img = slurp(n.db(0));
        EXPECT_FALSE(img.empty());
        EXPECT_TRUE(img == slurp(n.db(1)) && img == slurp(n.db(2)));
    };
    read_back("c1", "2", 1);

    // Changed from node 1.
    rc = n.c.run_in_node(1, [&] {
        cl_com_handle *clh = local_cluster();
        if (!clh)
            return 1;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0 ||
            cl_config_begin_transaction(h, nullptr) != 0)
            return 2;
        cl_config_object_set *set = cl_config_lookup(h, "/cluster", 0, nullptr);
        cl_config_object_set *b = cl_config_lookup(h, "/nodes/b", 0, nullptr);
        if (!set || !b)
            return 3;
        cl_config_set_value(cl_config_first_object(set), "c2", 2);
        int bad = cl_config_update(h, cl_config_first_object(set), nullptr) != 0   ? 4
                  : cl_config_delete(h, cl_config_first_object(b), nullptr) != 0 ? 5
                  : cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) != 0 ? 6
                                                                                            : 0;
        cl_config_destroy_object_set(set);
        cl_config_destroy_object_set(b);
        cl_config_disconnect(&h, nullptr);
        cl_com_close_cluster(clh);
        return bad;
    }, 60s);
    ASSERT_EQ(rc, 0) << n.out(1);
    read_back("c2", "<2>", 2);

    // Destroyed from node 2: every node keeps an empty file, which reads
    // as no database.
    rc = n.c.run_in_node(2, [&] {
        cl_com_handle *clh = local_cluster();
        if (!clh)
            return 1;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0)
            return 2;
        if (cl_config_destroy_cluster_cdb(h, nullptr) != 0)
            return 3;
        if (value(h, "/cluster") != "<2>")
            return 4;
        cl_config_disconnect(&h, nullptr);
        int bad = cl_config_connect(clh, &h, 1, nullptr, nullptr) != -1 || errno != ENOENT ? 5 : 0;
        cl_com_close_cluster(clh);
        return bad;
    }, 60s);
    ASSERT_EQ(rc, 0) << n.out(2);
    for (int i = 0; i < 3; i++) {
        struct stat st;
        ASSERT_EQ(stat(n.db(i).c_str(), &st), 0) << "node " << i;
        EXPECT_EQ(st.st_size, 0) << "node " << i;
    }
}

TEST(ClConfigNodes, BeginThatCannotLockEveryNodeHoldsNoLock)
{
    Nodes n;
    for (int i = 0; i < 3; i++)
        put(n.db(i), image_of(n.c, n.c.node_dir(0), "n" + std::to_string(i), 1));
    n.start_real();
    // Node 1's lock is held by another process: every lock request is
    // answered as held by someone else.
    const std::string h1 = n.c.hostname(1);
    n.c.spawn(1, {hmtest::test_bin("cf_lock"), "--node", h1 + "=" + n.c.addr4(1), "lock-node:" + h1, "hold"},
              "holder");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return slurp(n.c.logdir(1) + "/holder.out").find("holding") != std::string::npos;
    })) << slurp(n.c.logdir(1) + "/holder.out");
    int rc = n.c.run_in_node(0, [&] {
        cl_com_handle *clh = local_cluster();
        if (!clh)
            return 1;
        cl_config_handle *h = nullptr;
        if (cl_config_connect(clh, &h, 1, nullptr, nullptr) != 0)
            return 2;
        hmtest::LogCapture cap;
        if (cl_config_begin_transaction(h, nullptr) != -1 || errno != EPROTO)
            return 3;
        if (h->id.word[0] != 0)
            return 4;
        if (cap.count("Unable to lock cluster configuration lock.\n") != 1 ||
            cap.count("Either another configuration operation is in progress or the cluster is "
                      "reforming\n") != 1)
            return 5;
        cl_config_disconnect(&h, nullptr);
        cl_com_close_cluster(clh);
        return 0;
    }, 60s);
    ASSERT_EQ(rc, 0) << n.out(0) << n.out(1);
    // Node 0, locked before node 1 refused, was released; node 2 never
    // asked.
    std::string out0 = n.out(0);
    size_t locked = out0.find("Locking configuration change lock ");
    ASSERT_NE(locked, std::string::npos) << out0;
    EXPECT_NE(out0.find("Unlocking configuration change lock ", locked), std::string::npos) << out0;
    EXPECT_EQ(count_of(n.out(2), "Locking configuration change lock "), 0u);
}
