// The command relay in one process: local clients played through the
// stand-in of the local IPC server, group messaging configured with the
// local member 3 READY and two peers that never connect (so sends to them
// fail the way an unreachable cluster does), and the real status store.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "commsrv/commsrv.h"
#include "commsrv/support/local_clients.h"
#include "gmsg/gmsg.h"
#include "gmsg/support/gmsg_fixture.h"
#include "lcomm/cl_local_srv.h"
#include "statdb/support/st_consumer.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

using namespace hmtest;

namespace {

const std::vector<GmsgMember> kMembers = {
    {"peer1", 1, {{"127.0.0.2/8", "5300", 1}}},
    {"peer2", 2, {{"127.0.0.3/8", "5300", 1}}},
    {"", 3, {{"127.0.0.1/8", "0", 1}}},
};
constexpr uint32_t kLocal = 3;

LocalClients *clients;
sttest::StatusDb *statusdb;

void pump()
{
    for (int i = 0; i < 200 && cl_deliver_events() != 0; i++) {
    }
    cl_deliver_events();
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> v(4 * ws.size());
    size_t i = 0;
    for (uint32_t w : ws)
        hm_put_be32(v.data() + 4 * i++, w);
    return v;
}


class Relay : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        gmsg_process_setup();
        cl_comm_set_version(CL_CM2);
        cl_comm_init(CL_CM2, 0);
        gmsg_start(kMembers, kLocal);
        uint32_t up[] = {kLocal};
        cl_gmsg_set_members(1, up, 1, nullptr);
        statusdb = new sttest::StatusDb;
        ASSERT_EQ(0, st_create(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME));
        clients = new LocalClients;
        cl_commsrv_init();
    }
    static void TearDownTestSuite()
    {
        pump();
        gmsg_stop();
        delete clients;
        delete statusdb;
    }
    void TearDown() override
    {
        for (uint32_t p : ports)
            clients->close(p);
        pump();
        EXPECT_EQ(0u, cl_commsrv_bound_count());
    }
    // What the clients received from here on.
    std::vector<LocalOut> since(size_t mark) const
    {
        return std::vector<LocalOut>(clients->out().begin() + long(mark), clients->out().end());
    }
    void bind(uint32_t port, int32_t id)
    {
        ports.push_back(port);
        size_t mark = clients->out().size();
        ASSERT_TRUE(clients->send(port, relay_bind_msg(id, CL_COMMSRV_BIND_REPLY), 1));
        pump();
        auto got = since(mark);
        ASSERT_EQ(1u, got.size());
        ASSERT_EQ(words({CL_COMMSRV_BIND_ACK, uint32_t(id), 0}), got[0].bytes);
    }
    // A relay request from a client on port; returns what it and others
    // received afterwards.
    std::vector<LocalOut> request(uint32_t port, const std::vector<uint8_t> &msg, uint32_t sequence = 9)
    {
        size_t mark = clients->out().size();
        clients->send(port, msg, sequence);
        pump();
        return since(mark);
    }
    std::vector<uint32_t> ports;
    LogCapture log;
};

