// The command server's local service: commands' requests arrive on local
// service 1 (custom security: the server judges the user and host names
// itself) as CL_LOCAL_MSG_EVENTs; each becomes a cs_request whose reply
// goes back on the same local request.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "cmdsrv/cs_private.h"
#include "lcomm/cl_local_srv.h"
#include "utils/fr/fr.h"
#include "utils/core/cl_event.h"

namespace {

int reply(void *origin, const void *data, uint32_t length)
{
    return cl_local_srv_reply(static_cast<cl_local_msg *>(origin), data, length);
}

void release(void *origin)
{
    auto *m = static_cast<cl_local_msg *>(origin);
    cl_local_srv_free(&m);
}

void cs_local_msg(cl_event *event)
{
    auto *m = static_cast<cl_local_msg *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    auto *req = new cs_request{};
    req->data = m->data;
    req->length = m->data_length;
    snprintf(req->user, sizeof req->user, "%s", m->user);
    snprintf(req->host, sizeof req->host, "%s", m->host);
    req->origin = m;
    req->reply = reply;
    req->release = release;
    cs_local_request(req);
}

} // namespace

int cl_cmdsrv_init(void)
{
    int rc = cs_start();
    if (rc != 0)
        return rc;
    cs_local_event_fn = cs_local_msg;
    // Manual dumps of the daemon's flight recorder answer through the
    // command server.
    cs_fr_manual_dump_hook = fr_manual_dump;
    fr_manual_dump_completed = cs_fr_manual_dump_completed;
    rc = cl_local_srv_bind_e(CL_LOCAL_SVC_CMDSRV, cs_queue(), CL_LOCAL_EVENT | CL_LOCAL_CUSTOM_SECURITY);
    if (rc != 0) {
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to start the command server function.\n");
        CSV_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to connect to the local communication services.\n");
    }
    return rc;
}
