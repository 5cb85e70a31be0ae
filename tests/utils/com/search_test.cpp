// The node search on this host: the name-array helpers of the sibling
// waves, the TCP probe's choice of query version against the test daemon
// on the loopback, and the local node read from the local cluster daemon
// through stand-in hooks (good, starting, lost and malformed status).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/wait.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/passthru.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "utils/support/msg_test_util.h"

using hmtest::CfgdProcess;
using hmtest::com_apply;
using hmtest::com_mention;
using hmtest::com_self;

namespace {

class SearchHelpers : public hmtest::ComTable {};

std::vector<std::string> texts(char **a, int n)
{
    return std::vector<std::string>(a, a + n);
}

TEST_F(SearchHelpers, NameArrays)
{
    char a[] = "a", b[] = "b", c[] = "c", x[] = "x";
    char *names[] = {a, b, c};
    int n = 3;
    EXPECT_EQ(remove_node_name(names, &n, "x"), 0);
    EXPECT_EQ(remove_node_name(names, &n, "b"), 1);
    EXPECT_EQ(texts(names, n), (std::vector<std::string>{"a", "c"}));

    char *left[] = {a, b}, *right[] = {b, c, x};
    int count = 0;
    char **u = cl_com_create_union_list(left, 2, right, 3, &count);
    EXPECT_EQ(texts(u, count), (std::vector<std::string>{"a", "b", "c", "x"}));
    cleanup_node_name_lists(u, nullptr, nullptr);
}

TEST_F(SearchHelpers, WavesAndUnprobedNodes)
{
    // alpha answered and lists beta and gamma; beta lists delta.
    com_apply({com_self("alpha", "k"), com_mention("alpha", "beta"), com_mention("alpha", "gamma"),
               com_self("beta", "k"), com_mention("beta", "delta")});
    char alpha[] = "alpha", beta[] = "beta", other[] = "other";
    char **wave = static_cast<char **>(hm_alloc(sizeof(char *)));
    char **probed = static_cast<char **>(hm_alloc(sizeof(char *)));
    wave[0] = probed[0] = alpha;
    int wn = 1, pn = 1;
    char *nodes[] = {beta, other};
    int nn = 2;
    ASSERT_EQ(cl_com_adjust_probed_siblings(&wave, &wn, &probed, &pn, nodes, &nn, nullptr), 0);
    EXPECT_EQ(texts(wave, wn), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(texts(probed, pn), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(texts(nodes, nn), (std::vector<std::string>{"other"}));
    EXPECT_TRUE(cl_com_p_lookup_pnode("beta")->flags & AGING);
    // The next wave reaches delta through beta only.
    ASSERT_EQ(cl_com_adjust_probed_siblings(&wave, &wn, &probed, &pn, nodes, &nn, nullptr), 0);
    EXPECT_EQ(texts(wave, wn), (std::vector<std::string>{"delta"}));

    // Unprobed: named nodes missing or aging first, then the best node's
    // siblings that did not answer, each once.
    char bn[] = "beta", missing[] = "nobody", k[] = "k";
    char *named[] = {bn, missing};
    char *clusters[] = {k};
    int un = 0;
    char **unprobed = cl_com_find_unprobed_nodes(named, 2, clusters, 1, &un, nullptr);
    EXPECT_EQ(texts(unprobed, un), (std::vector<std::string>{"beta", "nobody", "gamma"}));
    cleanup_node_name_lists(wave, probed, unprobed);
}

// ---- the TCP probe against the test daemon

class TcpProbe : public hmtest::ComTable {
protected:
    // Pnode alpha reached at 127.0.0.1 with the given release.
    void node(const char *release)
    {
        com_apply({com_self("alpha", "k")});
        pnode *p = cl_com_p_lookup_pnode("alpha");
        cl_com_p_copy_text(p->release_version, release, sizeof p->release_version);
        p->best_af = PROTO_IPV4;
        uint32_t lo = htonl(INADDR_LOOPBACK);
        memcpy(p->best_addr, &lo, 4);
        p->flags |= AGING;
    }
    void probe(int port)
    {
        cl_com_p_search_init(htons((uint16_t)port), htons((uint16_t)port), 0, nullptr);
        char alpha[] = "alpha";
        char *names[] = {alpha};
        hm_thread_mutex_lock(&com_lock);
        cl_com_p_search_pass(CL_COM_PASS_REFRESH_TCP, 5, names, 1, nullptr, 0, nullptr);
        hm_thread_mutex_unlock(&com_lock);
        cl_com_p_search_init(htons(5302), htons(5302), 0, nullptr);
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(TcpProbe, VersionFollowsTheReleaseAndTheDaemonsAcknowledgement)
{
    struct Case {
        const char *release;
        const char *daemon_version;
        std::vector<std::string> sent; // query versions the daemon saw, in order
    };
    const Case cases[] = {
        {"A.12.20.00", "6", {"33", "6"}}, // acknowledged once, then answered
        {"A.10.01", "3", {"3"}},          // the oldest releases read version 3
        {"A.10.03", "6", {"3", "6"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.release);
        hmtest::com_clear_table();
        CfgdProcess server({"--node", "alpha", "--cluster", "k", "--cluster-id", "7",
                            "--version-ack", k.daemon_version});
        ASSERT_TRUE(server.ready());
        node(k.release);
        probe(server.port());
        pnode *p = cl_com_p_lookup_pnode("alpha");
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->flags & (AGING | EXPIRED)) << server.output();
        std::string out = server.output();
        std::vector<std::string> seen;
        for (size_t at = out.find("req op=2 version="); at != std::string::npos;
             at = out.find("req op=2 version=", at + 1)) {
            size_t v = at + strlen("req op=2 version=");
            seen.push_back(out.substr(v, out.find(' ', v) - v));
        }
        EXPECT_EQ(seen, k.sent) << out;
        EXPECT_EQ(count(out, "via=tcp"), count(out, "req op=")) << out;
    }
}

TEST_F(TcpProbe, SilentDaemonTimesOutAndTheNodeStaysUnanswered)
{
    CfgdProcess server({"--node", "alpha", "--ignore-op", "2"});
    ASSERT_TRUE(server.ready());
    node("A.12.20.00");
    probe(server.port());
    EXPECT_TRUE(cl_com_p_lookup_pnode("alpha")->flags & AGING);
    EXPECT_EQ(count(server.output(), "req op=2 "), 1u) << server.output();
}

// The daemons probe in non-blocking mode: an answer that reaches the
// socket in two pieces is one answer, not a failed probe.
TEST_F(TcpProbe, NonBlockingProbeTakesAnAnswerThatArrivesInPieces)
{
    CfgdProcess server({"--node", "alpha", "--cluster", "k", "--cluster-id", "7", "--split-op", "2"});
    ASSERT_TRUE(server.ready());
    node("A.12.20.00");
    {
        nonblocking_mode nb;
        probe(server.port());
    }
    pnode *p = cl_com_p_lookup_pnode("alpha");
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->flags & (AGING | EXPIRED)) << server.output();
    EXPECT_GE(count(server.output(), "req op=2 "), 1u) << server.output();
}

// ---- the local node from the local cluster daemon

struct LocalDaemon {
    int connects = 0;
    int failing_connect = 0; // the number of the connect that fails (0: none)
    int disconnects = 0;
    int result = 0;         // of the status read
    int result_errno = 0;
    bool malformed = false; // cluster name without its terminator
};
LocalDaemon daemon_state;

int fake_connect(const char *, int *fd, int, const struct timeval *, cl_clogh *)
{
    daemon_state.connects++;
    if (daemon_state.connects == daemon_state.failing_connect) {
        errno = ECONNREFUSED;
        return -1;
    }
    *fd = 900 + daemon_state.connects;
    return 0;
}

int fake_disconnect(int, cl_clogh *)
{
    daemon_state.disconnects++;
    return 0;
}

void put_text(uint8_t *at, const std::string &s)
{
    memcpy(at, s.c_str(), s.size() + 1);
}

int fake_status(int, int type, const char *name, uint32_t *size, void **value)
{
    if (type != CL_COM_STATUS_ENTRY_TYPE || strcmp(name, CL_COM_STATUS_ENTRY_NAME) != 0)
        return -1;
    if (daemon_state.result != 0) {
        errno = daemon_state.result_errno;
        return daemon_state.result;
    }
    const uint32_t global = 104, item = 72;
    void *pt = alloc_passthru(global, 3, item);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + CL_COM_CS_INCARNATION, 5);
    hm_put_be32(g + CL_COM_CS_CLUSTER_ID, 42);
    if (daemon_state.malformed)
        memset(g + CL_COM_CS_CLUSTER_NAME, 'x', global - CL_COM_CS_CLUSTER_NAME);
    else
        put_text(g + CL_COM_CS_CLUSTER_NAME, "clx");
    const std::string names[] = {cl_com_p_local_hostname, "beta", "gamma"};
    const uint32_t status[] = {1, 1, 0};
    for (uint32_t i = 0; i < 3; i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, i));
        hm_put_be32(it + CL_COM_CS_NODE_ID, i + 1);
        hm_put_be32(it + CL_COM_CS_STATUS, status[i]);
        put_text(it + CL_COM_CS_NODE_NAME, names[i]);
    }
    *size = pt_get_size(pt);
    *value = pt;
    return 0;
}

class LocalOnline : public hmtest::ComTable {
protected:
    void SetUp() override
    {
        hmtest::ComTable::SetUp();
        saved_ = {cl_com_p_online_connect_func, cl_com_p_online_disconnect_func,
                  cl_com_p_online_sdb_get_func, cl_com_p_on_local_online_root_target};
        cl_com_p_online_connect_func = fake_connect;
        cl_com_p_online_disconnect_func = fake_disconnect;
        cl_com_p_online_sdb_get_func = fake_status;
        cl_com_p_on_local_online_root_target = 1;
        daemon_state = LocalDaemon{};
    }
    void TearDown() override
    {
        cl_com_p_online_connect_func = saved_.connect;
        cl_com_p_online_disconnect_func = saved_.disconnect;
        cl_com_p_online_sdb_get_func = saved_.get;
        cl_com_p_on_local_online_root_target = saved_.root;
        hmtest::ComTable::TearDown();
    }
    struct Saved {
        cl_com_online_connect_fn connect;
        cl_com_online_disconnect_fn disconnect;
        cl_com_online_sdb_get_fn get;
        int root;
    } saved_{};
};

TEST_F(LocalOnline, RunningClusterGivesTheLocalNodeAndItsPeers)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_NE(local_pnode, nullptr);
    EXPECT_STREQ(local_pnode->cluster_name, "clx");
    EXPECT_EQ(local_pnode->cluster_id, 42u);
    EXPECT_EQ(local_pnode->incarnation, 5u);
    EXPECT_TRUE(local_pnode->flags & CLUSTER_RUNNING);
    EXPECT_FALSE(local_pnode->flags & (AGING | EXPIRED));
    EXPECT_TRUE(TARGET_MASK_IS_SET(local_pnode->valid_targets, CL_COM_ONLINE_TARGET));
    EXPECT_STREQ(local_pnode->release_version, CL_COM_LOCAL_RELEASE);
    EXPECT_EQ(strncmp(local_pnode->os_release, "Linux ", 6), 0);
    pnode *beta = cl_com_p_lookup_pnode("beta");
    pnode *gamma = cl_com_p_lookup_pnode("gamma");
    ASSERT_NE(beta, nullptr);
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(beta->node_id, 2u);
    EXPECT_TRUE(beta->flags & CLUSTER_RUNNING);
    EXPECT_FALSE(gamma->flags & CLUSTER_RUNNING);
    EXPECT_NE(cl_com_p_lookup_pnode_x(local_pnode, "beta"), nullptr);
    EXPECT_EQ(daemon_state.connects, 1);
    EXPECT_EQ(daemon_state.disconnects, 1);
}

