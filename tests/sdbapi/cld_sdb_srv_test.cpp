// The status database server against a real status store, through a
// recording stand-in of the local IPC server: requests and their replies,
// refusals, clean-up when a port closes, callbacks (asynchronous and
// synchronous, time-outs, initial values and delete events) and the
// A.11.12 layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "lcomm/cl_sdb_1112.h"
#include "sdbapi/cld_sdb_srv.h"
#include "lcomm/sdbapi_msg.h"
#include "sdbapi/support/sdb_srv_stand_in.h"
#include "statdb/statdb.h"
#include "statdb/support/st_consumer.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

using sdbtest::Bytes;
using sdbtest::Sent;

constexpr uint32_t CID = 4242;
constexpr uint32_t T = ST_INTERFACE;

uint32_t w(const Bytes &m, uint32_t off)
{
    return sdbapi_word(m.data(), static_cast<uint32_t>(m.size()), off);
}

std::string text(const Bytes &m, uint32_t off_word, uint32_t len_word)
{
    const uint8_t *p;
    uint32_t n;
    if (!sdbapi_part(m.data(), static_cast<uint32_t>(m.size()), off_word, len_word, &p, &n) || p == nullptr)
        return "";
    return std::string(reinterpret_cast<const char *>(p), n);
}

Bytes create_req(const char *name, const std::string &token = "tok", uint32_t flags = SDBAPI_FLAG_PERMANENT,
                 uint32_t type = T, uint32_t cid = CID)
{
    return sdbapi_encode_token_req(SDBAPI_CREATE_REQ, cid, flags, type, name, token.data(),
                                   static_cast<uint32_t>(token.size()));
}
Bytes delete_req(const char *name, const std::string &token = "tok", uint32_t type = T)
{
    return sdbapi_encode_token_req(SDBAPI_DELETE_REQ, CID, 0, type, name, token.data(),
                                   static_cast<uint32_t>(token.size()));
}
Bytes set_req(const char *name, const std::string &value, const std::string &token = "tok",
              uint32_t flags = SDBAPI_FLAG_PERMANENT, uint32_t type = T)
{
    return sdbapi_encode_set_req(SDBAPI_SET_REQ, CID, flags, type, name, token.data(),
                                 static_cast<uint32_t>(token.size()), value.data(),
                                 static_cast<uint32_t>(value.size()));
}
Bytes get_req(const char *name, uint32_t type = T)
{
    return sdbapi_encode_get_req(CID, type, name);
}
Bytes cb_req(const char *name, uint32_t priority, uint32_t timeout, uint32_t flags = 0, uint32_t cid = CID)
{
    return sdbapi_encode_set_cb_req(cid, flags, T, name, priority, timeout, "tester");
}
Bytes lookup_req(uint32_t type, const char *name, uint32_t flags)
{
    cl_list reqs;
    cl_list_init(&reqs);
    cl_sdb_add_lookup_request(type, name, flags, &reqs);
    uint32_t size = 0;
    auto *m = static_cast<uint8_t *>(cl_sdb_build_lookup_request_msg(&reqs, CID, &size, nullptr));
    Bytes out(m, m + size);
    hm_free(m);
    cl_sdb_free_lookup_requests(&reqs);
    return out;
}
Bytes with_word(Bytes m, uint32_t off, uint32_t v)
{
    hm_put_be32(&m[off], v);
    return m;
}

class SdbServer : public ::testing::Test {
  protected:
    sttest::StatusDb db; // outlives the server
    sdbtest::SdbStandIn lc;

    uint32_t status_of(uint32_t port, const Bytes &req, const char *user = "root")
    {
        Bytes r = lc.request(port, req, user);
        EXPECT_GE(r.size(), 36u);
        return w(r, SDBAPI_OFF_STATUS);
    }
    // The callback messages sent to port, taken from the record.
    std::vector<Sent> to(uint32_t port)
    {
        std::vector<Sent> out;
        for (const Sent &s : lc.sent)
            if (s.port == port)
                out.push_back(s);
        return out;
    }
};

