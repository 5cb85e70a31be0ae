// Probed-node table: the best-node choice, first- and second-hand answers,
// sibling links and ageing, and the cluster-name list built from it.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/msg/hm_net.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

using hmtest::com_apply;
using hmtest::com_mention;
using hmtest::com_self;

namespace {

class Pnodes : public hmtest::ComTable {};

pnode *P(const std::string &name)
{
    return cl_com_p_lookup_pnode(name.c_str());
}

cqi with_addr4(cqi r, const char *addr)
{
    r.addr_af = PROTO_IPV4;
    inet_pton(AF_INET, addr, r.addr);
    return r;
}

std::string best_addr(const pnode *p)
{
    if (p->best_af != PROTO_IPV4)
        return "";
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, p->best_addr, buf, sizeof buf);
}

} // namespace

TEST_F(Pnodes, BestNodeChoice)
{
    // Each row: the pnodes in table order, then the one that must be chosen.
    struct Node {
        const char *name; // "L" stands for the local host
        uint32_t version;
        int probe_errno;
        bool expired;
    };
    struct Row {
        const char *what;
        std::vector<Node> nodes;
        const char *best;
    } rows[] = {
        {"tie goes to the local node", {{"a", 5, 0, false}, {"L", 5, 0, false}}, "L"},
        {"higher version wins over local", {{"a", 6, 0, false}, {"L", 5, 0, false}}, "a"},
        {"tie without local goes to the first", {{"a", 5, 0, false}, {"b", 5, 0, false}}, "a"},
        {"later and higher wins", {{"a", 5, 0, false}, {"b", 7, 0, false}}, "b"},
        {"probe error never wins", {{"a", 9, ECONNREFUSED, false}, {"b", 3, 0, false}}, "b"},
        {"expired never wins", {{"a", 9, 0, true}, {"b", 1, 0, false}}, "b"},
        {"nothing usable", {{"a", 9, EACCES, false}}, nullptr},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::com_clear_table();
        for (auto &n : row.nodes) {
            std::string name = strcmp(n.name, "L") == 0 ? local() : n.name;
            com_apply({com_self(name, "c1", 7, n.version)});
            P(name)->probe_errno = n.probe_errno;
            if (n.expired)
                P(name)->flags |= EXPIRED;
        }
        pnode *best = cl_com_p_find_best_pnode("c1", nullptr);
        if (row.best == nullptr) {
            EXPECT_EQ(nullptr, best);
            continue;
        }
        std::string want = strcmp(row.best, "L") == 0 ? local() : row.best;
        ASSERT_NE(nullptr, best);
        EXPECT_EQ(want, best->name);
    }
}

TEST_F(Pnodes, SameNamedClusterOfAnotherIdIsNeverChosen)
{
    hmtest::LogCapture cap;
    com_apply({com_self("other", "c1", 9, 50), com_self(local(), "c1", 7, 2),
               com_self("peer", "c1", 7, 3)});
    pnode *best = cl_com_p_find_best_pnode("c1", nullptr);
    ASSERT_NE(nullptr, best);
    EXPECT_EQ("peer", std::string(best->name));
    EXPECT_GE(cap.count("Inconsistent cluster configuration."), 1);

    // Without a local claim to the name, the plain rule applies.
    hmtest::com_clear_table();
    com_apply({com_self("other", "c1", 9, 50), com_self("peer", "c1", 7, 3)});
    best = cl_com_p_find_best_pnode("c1", nullptr);
    ASSERT_NE(nullptr, best);
    EXPECT_EQ("other", std::string(best->name));
}

TEST_F(Pnodes, MentionCreatesExpiredUnprobedNodeUntilItAnswers)
{
    com_apply({with_addr4(com_self("a", "c1"), "10.0.0.1"), com_mention("a", "b", CQI_RUNNING, 2)});
    pnode *b = P("b");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ((uint32_t)(EXPIRED | NEVER_BEEN_PROBED), b->flags & (EXPIRED | NEVER_BEEN_PROBED));
    EXPECT_EQ(2u, b->node_id);
    EXPECT_EQ(nullptr, b->cluster_name);
    EXPECT_EQ(1, b->inlinks);
    EXPECT_NE(nullptr, cl_com_p_lookup_pnode_x(P("a"), "b"));
    EXPECT_EQ("10.0.0.1", best_addr(P("a")));
    EXPECT_EQ("", best_addr(b));

    com_apply({with_addr4(com_self("b", "c1"), "10.0.0.2")});
    EXPECT_EQ(0u, b->flags & (EXPIRED | NEVER_BEEN_PROBED | AGING));
    EXPECT_STREQ("c1", b->cluster_name);
    EXPECT_EQ("10.0.0.2", best_addr(b));

    // A peer's mention carrying another address never moves it.
    com_apply({with_addr4(com_mention("a", "b"), "10.9.9.9")});
    EXPECT_EQ("10.0.0.2", best_addr(b));
    EXPECT_EQ(1, b->inlinks) << "the link was confirmed, not added twice";
}

