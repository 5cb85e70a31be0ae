// The client of hxdrilld's role-based socket (see drill/drill.h).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#include "cl_uds/cl_uds_client.h"
#include "drill/drill.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

namespace {

// A daemon that stops answering does not hold the command for ever.
constexpr int kReplyTimeoutSecs = 60;

struct keep_errno {
    int saved = errno;
    ~keep_errno() { errno = saved; }
};

} // namespace

int hxdrilld_client_connect(int *fd, cl_clogh *)
{
    if (cl_rba_uds_client_connect(fd, HXDRILLD_NAME) != 0) {
        errno = ECOMM;
        return -1;
    }
    return 0;
}

int hxdrilld_client_send(int fd, yo *map, cl_clogh *log)
{
    size_t len = 0;
    char *t = yo_serialize(map, &len);
    if (t == nullptr)
        return -1;
    int rc = cl_msg_tcp_send(fd, t, len, log);
    hm_free(t);
    return rc;
}

int hxdrilld_client_receive(int fd, yo **reply, cl_clogh *log)
{
    *reply = nullptr;
    void *data = nullptr;
    uint32_t len = 0;
    struct timeval tv = {kReplyTimeoutSecs, 0};
    if (cl_msg_tcp_recv(fd, &data, &len, &tv, log) != 0) {
        errno = ENOLINK;
        return -1;
    }
    *reply = yo_map_from_body(data, len);
    cl_msg_free(&data);
    if (*reply == nullptr) {
        errno = ENOLINK;
        return -1;
    }
    int result = int(drill::num(*reply, "result", EPROTO));
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_DRL, "Reply recieved with result %d.\n", result);
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int send_and_receive_reply(yo *request, yo **reply, cl_clogh *log)
{
    *reply = nullptr;
    int fd = -1;
    if (hxdrilld_client_connect(&fd, log) != 0)
        return -1;
    int rc = hxdrilld_client_send(fd, request, log);
    if (rc != 0) {
        cl_msg_close(fd);
        errno = ENOLINK;
        return rc;
    }
    rc = hxdrilld_client_receive(fd, reply, log);
    keep_errno k;
    cl_msg_close(fd);
    return rc;
}

yo *hxdrilld_client_get_rehearsal_status(cl_clogh *log)
{
    cl_msg_init(1, log);
    yo *req = yo_map_create();
    drill::set_num(req, "operation", 1);
    yo *reply = nullptr;
    int rc = send_and_receive_reply(req, &reply, log);
    yo_delete(&req);
    if (rc != 0) {
        keep_errno k;
        if (reply != nullptr)
            yo_delete(&reply);
        return nullptr;
    }
    return reply;
}