TEST_F(SdbServer, CreateSetGetLookupDeleteRoundTrip)
{
    ASSERT_EQ(status_of(1, create_req("e1")), 0u);
    // A valueless get: length 0, offset just past the name.
    Bytes g = lc.request(1, get_req("e1"));
    EXPECT_EQ(w(g, SDBAPI_OFF_OP), (uint32_t)SDBAPI_GET_ACK);
    EXPECT_EQ(w(g, 40), 0u);
    EXPECT_EQ(w(g, 36), g.size());
    // A lookup without results is the bare 44 bytes.
    Bytes l = lc.request(1, lookup_req(T, "e1", 0));
    EXPECT_EQ(l.size(), 44u);
    EXPECT_EQ(w(l, 36), 0u);
    EXPECT_EQ(w(l, 40), 0u);

    ASSERT_EQ(status_of(1, set_req("e1", "up")), 0u);
    g = lc.request(2, get_req("e1"), "bob");
    EXPECT_EQ(w(g, SDBAPI_OFF_STATUS), 0u);
    EXPECT_EQ(w(g, SDBAPI_OFF_CLIENT_ID), CID);
    EXPECT_EQ(text(g, 24, 28), std::string("e1\0", 3));
    EXPECT_EQ(text(g, 36, 40), "up");

    l = lc.request(2, lookup_req(T, nullptr, SDBAPI_LOOKUP_ALL_NAMES), "bob");
    cl_list results;
    cl_list_init(&results);
    ASSERT_EQ(cl_sdb_parse_lookup_reply(l.data(), static_cast<uint32_t>(l.size()), 1, &results, nullptr), 0);
    ASSERT_EQ(results.count, 1);
    auto *r = reinterpret_cast<cl_sdb_lookup_result *>(results.first);
    EXPECT_STREQ(r->name, "e1");
    EXPECT_EQ(std::string(static_cast<char *>(r->value), r->value_length), "up");
    cl_sdb_free_lookup_results(&results);

    ASSERT_EQ(status_of(1, delete_req("e1")), 0u);
    EXPECT_EQ(status_of(1, get_req("e1")), (uint32_t)CL_SDB_E_NO_ENTRY);
    EXPECT_EQ(lc.port_binds, (std::vector<uint32_t>{1, 2}));
}

TEST_F(SdbServer, RefusalsAndBadOffsets)
{
    ASSERT_EQ(st_create(0, ST_CLUSTER, CLUSTER_STATUS_NAME), 0);
    ASSERT_EQ(status_of(1, create_req("e1")), 0u);
    ASSERT_EQ(status_of(1, set_req("e1", "v")), 0u);

    Bytes lookup = lookup_req(T, "e1", 0);
    uint32_t name_off = w(lookup, w(lookup, w(lookup, 40))); // the first entry's name
    Bytes no_nul = lookup;
    no_nul[name_off + 2] = 'x';
    Bytes set = set_req("e1", "value");
    Bytes get_no_nul = get_req("e1");
    get_no_nul[w(get_no_nul, 24) + 2] = 'x';

    struct Case {
        const char *what;
        Bytes req;
        const char *user;
        uint32_t op, status, client_id;
    } cases[] = {
        {"existing client entry", create_req("e1"), "root", 2, 6019, CID},
        {"daemon's cluster status", create_req(CLUSTER_STATUS_NAME, "t", 1, ST_CLUSTER), "root", 2, 6019, CID},
        {"delete, wrong token", delete_req("e1", "bad"), "root", 4, 6026, CID},
        {"delete, token of another size", delete_req("e1", "tokk"), "root", 4, 6026, CID},
        {"set, wrong token", set_req("e1", "x", "tak"), "root", 8, 6026, CID},
        {"set, unknown entry", set_req("nope", "x"), "root", 8, 6013, CID},
        {"get, unknown entry", get_req("nope"), "root", 6, 6013, CID},
        {"client id 0 from root", with_word(get_req("e1"), 12, 0), "root", 14, 6018, 0},
        {"min_cast_version 5", with_word(get_req("e1"), 4, 5), "root", 14, 6016, 0},
        {"non-root create", create_req("e2"), "bob", 14, 6026, CID},
        {"non-root set", set_req("e1", "x"), "bob", 14, 6026, CID},
        {"non-root callback", cb_req("e1", 20, 0), "bob", 14, 6026, CID},
        {"lookup name without NUL", no_nul, "root", 17, 6011, CID},
        {"lookup entry offset outside", with_word(lookup, w(lookup, 40), 5000), "root", 17, 6002, CID},
        {"lookup count past the data", with_word(lookup, 36, 1000000), "root", 17, 6002, CID},
        {"set value offset outside", with_word(set, 44, 4000), "root", 8, 6002, CID},
        {"set value length outside", with_word(set, 48, 0xfffffff0u), "root", 8, 6002, CID},
        {"get name without NUL", get_no_nul, "root", 6, 6011, CID},
        {"get name offset outside", with_word(get_req("e1"), 24, 9999), "root", 6, 6002, CID},
        {"unknown op", with_word(get_req("e1"), 0, 20), "root", 14, 6015, CID},
        {"synchronous all-names callback", cb_req(nullptr, 20, 5, SDBAPI_FLAG_ALL_NAMES), "root", 10, 6002, CID},
        {"short header", Bytes(20, 0), "root", 14, 6002, 0},
    };
    for (const Case &c : cases) {
        Bytes r = lc.request(1, c.req, c.user);
        ASSERT_EQ(r.size(), 36u) << c.what;
        EXPECT_EQ(w(r, SDBAPI_OFF_OP), c.op) << c.what;
        EXPECT_EQ(w(r, SDBAPI_OFF_STATUS), c.status) << c.what;
        EXPECT_EQ(w(r, SDBAPI_OFF_CLIENT_ID), c.client_id) << c.what;
    }
    // Nothing refused changed the entry.
    Bytes g = lc.request(1, get_req("e1"));
    EXPECT_EQ(text(g, 36, 40), "v");
}