TEST_F(Relay, BindsEachIdOnceAndDropsThemWithTheirPort)
{
    EXPECT_EQ(uint32_t(CL_LOCAL_EVENT | CL_LOCAL_DEFAULT_SECURITY), clients->bound_flags(CL_LOCAL_SVC_RELAY));
    bind(10, 7);
    bind(10, 8);
    EXPECT_EQ(1, clients->port_binds(10)); // one port, watched once
    EXPECT_EQ(2u, cl_commsrv_bound_count());

    // A second bind of id 7 from another port: status 1 as a separate
    // message (flag 0x1 clear), the first binding kept, the port not watched.
    ports.push_back(11);
    size_t mark = clients->out().size();
    clients->send(11, relay_bind_msg(7, 0));
    pump();
    auto got = since(mark);
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].as_reply);
    EXPECT_EQ(11u, got[0].port);
    EXPECT_EQ(words({CL_COMMSRV_BIND_ACK, 7, 1}), got[0].bytes);
    EXPECT_EQ(10u, cl_commsrv_bound_port(7));
    EXPECT_EQ(0, clients->port_binds(11));
    EXPECT_EQ(1, log.count("Endpoint 7 is already bound to port 10."));

    // An acknowledgement that cannot be delivered, or a port that cannot be
    // watched, undoes the binding.
    clients->fail_port(12, EPIPE);
    clients->send(12, relay_bind_msg(20, 0));
    pump();
    EXPECT_EQ(1, log.count("Unable to send bind ack"));
    clients->fail_port_binds(ENOMEM);
    clients->send(13, relay_bind_msg(21, CL_COMMSRV_BIND_REPLY), 4);
    pump();
    clients->fail_port_binds(0);
    EXPECT_EQ(1, log.count("Unable to bind for notification of client connection drop"));
    EXPECT_EQ(0u, cl_commsrv_bound_port(20));
    EXPECT_EQ(0u, cl_commsrv_bound_port(21));

    // Messages a client cannot mean: a short bind, an unknown op.
    clients->send(14, words({CL_COMMSRV_BIND, 30}));
    clients->send(14, words({77, 1, 2}));
    pump();
    EXPECT_EQ(1, log.count("Dropped a bind request of 8 bytes from lcomm port 14"));
    EXPECT_EQ(1, log.count("Unknown or unexpected message op 77"));

    // Closing port 10 removes both of its ids, one line each.
    clients->close(10);
    pump();
    EXPECT_EQ(1, log.count("Lost connection to process bound to commsrv id 7"));
    EXPECT_EQ(1, log.count("Lost connection to process bound to commsrv id 8"));
    EXPECT_EQ(0u, cl_commsrv_bound_count());
    // The id is free again.
    bind(15, 7);
}

