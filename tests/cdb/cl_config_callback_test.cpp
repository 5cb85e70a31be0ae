// Client change callbacks: the callback table, registration refusals, and
// callback requests scripted by the local test server turned into events
// (each operation decoded), answered (or not, with the no-reply flag) on
// the same connection, and requests naming a free entry or a descriptor
// past the message refused. Registration, delivery and a prepare veto by
// a real cluster daemon: tests/e2e/cl_config_online_tool.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_trans.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_callback.h"
#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_test_server.h"
#include "utils/msg/cl_msg.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

struct SeenOp {
    uint32_t kind;
    std::string path, value, path2;
    uint32_t handle_word;
};
std::vector<SeenOp> seen;
std::vector<int> phases;
int result_to_give = 0;

int record_event(cl_config_handle *, cl_config_event *ev)
{
    phases.push_back(cl_config_is_prepare(ev) ? 1 : cl_config_is_commit(ev) ? 2 : 3);
    for (cdb_conf_op *op = cl_config_first_operation(ev); op; op = cl_config_next_operation(op)) {
        cl_config_object *o = nullptr, *s = nullptr;
        SeenOp r{op->kind, "", "", "", 0};
        if (cl_config_is_link(op, &o, &s))
            r.path2 = cl_config_get_name(s);
        else
            cl_config_get_object1(op, &o);
        r.path = cl_config_get_name(o);
        if (cl_config_get_value_size(o) > 0)
            r.value.assign(static_cast<char *>(cl_config_get_value(o)),
                           static_cast<size_t>(cl_config_get_value_size(o)));
        r.handle_word = o->handle.handle_word;
        seen.push_back(r);
    }
    return result_to_give;
}

int other_fn(cl_config_handle *, cl_config_event *)
{
    return 0;
}

void put_be32(std::string &s, size_t off, uint32_t v)
{
    v = htonl(v);
    memcpy(&s[off], &v, 4);
}

uint32_t be32_at(const std::string &s, size_t off)
{
    uint32_t v;
    memcpy(&v, s.data() + off, 4);
    return ntohl(v);
}

// A callback request (254) carrying "create /a (value) + link /t,/s".
std::string callback_request(int index, uint32_t phase)
{
    cdb_trans_id id{};
    EXPECT_EQ(cdb_create_trans(&id, 0, nullptr), 0);
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    cl_config_object *a = cl_config_allocate_object(), *tt = cl_config_allocate_object(),
                     *s = cl_config_allocate_object();
    cl_config_set_name(a, "/a");
    cl_config_set_name(tt, "/t");
    cl_config_set_name(s, "/s");
    tt->handle.handle_word = 7;
    EXPECT_EQ(cdb_add_create(t, a, "val", 3, nullptr), 0);
    EXPECT_EQ(cdb_add_link(t, tt, s, nullptr), 0);
    size_t len = cdb_trans_descriptor_size(t);
    std::string desc(len, '\0');
    cdb_trans_to_descriptor(t, desc.data());
    cdb_destroy_trans(&transactions, t);
    cl_config_destroy_object(a);
    cl_config_destroy_object(tt);
    cl_config_destroy_object(s);

    std::string m(36, '\0');
    put_be32(m, 0, 254);
    put_be32(m, 4, 5);
    put_be32(m, 8, 1);
    put_be32(m, 20, 36);
    put_be32(m, 24, static_cast<uint32_t>(len));
    put_be32(m, 28, static_cast<uint32_t>(index));
    put_be32(m, 32, phase);
    return m + desc;
}

class Callbacks : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The library set-up binds the receiver of service 10.
        ASSERT_EQ(cl_config_init(nullptr), 0);
    }
    void SetUp() override
    {
        cl_msg_init(1, nullptr);
        cdb_clear_callback_entries();
        seen.clear();
        phases.clear();
        result_to_give = 0;
        ASSERT_EQ(0, cl_local_cl_connect_path(&fd, server.path().c_str(), nullptr));
    }
    void TearDown() override
    {
        if (fd >= 0 && cl_local_has_conn(fd))
            cl_local_cl_disconnect(fd, nullptr);
        cl_msg_shutdown(nullptr);
    }
    // Sends the request as the daemon would, delivers it, and returns the
    // replies (op 3) the server has seen.
    std::vector<hmtest::LcommFrame> replies()
    {
        std::vector<hmtest::LcommFrame> out;
        for (const auto &f : server.frames())
            if (f.hdr.op == LCOMM_OP_REPLY)
                out.push_back(f);
        return out;
    }
    // Sends the request as the daemon would and delivers it until `want`
    // replies were seen (want 0: until the function ran); the replies.
    std::vector<hmtest::LcommFrame> deliver(const std::string &req, uint16_t op, size_t want)
    {
        size_t ran = phases.size();
        server.send_frame(op, LCOMM_SERVICE_CDB, 500, req);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            cl_local_cl_deliver_callbacks(fd, 0, nullptr);
            if (want ? replies().size() >= want : phases.size() > ran)
                break;
            std::this_thread::yield();
        }
        return replies();
    }

    hmtest::SoftDeadman clock;
    hmtest::LcommTestServer server;
    int fd = -1;
};