TEST_F(SdbServer, ClientMayTakeOverItsOwnKindsOfExistingEntries)
{
    ASSERT_EQ(st_create(0, T, "made-by-daemon"), 0);
    EXPECT_EQ(status_of(1, create_req("made-by-daemon")), 0u);
    EXPECT_EQ(status_of(1, set_req("made-by-daemon", "v")), 0u);
}

TEST_F(SdbServer, PortCloseCleansUpTransientState)
{
    // Port 1 owns: a permanent entry with a transient value, a transient
    // entry, a permanent entry with a permanent value, a transient entry
    // never set. Port 2 watches them.
    ASSERT_EQ(status_of(1, create_req("tv")), 0u);
    ASSERT_EQ(status_of(1, set_req("tv", "x", "tok", SDBAPI_FLAG_TRANSIENT)), 0u);
    ASSERT_EQ(status_of(1, create_req("te", "tok", SDBAPI_FLAG_TRANSIENT)), 0u);
    ASSERT_EQ(status_of(1, set_req("te", "y")), 0u);
    ASSERT_EQ(status_of(1, create_req("pp")), 0u);
    ASSERT_EQ(status_of(1, set_req("pp", "z")), 0u);
    ASSERT_EQ(status_of(1, create_req("unset", "tok", SDBAPI_FLAG_TRANSIENT)), 0u);
    for (const char *n : {"tv", "te", "pp"})
        ASSERT_EQ(status_of(2, cb_req(n, 20, 0)), 0u) << n;
    lc.take_sent();

    lc.close_port(1);
    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 2u);
    for (const Sent &s : got) {
        EXPECT_EQ(s.port, 2u);
        EXPECT_EQ(w(s.data, SDBAPI_OFF_OP), (uint32_t)SDBAPI_CB_MSG);
        EXPECT_EQ(w(s.data, SDBAPI_OFF_CLIENT_ID), CID);
    }
    // The emptied value, then the delete event with the last value.
    EXPECT_EQ(text(got[0].data, 24, 28), std::string("tv\0", 3));
    EXPECT_EQ(w(got[0].data, 40), 0u);
    EXPECT_EQ(w(got[0].data, SDBAPI_OFF_FLAGS), 0u);
    EXPECT_EQ(text(got[1].data, 24, 28), std::string("te\0", 3));
    EXPECT_EQ(w(got[1].data, SDBAPI_OFF_FLAGS), (uint32_t)SDBAPI_FLAG_DELETE);
    EXPECT_EQ(text(got[1].data, 36, 40), "y");

    Bytes g = lc.request(2, get_req("pp"));
    EXPECT_EQ(text(g, 36, 40), "z");
    g = lc.request(2, get_req("tv"));
    EXPECT_EQ(w(g, SDBAPI_OFF_STATUS), 0u);
    EXPECT_EQ(w(g, 40), 0u);
    EXPECT_EQ(status_of(2, get_req("te")), (uint32_t)CL_SDB_E_NO_ENTRY);
    EXPECT_EQ(status_of(2, get_req("unset")), (uint32_t)CL_SDB_E_NO_ENTRY);
    // A new port may create the name again.
    EXPECT_EQ(status_of(3, create_req("te")), 0u);
}