TEST_F(Relay, RelaysToTheLocalProcessAndAnswersWithEveryEntry)
{
    bind(10, 7);
    // Flags 0x20 (local node too) | 0x10 (answer as the reply), all nodes.
    auto req = relay_request_msg(7, 0x30, 99, {}, "ping");
    auto got = request(20, req, 3);
    ASSERT_EQ(1u, got.size());
    const LocalOut &d = got[0];
    EXPECT_EQ(10u, d.port);
    EXPECT_TRUE(d.wants_reply);
    ASSERT_EQ(24 + req.size(), d.bytes.size());
    EXPECT_EQ(words({CL_COMMSRV_DELIVERY, 7, 0, kLocal, 24, 4}), std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 24));
    EXPECT_EQ("ping", std::string(d.bytes.begin() + 24, d.bytes.begin() + 28));
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.size() - 28, 0), std::vector<uint8_t>(d.bytes.begin() + 28, d.bytes.end()));
    EXPECT_EQ(1, log.count("Request request (id: 7 flags:0x30) (remote)"));

    size_t mark = clients->out().size();
    ASSERT_TRUE(clients->answer(clients->out().size() - 1, relay_reply_msg(CL_COMMSRV_DELIVERY_REPLY, 7, "pong")));
    pump();
    got = since(mark);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(20u, got[0].port);
    EXPECT_TRUE(got[0].as_reply);
    EXPECT_EQ(3u, got[0].sequence);
    EXPECT_EQ(24u + 16 + 4, got[0].bytes.size());
    RelayAnswer a = read_answer(got[0].bytes);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(7, a.relay_id);
    EXPECT_EQ(99u, a.tag);
    EXPECT_EQ(0u, a.status);
    ASSERT_EQ(1u, a.entries.size());
    EXPECT_EQ(kLocal, a.entries[0].node);
    EXPECT_EQ(0u, a.entries[0].status);
    EXPECT_EQ("pong", a.entries[0].payload);

    // How the bound process answers (or does not) decides its entry.
    struct Row {
        const char *what;
        int32_t id;            // relay id asked for
        int how;               // 0 answer with reply, 1 close the port, 2 none bound
        std::vector<uint8_t> reply;
        uint32_t status;
        std::string payload;
        bool binding_left;
    } rows[] = {
        {"another op, payload kept", 7, 0, relay_reply_msg(9, 7, "odd"), CL_COMMSRV_OTHER_OP, "odd", true},
        {"payload outside the reply", 7, 0,
         words({CL_COMMSRV_DELIVERY_REPLY, 7, 0, 20, 100}), CL_COMMSRV_OTHER_OP, "", true},
        {"reply shorter than a record", 7, 0, words({CL_COMMSRV_DELIVERY_REPLY, 7}), CL_COMMSRV_OTHER_OP, "", true},
        {"nothing bound", 8, 2, {}, CL_COMMSRV_NOT_DELIVERED, "", true},
        {"the bound port closes", 7, 1, {}, CL_COMMSRV_NOT_DELIVERED, "", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        got = request(21, relay_request_msg(r.id, 0x20, 5, {kLocal}, "x"));
        if (r.how == 0) {
            ASSERT_EQ(1u, got.size());
            ASSERT_TRUE(clients->answer(clients->out().size() - 1, r.reply));
        } else if (r.how == 1) {
            ASSERT_EQ(1u, got.size());
            clients->close(10);
        }
        mark = clients->out().size();
        pump();
        auto ans = r.how == 2 ? got : since(mark);
        ASSERT_EQ(1u, ans.size());
        EXPECT_EQ(21u, ans[0].port);
        EXPECT_FALSE(ans[0].as_reply); // flag 0x10 clear: a message of its own
        a = read_answer(ans[0].bytes);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(0u, a.status);
        ASSERT_EQ(1u, a.entries.size());
        EXPECT_EQ(r.status, a.entries[0].status);
        EXPECT_EQ(r.payload, a.entries[0].payload);
        EXPECT_EQ(r.binding_left, cl_commsrv_bound_port(7) != 0);
    }
    EXPECT_EQ(1, log.count("Unable to deliver message, no local process bound to id 8"));

    // One-way: delivered as a message that expects no answer; the client
    // hears nothing back.
    bind(11, 7);
    got = request(22, relay_request_msg(7, 0x21, 1, {}, "fire"));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(11u, got[0].port);
    EXPECT_FALSE(got[0].wants_reply);
    EXPECT_TRUE(clients->owed().empty());
    // One-way to an id nobody bound: no traffic back at all.
    got = request(22, relay_request_msg(8, 0x21, 1, {}, "fire"));
    EXPECT_TRUE(got.empty());
}

