// The status database client against a scripted status service on the
// cluster daemon's stand-in: request round trips in both layouts, argument
// refusals that send nothing, replies that break the rules, the health
// fallback, the node access hook, lookups, callback registration and
// notification delivery (sequences, initial values, deletes, shared
// registrations, removal inside a callback, synchronous replies).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_test_server.h"
#include "lcomm/support/sdb_test_peer.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

using hmtest::sdb_bytes;

namespace {

// What client functions saw.
struct Seen {
    std::string name, value;
    uint32_t initial, node_id;
    void *key;
};
std::vector<Seen> seen;
std::vector<cl_sdb_callback *> kept;

void record(cl_sdb_callback *cb)
{
    seen.push_back({cb->name, std::string((char *)cb->value, cb->value_length), cb->initial_value,
                    cb->node_id, cb->key});
}

void keep(cl_sdb_callback *cb)
{
    record(cb);
    kept.push_back(cb);
}

void other(cl_sdb_callback *cb)
{
    record(cb);
}

cl_com_handle *self_delete_handle;
void delete_myself(cl_sdb_callback *cb)
{
    record(cb);
    EXPECT_EQ(cl_sdb_delete_callback_local_only(self_delete_handle, cb->type, cb->name,
                                                delete_myself, 0, 0),
              0);
    // Still listed while it runs.
    EXPECT_NE(cl_sdb_find_callbk_info(3, cb->type, cb->name, delete_myself, -1, 0), nullptr);
}

int health_calls;
int fake_health(cl_com_handle *, const char *node, const char *name, int, void **value,
                uint32_t *size)
{
    health_calls++;
    std::string v = std::string("health of ") + name + " on " + node;
    *value = hm_alloc(v.size());
    memcpy(*value, v.data(), v.size());
    *size = (uint32_t)v.size();
    return 0;
}

lcomm_msg *as_msg(const std::vector<uint8_t> &d, uint32_t node = 3)
{
    auto *m = static_cast<lcomm_msg *>(hm_alloc(sizeof(lcomm_msg)));
    memset(m, 0, sizeof *m);
    m->body = hm_alloc(d.size() ? d.size() : 1);
    memcpy(m->body, d.data(), d.size());
    m->data = m->body;
    m->body_length = m->data_length = (uint32_t)d.size();
    m->node_id = node;
    m->fd = -1;
    m->op = LCOMM_OP_REQUEST;
    m->service_id = LCOMM_SERVICE_SDB;
    return m;
}

void notify(uint32_t type, const char *name, const std::string &value, uint32_t seq,
            uint32_t flags = 0, uint32_t prio = 0, uint32_t version = SDBAPI_VERSION)
{
    sdbapi_cb_fields f = {};
    f.client_id = (uint32_t)getpid();
    f.flags = flags;
    f.type = type;
    f.priority = prio;
    f.sequence = seq;
    f.change_time = 99;
    f.version = version;
    cl_sdb_handle_notifications(
        as_msg(sdbapi_encode_cb_msg(f, name, value.data(), (uint32_t)value.size())));
}

class SdbClient : public hmtest::ComTable {
  protected:
    void SetUp() override
    {
        ComTable::SetUp();
        server = std::make_unique<hmtest::LcommTestServer>();
        peer = std::make_unique<hmtest::SdbTestPeer>(*server);
        ASSERT_TRUE(server->scratch().platform("HMRUN=" + server->dir() + "\n"));
        cl_com_p_online_connect_func = cl_local_online_connect;
        cl_com_p_online_disconnect_func = cl_local_cl_disconnect;
        cl_com_p_on_local_online_root_target = 1;
        nodes("A.12.20.00");
        cl_sdb_p_reset_for_test();
        seen.clear();
        health_calls = 0;
    }
    void TearDown() override
    {
        for (cl_sdb_callback *cb : kept)
            cl_sdb_callback_done(&cb);
        kept.clear();
        cl_sdb_p_reset_for_test();
        cl_sdb_p_health_func = nullptr;
        close_node();
        server.reset(); // and with it the platform file in its directory
        ComTable::TearDown();
    }
    void nodes(const char *release, uint32_t node_id = 3)
    {
        close_node();
        hmtest::com_clear_table();
        cqi r = hmtest::com_self(local(), "c1");
        r.node_id = node_id;
        strcpy(r.release_version, release);
        hmtest::com_apply({r});
        node = cl_com_open_node(nullptr, local().c_str(), nullptr, nullptr);
        ASSERT_NE(node, nullptr);
        self_delete_handle = node;
    }
    void close_node()
    {
        if (node) {
            cl_com_shutdown_target(node, CL_COM_ONLINE_TARGET, nullptr);
            cl_com_close_node(node);
            node = nullptr;
        }
    }
    std::string get(uint32_t type, const char *name, int *rc)
    {
        void *v = nullptr;
        uint32_t size = 0;
        *rc = cl_sdb_get_status(node, type, name, &size, &v);
        std::string out = v ? std::string((char *)v, size) : "";
        cl_sdb_free_data(&v);
        return out;
    }
    int requests() { return (int)peer->requests().size(); }