class SdbCallbacks : public SdbServer {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(status_of(1, create_req("c1")), 0u);
        ASSERT_EQ(status_of(1, set_req("c1", "v1")), 0u);
    }
    void set_value(const std::string &v)
    {
        lc.take_sent();
        ASSERT_EQ(status_of(1, set_req("c1", v)), 0u);
    }
};

TEST_F(SdbCallbacks, SynchronousClientsInTurnBeforeLaterLevels)
{
    sttest::Consumer later("pkg");
    ASSERT_EQ(st_set_callback_e(0, T, "c1", 50, nullptr, later.queue(), 0), 0);
    ASSERT_EQ(status_of(2, cb_req("c1", 20, 5)), 0u);
    ASSERT_EQ(status_of(3, cb_req("c1", 20, 10)), 0u);
    ASSERT_EQ(status_of(4, cb_req("c1", 20, 0)), 0u);
    set_value("v2");

    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].port, 4u);
    EXPECT_EQ(got[0].flags, (uint32_t)CL_LOCAL_SEND_MSG);
    EXPECT_EQ(w(got[0].data, SDBAPI_OFF_FLAGS), 0u);
    EXPECT_EQ(text(got[0].data, 36, 40), "v2");
    EXPECT_EQ(got[1].port, 2u);
    EXPECT_EQ(got[1].flags, (uint32_t)CL_LOCAL_SEND_REQ);
    EXPECT_EQ(got[1].timeout_sec, 5);
    EXPECT_EQ(w(got[1].data, SDBAPI_OFF_FLAGS), (uint32_t)SDBAPI_FLAG_SYNC);
    EXPECT_EQ(later.take(), 0);

    lc.answer(got[1].key, 0);
    std::vector<Sent> next = lc.take_sent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].port, 3u);
    EXPECT_EQ(next[0].timeout_sec, 10);
    EXPECT_EQ(w(next[0].data, SDBAPI_OFF_FLAGS), (uint32_t)SDBAPI_FLAG_SYNC);
    EXPECT_EQ(later.take(), 0);

    lc.answer(next[0].key, 0);
    EXPECT_TRUE(lc.take_sent().empty());
    EXPECT_EQ(later.take(), 1);
    EXPECT_TRUE(lc.halts.empty());
}

TEST_F(SdbCallbacks, GoneSynchronousClientsAreSkipped)
{
    sttest::Consumer later("pkg");
    ASSERT_EQ(st_set_callback_e(0, T, "c1", 50, nullptr, later.queue(), 0), 0);
    ASSERT_EQ(status_of(2, cb_req("c1", 20, 5)), 0u);
    ASSERT_EQ(status_of(3, cb_req("c1", 20, 5)), 0u);
    ASSERT_EQ(status_of(4, cb_req("c1", 20, 5)), 0u);
    set_value("v2");
    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].port, 2u);
    // Port 2 closes while it is pending; port 3 goes before its turn.
    lc.close_port(2);
    lc.close_port(3);
    lc.answer(got[0].key, 103);
    got = lc.take_sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].port, 4u);
    EXPECT_EQ(later.take(), 0);
    // A failed send counts as gone too.
    lc.answer(got[0].key, 0);
    EXPECT_EQ(later.take(), 1);
    later.ack_all();

    lc.fail_sends_to = 4;
    set_value("v3");
    EXPECT_TRUE(lc.take_sent().empty());
    EXPECT_EQ(later.take(), 1);
    EXPECT_TRUE(lc.halts.empty());
}

