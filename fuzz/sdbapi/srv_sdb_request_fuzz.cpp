// Arbitrary bytes as a client request to the daemon's status database
// server, in the current layout or (first byte odd) in the A.11.12 layout:
// the old header's mark and version are put in so that the conversion is
// reached. Replies and sends are dropped; the client's port closes after
// each request, so its registrations and entries go again. Nothing may
// crash, read past the request or leak.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_srv.h"
#include "statdb/statdb.h"
#include "utils/cl_event.h"
#include "utils/hm_be.h"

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

cl_event_queue *setup()
{
    cl_event_init();
    st_init();
    cl_event_queue *q = cl_create_event_queue("sdbapi", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    srv_sdb_start(q, &ops);
    return q;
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
    cl_local_msg msg{};
    msg.port = 7;
    msg.sequence = 1;
    msg.service_id = CL_LOCAL_SVC_SDB;
    msg.msg = req.data();
    msg.data = req.data();
    msg.msg_length = msg.data_length = static_cast<uint32_t>(req.size());
    strcpy(msg.user, (data[0] & 2) ? "bob" : "root");
    strcpy(msg.host, "n1");
    srv_sdb_services_requests(&msg);
    srv_sdb_handle_client_port_close(7);
    while (cl_event *ev = cl_lookup_event(queue, any_event, nullptr, nullptr)) {
        cl_remove_event(queue, ev);
        srv_sdb_event_handler(ev);
    }
    return 0;
}