    std::unique_ptr<hmtest::LcommTestServer> server;
    std::unique_ptr<hmtest::SdbTestPeer> peer;
    cl_com_handle *node = nullptr;
};

TEST_F(SdbClient, CreateSetGetDeleteRoundTrip)
{
    ASSERT_EQ(cl_sdb_create_status(node, 5, "pkgA", 3, "tok", SDBAPI_FLAG_TRANSIENT), 0);
    EXPECT_EQ(cl_sdb_create_status(node, 5, "pkgA", 3, "tok", SDBAPI_FLAG_TRANSIENT), 6019);
    ASSERT_EQ(cl_sdb_set_status(node, 5, "pkgA", 7, "running", 3, "tok", SDBAPI_FLAG_PERMANENT), 0);
    int rc;
    EXPECT_EQ(get(5, "pkgA", &rc), "running");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cl_sdb_set_status(node, 5, "pkgA", 1, "x", 3, "bad", 1), 6026);
    EXPECT_EQ(cl_sdb_delete_status(node, 5, "pkgA", 3, "tok"), 0);
    get(5, "pkgA", &rc);
    EXPECT_EQ(rc, 6013);
    EXPECT_EQ(cl_sdb_create_and_set_status(node, 2, "svc", 2, "up", 0, nullptr, 1), 0);
    EXPECT_EQ(get(2, "svc", &rc), "up");
    // What the peer got carries this process as client and the flags.
    auto reqs = peer->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(hm_get_be32(reqs[0].data() + 12), (uint32_t)getpid());
    EXPECT_EQ(hm_get_be32(reqs[0].data() + 16), (uint32_t)SDBAPI_FLAG_TRANSIENT);
    // A second start is refused now that the first call started the client.
    EXPECT_EQ(cl_sdb_init(), 6000);
}

TEST_F(SdbClient, BadArgumentsAreRefusedWithoutSending)
{
    std::string big(2049, 'v');
    struct Row {
        const char *what;
        std::function<int()> call;
    } rows[] = {
        {"2049-byte value", [&] { return cl_sdb_set_status(node, 5, "p", 2049, big.data(), 0, nullptr, 1); }},
        {"empty value", [&] { return cl_sdb_set_status(node, 5, "p", 0, "", 0, nullptr, 1); }},
        {"flags 1|2", [&] { return cl_sdb_create_status(node, 5, "p", 0, nullptr, 3); }},
        {"no flags", [&] { return cl_sdb_create_status(node, 5, "p", 0, nullptr, 0); }},
        {"type 27", [&] { return cl_sdb_create_status(node, 27, "p", 0, nullptr, 1); }},
        {"empty name", [&] { return cl_sdb_delete_status(node, 5, "", 0, nullptr); }},
        {"token without bytes", [&] { return cl_sdb_delete_status(node, 5, "p", 4, nullptr); }},
        {"get without out", [&] { return cl_sdb_get_status(node, 5, "p", nullptr, nullptr); }},
        {"unknown-name callback", [&] {
             return cl_sdb_private_set_callback(node, 5, nullptr, record, nullptr, 0, 0, "c", nullptr, 0);
         }},
        {"own connection without fd out", [&] {
             return cl_sdb_private_set_callback(node, 5, "p", record, nullptr, 0, 0, "c", nullptr,
                                                CL_SDB_CB_OWN_CONNECTION);
         }},
    };
    for (const Row &r : rows) {
        hmtest::LogCapture cap;
        EXPECT_EQ(r.call(), 6002) << r.what;
    }
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(cl_sdb_create_status(node, 5, "p", 0, nullptr, 1), 0);
    std::string max(2048, 'v');
    EXPECT_EQ(cl_sdb_set_status(node, 5, "p", 2048, max.data(), 0, nullptr, 1), 0);
    EXPECT_EQ((peer->entries()[std::make_pair(5u, std::string("p"))].value), max);
}

