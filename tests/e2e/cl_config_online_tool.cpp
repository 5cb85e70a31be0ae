// The cl_config_ client online against the node's real cluster daemon: a
// gtest program run on a harness node by e2e_cl_config_online_test (it
// prints gtest's own result lines and exits non-zero on a failure).
// On a node handle: transactions, the commit types refused online (each
// ending the transaction in the daemon too, so that the next begin
// passes), lookups before and after the commit, callback registration and
// deletion, an asynchronous callback seeing only the commit. On a cluster
// handle: the changes the daemon accepted are mirrored into the client's
// own copy, refused ones are not, and the copy is gone after the commit
// or an abort. Another program's prepare callback that refuses fails the
// commit with its status and nothing changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "lcomm/cl_local.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

cl_com_handle *cluster_h, *node_h;
// Paths of this run: a fresh top object per process.
std::string top;
std::vector<int> phases;

int on_change(cl_config_handle *, cl_config_event *ev)
{
    phases.push_back(cl_config_is_prepare(ev) ? 1 : cl_config_is_commit(ev) ? 2 : 3);
    return 0;
}

class Online : public ::testing::Test {
  protected:
    void TearDown() override
    {
        if (h)
            cl_config_disconnect(&h, nullptr);
    }

    int create(const std::string &path, const std::string &value)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path.c_str());
        if (!value.empty())
            cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
        int rc = cl_config_create(h, co, nullptr);
        int err = errno;
        cl_config_destroy_object(co);
        errno = err;
        return rc;
    }

    std::string value(const std::string &path)
    {
        cl_config_object_set *set = cl_config_lookup(h, path.c_str(), 0, nullptr);
        if (!set)
            return "<" + std::to_string(errno) + ">";
        cl_config_object *co = cl_config_first_object(set);
        std::string v(static_cast<char *>(cl_config_get_value(co)), static_cast<size_t>(cl_config_get_value_size(co)));
        cl_config_destroy_object_set(set);
        return v;
    }

    size_t local_copy_ops()
    {
        cdb_trans *t = cdb_lookup_trans(&transactions, &h->id);
        return t ? static_cast<size_t>(t->operations.count) : 0;
    }

    // Commits top + "/a" = "1" when it is not there yet.
    void ensure_a()
    {
        if (value(top + "/a") == "1")
            return;
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0) << errno;
        ASSERT_EQ(create(top, ""), 0) << errno;
        ASSERT_EQ(create(top + "/a", "1"), 0) << errno;
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    }

    cl_config_handle *h = nullptr;
};

