// The logging daemon's registration (accepted, resumed, refused for token,
// version and type, too short) and the syslog lines forwarded to it as
// numbered datagrams on the loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdb/clm_cluster.h"
#include "config/model/cf_globals.h"
#include "daemon/cld_links.h"
#include "lcomm/cl_local_srv.h"
#include "statdb/statdb.h"
#include "utils/core/passthru.h"
#include "utils/core/cl_list.h"
#include <string.h>
#include "daemon/hxcored.h"
#include "servsen/cld_servsen.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/cl_log_hooks.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

std::vector<unsigned char> request(uint32_t type, uint32_t version, uint32_t min_version, uint16_t port,
                                   uint32_t token, uint32_t incarnation)
{
    std::vector<unsigned char> r(HXJOURNALD_REG_LEN, 0);
    hm_put_be32(&r[0], type);
    hm_put_be32(&r[4], version);
    hm_put_be32(&r[8], min_version);
    hm_put_be16(&r[20], port);
    hm_put_be32(&r[24], token);
    hm_put_be32(&r[28], incarnation);
    return r;
}

TEST(Hxjournald, RegistrationTable)
{
    const uint32_t tok = hxjournald_token();
    EXPECT_NE((uint32_t)getpid(), tok);
    struct Case {
        std::vector<unsigned char> req;
        int reply;
        uint32_t word20, word24;
        std::string line;
    };
    const Case cases[] = {
        {request(1, 1, 1, 4000, tok, 0), 2, 0, tok, "External logging initialized (port = 4000).\n"},
        {request(1, 1, 1, 4001, tok, 3), 2, 0, tok, "External logging resumed (port = 4001).\n"},
        {request(1, 1, 1, 4000, tok + 1, 0), 5, 0, 1, "Invalid security token from Hexmoor logging daemon.\n"},
        {request(1, 2, 2, 4000, tok, 0), 4, 0, 22, "Incorrect message version (2) from Hexmoor logging daemon.\n"},
        {request(7, 1, 1, 4000, tok, 0), 3, 38, 0, "Unknown message type (7) from Hexmoor loggging daemon.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        hmtest::LogCapture log;
        unsigned char reply[HXJOURNALD_REG_LEN];
        EXPECT_EQ(c.reply, hxjournald_register(c.req.data(), c.req.size(), reply));
        EXPECT_EQ((uint32_t)c.reply, hm_get_be32(reply));
        EXPECT_EQ(1u, hm_get_be32(reply + 4));
        EXPECT_EQ(1u, hm_get_be32(reply + 8));
        EXPECT_EQ(c.word20, hm_get_be32(reply + 20));
        EXPECT_EQ(c.word24, hm_get_be32(reply + 24));
        EXPECT_EQ(1, log.count(c.line));
        hxjournald_suspend();
    }
    // Fewer than 36 bytes: refused without a reply.
    auto shortreq = request(1, 1, 1, 4000, tok, 0);
    unsigned char reply[HXJOURNALD_REG_LEN];
    EXPECT_EQ(0, hxjournald_register(shortreq.data(), 35, reply));
    EXPECT_EQ(0, hxjournald_state.port);
}

TEST(Hxjournald, SyslogLinesAreNumberedDatagrams)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
    auto req = request(1, 1, 1, ntohs(a.sin_port), hxjournald_token(), 0);
    unsigned char reply[HXJOURNALD_REG_LEN];
    ASSERT_EQ(2, hxjournald_register(req.data(), req.size(), reply));
    hxjournald_state.seq = 0;
    for (int i = 0; i < 3; i++)
        hxjournald_syslog("hxcored[12]", 30, ("line " + std::to_string(i)).c_str());
    for (uint32_t i = 0; i < 3; i++) {
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        unsigned char d[512];
        ssize_t n = recv(s, d, sizeof d, 0);
        ASSERT_EQ((ssize_t)(36 + 12 + 7), n);
        EXPECT_EQ(6u, hm_get_be32(d));
        EXPECT_EQ(36u, hm_get_be32(d + 20));
        EXPECT_EQ(30u, hm_get_be32(d + 24));
        EXPECT_EQ(48u, hm_get_be32(d + 28));
        EXPECT_EQ(i, hm_get_be32(d + 32));
        EXPECT_STREQ("hxcored[12]", reinterpret_cast<char *>(d + 36));
        EXPECT_EQ("line " + std::to_string(i), std::string(reinterpret_cast<char *>(d + 48)));
    }
    // Once suspended, nothing more is sent.
    hxjournald_suspend();
    hxjournald_syslog("hxcored[12]", 30, "late");
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 200));
    close(s);
}

