// Cluster and node handles over a probed-node table filled by answers:
// reference counts, name iteration, membership, state tests, the version
// getters and attachments.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/support/cl_com_table.h"

using hmtest::com_apply;
using hmtest::com_mention;
using hmtest::com_self;

namespace {

class Handles : public hmtest::ComTable {
  protected:
    // The local node in cluster c1 with members alpha and beta, all running.
    void three_nodes()
    {
        com_apply({com_self(local(), "c1"), com_mention(local(), "alpha"),
                   com_mention(local(), "beta"), com_self("alpha", "c1"), com_self("beta", "c1")});
    }
};

std::vector<std::string> names(cl_com_handle *clh)
{
    std::vector<std::string> out;
    char buf[40] = "";
    while (cl_com_get_next_node_name(clh, buf, sizeof buf) == 0 && buf[0] != 0)
        out.push_back(buf);
    return out;
}

pnode *P(const std::string &name)
{
    return cl_com_p_lookup_pnode(name.c_str());
}

} // namespace

TEST_F(Handles, NodeHandleOutlivesItsClusterHandle)
{
    three_nodes();
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, clh);
    EXPECT_EQ(3, cl_com_get_number_of_nodes(clh));
    EXPECT_EQ((std::vector<std::string>{local(), "alpha", "beta"}), names(clh));

    cl_com_handle *nh = cl_com_open_node(clh, "alpha", nullptr, nullptr);
    ASSERT_NE(nullptr, nh);
    EXPECT_EQ(2, nh->refcount);
    EXPECT_EQ(2, P("alpha")->refcount);
    EXPECT_EQ(clh, nh->parent);

    EXPECT_EQ(0, cl_com_close_cluster(clh));
    EXPECT_EQ(CL_COM_NODE_MAGIC, nh->magic_number);
    EXPECT_EQ(1, nh->refcount);
    EXPECT_EQ(nullptr, nh->parent);
    EXPECT_EQ(1, P("alpha")->refcount);
    EXPECT_EQ(0, P("beta")->refcount);
    EXPECT_STREQ("alpha", cl_com_see_node_name(nh));
    EXPECT_EQ(7u, cl_com_see_cluster_id(nh)) << "stand-alone: the pnode's id";

    EXPECT_EQ(0, cl_com_close_node(nh));
    EXPECT_EQ(0, P("alpha")->refcount);
    EXPECT_EQ(-1, cl_com_close_node(nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(Handles, NodeNamesIterateAndRefuseShortBuffers)
{
    three_nodes();
    cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
    ASSERT_NE(nullptr, clh);
    char buf[40];
    strcpy(buf, local().c_str());
    ASSERT_EQ(0, cl_com_get_next_node_name(clh, buf, sizeof buf));
    EXPECT_STREQ("alpha", buf);
    strcpy(buf, "gamma");
    EXPECT_EQ(-1, cl_com_get_next_node_name(clh, buf, sizeof buf));
    EXPECT_EQ(EINVAL, errno);

    // With alpha first, a 3-byte buffer holds "alp", unterminated.
    EXPECT_EQ(0, cl_com_remove_node(clh, local().c_str(), nullptr));
    char three[4] = {0, 0, 0, 'z'};
    EXPECT_EQ(-1, cl_com_get_next_node_name(clh, three, 3));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(0, memcmp(three, "alpz", 4));
    cl_com_close_cluster(clh);
}

TEST_F(Handles, MembershipOfAClusterHandle)
{
    three_nodes();
    com_apply({com_self("stray", "c9")});
    P("stray")->node_id = 12;
    cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
    ASSERT_NE(nullptr, clh);

    EXPECT_EQ(nullptr, cl_com_add_node(clh, "alpha", nullptr));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(nullptr, cl_com_add_node(clh, "nobody", nullptr));
    EXPECT_EQ(EACCES, errno);
    cl_com_handle *nh = cl_com_add_node(clh, "stray", nullptr);
    ASSERT_NE(nullptr, nh);
    EXPECT_EQ(2, nh->refcount);
    EXPECT_EQ(1, cl_com_is_node_in_cluster(clh, "stray"));
    char buf[40];
    EXPECT_EQ(0, cl_com_node_id_to_node_name(clh, 12, buf, sizeof buf));
    EXPECT_STREQ("stray", buf);
    EXPECT_EQ(-1, cl_com_node_id_to_node_name(clh, 99, buf, sizeof buf));
    EXPECT_EQ(ENOENT, errno);

    EXPECT_EQ(0, cl_com_remove_node(clh, "stray", nullptr));
    EXPECT_EQ(0, cl_com_is_node_in_cluster(clh, "stray"));
    EXPECT_EQ(1, nh->refcount) << "the caller's reference remains";
    EXPECT_EQ(-1, cl_com_remove_node(clh, "stray", nullptr));
    EXPECT_EQ(ENOENT, errno);
    cl_com_close_node(nh);

    P("beta")->probe_errno = ETIMEDOUT;
    EXPECT_EQ(0, cl_com_is_node_in_cluster(clh, "beta"));
    EXPECT_EQ(nullptr, cl_com_open_node(clh, "beta", nullptr, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(1, cl_com_has_remote_node(clh));
    cl_com_close_cluster(clh);
}

TEST_F(Handles, BusyRunningAndStartingFollowTheCounts)
{
    struct Row {
        const char *what;
        uint32_t a, b;
        int running, busy, starting;
    } rows[] = {
        {"two running, one busy", CQI_RUNNING, CQI_RUNNING | CQI_BUSY, 1, 0, 0},
        {"one running and busy", CQI_RUNNING | CQI_BUSY, CQI_DAEMON_DOWN, 1, 1, 0},
        {"both starting", CQI_RUNNING | CQI_STARTING, CQI_RUNNING | CQI_STARTING, 1, 0, 1},
        {"none running", CQI_DAEMON_DOWN, CQI_DAEMON_DOWN, 0, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        hmtest::com_clear_table();
        com_apply({com_self("a", "c1", 7, 1, r.a), com_mention("a", "b", 0), com_self("b", "c1", 7, 1, r.b)});
        cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
        ASSERT_NE(nullptr, clh);
        EXPECT_EQ(r.running, cl_com_cluster_running(clh));
        EXPECT_EQ(r.busy, cl_com_cluster_busy(clh));
        EXPECT_EQ(r.starting, cl_com_cluster_starting(clh));
        cl_com_close_cluster(clh);
    }
}

TEST_F(Handles, VersionsAndReleasesOfLiveNodes)
{
    // a is the best node (higher configuration version) and lists b.
    cqi a = com_self("a", "c1", 7, 4);
    strcpy(a.release_version, "A.11.10.00");
    cqi b = com_self("b", "c1", 7, 3);
    strcpy(b.os_release, "Linux 6");
    com_apply({a, com_mention("a", "b"), b});
    cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
    ASSERT_NE(nullptr, clh);
    EXPECT_STREQ("A.11.10.00", cl_com_see_cluster_oldest_hm_version(clh));
    EXPECT_STREQ("A.12.20.00", cl_com_see_hm_version(clh));
    EXPECT_EQ(4u, cl_com_see_cluster_config_version(clh));
    EXPECT_EQ(1, cl_com_multiple_os_release(clh));
    EXPECT_EQ(1, cl_com_multiple_hm_release(clh));
    cl_com_handle *nh = cl_com_open_node(clh, "a", nullptr, nullptr);
    EXPECT_EQ(-1, cl_com_multiple_os_release(nh));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_STREQ("A.11.10.00", cl_com_see_oldest_hm_version(nh));
    cl_com_close_node(nh);

    // All nodes expired: no newest release, the oldest is the marker.
    for (cl_com_handle *n = reinterpret_cast<cl_com_handle *>(clh->nodes.first); n != nullptr;
         n = reinterpret_cast<cl_com_handle *>(n->link.next)) {
        n->pnode->flags |= EXPIRED;
        cl_com_p_update_node_handle(n, nullptr);
    }
    EXPECT_STREQ("A.9999", cl_com_see_cluster_oldest_hm_version(clh));
    EXPECT_EQ(nullptr, cl_com_see_hm_version(clh));
    EXPECT_EQ(0u, cl_com_see_cluster_config_version(clh));
    cl_com_close_cluster(clh);
}

TEST_F(Handles, UnconfiguredNodesAndTheUnusedCluster)
{
    com_apply({com_self(local(), "UNUSED", 0), com_self("free1", "UNUSED", 0), com_self("c", "c1")});
    EXPECT_EQ(nullptr, cl_com_open_cluster(nullptr, nullptr, nullptr));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, cl_com_local_cluster_configured());

    cl_com_handle *clh = cl_com_open_cluster("UNUSED", nullptr, nullptr);
    ASSERT_NE(nullptr, clh);
    EXPECT_EQ((std::vector<std::string>{local(), "free1"}), names(clh));
    cl_com_close_cluster(clh);

    EXPECT_EQ(nullptr, cl_com_open_cluster("nope", nullptr, nullptr));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, cl_com_open_cluster("c1", (void *)1, nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, cl_com_create_cluster("c1", 3, 0, nullptr));
    EXPECT_EQ(EEXIST, errno);
    cl_com_handle *fresh = cl_com_create_cluster("c2", 3, 0, nullptr);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(0, cl_com_get_number_of_nodes(fresh));
    EXPECT_EQ(3u, cl_com_see_cluster_id(fresh));
    cl_com_close_cluster(fresh);
}

TEST_F(Handles, FlagTestsWithoutAHandleUseTheLocalNode)
{
    EXPECT_EQ(-1, cl_com_cluster_running(nullptr));
    EXPECT_EQ(ENODEV, errno);
    com_apply({com_self(local(), "c1", 7, 1, CQI_RUNNING | CQI_REFORMING)});
    EXPECT_EQ(1, cl_com_cluster_running(nullptr));
    EXPECT_EQ(1, cl_com_cluster_reforming(nullptr));
    EXPECT_EQ(0, cl_com_node_failed(nullptr));
    cl_com_handle bogus = {};
    bogus.magic_number = 0x1234;
    EXPECT_EQ(-1, cl_com_cluster_running(&bogus));
    EXPECT_EQ(EINVAL, errno);
}

namespace {

std::vector<std::string> cleaned;

void cleanup_record(cl_com_handle *h, cl_clogh *)
{
    cl_com_attachment *a = reinterpret_cast<cl_com_attachment *>(h->attachments.first);
    cleaned.push_back(a->name);
}

// A clean-up that releases its own attachment, as a lock holder does.
void cleanup_self_delete(cl_com_handle *h, cl_clogh *log)
{
    cleanup_record(h, log);
    cl_com_delete_attachment(h, "self", log);
}

int change_ok(cl_com_handle *, cl_com_handle *, int, cl_clogh *)
{
    return 0;
}

int refresh_fails(cl_com_handle *, cl_clogh *)
{
    return 5;
}

int refresh_ok(cl_com_handle *, cl_clogh *)
{
    return 0;
}

} // namespace

TEST_F(Handles, AttachmentsLiveAndDieWithTheirHandle)
{
    three_nodes();
    cl_com_handle *clh = cl_com_open_cluster("c1", nullptr, nullptr);
    cl_com_handle *nh = cl_com_open_node(nullptr, "alpha", nullptr, nullptr);
    ASSERT_NE(nullptr, clh);
    ASSERT_NE(nullptr, nh);

    EXPECT_EQ(-1, cl_com_add_attachment(nh, "x", nullptr, nullptr, change_ok, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, nh->attachments.count);

    int one = 1, two = 2;
    ASSERT_EQ(0, cl_com_add_attachment(clh, "dup", &one, cleanup_record, change_ok, refresh_ok, nullptr));
    ASSERT_EQ(0, cl_com_add_attachment(clh, "dup", &two, cleanup_record, nullptr, refresh_fails, nullptr));
    ASSERT_EQ(0, cl_com_add_attachment(clh, "self", nullptr, cleanup_self_delete, nullptr, nullptr, nullptr));
    EXPECT_EQ(&one, cl_com_lookup_attachment(clh, "dup", nullptr));
    EXPECT_EQ(5, cl_com_p_hat_refresh(clh, nullptr));
    EXPECT_EQ(0, cl_com_p_hat_cluster_change(clh, nh, CL_COM_NODE_JOINS, nullptr));
    EXPECT_EQ(0, cl_com_delete_attachment(clh, "dup", nullptr));
    EXPECT_EQ(&two, cl_com_lookup_attachment(clh, "dup", nullptr));
    EXPECT_EQ(nullptr, cl_com_lookup_attachment(clh, "none", nullptr));

    cleaned.clear();
    cl_com_close_cluster(clh);
    EXPECT_EQ((std::vector<std::string>{"dup", "self"}), cleaned);
    cl_com_close_node(nh);
}