TEST_F(Callbacks, TableSharesAnEntryPerFunctionAndRefusesBadIndices)
{
    int i1 = cdb_add_callback_entry(record_event, 2);
    int i2 = cdb_add_callback_entry(record_event, 0);
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(cdb_client_callbacks[i1].ref_count, 2);
    EXPECT_EQ(cdb_get_callback_entry_flags(i1), 2u); // the first registration's flags
    int o = cdb_add_callback_entry(other_fn, 0);
    EXPECT_NE(o, i1);
    EXPECT_EQ(cdb_find_callback_entry(other_fn), o);
    EXPECT_EQ(cdb_delete_callback_entry(i1), 0);
    EXPECT_EQ(cdb_get_callback_entry(i1), record_event);
    EXPECT_EQ(cdb_delete_callback_entry(i1), 0);
    EXPECT_EQ(cdb_get_callback_entry(i1), nullptr);
    EXPECT_EQ(cdb_find_callback_entry(record_event), -1);
    for (int bad : {-1, 10, i1}) {
        EXPECT_EQ(cdb_get_callback_entry(bad), nullptr) << bad;
        EXPECT_EQ(cdb_delete_callback_entry(bad), -1) << bad;
    }
}

TEST_F(Callbacks, RegistrationRefusals)
{
    hmtest::LogCapture cap;
    int key;
    EXPECT_EQ(cl_config_create_callback(nullptr, "n", "/a", 0, record_event, &key, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("key must be NULL for now\n"), 1);
    cl_config_handle *h = nullptr;
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, "/nonexistent/f", nullptr), 0);
    EXPECT_EQ(cl_config_create_callback(h, "n", "/a", 0, record_event, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("Cannot create a configuration callback on a remote node\n"), 1);
    EXPECT_EQ(cl_config_delete_callback(h, "/a", 0, record_event, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cdb_find_callback_entry(record_event), -1);
    cl_config_disconnect(&h, nullptr);
}

TEST_F(Callbacks, RequestBecomesTheEventAndThePrepareResultIsAnswered)
{
    int index = cdb_add_callback_entry(record_event, 0);
    result_to_give = 3013;
    auto replies = deliver(callback_request(index, 1), LCOMM_OP_REQUEST, 1);
    ASSERT_EQ(phases, std::vector<int>{1});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, uint32_t(CDB_CONF_OP_CREATE));
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].value, "val");
    EXPECT_EQ(seen[0].handle_word, 0u);
    EXPECT_EQ(seen[1].kind, uint32_t(CDB_CONF_OP_LINK));
    EXPECT_EQ(seen[1].path, "/t");
    EXPECT_EQ(seen[1].path2, "/s");
    EXPECT_EQ(seen[1].handle_word, 7u);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].data.size(), 84u);
    EXPECT_EQ(be32_at(replies[0].data, 0), 255u);
    EXPECT_EQ(be32_at(replies[0].data, 4), 5u);
    EXPECT_EQ(be32_at(replies[0].data, 68), 3013u);
}

TEST_F(Callbacks, NoReplyFlagSendsNothingAndBadRequestsAreRefused)
{
    int quiet = cdb_add_callback_entry(record_event, CDB_CALLBACK_NO_REPLY);
    auto replies = deliver(callback_request(quiet, 2), LCOMM_OP_MESSAGE, 0);
    EXPECT_EQ(phases, std::vector<int>{2});
    EXPECT_TRUE(replies.empty());
    cdb_delete_callback_entry(quiet);

    // A free entry, and a descriptor length beyond the message: refused
    // with EINVAL, the function never runs.
    phases.clear();
    std::string req = callback_request(4, 1);
    replies = deliver(req, LCOMM_OP_REQUEST, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(be32_at(replies[0].data, 68), uint32_t(EINVAL));
    int index = cdb_add_callback_entry(record_event, 0);
    req = callback_request(index, 1);
    put_be32(req, 24, static_cast<uint32_t>(req.size()));
    replies = deliver(req, LCOMM_OP_REQUEST, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(be32_at(replies[1].data, 68), uint32_t(EINVAL));
    EXPECT_TRUE(phases.empty());
}

} // namespace