TEST_F(LocalOnline, DaemonStatesTable)
{
    struct Case {
        const char *what;
        int failing_connect, result, result_errno;
        bool malformed;
        uint32_t set, clear;
        int connects;
    };
    const Case cases[] = {
        {"daemon down", 1, 0, 0, false, 0, CLUSTER_RUNNING, 1},
        {"starting", 0, CL_SDB_E_STARTING, 0, false, CLUSTER_RUNNING | CLUSTER_STARTING, 0, 1},
        {"lost, reconnected", 0, CL_SDB_E_SEND, ECONNRESET, false, CLUSTER_RUNNING | CLUSTER_BUSY,
         0, 2},
        {"lost, gone", 2, CL_SDB_E_SEND, EPIPE, false, 0, CLUSTER_RUNNING, 2},
        {"other error", 0, CL_SDB_E_SEND, EIO, false, CLUSTER_RUNNING | CLUSTER_BUSY, 0, 1},
        // A status entry without its terminator is refused, not read.
        {"malformed entry", 0, 0, 0, true, CLUSTER_RUNNING, 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hmtest::com_clear_table();
        daemon_state = LocalDaemon{};
        daemon_state.failing_connect = k.failing_connect;
        daemon_state.result = k.result;
        daemon_state.result_errno = k.result_errno;
        daemon_state.malformed = k.malformed;
        cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
        ASSERT_NE(local_pnode, nullptr);
        EXPECT_EQ(local_pnode->flags & k.set, k.set) << std::hex << local_pnode->flags;
        EXPECT_EQ(local_pnode->flags & k.clear, 0u) << std::hex << local_pnode->flags;
        EXPECT_EQ(daemon_state.connects, k.connects);
        if (k.malformed) {
            EXPECT_EQ(cl_com_p_lookup_pnode("beta"), nullptr);
            EXPECT_NE(local_pnode->cluster_id, 42u);
        }
    }
}

// ---- refresh

class Refresh : public hmtest::ComTable {};

int refresh_again(cl_com_handle *h, cl_clogh *log)
{
    return cl_com_refresh(h, log);
}

int refresh_seen = 0;
int note_refresh(cl_com_handle *, cl_clogh *)
{
    refresh_seen++;
    return 7;
}

TEST_F(Refresh, BadHandlesAndTheAttachmentsResult)
{
    errno = 0;
    EXPECT_EQ(cl_com_refresh(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    cl_com_handle bad{};
    bad.magic_number = 0x1234;
    errno = 0;
    EXPECT_EQ(cl_com_refresh(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // A node nobody can reach: the refresh expires it and still returns
    // what its attachment refresh function says.
    com_apply({com_self("unreachable.invalid", "k")});
    hm_thread_mutex_lock(&com_lock);
    cl_com_handle *nh =
        cl_com_p_build_node_handle(nullptr, cl_com_p_lookup_pnode("unreachable.invalid"), nullptr);
    hm_thread_mutex_unlock(&com_lock);
    ASSERT_EQ(cl_com_add_attachment(nh, "note", nullptr, nullptr, nullptr, note_refresh, nullptr), 0);
    refresh_seen = 0;
    EXPECT_EQ(cl_com_refresh(nh, nullptr), 7);
    EXPECT_EQ(refresh_seen, 1);
    EXPECT_TRUE(nh->pnode->flags & EXPIRED);
    EXPECT_TRUE(nh->flags & EXPIRED);
    EXPECT_FALSE(nh->flags & CL_COM_CATCH_REFRESH_RECURSION);
    cl_com_close_node(nh);
}

TEST_F(Refresh, RefreshFromItsOwnAttachmentStops)
{
    com_apply({com_self("unreachable.invalid", "k")});
    hm_thread_mutex_lock(&com_lock);
    cl_com_handle *nh =
        cl_com_p_build_node_handle(nullptr, cl_com_p_lookup_pnode("unreachable.invalid"), nullptr);
    hm_thread_mutex_unlock(&com_lock);
    ASSERT_EQ(cl_com_add_attachment(nh, "again", nullptr, nullptr, nullptr, refresh_again, nullptr),
              0);
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_com_refresh(nh, nullptr);
        },
        "It is illegal to call cl_com_refresh from a handle attachment refresh function");
    cl_com_close_node(nh);
}

} // namespace