TEST_F(SdbClient, RepliesThatBreakTheRules)
{
    cl_sdb_p_health_func = fake_health;
    peer->put(5, "p", "value");
    std::vector<uint8_t> newer = sdbapi_encode_bare(SDBAPI_CREATE_ACK, 1, 0);
    hm_put_be32(&newer[4], 5);
    auto wrong_type = sdbapi_encode_get_ack(1, 0, 6, "p", "v", 1);
    auto wrong_name = sdbapi_encode_get_ack(1, 0, 5, "q", "v", 1);
    auto beyond = sdbapi_encode_get_ack(1, 0, 5, "p", "v", 1);
    hm_put_be32(&beyond[40], 100);
    auto unterminated = sdbapi_encode_get_ack(1, 0, 5, "p", "v", 1);
    unterminated[45] = 'x';
    struct Row {
        const char *what;
        std::string reply;
        int rc;
    } rows[] = {
        {"10 bytes", std::string(10, '\0'), 6015},
        {"newer min_cast_version", sdb_bytes(newer), 6016},
        {"request op as reply", sdb_bytes(sdbapi_encode_get_req(1, 5, "p")), 6015},
        {"another type", sdb_bytes(wrong_type), 6010},
        {"another name", sdb_bytes(wrong_name), 6011},
        {"value beyond the message", sdb_bytes(beyond), 6015},
        {"unterminated name", sdb_bytes(unterminated), 6011},
    };
    for (const Row &r : rows) {
        peer->queue_reply(r.reply);
        int rc;
        hmtest::LogCapture cap;
        EXPECT_EQ(get(5, "p", &rc), "") << r.what;
        EXPECT_EQ(rc, r.rc) << r.what;
    }
    int rc;
    EXPECT_EQ(get(5, "p", &rc), "value");
    EXPECT_EQ(health_calls, 0);
}

TEST_F(SdbClient, EmptyValueFallsBackToTheHealthRequest)
{
    ASSERT_EQ(cl_sdb_create_status(node, 5, "pkgE", 0, nullptr, 1), 0);
    int rc;
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(get(5, "pkgE", &rc), "");
        EXPECT_EQ(rc, 6007); // no health request in this process
        EXPECT_EQ(cap.count("Could not get status of pkgE, type 5 from node "), 1);
    }
    cl_sdb_p_health_func = fake_health;
    EXPECT_EQ(get(5, "pkgE", &rc), "health of pkgE on " + local());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(health_calls, 1);
}

TEST_F(SdbClient, NodeAccessHookReadsOverAnOpenDescriptor)
{
    peer->put(3, CLUSTER_STATUS_NAME, "cluster status");
    int fd = -1;
    ASSERT_EQ(cl_local_cl_connect_path(&fd, server->path().c_str(), nullptr), 0);
    void *v = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(cl_sdb_cl_com_get_status(fd, 3, CLUSTER_STATUS_NAME, &size, &v), 0);
    EXPECT_EQ(std::string((char *)v, size), "cluster status");
    hm_free(v);
    peer->queue_reply(sdb_bytes(sdbapi_encode_get_ack(1, 0, 4, CLUSTER_STATUS_NAME, "x", 1)));
    EXPECT_EQ(cl_sdb_cl_com_get_status(fd, 3, CLUSTER_STATUS_NAME, &size, &v), 6010);
    EXPECT_EQ(v, nullptr);
    peer->queue_reply(sdb_bytes(sdbapi_encode_get_ack(1, 0, 3, "CM_STATUS_NAME", "x", 1)));
    EXPECT_EQ(cl_sdb_cl_com_get_status(fd, 3, CLUSTER_STATUS_NAME, &size, &v), 6011);

    // The lookup hook: results with node id 0.
    cl_list req, res;
    cl_list_init(&req);
    cl_list_init(&res);
    cl_sdb_add_lookup_request(3, nullptr, SDBAPI_LOOKUP_ALL_NAMES, &req);
    ASSERT_EQ(cl_sdb_cl_com_lookup_status(fd, &req, &res, nullptr), 0);
    ASSERT_EQ(res.count, 1);
    auto *r = reinterpret_cast<cl_sdb_lookup_result *>(res.first);
    EXPECT_EQ(r->node_id, 0u);
    EXPECT_STREQ(r->name, CLUSTER_STATUS_NAME);
    cl_sdb_free_lookup_results(&res);
    cl_sdb_free_lookup_requests(&req);
    cl_local_cl_disconnect(fd, nullptr);
}

