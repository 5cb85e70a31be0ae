// The daemon's status database server: a client's set until every client
// registered on the entry has its callback message (N asynchronous clients
// and one synchronous, whose answer completes the change), which should
// grow linearly with N; and a lookup of every one of 10^4 entries with its
// reply built.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_globals.h"
#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_srv.h"
#include "lcomm/sdbapi_msg.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

int one_node_summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->id = 1;
    c->name = hm_strdup("bench");
    auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
    n->id = 1;
    n->name = hm_strdup("n1");
    *out = c;
    return 0;
}

size_t sends, reply_bytes;
void *sync_key;

int count_reply(cl_local_msg *, const void *, size_t length)
{
    reply_bytes += length;
    return 0;
}
int count_send(uint32_t, const void *, size_t, uint32_t flags, const struct timeval *, void *key, cl_event_queue *)
{
    sends++;
    if (flags == CL_LOCAL_SEND_REQ)
        sync_key = key;
    return 0;
}
int port_bind(uint32_t, void *, cl_event_queue *) { return 0; }
int disconnect(uint32_t) { return 0; }
void keep_msg(cl_local_msg **m) { *m = nullptr; }
uint32_t no_pid(uint32_t) { return 0; }
void no_halt(const char *) {}
const srv_sdb_ops ops = {count_reply, count_send, port_bind, disconnect, keep_msg, no_pid, no_halt};

int any_event(cl_event *, void *) { return 1; }

struct Server {
    cl_event_queue *queue;
    Server()
    {
        static bool once = [] {
            cl_event_init();
            clm_local_summary_hook = one_node_summary;
            bc_local_node_id = 1;
            return true;
        }();
        (void)once;
        st_init();
        queue = cl_create_event_queue("sdbapi", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
        srv_sdb_start(queue, &ops);
    }
    ~Server()
    {
        pump();
        srv_sdb_stop();
        pump_drop();
        cl_delete_event_queue(queue);
        st_shutdown();
    }
    void request(uint32_t port, std::vector<uint8_t> req)
    {
        cl_local_msg m{};
        m.port = port;
        m.sequence = 1;
        m.msg = req.data();
        m.data = req.data();
        m.msg_length = m.data_length = static_cast<uint32_t>(req.size());
        strcpy(m.user, "root");
        strcpy(m.host, "n1");
        srv_sdb_services_requests(&m);
    }
    void pump()
    {
        while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
            cl_remove_event(queue, ev);
            srv_sdb_event_handler(ev);
        }
    }
    void pump_drop()
    {
        while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
            cl_remove_event(queue, ev);
            if (cl_get_event_type(ev) == CL_STATUS_EVENT) {
                auto *r = static_cast<st_request *>(cl_get_event(ev));
                cl_set_event(ev, nullptr, nullptr);
                st_done(r);
            }
            cl_delete_event(ev);
        }
    }
};

std::vector<uint8_t> set_req(const char *name, const std::string &v)
{
    return sdbapi_encode_set_req(SDBAPI_SET_REQ, 1, SDBAPI_FLAG_PERMANENT, ST_INTERFACE, name, "t", 1, v.data(),
                                 static_cast<uint32_t>(v.size()));
}

void BM_SetToCallbacks(benchmark::State &state)
{
    Server s;
    int async_clients = static_cast<int>(state.range(0));
    s.request(1, sdbapi_encode_token_req(SDBAPI_CREATE_REQ, 1, 1, ST_INTERFACE, "e", "t", 1));
    for (int i = 0; i < async_clients; i++)
        s.request(10 + i, sdbapi_encode_set_cb_req(1, 0, ST_INTERFACE, "e", 20, 0, "async"));
    s.request(9, sdbapi_encode_set_cb_req(1, 0, ST_INTERFACE, "e", 20, 5, "sync"));
    std::vector<uint8_t> a = set_req("e", "value-a"), b = set_req("e", "value-b");
    bool flip = false;
    for (auto _ : state) {
        sync_key = nullptr;
        s.request(1, (flip = !flip) ? a : b);
        s.pump();
        srv_sdb_sync_reply(sync_key, 0, nullptr);
    }
    state.counters["sends"] = benchmark::Counter(static_cast<double>(sends), benchmark::Counter::kAvgIterations);
    sends = 0;
}
BENCHMARK(BM_SetToCallbacks)->Arg(5)->Arg(50);

void BM_LookupAll(benchmark::State &state)
{
    Server s;
    int n = static_cast<int>(state.range(0));
    char name[32];
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof name, "if%05d", i);
        s.request(1, sdbapi_encode_token_req(SDBAPI_CREATE_REQ, 1, 1, ST_INTERFACE, name, "t", 1));
        s.request(1, set_req(name, "up"));
    }
    cl_list reqs;
    cl_list_init(&reqs);
    cl_sdb_add_lookup_request(ST_INTERFACE, nullptr, SDBAPI_LOOKUP_ALL_NAMES, &reqs);
    uint32_t size = 0;
    auto *m = static_cast<uint8_t *>(cl_sdb_build_lookup_request_msg(&reqs, 1, &size, nullptr));
    std::vector<uint8_t> lookup(m, m + size);
    hm_free(m);
    cl_sdb_free_lookup_requests(&reqs);
    for (auto _ : state) {
        reply_bytes = 0;
        s.request(1, lookup);
    }
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_LookupAll)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