TEST_F(SdbCallbacks, TimeOutAbortsOnlyTheVerifiedClientAndHalts)
{
    struct Case {
        const char *what;
        bool claim_own_pid;
        bool aborted;
    } cases[] = {{"client id is the port's process", true, true},
                 {"client id names another process", false, false}};
    uint32_t port = 10;
    for (const Case &c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 600; i++)
                sleep(1);
            _exit(0);
        }
        port++;
        lc.peer_pids[port] = static_cast<uint32_t>(child);
        uint32_t claimed = c.claim_own_pid ? static_cast<uint32_t>(child) : static_cast<uint32_t>(getpid());
        ASSERT_EQ(status_of(port, cb_req("c1", 20, 5, 0, claimed)), 0u);
        set_value(c.what);
        std::vector<Sent> got = lc.take_sent();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(w(got[0].data, SDBAPI_OFF_CLIENT_ID), claimed);
        lc.halts.clear();
        lc.answer(got[0].key, 110);
        EXPECT_EQ(lc.halts, std::vector<std::string>{"Synchronous notification timeout"}) << c.what;
        if (!c.aborted)
            kill(child, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), c.aborted ? SIGABRT : SIGKILL) << c.what;
        lc.close_port(port);
    }
}

TEST_F(SdbCallbacks, PriorityZeroIsNeverSynchronous)
{
    sttest::Consumer later("pkg");
    ASSERT_EQ(st_set_callback_e(0, T, "c1", 60, nullptr, later.queue(), 0), 0);
    ASSERT_EQ(status_of(2, cb_req("c1", 0, 5)), 0u);
    set_value("v2");
    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].port, 2u);
    EXPECT_EQ(got[0].flags, (uint32_t)CL_LOCAL_SEND_MSG);
    EXPECT_EQ(w(got[0].data, SDBAPI_OFF_FLAGS), 0u);
    EXPECT_EQ(w(got[0].data, 44), 0u); // the priority registered
    EXPECT_EQ(later.take(), 1);
}

TEST_F(SdbCallbacks, EachRegistrantOfASharedCallbackGetsInitialValueAndDeleteEvent)
{
    ASSERT_EQ(status_of(2, cb_req("c1", 20, 0, SDBAPI_FLAG_INITIAL_VALUE)), 0u);
    ASSERT_EQ(status_of(3, cb_req("c1", 20, 0, SDBAPI_FLAG_INITIAL_VALUE)), 0u);
    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].port, 2u);
    EXPECT_EQ(got[1].port, 3u);
    for (const Sent &s : got) {
        EXPECT_EQ(w(s.data, SDBAPI_OFF_FLAGS), (uint32_t)SDBAPI_FLAG_INITIAL_VALUE);
        EXPECT_EQ(text(s.data, 36, 40), "v1");
    }
    ASSERT_EQ(status_of(1, delete_req("c1")), 0u);
    got = lc.take_sent();
    ASSERT_EQ(got.size(), 2u);
    for (const Sent &s : got)
        EXPECT_EQ(w(s.data, SDBAPI_OFF_FLAGS), (uint32_t)SDBAPI_FLAG_DELETE);
    EXPECT_NE(got[0].port, got[1].port);
}

TEST_F(SdbCallbacks, RegistrationsAndTheirRemoval)
{
    // Two all-names clients each get one message per change.
    ASSERT_EQ(status_of(2, cb_req(nullptr, 20, 0, SDBAPI_FLAG_ALL_NAMES)), 0u);
    ASSERT_EQ(status_of(3, cb_req(nullptr, 20, 0, SDBAPI_FLAG_ALL_NAMES)), 0u);
    set_value("v2");
    std::vector<Sent> got = lc.take_sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].port, got[1].port);

    auto del = [&](uint32_t port, const char *name, uint32_t pri, uint32_t flags = 0) {
        return status_of(port, sdbapi_encode_del_cb_req(CID, flags, T, name, pri));
    };
    EXPECT_EQ(del(2, nullptr, 20, SDBAPI_FLAG_ALL_NAMES), 0u);
    EXPECT_EQ(del(2, nullptr, 20, SDBAPI_FLAG_ALL_NAMES), (uint32_t)CL_SDB_E_NO_CLIENT);
    EXPECT_EQ(del(4, "c1", 30), (uint32_t)CL_SDB_E_NO_ENTRY);

    // Priority 0 and 50 share one daemon-side callback.
    ASSERT_EQ(status_of(5, cb_req("c1", 0, 0)), 0u);
    ASSERT_EQ(status_of(6, cb_req("c1", 50, 0)), 0u);
    EXPECT_EQ(del(5, "c1", 0), 0u);
    set_value("v3");
    std::vector<uint32_t> ports;
    for (const Sent &s : lc.take_sent())
        ports.push_back(s.port);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<uint32_t>{3, 6}));
    // Removing one priority's registration leaves the others delivered.
    ASSERT_EQ(status_of(7, cb_req("c1", 20, 0)), 0u);
    ASSERT_EQ(status_of(8, cb_req("c1", 30, 0)), 0u);
    EXPECT_EQ(del(8, "c1", 30), 0u);
    set_value("v4");
    ports.clear();
    for (const Sent &s : lc.take_sent())
        ports.push_back(s.port);
    std::sort(ports.begin(), ports.end()); // each once: an all-names event is not an entry's
    EXPECT_EQ(ports, (std::vector<uint32_t>{3, 6, 7}));
    // Callbacks on an entry that does not exist are refused.
    EXPECT_EQ(status_of(6, cb_req("nope", 20, 0)), (uint32_t)CL_SDB_E_NO_ENTRY);
}