TEST_F(Relay, RequestsThatCannotBeSentOrReadGetAShortAnswer)
{
    bind(10, 7);
    auto bad_dest = relay_request_msg(7, 0x10, 4, {1}, "x");
    hm_put_be32(bad_dest.data() + CL_COMMSRV_REQ_DEST_OFF, 34); // 34 + 4 > 37 bytes
    auto bad_payload = relay_request_msg(7, 0x10, 4, {}, "xyz");
    hm_put_be32(bad_payload.data() + CL_COMMSRV_REQ_DATA_LEN, 0xfffffff0u);
    auto odd_list = relay_request_msg(7, 0x10, 4, {1}, "");
    hm_put_be32(odd_list.data() + CL_COMMSRV_REQ_DEST_LEN, 3);
    auto no_timeout = relay_request_msg(7, 0x10, 4, {}, "");
    hm_put_be32(no_timeout.data() + CL_COMMSRV_REQ_FLAGS, 0x50); // 0x40 in 32 bytes
    auto twenty = relay_request_msg(7, 0x10, 4, {}, "");
    twenty.resize(20);
    struct Row {
        const char *what;
        std::vector<uint8_t> msg;
        uint32_t status;
    } rows[] = {
        {"only the local node, without 0x20", relay_request_msg(7, 0x10, 4, {kLocal}, "x"), CL_COMMSRV_UNREACHABLE},
        {"all other nodes, none reachable", relay_request_msg(7, 0x10, 4, {}, "x"), CL_COMMSRV_UNREACHABLE},
        {"a peer that is not connected", relay_request_msg(7, 0x10, 4, {1}, "x"), CL_COMMSRV_LOST},
        {"a 20-byte request", twenty, CL_COMMSRV_FAILED},
        {"destination list outside", bad_dest, CL_COMMSRV_FAILED},
        {"payload outside", bad_payload, CL_COMMSRV_FAILED},
        {"list not in whole node ids", odd_list, CL_COMMSRV_FAILED},
        {"time-out flag without its word", no_timeout, CL_COMMSRV_FAILED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto got = request(20, r.msg, 6);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(got[0].as_reply);
        EXPECT_EQ(6u, got[0].sequence);
        ASSERT_EQ(24u, got[0].bytes.size());
        EXPECT_EQ(words({CL_COMMSRV_ANSWER, 7, 4, r.status, 24, 0}), got[0].bytes);
    }
    EXPECT_EQ(1, log.count("destination[0] - 3"));
    EXPECT_EQ(1, log.count("destination[0] - 1"));
    // Nothing reached the bound process.
    EXPECT_TRUE(clients->owed().empty());

    // One-way requests get no answer, not even a refusal.
    auto one_way_bad = relay_request_msg(7, 0x01, 4, {}, "abc");
    hm_put_be32(one_way_bad.data() + CL_COMMSRV_REQ_DATA_OFF, 1000);
    EXPECT_TRUE(request(20, one_way_bad).empty());
    EXPECT_TRUE(request(20, relay_request_msg(7, 0x01, 4, {1}, "x")).empty());
    EXPECT_EQ(1, log.count("Unable to send remotely (R/O)"));
}

// What a peer's relay sends is checked as well: a request it cannot read
// is answered with the 20-byte record of status 2 and reaches nobody.
TEST_F(Relay, APeersUnreadableRequestIsAnsweredWithStatusTwo)
{
    bind(10, 7);
    struct Reply {
        uint32_t status = ~0u;
        std::vector<uint8_t> data;
    } reply;
    cl_event_queue *q = cl_create_event_queue("test peer", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    auto bad = relay_request_msg(7, 0, 4, {}, "abc");
    hm_put_be32(bad.data() + CL_COMMSRV_REQ_DATA_OFF, 33); // 33 + 3 > 35
    ASSERT_EQ(0, cl_comm_send_e(1, CL_COMMSRV_REMOTE_PORT, nullptr, 0, bad.data(), uint32_t(bad.size()), 0,
                                CL_COMM_INCLUDE_LOCAL, &reply, q));
    pump();
    ASSERT_EQ(1, cl_event_queue_size(q));
    cl_event *e = cl_dequeue_event(q);
    auto *rs = static_cast<cl_comm_replies *>(cl_get_event(e));
    EXPECT_EQ(&reply, rs->key);
    ASSERT_EQ(1u, rs->num_replies);
    const auto *d = static_cast<const uint8_t *>(rs->replies[0].data);
    EXPECT_EQ(words({CL_COMMSRV_DELIVERY_REPLY, 7, CL_COMMSRV_NOT_DELIVERED, 0, 0}),
              std::vector<uint8_t>(d, d + rs->replies[0].data_length));
    cl_delete_event(e);
    cl_delete_event_queue(q);
    EXPECT_TRUE(clients->owed().empty());
    EXPECT_EQ(1, log.count("Refusing relay request of 35 bytes from node 3: payload outside the message"));

    // A cluster status change is acknowledged at once.
    uint8_t status[8] = {1};
    EXPECT_EQ(0, st_set_status(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, sizeof status, status, 0,
                               nullptr));
    pump();
    EXPECT_EQ(1, log.count("Reconfig"));
}

} // namespace
