// Feeds arbitrary bytes to the local access service as the data of a
// request on a root port: every length, offset and name of the request is
// the sender's. The server is not started, so the reply and the connect
// fail quietly after the checks. Nothing may crash, leak or stop.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lcomm/cl_local_srv.h"
#include "lcomm/lcomm_header.h"
#include "utils/core/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The message as the server hands it over: header and data in one
    // received body, freed with the message.
    auto *body = static_cast<uint8_t *>(malloc(LCOMM_HDR_LEN + size + 1));
    if (body == nullptr)
        return 0;
    memset(body, 0, LCOMM_HDR_LEN);
    if (size > 0)
        memcpy(body + LCOMM_HDR_LEN, data, size);
    auto *m = static_cast<cl_local_msg *>(hm_alloc(sizeof(cl_local_msg)));
    memset(m, 0, sizeof *m);
    m->port = 1;
    m->sequence = 7;
    m->service_id = CL_LOCAL_SVC_ACCESS;
    m->msg = body;
    m->msg_length = (uint32_t)(LCOMM_HDR_LEN + size);
    m->data = body + LCOMM_HDR_LEN;
    m->data_length = (uint32_t)size;
    strcpy(m->user, "root");
    strcpy(m->host, "localhost");
    lcomm_access_msg_func(m);
    return 0;
}