cl_event_queue *service_queue;
std::vector<std::string> service_calls;

int bind_service(int service, cl_event_queue *, int flags)
{
    service_calls.push_back("bind " + std::to_string(service) + " " + std::to_string(flags));
    return 0;
}
int start_service(const char *name, const char *path, const char *dir, const std::vector<std::string> &env,
                  cl_event_queue *q)
{
    service_queue = q;
    std::string c = std::string("start ") + name + " " + path + " " + dir;
    for (const auto &e : env)
        c += " " + e;
    service_calls.push_back(c);
    return 0;
}
int halt_service(const char *name, cl_event_queue *)
{
    service_calls.push_back(std::string("halt ") + name);
    return 0;
}
// The local server's side of a registration: what was answered, and
// whether the client's connection was closed after it.
std::vector<std::vector<unsigned char>> replies;
std::vector<int> drops;
int reply_to(cl_local_msg *, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    replies.emplace_back(p, p + len);
    return 0;
}
void drop(cl_local_msg *msg, int disconnect)
{
    drops.push_back(disconnect);
    delete[] msg->msg;
    delete msg;
}

int links_done;
int count_done(cl_chain *chain, void *, int *, uint32_t)
{
    links_done++;
    cl_delete_chain(chain);
    return 0;
}

void deliver()
{
    for (int i = 0; i < 1000 && cl_deliver_events() != 0; i++) {
    }
}

void service_result()
{
    auto *r = static_cast<ss_service_event *>(hm_alloc(sizeof(ss_service_event)));
    r->result = 0;
    cl_enqueue_event(service_queue, cl_create_event(CL_SERVICE_EVENT, r, nullptr));
    deliver();
}

// The local node (id 1) for the status store.
int one_node(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->name = hm_strdup("jd");
    auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
    n->id = 1;
    n->name = hm_strdup("node1");
    *out = c;
    return 0;
}

// The daemon's modules the link works with: the event loop, the status
// store with the local node, and the local server and service monitor as
// recording hooks.
class JournaldLink : public ::testing::Test {
protected:
    uint32_t saved_id = 0;
    void SetUp() override
    {
        saved_id = bc_local_node_id;
        bc_local_node_id = 1;
        st_init();
        clm_local_summary_hook = one_node;
        cld_hooks = cld_hooks_t{};
        cld_hooks.local_srv_bind = bind_service;
        cld_hooks.ss_service_start = start_service;
        cld_hooks.ss_service_halt = halt_service;
        cld_hooks.local_srv_reply = reply_to;
        cld_hooks.local_srv_drop = drop;
        service_calls.clear();
        replies.clear();
        drops.clear();
        links_done = 0;
    }
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    static void TearDownTestSuite() { hmtest::daemon_loop_teardown(); }
    void TearDown() override
    {
        hxjournald_suspend();
        cld_hooks = cld_hooks_t{};
        st_shutdown();
        clm_local_summary_hook = nullptr;
        bc_local_node_id = saved_id;
    }
    void start_link()
    {
        cl_chain *start = cl_create_chain("start");
        cl_chain_add_link(start, "hxjournald", cld_hxjournald_start, nullptr, nullptr);
        cl_chain_start(start, count_done, nullptr);
    }
    // A registration as the local server hands it to the link's queue.
    void registers(const std::vector<unsigned char> &req)
    {
        auto *m = new cl_local_msg{};
        m->msg = new uint8_t[req.size()];
        memcpy(m->msg, req.data(), req.size());
        m->data = m->msg;
        m->data_length = m->msg_length = (uint32_t)req.size();
        m->port = 9;
        m->sequence = 1;
        cl_enqueue_event(service_queue, cl_create_event(CL_LOCAL_MSG_EVENT, m, nullptr));
        deliver();
    }
    // hxprocd publishing the logging daemon's entry: status, restarts and
    // the process id (an entry changes only when its bytes do).
    void entry(int status, int restarts, int pid)
    {
        void *pt = alloc_passthru(48, 0, 0);
        auto *g = static_cast<uint8_t *>(pt_get_global(pt));
        hm_put_be32(g + 24, (uint32_t)pid);
        hm_put_be32(g + 28, (uint32_t)status);
        hm_put_be32(g + 36, (uint32_t)restarts);
        if (!st_status_exists(0, ST_LOG_DAEMON_SERVICE, "hxjournald"))
            st_create(0, ST_LOG_DAEMON_SERVICE, "hxjournald");
        EXPECT_EQ(0, st_set_status(0, ST_LOG_DAEMON_SERVICE, "hxjournald", pt_get_size(pt), pt, 0, nullptr));
        hm_free(pt);
        deliver();
    }
};