TEST_F(Pnodes, AgeingDropsUnconfirmedLinksAndUnreferencedExpiredNodes)
{
    com_apply({com_self("a", "c1"), com_mention("a", "b"), com_mention("a", "c"),
               com_mention("a", "d")});
    P("d")->refcount = 1; // a handle rests on d
    for (const char *n : {"a", "b", "c", "d"})
        cl_com_p_age_pnode(P(n), nullptr);
    EXPECT_TRUE(P("a")->flags & AGING);

    // The search: a answers and now lists only b; b answers.
    com_apply({com_self("a", "c1"), com_mention("a", "b"), com_self("b", "c1")});
    std::vector<std::string> all;
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next)
        all.push_back(reinterpret_cast<pnode *>(n)->name);
    for (const std::string &name : all)
        if (pnode *p = cl_com_p_lookup_pnode(name.c_str())) // may have gone with a link
            cl_com_p_check_pnode_age(p, nullptr);

    EXPECT_NE(nullptr, cl_com_p_lookup_pnode_x(P("a"), "b"));
    EXPECT_EQ(nullptr, cl_com_p_lookup_pnode_x(P("a"), "c"));
    EXPECT_EQ(nullptr, P("c")) << "expired, unreferenced, no inlinks: deleted with its link";
    ASSERT_NE(nullptr, P("d")) << "referenced by a handle: kept";
    EXPECT_TRUE(P("d")->flags & EXPIRED);
    EXPECT_EQ(0, P("d")->inlinks);
    EXPECT_EQ(0u, P("b")->flags & (AGING | EXPIRED));
    P("d")->refcount = 0;
}

TEST_F(Pnodes, DeletedNodeWithInlinksWaitsForTheLastLink)
{
    com_apply({com_self("a", "c1"), com_mention("a", "b"), com_self("b", "c1")});
    pnode *b = P("b");
    b->flags |= EXPIRED;
    cl_com_p_delete_private_node(b, nullptr);
    ASSERT_EQ(b, P("b")) << "a still links to b";
    delete_pnode_x(P("a"), cl_com_p_lookup_pnode_x(P("a"), "b"), nullptr);
    EXPECT_EQ(nullptr, P("b"));
}

TEST_F(Pnodes, PeersDoNotClearFailureOfANodeWhoseClusterIsDown)
{
    com_apply({com_self("b", "c1", 7, 1, CQI_DAEMON_DOWN | CQI_FAILED | CQI_DISABLED)});
    ASSERT_EQ((uint32_t)(CLUSTER_FAILED | CLUSTER_DISABLED), P("b")->flags & (CLUSTER_FAILED | CLUSTER_DISABLED));
    com_apply({com_self("a", "c1"), com_mention("a", "b", CQI_NO_STATE)});
    EXPECT_EQ((uint32_t)(CLUSTER_FAILED | CLUSTER_DISABLED), P("b")->flags & (CLUSTER_FAILED | CLUSTER_DISABLED));

    // Once b runs, a running peer's view clears them.
    com_apply({com_self("b", "c1"), com_mention("a", "b", CQI_RUNNING)});
    EXPECT_EQ(0u, P("b")->flags & (CLUSTER_FAILED | CLUSTER_DISABLED));
}

TEST_F(Pnodes, StateFromPeersOnlyWhileTheReporterRunsSteadily)
{
    com_apply({com_self("a", "c1", 7, 1, CQI_RUNNING | CQI_BUSY), com_mention("a", "b", CQI_RUNNING)});
    EXPECT_EQ(0u, P("b")->flags & CLUSTER_RUNNING) << "a busy reporter is not believed";
    com_apply({com_self("a", "c1"), com_mention("a", "b", CQI_RUNNING, 5)});
    EXPECT_TRUE(P("b")->flags & CLUSTER_RUNNING);
    EXPECT_EQ(5u, P("b")->node_id);
}

TEST_F(Pnodes, NotAMemberReporterKeepsNoClusterAndItsMentionsAreSkipped)
{
    cqi r = com_self("x", "c1", 7, 1, CQI_RUNNING | CQI_NOT_A_MEMBER);
    cqi m = com_mention("x", "y", CQI_RUNNING | CQI_NOT_A_MEMBER);
    com_apply({r, m});
    ASSERT_NE(nullptr, P("x"));
    EXPECT_EQ(nullptr, P("x")->cluster_name);
    EXPECT_TRUE(P("x")->flags & NOT_A_MEMBER);
    EXPECT_EQ(0u, P("x")->cluster_id);
    EXPECT_EQ(nullptr, P("y"));
}

