// One request to every node, replies awaited together (see
// cl_com_multicast.h).
#include "utils/com/cl_com_multicast.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"

#define CNF CL_MOD_CNF

namespace {

constexpr uint32_t SENT = 0x1, SEND_FAILED = 0x2, REPLIED = 0x4, RECV_FAILED = 0x8;

struct Entry {
    cl_com_handle *nh = nullptr;
    bool opened_here = false;
    std::string name;
    int fd = -1;
    uint32_t state = 0;
    int result = 0;
    bool waiting() const { return (state & 0xd) == SENT; }
};

void give_back(Entry &e, int target, int how, cl_clogh *log)
{
    if (e.nh != nullptr && e.fd >= 0)
        cl_com_close_target(e.nh, target, e.fd, how, log);
    if (how == CL_COM_RELEASE_CLOSE)
        e.fd = -1;
}

void close_handles(std::vector<Entry> &es)
{
    for (Entry &e : es)
        if (e.opened_here && e.nh != nullptr)
            cl_com_close_node(e.nh);
}

} // namespace

extern "C" int cf_private_multicast(cl_com_handle *h, int target, const void *req, uint32_t len,
                                    void *ctx, cf_multicast_reply_fn reply, int flags,
                                    int timeout_s, cl_clogh *log)
{
    struct iovec iov = {const_cast<void *>(req), len};
    return cf_private_multicast_v(h, target, &iov, len != 0 ? 1 : 0, ctx, reply, flags, timeout_s,
                                  log);
}

extern "C" int cf_private_multicast_v(cl_com_handle *h, int target, const struct iovec *iov,
                                      int iovcnt, void *ctx, cf_multicast_reply_fn reply,
                                      int flags, int timeout_s, cl_clogh *log)
{
    if (h == nullptr ||
        (h->magic_number != CL_COM_CLUSTER_MAGIC && h->magic_number != CL_COM_NODE_MAGIC)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<Entry> es;
    if (h->magic_number == CL_COM_CLUSTER_MAGIC) {
        char name[CL_COM_NAME_MAX] = "";
        while (cl_com_get_next_node_name(h, name, sizeof name) == 0 && name[0] != 0) {
            Entry e;
            e.name = name;
            e.nh = cl_com_open_node(h, name, nullptr, log);
            e.opened_here = e.nh != nullptr;
            es.push_back(e);
        }
    } else {
        Entry e;
        e.nh = h;
        e.name = h->pnode != nullptr ? h->pnode->name : "";
        es.push_back(e);
    }

    // The connect and token exchange are bounded by the same time-out as
    // the replies: a daemon that accepts and then stays silent must not
    // hold the request to every node.
    timeval open_tv{timeout_s, 0};
    const timeval *open_timeout = timeout_s > 0 ? &open_tv : nullptr;
    int result = 0;
    for (Entry &e : es) {
        if (e.nh == nullptr ||
            cl_com_open_target(e.nh, target, 0, &e.fd, open_timeout, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Cannot connect to configuration daemon (hxcfgd) on node %s\n", e.name.c_str());
            cf_cmd_misc_errorf("Cannot connect to configuration daemon (hxcfgd) on node %s\n",
                               e.name.c_str());
            e.fd = -1;
            e.state |= SEND_FAILED;
            result = -1;
            continue;
        }
        struct msghdr m {};
        m.msg_iov = const_cast<struct iovec *>(iov);
        m.msg_iovlen = static_cast<size_t>(iovcnt);
        // A request the kernel does not take at once (a large file, from a
        // non-blocking process) is queued by the transport: it must be out
        // before its reply can come, within the same bound as the replies.
        timeval send_tv{timeout_s > 0 ? timeout_s : CF_MULTICAST_FRAME_WAIT_S, 0};
        int sent = iovcnt > 0 ? cl_msg_tcp_sendmsg(e.fd, &m, log) : cl_msg_tcp_send(e.fd, nullptr, 0, log);
        if (sent != 0 && errno == EAGAIN)
            sent = cl_msg_tcp_send_finish(e.fd, &send_tv, log);
        if (sent != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Cannot send message to configuration daemon on node %s: %s\n", e.name.c_str(),
                    strerror(errno));
            give_back(e, target, CL_COM_RELEASE_CLOSE, log);
            e.state |= SEND_FAILED;
            result = -1;
            continue;
        }
        e.state |= SENT;
    }

    int remaining = timeout_s;
    bool dots = flags & CF_MULTICAST_DOTS;
    for (;;) {
        std::vector<pollfd> pfds;
        std::vector<size_t> idx;
        for (size_t i = 0; i < es.size(); ++i)
            if (es[i].waiting()) {
                pfds.push_back({es[i].fd, POLLIN, 0});
                idx.push_back(i);
            }
        if (pfds.empty())
            break;
        int wait_s = dots ? 1 : remaining;
        int ms = !dots && timeout_s == 0 ? -1 : wait_s * 1000;
        int n = poll(pfds.data(), pfds.size(), ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to wait for messages: %s\n",
                    strerror(errno));
            for (size_t i : idx)
                give_back(es[i], target, CL_COM_RELEASE_CLOSE, log);
            close_handles(es);
            return -1;
        }
        if (n == 0) {
            if (dots) {
                putchar('.');
                fflush(stdout);
            }
            remaining -= wait_s;
            if (timeout_s == 0 || remaining > 0)
                continue;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Did not receive reply. Wait timed out.\n");
            for (size_t i : idx) {
                give_back(es[i], target, CL_COM_RELEASE_CLOSE, log);
                reply(ctx, es[i].nh, ETIMEDOUT, nullptr, 0, log);
            }
            result = -1;
            break;
        }
        for (size_t k = 0; k < pfds.size(); ++k) {
            if (pfds[k].revents == 0)
                continue;
            Entry &e = es[idx[k]];
            void *msg = nullptr;
            uint32_t mlen = 0;
            // A reply already begun must not stall the run: its frame is
            // read whole (also when it comes in pieces to a non-blocking
            // process) within the time-out, or a bounded wait without one.
            struct timeval frame_wait = {timeout_s > 0 ? timeout_s : CF_MULTICAST_FRAME_WAIT_S,
                                         0};
            if (cl_msg_tcp_recv_whole(e.fd, &msg, &mlen, &frame_wait, log) != 0) {
                int err = errno;
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Failed to receive message from configuration daemon on node %s: %s\n",
                        e.name.c_str(), strerror(err));
                give_back(e, target, CL_COM_RELEASE_CLOSE, log);
                e.state |= RECV_FAILED;
                e.result = reply(ctx, e.nh, err, nullptr, 0, log);
                result = -1;
                continue;
            }
            give_back(e, target, CL_COM_RELEASE_KEEP, log);
            e.state |= REPLIED;
            e.result = reply(ctx, e.nh, 0, msg, mlen, log);
            cl_msg_free(&msg);
        }
        for (size_t k = 0; k < pfds.size(); ++k) {
            Entry &e = es[idx[k]];
            if (e.result == CF_MULTICAST_MORE) {
                e.result = 0;
                if (cl_com_open_target(e.nh, target, 0, &e.fd, open_timeout, log) != 0) {
                    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                            "Cannot open target to configuration daemon on node %s\n",
                            e.name.c_str());
                    for (Entry &w : es)
                        if (w.waiting())
                            give_back(w, target, CL_COM_RELEASE_KEEP, log);
                    close_handles(es);
                    return -1;
                }
                e.state = SENT;
            } else if (e.result == -1) {
                result = -1;
            }
        }
    }
    close_handles(es);
    return result;
}