TEST_F(SdbClient, LookupFindsEntriesWithValuesOnTheHandlesNode)
{
    peer->put(5, "pkgA", "a");
    peer->put(5, "pkgB", "b");
    peer->put(2, "svc", "s");
    peer->put(5, "empty", "");
    cl_list req, res;
    cl_list_init(&req);
    cl_list_init(&res);
    cl_sdb_add_lookup_request(5, nullptr, SDBAPI_LOOKUP_ALL_NAMES, &req);
    cl_sdb_add_lookup_request(2, "svc", 0, &req);
    ASSERT_EQ(cl_sdb_lookup(node, &req, &res, nullptr), 0);
    std::vector<std::string> got;
    for (cl_list_node *n = res.first; n; n = n->next) {
        auto *r = reinterpret_cast<cl_sdb_lookup_result *>(n);
        got.push_back(std::string(r->name) + "=" + std::string((char *)r->value, r->value_length));
        EXPECT_EQ(r->node_id, 3u);
        EXPECT_EQ(r->change_time, 1234u);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"pkgA=a", "pkgB=b", "svc=s"}));
    cl_sdb_free_lookup_results(&res);
    EXPECT_EQ(cl_sdb_lookup(node, nullptr, &res, nullptr), 6002);
    cl_sdb_free_lookup_requests(&req);
}

TEST_F(SdbClient, OldNodeGetsTheOldLayoutAndOnlyWhatItHas)
{
    nodes("A.11.12.00");
    peer->set_old_layout(true);
    ASSERT_EQ(cl_sdb_create_status(node, 5, "abc", 0, nullptr, SDBAPI_FLAG_TRANSIENT), 0);
    ASSERT_EQ(cl_sdb_set_status(node, 5, "abc", 12, "twelve bytes", 0, nullptr, 1), 0);
    int rc;
    EXPECT_EQ(get(5, "abc", &rc), "twelve bytes");
    EXPECT_EQ(rc, 0);
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(hm_get_be32(reqs[0].data()), 1996u);
    EXPECT_EQ(reqs[0].size(), 40u + 4120);
    EXPECT_EQ(hm_get_be32(reqs[0].data() + 40 + 4104), 2u);

    // No old form: refused before anything is sent.
    hmtest::LogCapture cap;
    EXPECT_EQ(cl_sdb_create_and_set_status(node, 5, "abc", 1, "v", 0, nullptr, 1), 6015);
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "abc", record, nullptr, 0, "c", nullptr, 0), 6015);
    EXPECT_EQ(cl_sdb_cb_info.count, 0) << "a failed registration is removed";
    cl_list req, res;
    cl_list_init(&req);
    cl_list_init(&res);
    cl_sdb_add_lookup_request(5, nullptr, 1, &req);
    EXPECT_EQ(cl_sdb_lookup(node, &req, &res, nullptr), 6015);
    cl_sdb_free_lookup_requests(&req);
    EXPECT_EQ(res.count, 0);
    EXPECT_EQ(peer->requests().size(), 3u);
}