TEST_F(Pnodes, FirstHandAnswerTakesTextsVersionsAndEditions)
{
    cqi r = com_self("a", "UNUSED", 0, 4, CQI_RUNNING | CQI_VM | CQI_VM_KVM | CQI_SWIFTEL);
    strcpy(r.machine, "x86_64");
    com_apply({r});
    pnode *a = P("a");
    EXPECT_TRUE(a->flags & UNCONFIGURED);
    EXPECT_STREQ("x86_64", a->machine);
    EXPECT_STREQ("KVM", a->vm_type);
    EXPECT_TRUE(a->flags & IS_SWIFTEL);

    // Editions are never switched off; an empty text keeps the old one.
    cqi r2 = com_self("a", "c2", 8, 5, CQI_RUNNING | CQI_VM | CQI_VM_VMWARE);
    r2.machine[0] = 0;
    strcpy(r2.release_version, "A.12.30.00");
    com_apply({r2});
    EXPECT_EQ(0u, a->flags & UNCONFIGURED);
    EXPECT_STREQ("c2", a->cluster_name);
    EXPECT_EQ(8u, a->cluster_id);
    EXPECT_EQ(5u, a->config_version);
    EXPECT_STREQ("x86_64", a->machine);
    EXPECT_STREQ("A.12.30.00", a->release_version);
    EXPECT_STREQ("KVM", a->vm_type);
    EXPECT_TRUE(a->flags & IS_SWIFTEL);
}

namespace {
std::vector<int> disconnected;
int record_disconnect(int fd, cl_clogh *)
{
    disconnected.push_back(fd);
    return 0;
}
} // namespace

TEST_F(Pnodes, AnswerWithoutOnlineTargetClosesTheOnlineConnection)
{
    com_apply({com_self("a", "c1")});
    pnode *a = P("a");
    a->online_conn.open = 1;
    a->online_conn.fd = 77;
    a->online_conn.refs = 1;
    auto saved = cl_com_p_online_disconnect_func;
    cl_com_p_online_disconnect_func = record_disconnect;
    disconnected.clear();

    cqi r = com_self("a", "c1");
    r.valid_targets = CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET);
    com_apply({r});
    cl_com_p_online_disconnect_func = saved;

    EXPECT_EQ(std::vector<int>{77}, disconnected);
    EXPECT_EQ(0, a->online_conn.open);
    EXPECT_EQ(-1, a->online_conn.fd);
    EXPECT_FALSE(TARGET_MASK_IS_SET(a->valid_targets, CL_COM_ONLINE_TARGET));
    EXPECT_TRUE(TARGET_MASK_IS_SET(a->valid_targets, CL_COM_OFFLINE_TARGET));
}

TEST_F(Pnodes, AddressHelpers)
{
    uint8_t zero[16] = {}, v4[16] = {10, 0, 0, 1}, v6[16] = {};
    v6[15] = 1;
    EXPECT_EQ(1, cl_com_is_addr_not_set(PROTO_NONE, v4));
    EXPECT_EQ(0, cl_com_is_addr_not_set(PROTO_IPV4, v4));
    EXPECT_EQ(1, cl_com_is_addr_not_set(PROTO_IPV4, zero));
    EXPECT_EQ(0, cl_com_is_addr_not_set(PROTO_IPV6, v6));
    EXPECT_EQ(1, cl_com_is_addr_set(PROTO_NONE, PROTO_IPV4, v4));
    EXPECT_EQ(0, cl_com_is_addr_set(PROTO_IPV6, PROTO_IPV4, v4));
    EXPECT_EQ(1, cl_com_is_addr_set(PROTO_IPV6, PROTO_IPV6, v6));
    EXPECT_EQ(0, cl_com_is_addr_set(PROTO_NONE, PROTO_IPV6, zero));
}

TEST_F(Pnodes, ClusterNamesInTableOrder)
{
    com_apply({com_self("a", "c1"), com_self("b", "c2"), com_self("c", "c1"), com_self("d", "c3")});
    P("d")->flags |= EXPIRED;
    char buf[40] = "";
    std::vector<std::string> seen;
    for (;;) {
        ASSERT_EQ(0, cl_com_get_next_cluster_name(buf, sizeof buf));
        if (buf[0] == 0)
            break;
        seen.push_back(buf);
    }
    EXPECT_EQ((std::vector<std::string>{"c1", "c2"}), seen);

    char small[2] = "";
    EXPECT_EQ(-1, cl_com_get_next_cluster_name(small, sizeof small));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ('c', small[0]);
    EXPECT_EQ('1', small[1]);

    strcpy(buf, "nope");
    EXPECT_EQ(-1, cl_com_get_next_cluster_name(buf, sizeof buf));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(Pnodes, LocalHostNames)
{
    std::string l = local();
    struct {
        std::string name;
        int local;
    } rows[] = {
        {l, 1}, {l + ".example.com", 1}, {l + "2", 0}, {l + "2.example.com", 0}, {l + "x", 0},
        {"", 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.local, cl_com_p_is_local_host(r.name.c_str())) << r.name;
}

TEST_F(Pnodes, SecondStartKeepsTheFirstProgramName)
{
    EXPECT_EQ(0, cl_com_p_init(0, "another", nullptr));
    EXPECT_STREQ("cl_com_test", cl_com_p_program_name);
    EXPECT_STREQ("/etc/hxcluster/hxclconfig", cl_com_p_config_file);
}