TEST_F(Online, NodeHandleTransactionsLookupsAndCallbacks)
{
    ASSERT_EQ(cl_config_connect(node_h, &h, 1, nullptr, nullptr), 0) << errno;
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    EXPECT_EQ(h->target, node_h);
    ensure_a();
    uint32_t v0 = cl_config_version(h, nullptr);
    EXPECT_NE(v0, 0u);
    EXPECT_NE(v0, 0xffffffffu);
    EXPECT_EQ(value(top + "/a"), "1");

    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    EXPECT_EQ(cl_config_begin_transaction(h, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(create(top + "/a", "again"), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(cap.count("Creation of configuration database object failed due to error: 17 \n"), 1);
    }
    ASSERT_EQ(create(top + "/n", "new"), 0);
    // A node handle keeps no copy of the transaction.
    EXPECT_EQ(cdb_lookup_trans(&transactions, &h->id), nullptr);
    EXPECT_EQ(value(top + "/n"), "<2>"); // not visible before the commit

    // Local and memory commits are refused online and end the transaction
    // in the daemon as well: the next begin is accepted.
    for (int type : {CL_CONFIG_COMMIT_LOCAL, CL_CONFIG_COMMIT_MEMORY}) {
        hmtest::LogCapture cap;
        EXPECT_EQ(cl_config_commit_transaction(h, type, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h->id.word[0], 0u);
        EXPECT_EQ(cap.count(type == CL_CONFIG_COMMIT_LOCAL
                                ? "Local commit type invalid for online CDB commit transaction.\n"
                                : "Memory commit type invalid for online CDB commit transaction.\n"),
                  1);
        EXPECT_EQ(value(top + "/n"), "<2>");
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0) << errno;
        ASSERT_EQ(create(top + "/n", "new"), 0) << errno;
    }
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    EXPECT_EQ(value(top + "/n"), "new");
    EXPECT_EQ(cl_config_version(h, nullptr), v0 + 1);

    // Callbacks: one entry per function; registration and deletion reach
    // the daemon (an asynchronous one is told of the next commit only,
    // through the connection of the handle's target).
    std::string pkgs = top + "/pkgs";
    ASSERT_EQ(cl_config_create_callback(h, "cb", pkgs.c_str(), 0, on_change, nullptr, CDB_CALLBACK_NO_REPLY,
                                        nullptr),
              0)
        << errno;
    int entry = cdb_find_callback_entry(on_change);
    ASSERT_GE(entry, 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create(pkgs, "p"), 0) << errno;
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    int fd = -1;
    ASSERT_EQ(cl_com_open_target(node_h, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (phases.empty() && std::chrono::steady_clock::now() < end) {
        cl_local_cl_deliver_callbacks(fd, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(phases, std::vector<int>{2});
    ASSERT_EQ(cl_config_delete_callback(h, pkgs.c_str(), 0, on_change, nullptr, nullptr), 0) << errno;
    EXPECT_EQ(cdb_find_callback_entry(on_change), -1);
    // The entry is free now: a second deletion is refused here.
    EXPECT_EQ(cl_config_delete_callback(h, pkgs.c_str(), 0, on_change, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    // Deleted in the daemon too: the next commit below the path is not
    // delivered.
    phases.clear();
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create(pkgs + "/q", "q"), 0) << errno;
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        cl_local_cl_deliver_callbacks(fd, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(phases.empty());
}

TEST_F(Online, ClusterHandleMirrorsAcceptedChangesIntoTheLocalCopy)
{
    ASSERT_EQ(cl_config_connect(cluster_h, &h, 1, nullptr, nullptr), 0) << errno;
    ASSERT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    ASSERT_TRUE(cl_com_is_local_node(h->target));
    ensure_a();

    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_NE(cdb_lookup_trans(&transactions, &h->id), nullptr);
    ASSERT_EQ(create(top + "/m", "v"), 0);
    EXPECT_EQ(create(top + "/a", "x"), -1); // refused by the daemon: not mirrored
    cl_config_object_set *a = cl_config_lookup(h, (top + "/a").c_str(), 0, nullptr);
    ASSERT_NE(a, nullptr);
    cl_config_object *co = cl_config_first_object(a);
    cl_config_set_value(co, "2", 1);
    ASSERT_EQ(cl_config_update(h, co, nullptr), 0);
    cl_config_destroy_object_set(a);
    EXPECT_EQ(local_copy_ops(), 2u);

    // No node is down: nothing is replayed and the copy is gone.
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    EXPECT_EQ(transactions.count, 0);
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    EXPECT_EQ(value(top + "/a"), "2");
    EXPECT_EQ(value(top + "/m"), "v");

    // An aborted transaction leaves no copy behind, and nothing in the
    // daemon.
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create(top + "/gone", "g"), 0);
    ASSERT_EQ(cl_config_abort_transaction(h, nullptr), 0);
    EXPECT_EQ(transactions.count, 0);
    EXPECT_EQ(value(top + "/gone"), "<2>");
}

// The test starts "cdb_client callback /veto/* 3013 ..." on the node first:
// a program that answers every prepare below /veto with 3013.
TEST_F(Online, AnotherProgramsPrepareCallbackVetoesWithItsStatus)
{
    ASSERT_EQ(cl_config_connect(node_h, &h, 1, nullptr, nullptr), 0) << errno;
    uint32_t v0 = cl_config_version(h, nullptr);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create("/veto", ""), 0) << errno;
    ASSERT_EQ(create("/veto/x", "val"), 0) << errno;
    errno = 0;
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), -1);
    EXPECT_EQ(errno, 3013);
    EXPECT_EQ(value("/veto/x"), "<2>");
    EXPECT_EQ(cl_config_version(h, nullptr), v0);
}

// Run by itself (--gtest_filter) on a cluster one of whose members is
// down, its configuration daemon still serving its files: the change
// committed online is replayed into that node's file, and the handle holds
// the replay's result, offline.
TEST_F(Online, DISABLED_ADownNodesFileIsRewrittenByReplay)
{
    ASSERT_EQ(cl_config_connect(cluster_h, &h, 1, nullptr, nullptr), 0) << errno;
    ASSERT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    std::string path = top + "r";
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create(path, "replayed"), 0) << errno;
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0) << errno;
    EXPECT_EQ(cap.count("Updated configuration file on offline node "), 1);
    EXPECT_EQ(transactions.count, 0);
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_OFFLINE);
    EXPECT_EQ(value(path), "replayed");
}

// Run by itself on the same cluster: this node's file is damaged while the
// transaction is open, so the pre-commit image read back for the replay is
// no image. The commit stands online; the caller is warned that the down
// node's file was not updated.
TEST_F(Online, DISABLED_ADamagedPreCommitFileLeavesTheDownNodesFileAlone)
{
    ASSERT_EQ(cl_config_connect(cluster_h, &h, 1, nullptr, nullptr), 0) << errno;
    ASSERT_EQ(h->mode, CL_CONFIG_MODE_ONLINE);
    char file[1024];
    ASSERT_EQ(expand_platform_vars(h->file_name, file, sizeof file), 0) << h->file_name;
    std::string path = top + "d";
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(create(path, "online only"), 0) << errno;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not an image";
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), -1);
    EXPECT_EQ(errno, CDB_W_OFFLINE_NODES_NOT_UPDATED);
    EXPECT_EQ(cap.count("Error reading configuration file: "), 1);
    EXPECT_EQ(cap.count("The configuration file of one or more nodes where the cluster is down was not updated."), 1);
    EXPECT_EQ(transactions.count, 0);
    // The daemon committed it.
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    ASSERT_EQ(cl_config_connect(node_h, &h, 1, nullptr, nullptr), 0) << errno;
    EXPECT_EQ(value(path), "online only");
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    top = "/online" + std::to_string(getpid());
    if (cl_config_init(nullptr) != 0 && errno != EBUSY)
        return 3;
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("cl_config_online", nullptr) != 0)
        return 3;
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
    cluster_h = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (!cluster_h) {
        printf("no cluster handle %d\n", errno);
        return 4;
    }
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    node_h = cl_com_open_node(cluster_h, host, nullptr, nullptr);
    if (!node_h) {
        printf("no node handle for %s %d\n", host, errno);
        return 4;
    }
    int rc = RUN_ALL_TESTS();
    cl_com_close_node(node_h);
    cl_com_close_cluster(cluster_h);
    cl_msg_shutdown(nullptr);
    return rc;
}