TEST_F(SdbClient, CallbackRegistrationChecksAndSharing)
{
    hmtest::LogCapture cap;
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 101, "client", nullptr, 0), 22);
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 5, "", nullptr, 0), 22);
    EXPECT_EQ(cl_sdb_set_sync_callback(node, 5, "p", record, nullptr, 5, 0, "c", 0), 22);
    EXPECT_EQ(cl_sdb_set_sync_callback(node, 5, "p", record, nullptr, 5, 4295, "c", 0), 22);
    EXPECT_EQ(requests(), 0);

    // Priority 0: any client name becomes the generic one.
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 0, "mine", nullptr, 0), 0);
    ASSERT_EQ(peer->count_op(SDBAPI_SET_CB_REQ), 1);
    std::string r = peer->requests().back();
    EXPECT_EQ(std::string(r.data() + hm_get_be32(r.data() + 44)), "Generic SDB Client");
    // The same function again: 6019; another one shares the registration.
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 0, "mine", nullptr, 0), 6019);
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", other, nullptr, 0, "mine", nullptr, 0), 0);
    EXPECT_EQ(peer->count_op(SDBAPI_SET_CB_REQ), 1);
    // One name mixed with all names of the same type and priority.
    EXPECT_EQ(cl_sdb_set_callback(node, 5, nullptr, keep, nullptr, 0, "c", nullptr, CL_SDB_CB_ALL_NAMES), 6002);

    // A named priority registers once per entry and priority.
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 7, "client", nullptr, 0), 0);
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "p", other, nullptr, 7, "client", nullptr, 0), 22);

    EXPECT_EQ(cl_sdb_delete_callback(node, 5, "p", record, 0, -1, 0), 0);
    EXPECT_EQ(peer->count_op(SDBAPI_DEL_CB_REQ), 0);
    EXPECT_EQ(cl_sdb_delete_callback(node, 5, "p", other, 0, -1, 0), 0);
    EXPECT_EQ(peer->count_op(SDBAPI_DEL_CB_REQ), 1);
    EXPECT_EQ(cl_sdb_delete_callback(node, 5, "p", other, 0, -1, 0), 6031);
    EXPECT_EQ(cl_sdb_delete_callback_local_only(node, 5, "p", record, 7, 0), 0);
    EXPECT_EQ(peer->count_op(SDBAPI_DEL_CB_REQ), 1);
}

TEST_F(SdbClient, NodeWithoutIdCannotRegister)
{
    // Outside the offline target a registration needs the node's id to
    // match notifications; without one it is refused, not guessed.
    nodes("A.12.20.00", 0);
    EXPECT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 0, "c", nullptr, 0), 6002);
    EXPECT_EQ(cl_sdb_cb_info.count, 0);
    EXPECT_EQ(requests(), 0);
}

TEST_F(SdbClient, SequencesDecideWhatIsNew)
{
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", record, (void *)0x5, 0, "c", nullptr, 0), 0);
    notify(5, "p", "a", 0xFFFFFFFFu);
    notify(5, "p", "b", 1);     // wrapped: newer
    notify(5, "p", "c", 5);
    notify(5, "p", "d", 5);     // not newer
    notify(5, "q", "e", 9);     // another entry
    notify(5, "p", "f", 6, 0, 3); // another priority
    notify(5, "p", "", 7, SDBAPI_FLAG_DELETE);
    notify(5, "p", "g", 1);     // a new entry after the delete
    std::vector<std::string> values;
    for (auto &s : seen)
        values.push_back(s.value);
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c", "g"}));
    EXPECT_EQ(seen[0].key, (void *)0x5);
    EXPECT_EQ(seen[0].node_id, 3u);
    // A message of version 2 has no sequence: always delivered.
    notify(5, "p", "h", 0, 0, 0, 2);
    EXPECT_EQ(seen.back().value, "h");
    // From another node: not for this registration.
    seen.clear();
    sdbapi_cb_fields f = {(uint32_t)getpid(), 0, 5, 0, 50, 0, SDBAPI_VERSION};
    cl_sdb_handle_notifications(as_msg(sdbapi_encode_cb_msg(f, "p", "x", 1), 4));
    EXPECT_TRUE(seen.empty());
}

TEST_F(SdbClient, InitialValuesOncePerNameAndOnlyWhenAsked)
{
    ASSERT_EQ(cl_sdb_set_callback(node, 5, nullptr, record, nullptr, 0, "c", nullptr,
                                  CL_SDB_CB_ALL_NAMES | CL_SDB_CB_INITIAL_VALUE), 0);
    ASSERT_EQ(cl_sdb_set_callback(node, 2, nullptr, record, nullptr, 0, "c", nullptr, CL_SDB_CB_ALL_NAMES), 0);
    std::string r = peer->requests().front();
    EXPECT_EQ(hm_get_be32(r.data() + 16), (uint32_t)(SDBAPI_FLAG_ALL_NAMES | SDBAPI_FLAG_INITIAL_VALUE));
    notify(5, "a", "a1", 1, SDBAPI_FLAG_INITIAL_VALUE);
    notify(5, "a", "a1", 2, SDBAPI_FLAG_INITIAL_VALUE);   // again: not wanted
    notify(5, "b", "b1", 1, SDBAPI_FLAG_INITIAL_VALUE);
    notify(2, "s", "s1", 1, SDBAPI_FLAG_INITIAL_VALUE);   // not asked
    notify(5, "a", "a2", 3);                              // a change
    notify(2, "s", "s2", 2);
    std::vector<std::string> got;
    for (auto &s : seen)
        got.push_back(s.name + "=" + s.value + (s.initial ? "*" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"a=a1*", "b=b1*", "a=a2", "s=s2"}));
}

