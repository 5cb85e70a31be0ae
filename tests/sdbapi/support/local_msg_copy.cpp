// Received local-communication messages for stand-ins; see local_msg_copy.h.
#include "sdbapi/support/local_msg_copy.h"

#include <string.h>

namespace lmtest {

cl_local_msg *local_msg_new(uint32_t port, uint32_t sequence, uint32_t service_id,
                            const std::vector<uint8_t> &data, const char *user)
{
    auto *m = new cl_local_msg{};
    m->port = port;
    m->sequence = sequence;
    m->service_id = service_id;
    m->msg = new uint8_t[data.size() + 1];
    if (!data.empty())
        memcpy(m->msg, data.data(), data.size());
    m->data = m->msg;
    m->data_length = m->msg_length = static_cast<uint32_t>(data.size());
    strncpy(m->user, user, CL_LOCAL_USER_LEN);
    strncpy(m->host, "n1", CL_LOCAL_HOST_LEN);
    return m;
}

void local_msg_free(cl_local_msg **msg)
{
    if (*msg == nullptr)
        return;
    delete[] (*msg)->msg;
    delete *msg;
    *msg = nullptr;
}

void local_msg_free_data(void *msg)
{
    auto *m = static_cast<cl_local_msg *>(msg);
    local_msg_free(&m);
}

void local_reply_free_data(void *reply)
{
    auto *r = static_cast<cl_local_reply *>(reply);
    local_msg_free(&r->reply);
    delete r;
}

} // namespace lmtest