TEST_F(SdbServer, InProcessCreateAndDeleteFromAnotherThread)
{
    // Runs f on a thread while this one serves the server's queue.
    auto served = [&](const std::function<int()> &f) {
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread t([&] {
            rc = f();
            done = true;
        });
        for (int i = 0; i < 20000 && !done; i++) {
            lc.pump();
            usleep(500);
        }
        t.join();
        return rc;
    };
    auto create = [] { return srv_sdb_st_create(9, T, "inproc", 3, "tok", 1); };
    EXPECT_EQ(served(create), 0);
    EXPECT_EQ(served(create), EEXIST);
    EXPECT_EQ(status_of(1, set_req("inproc", "v")), 0u); // a client holding the token
    EXPECT_EQ(served([] { return srv_sdb_st_delete(T, "inproc", 3, "bad"); }), EACCES);
    EXPECT_EQ(served([] { return srv_sdb_st_delete(T, "inproc", 3, "tok"); }), 0);
    EXPECT_EQ(served([] { return srv_sdb_st_delete(T, "inproc", 3, "tok"); }), ENOENT);
    EXPECT_EQ(status_of(1, get_req("inproc")), (uint32_t)CL_SDB_E_NO_ENTRY);
}

// ---- the A.11.12 layout

Bytes old_of(const Bytes &current)
{
    void *old = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(cl_sdb_create_1112_msg(current.data(), static_cast<uint32_t>(current.size()), &old, &len), 0);
    Bytes out(static_cast<uint8_t *>(old), static_cast<uint8_t *>(old) + len);
    hm_free(old);
    return out;
}

TEST_F(SdbServer, OldLayoutRequestsAndReplies)
{
    Bytes r = lc.request(1, old_of(create_req("o1", "tk")));
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(w(r, 16), (uint32_t)SDBAPI_CREATE_ACK);
    EXPECT_EQ(w(r, 20), 0u);
    r = lc.request(1, old_of(set_req("o1", "hello", "tk")));
    EXPECT_EQ(w(r, 16), (uint32_t)SDBAPI_SET_ACK);
    EXPECT_EQ(w(r, 20), 0u);

    r = lc.request(1, old_of(get_req("o1")));
    ASSERT_EQ(r.size(), 40u + 4120u + 5u);
    EXPECT_EQ(w(r, 16), (uint32_t)SDBAPI_GET_ACK);
    EXPECT_EQ(w(r, 20), 0u);
    EXPECT_EQ(w(r, 24), CID);
    EXPECT_EQ(w(r, 28), 1u);
    EXPECT_EQ(w(r, 32), 40u);
    EXPECT_EQ(w(r, 36), 5u + 4120u);
    EXPECT_EQ(w(r, 40 + 4104), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&r[40 + 8])), "o1");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&r[40 + 4116]), 5), "hello");

    r = lc.request(1, old_of(delete_req("o1", "tx")));
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(w(r, 16), (uint32_t)SDBAPI_DELETE_ACK);
    EXPECT_EQ(w(r, 20), 6026u);
    r = lc.request(1, old_of(get_req("missing")));
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(w(r, 20), 6013u);
    EXPECT_TRUE(lc.disconnects.empty());
}