TEST_F(SdbClient, RegistrationDeletedInItsOwnCallbackGoesAfterIt)
{
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", delete_myself, nullptr, 0, "c", nullptr, 0), 0);
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", other, nullptr, 0, "c", nullptr, 0), 0);
    notify(5, "p", "v", 1);
    EXPECT_EQ(seen.size(), 2u) << "the next registration is still served";
    EXPECT_EQ(cl_sdb_find_callbk_info(3, 5, "p", delete_myself, -1, 0), nullptr);
    EXPECT_EQ(cl_sdb_cb_info.count, 1);
    notify(5, "p", "w", 2);
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SdbClient, MalformedCallbackMessagesAreDroppedUnserved)
{
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 0, "c", nullptr, 0), 0);
    sdbapi_cb_fields f = {(uint32_t)getpid(), 0, 5, 0, 1, 0, SDBAPI_VERSION};
    auto good = sdbapi_encode_cb_msg(f, "p", "vv", 2);
    struct Row {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> spoil;
        size_t cut;
    } rows[] = {
        {"name beyond", [](auto &m) { hm_put_be32(&m[24], 200); }, 0},
        {"unterminated name", [](auto &m) { m[61] = 'x'; }, 0},
        {"no name", [](auto &m) { hm_put_be32(&m[28], 0); }, 0},
        {"value beyond", [](auto &m) { hm_put_be32(&m[40], 9); }, 0},
        {"cut in the fixed part", [](auto &) {}, 50},
        {"not a callback", [](auto &m) { hm_put_be32(&m[0], SDBAPI_SET_ACK); }, 0},
    };
    for (const Row &r : rows) {
        auto m = good;
        r.spoil(m);
        if (r.cut)
            m.resize(r.cut);
        hmtest::LogCapture cap;
        cl_sdb_handle_notifications(as_msg(m));
        EXPECT_TRUE(seen.empty()) << r.what;
    }
    cl_sdb_handle_notifications(as_msg(good));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SdbClient, SynchronousMessagesAreAnswered)
{
    // Open the primary connection so that the daemon's requests reach us.
    int fd = -1;
    ASSERT_EQ(cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, nullptr), 0);
    ASSERT_EQ(cl_sdb_set_callback(node, 5, "p", record, nullptr, 0, "c", nullptr, 0), 0);
    auto cb_done = [](const std::vector<hmtest::LcommFrame> &fs) {
        int n = 0;
        for (auto &f : fs)
            n += f.hdr.op == LCOMM_OP_REPLY && f.data.size() == 36 &&
                 hm_get_be32(f.data.data()) == SDBAPI_CB_DONE &&
                 hm_get_be32(f.data.data() + 12) == (uint32_t)getpid();
        return n;
    };
    // No synchronous registration: answered at once.
    sdbapi_cb_fields f = {(uint32_t)getpid(), SDBAPI_FLAG_SYNC, 5, 0, 1, 0, SDBAPI_VERSION};
    peer->send_callback(f, "p", "v1");
    for (int i = 0; i < 200 && seen.empty(); i++) {
        cl_local_cl_deliver_callbacks(fd, 0, nullptr);
        usleep(10000);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(server->wait_for([&](auto &fs) { return cb_done(fs) == 1; }));

    // A synchronous registration keeps it until the client is done.
    ASSERT_EQ(cl_sdb_set_sync_callback(node, 5, "q", keep, nullptr, 0, 10, "c", 0), 0);
    f.sequence = 1;
    peer->send_callback(f, "q", "v2");
    for (int i = 0; i < 200 && kept.empty(); i++) {
        cl_local_cl_deliver_callbacks(fd, 0, nullptr);
        usleep(10000);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(cb_done(server->frames()), 1);
    // The record belongs to the client; done answers and frees it. The
    // generic priority 0 cannot be finished this way, so use the record's
    // priority as the daemon would have set it.
    kept[0]->sdb_priority = 1;
    cl_sdb_callback_done(&kept[0]);
    EXPECT_EQ(kept[0], nullptr);
    kept.clear();
    EXPECT_TRUE(server->wait_for([&](auto &fs) { return cb_done(fs) == 2; }));
    cl_com_close_target(node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, nullptr);
}

} // namespace
