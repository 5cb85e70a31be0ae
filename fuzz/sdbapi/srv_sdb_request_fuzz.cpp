// Arbitrary bytes as a client request to the daemon's status database
// server, in the current layout or (first byte odd) in the A.11.12 layout:
// the old header's mark and version are put in so that the conversion is
// reached. The status store has a one-node cluster and, for each input,
// one entry made by a client (type 1 "e1", token "tok", with a value) and
// a registration on it, so that sets, deletes and callbacks are served too.
// Replies and sends are dropped; the port closes after the request, and
// store and server start afresh. Nothing may crash, read past the request
// or leak.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "config/model/cf_globals.h"
#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_srv.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "lcomm/sdbapi_msg.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

int drop_reply(cl_local_msg *, const void *, size_t) { return 0; }
int drop_send(uint32_t, const void *, size_t, uint32_t, const struct timeval *, void *, cl_event_queue *) { return 0; }
int port_bind(uint32_t, void *, cl_event_queue *) { return 0; }
int disconnect(uint32_t) { return 0; }
void free_msg(cl_local_msg **m) { *m = nullptr; }
uint32_t no_pid(uint32_t) { return 0; }
void no_halt(const char *) {}

const srv_sdb_ops ops = {drop_reply, drop_send, port_bind, disconnect, free_msg, no_pid, no_halt};

int any_event(cl_event *, void *) { return 1; }

int one_node_summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->id = 1;
    c->name = hm_strdup("fuzz");
    auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
    n->id = 1;
    n->name = hm_strdup("n1");
    *out = c;
    return 0;
}

cl_event_queue *setup()
{
    cl_event_init();
    clm_local_summary_hook = one_node_summary;
    bc_local_node_id = 1;
    return cl_create_event_queue("sdbapi", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
}

void serve(uint32_t port, const char *user, std::vector<uint8_t> &req)
{
    cl_local_msg msg{};
    msg.port = port;
    msg.sequence = 1;
    msg.service_id = CL_LOCAL_SVC_SDB;
    msg.msg = req.data();
    msg.data = req.data();
    msg.msg_length = msg.data_length = static_cast<uint32_t>(req.size());
    strcpy(msg.user, user);
    strcpy(msg.host, "n1");
    srv_sdb_services_requests(&msg);
}

void pump(cl_event_queue *queue)
{
    while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
        cl_remove_event(queue, ev);
        srv_sdb_event_handler(ev);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cl_event_queue *queue = setup();
    if (size < 1 || size > (1 << 16))
        return 0;
    bool old = (data[0] & 1) != 0;
    std::vector<uint8_t> req(data + 1, data + size);
    if (old && req.size() >= 12) {
        hm_put_be32(req.data(), 1996);
        hm_put_be32(req.data() + 8, 1);
    }
    st_init();
    srv_sdb_start(queue, &ops);
    std::vector<uint8_t> create = sdbapi_encode_token_req(SDBAPI_CREATE_REQ, 5, 1, 1, "e1", "tok", 3);
    std::vector<uint8_t> set = sdbapi_encode_set_req(SDBAPI_SET_REQ, 5, 1, 1, "e1", "tok", 3, "up", 2);
    std::vector<uint8_t> watch = sdbapi_encode_set_cb_req(5, 4, 1, "e1", 20, 5, "watcher");
    serve(3, "root", create);
    serve(3, "root", set);
    serve(4, "root", watch);
    pump(queue);
    serve(7, (data[0] & 2) ? "bob" : "root", req);
    pump(queue);
    srv_sdb_handle_client_port_close(7);
    pump(queue);
    srv_sdb_stop();
    while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
        cl_remove_event(queue, ev);
        if (cl_get_event_type(ev) == CL_STATUS_EVENT) {
            auto *r = static_cast<st_request *>(cl_get_event(ev));
            cl_set_event(ev, nullptr, nullptr);
            st_done(r);
        }
        cl_delete_event(ev);
    }
    st_shutdown();
    return 0;
}