TEST_F(JournaldLink, LinksWaitForTheServiceMonitorsResult)
{
    start_link();
    EXPECT_EQ(0, links_done);
    ASSERT_EQ(2u, service_calls.size());
    EXPECT_EQ("bind 14 8", service_calls[0]);
    EXPECT_EQ("start hxjournald $HMLBIN/hxjournald $HMRUN _HM_HXJOURNALD_TOKEN_=" +
                  std::to_string(hxjournald_token()) + " LOG_LEVEL=",
              service_calls[1]);
    service_result();
    EXPECT_EQ(1, links_done);

    auto req = request(1, 1, 1, 4003, hxjournald_token(), 0);
    unsigned char reply[HXJOURNALD_REG_LEN];
    ASSERT_EQ(2, hxjournald_register(req.data(), req.size(), reply));
    cl_chain *stop = cl_create_chain("shutdown");
    cl_chain_add_link(stop, "hxjournald", cld_hxjournald_shutdown, nullptr, nullptr);
    cl_chain_start(stop, count_done, nullptr);
    EXPECT_EQ(0, hxjournald_state.port); // forwarding off at once
    EXPECT_EQ("halt hxjournald", service_calls.back());
    EXPECT_EQ(1, links_done);
    service_result();
    EXPECT_EQ(2, links_done);
}

// The registration comes on the link's queue and is answered there; a
// refused one closes the connection. hxprocd's entry for the daemon then
// says it restarted: forwarding stops until the new one registers.
TEST_F(JournaldLink, RegistrationIsAnsweredAndARestartInTheServiceEntryStopsForwarding)
{
    start_link();
    service_result();
    ASSERT_EQ(1, links_done);
    const uint32_t tok = hxjournald_token();

    registers(request(1, 1, 1, 4100, tok + 1, 0));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ((uint32_t)HXJOURNALD_REPLY_BAD_TOKEN, hm_get_be32(replies[0].data()));
    EXPECT_EQ(std::vector<int>{1}, drops);
    EXPECT_EQ(0, hxjournald_state.port);

    registers(request(1, 1, 1, 4100, tok, 0));
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ((uint32_t)HXJOURNALD_REPLY_ACCEPTED, hm_get_be32(replies[1].data()));
    EXPECT_EQ(tok, hm_get_be32(replies[1].data() + 24));
    EXPECT_EQ((std::vector<int>{1, 0}), drops); // the daemon keeps its connection
    EXPECT_EQ(4100, hxjournald_state.port);

    entry(2, 0, 100); // running, as registered
    EXPECT_EQ(4100, hxjournald_state.port);
    {
        hmtest::LogCapture log;
        entry(2, 1, 101); // restarted since
        EXPECT_EQ(0, hxjournald_state.port);
        EXPECT_EQ(1, log.count("External logging suspended during restart of hxjournald.\n"));
    }
    {
        hmtest::LogCapture log;
        registers(request(1, 1, 1, 4101, tok, 1));
        EXPECT_EQ(4101, hxjournald_state.port);
        EXPECT_EQ(1, log.count("External logging resumed (port = 4101).\n"));
    }
    entry(2, 1, 102); // the same restart count again: the new one stays
    EXPECT_EQ(4101, hxjournald_state.port);
    entry(1, 1, 0); // halted
    EXPECT_EQ(0, hxjournald_state.port);
}

TEST(Hxjournald, RestartOrHaltOfTheLoggingDaemonStopsForwarding)
{
    const uint32_t tok = hxjournald_token();
    struct Case {
        int status, restarts;
        bool forwarding;
        std::string line;
    };
    const Case cases[] = {
        {2, 2, true, ""},                                                  // registered at incarnation 2
        {2, 3, false, "External logging suspended during restart of hxjournald.\n"},
        {1, 2, false, "External logging deactivated.\n"},
        {0, 2, true, "Logging daemon status is UNKNOWN\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto req = request(1, 1, 1, 4002, tok, 2);
        unsigned char reply[HXJOURNALD_REG_LEN];
        ASSERT_EQ(2, hxjournald_register(req.data(), req.size(), reply));
        hmtest::LogCapture log;
        hxjournald_service_status(c.status, c.restarts);
        EXPECT_EQ(c.forwarding ? 4002 : 0, hxjournald_state.port);
        if (!c.line.empty()) {
            EXPECT_EQ(1, log.count(c.line));
        }
        hxjournald_suspend();
    }
}

} // namespace
