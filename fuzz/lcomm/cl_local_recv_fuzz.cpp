// Feeds arbitrary bytes, as the cluster daemon's side of a local
// connection, to the local-communication client's receive paths: the
// polled receive (queueing, cache-flush mode once the connection ends)
// and the delivery to bound callbacks. Nothing may crash, leak or stop.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "../support/scratch_dir.h"
#include "lcomm/cl_local.h"
#include "utils/msg/cl_msg.h"

namespace {

void answer_cb(lcomm_msg *m)
{
    if (m->op == LCOMM_OP_REQUEST)
        cl_local_cl_reply(m->fd, m, m->data, m->data_length, nullptr);
    cl_local_cl_free(&m);
}

struct listener {
    int fd = -1;
    std::string path;
    listener()
    {
        path = hmfuzz::scratch_dir("cl_local_recv_fuzz") + "/s";
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
        bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un));
        listen(fd, 4);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static listener *l = [] {
        cl_msg_init(1, nullptr);
        cl_local_cl_bind(11, answer_cb, CL_LOCAL_BIND_FLAGS, nullptr);
        return new listener();
    }();
    int fd = -1;
    if (cl_local_cl_connect_path(&fd, l->path.c_str(), nullptr) < 0)
        return 0;
    int daemon = accept(l->fd, nullptr, nullptr);
    if (daemon < 0) {
        cl_local_cl_disconnect(fd, nullptr);
        return 0;
    }
    // Half the input is taken by polled receives, the rest by delivery.
    ssize_t put = write(daemon, data, size);
    (void)put;
    shutdown(daemon, SHUT_WR);
    struct timeval zero = {0, 0};
    for (int i = 0; i < 1000; i++) {
        lcomm_msg *m = nullptr;
        if (cl_local_cl_recv(fd, &m, &zero, nullptr) < 0)
            break;
        cl_local_cl_free(&m);
        if (i == 2 && cl_local_cl_deliver_callbacks(fd, 0, nullptr) < 0)
            break;
    }
    if (cl_local_has_conn(fd))
        cl_local_cl_disconnect(fd, nullptr);
    close(daemon);
    return 0;
}