// An old set-callback request as an A.11.12 client writes it: entry name
// "e1", priority 20, no time-out, and the 64-byte client-name field with
// bytes after the name's end.
Bytes old_set_callback(const std::string &client_field)
{
    Bytes m(40 + 4112 + 64, 0);
    const uint32_t header[] = {1996, 1, 1, 1, 0, SDBAPI_SET_CB_REQ, CID, 1, 40, 4112 + 64};
    for (size_t i = 0; i < 10; i++)
        hm_put_be32(&m[4 * i], header[i]);
    uint8_t *b = &m[40];
    hm_put_be32(b, 1);
    hm_put_be32(b + 4, T);
    memcpy(b + 8, "e1", 3);
    hm_put_be32(b + 4104, 20);
    memcpy(b + 4112, client_field.data(), client_field.size());
    return m;
}

TEST_F(SdbServer, OldSetAndSetCallbackRequestsConvertFieldForField)
{
    // Set: the value right after the padded name (52 + 4), the token
    // right after the value, unpadded.
    Bytes old_set = old_of(set_req("o1", "hello", "tk"));
    Bytes set = srv_sdb_convert_1112_msg(old_set.data(), static_cast<uint32_t>(old_set.size()));
    ASSERT_EQ(set.size(), 52u + 4u + 5u + 2u);
    EXPECT_EQ(w(set, SDBAPI_OFF_OP), (uint32_t)SDBAPI_SET_REQ);
    EXPECT_EQ(text(set, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH), std::string("o1\0", 3));
    EXPECT_EQ(w(set, SDBAPI_OFF_NAME_OFFSET), 52u);
    EXPECT_EQ(w(set, 44), 56u);
    EXPECT_EQ(w(set, 48), 5u);
    EXPECT_EQ(w(set, 36), 61u);
    EXPECT_EQ(w(set, 40), 2u);
    EXPECT_EQ(std::string(set.begin() + 56, set.end()), "hellotk");

    // Set callback: the whole 64-byte field, length 64, after the name.
    std::string field = std::string("oldprog") + '\0' + std::string(55, 'x') + 'z';
    ASSERT_EQ(field.size(), 64u);
    Bytes old_cb = old_set_callback(field);
    Bytes cb = srv_sdb_convert_1112_msg(old_cb.data(), static_cast<uint32_t>(old_cb.size()));
    ASSERT_EQ(cb.size(), 52u + 4u + 64u);
    EXPECT_EQ(w(cb, SDBAPI_OFF_OP), (uint32_t)SDBAPI_SET_CB_REQ);
    EXPECT_EQ(w(cb, 36), 20u);
    EXPECT_EQ(w(cb, 40), 0u);
    EXPECT_EQ(w(cb, 44), 56u);
    EXPECT_EQ(w(cb, 48), 64u);
    EXPECT_EQ(text(cb, 44, 48), field);

    // Served: the name ends inside the field, so the request is taken;
    // a field without an end anywhere is refused.
    ASSERT_EQ(status_of(1, create_req("e1")), 0u);
    Bytes r = lc.request(1, old_cb);
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(w(r, 16), (uint32_t)SDBAPI_SET_CB_ACK);
    EXPECT_EQ(w(r, 20), 0u);
    r = lc.request(1, old_set_callback(std::string(64, 'y')));
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(w(r, 20), (uint32_t)CL_SDB_E_PARAM);
}

TEST_F(SdbServer, UnconvertibleOldRequestsDisconnect)
{
    Bytes get = old_of(get_req("o1"));
    Bytes truncated(get.begin(), get.begin() + 40 + 100);
    Bytes body_past = with_word(get, 36, 0x7fffffff);
    Bytes name_unended = get;
    memset(&name_unended[40 + 8], 'a', 4096);
    struct Case {
        const char *what;
        Bytes req;
    } cases[] = {
        {"lookup op", with_word(get, 20, SDBAPI_LOOKUP_REQ)},
        {"not the old mark", with_word(get, 0, 1997)},
        {"truncated body", truncated},
        {"body length past the data", body_past},
        {"name without its end", name_unended},
        {"shorter than the header", Bytes(get.begin(), get.begin() + 24)},
    };
    uint32_t port = 20;
    for (const Case &c : cases) {
        lc.disconnects.clear();
        Bytes r = lc.request(++port, c.req);
        EXPECT_TRUE(r.empty()) << c.what;
        EXPECT_EQ(lc.disconnects, std::vector<uint32_t>{port}) << c.what;
    }
}

} // namespace
