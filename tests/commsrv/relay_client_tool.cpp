// A local client of the command relay on a node, through the daemon's
// local socket ("$HMRUN/.hxcored_local_socket", service 2).
//
//   relay_client serve <reply> <seconds> <relay id>...
//       binds each relay id (acknowledgement as the bind's reply; an id
//       written "m<id>" asks for it as a separate message), prints
//       "ACK <id> <status>", then answers every delivery with <reply> as
//       the payload of its delivery reply (<reply> "-": never answers) and
//       prints "DELIVERY <id> <from node> <payload>"; ends after <seconds>
//       (or when killed).
//   relay_client request <relay id> <flags> <tag> <payload> [<timeout us>]
//       sends a relay request to every node and prints "ANSWER <id> <tag>
//       <status> <entries>" and one "ENTRY <node> <status> <payload>" per
//       node entry. With flag 0x10 the answer is the request's reply,
//       without it a message of its own that the client waits for.
//   relay_client drop <relay id> <flags> <payload>
//       sends a relay request to every node (with flag 0x10 as a request,
//       waiting 1 ms for its reply; else as a one-way message) and
//       disconnects at once, before the answer. A one-way message's
//       client stops reading before it sends, so that the answer, however
//       soon it comes, finds the port closed.
//   relay_client short <relay id>
//       sends a 20-byte relay request (answer as its reply) and prints
//       the answer as request does.
//
// Exit status 0, or the failing step (with a line on stderr).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commsrv/commsrv.h"
#include "commsrv/support/local_clients.h"
#include "lcomm/cl_local.h"
#include "utils/core/hm_be.h"

namespace {

int connect_daemon()
{
    int fd = -1;
    if (cl_local_cl_connect(&fd, nullptr) != 0) {
        fprintf(stderr, "connect: %s\n", strerror(errno));
        return -1;
    }
    return fd;
}

// Copies a received message's data to out and frees it.
void take(lcomm_msg *m, std::vector<uint8_t> *out)
{
    const auto *d = static_cast<const uint8_t *>(m->data);
    out->assign(d, d + m->data_length);
    cl_local_cl_free(&m);
}

// A request to the relay; the reply's bytes, or nothing on failure.
bool ask(int fd, const std::vector<uint8_t> &req, std::vector<uint8_t> *out, long seconds)
{
    lcomm_msg *reply = nullptr;
    timeval t = {seconds, 0};
    if (cl_local_cl_send(fd, CL_COMMSRV_LOCAL_SERVICE, req.data(), uint32_t(req.size()), LCOMM_OP_REQUEST, &reply,
                         &t, nullptr) != 0) {
        fprintf(stderr, "send: %s\n", strerror(errno));
        return false;
    }
    take(reply, out);
    return true;
}

// Sends bytes to the relay as a one-way message and waits for the relay's
// own message back (up to `seconds`).
bool tell_and_wait(int fd, const std::vector<uint8_t> &msg, std::vector<uint8_t> *out, long seconds)
{
    if (cl_local_cl_send(fd, CL_COMMSRV_LOCAL_SERVICE, msg.data(), uint32_t(msg.size()), LCOMM_OP_MESSAGE, nullptr,
                         nullptr, nullptr) != 0) {
        fprintf(stderr, "send: %s\n", strerror(errno));
        return false;
    }
    lcomm_msg *m = nullptr;
    timeval t = {seconds, 0};
    if (cl_local_cl_recv(fd, &m, &t, nullptr) != 0) {
        fprintf(stderr, "recv: %s\n", strerror(errno));
        return false;
    }
    take(m, out);
    return true;
}

int print_answer(const std::vector<uint8_t> &bytes)
{
    hmtest::RelayAnswer a = hmtest::read_answer(bytes);
    if (!a.ok) {
        fprintf(stderr, "unreadable answer of %zu bytes\n", bytes.size());
        return 5;
    }
    printf("ANSWER %d %u %u %zu\n", int(a.relay_id), a.tag, a.status, a.entries.size());
    for (const auto &e : a.entries)
        printf("ENTRY %u %u %s\n", e.node, e.status, e.payload.c_str());
    return 0;
}

int serve(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    std::string answer = argv[2];
    time_t end = time(nullptr) + atol(argv[3]);
    int fd = connect_daemon();
    if (fd < 0)
        return 3;
    for (int i = 4; i < argc; i++) {
        bool as_msg = argv[i][0] == 'm';
        auto id = int32_t(atol(argv[i] + (as_msg ? 1 : 0)));
        std::vector<uint8_t> ack;
        if (as_msg ? !tell_and_wait(fd, hmtest::relay_bind_msg(id, 0), &ack, 20)
                   : !ask(fd, hmtest::relay_bind_msg(id, CL_COMMSRV_BIND_REPLY), &ack, 20))
            return 4;
        if (ack.size() < CL_COMMSRV_BIND_LEN || hm_get_be32(ack.data()) != CL_COMMSRV_BIND_ACK) {
            fprintf(stderr, "bind ack of %zu bytes\n", ack.size());
            return 5;
        }
        printf("ACK %d %u\n", int(hm_get_be32(ack.data() + 4)), hm_get_be32(ack.data() + 8));
        fflush(stdout);
    }
    while (time(nullptr) < end) {
        lcomm_msg *m = nullptr;
        timeval t = {1, 0};
        if (cl_local_cl_recv(fd, &m, &t, nullptr) != 0) {
            if (errno == ETIMEDOUT)
                continue;
            fprintf(stderr, "recv: %s\n", strerror(errno));
            return 6;
        }
        const auto *d = static_cast<const uint8_t *>(m->data);
        uint32_t len = m->data_length;
        if (len >= CL_COMMSRV_DELIVERY_HDR_LEN && hm_get_be32(d) == CL_COMMSRV_DELIVERY) {
            auto id = int32_t(hm_get_be32(d + 4));
            uint32_t from = hm_get_be32(d + 12);
            uint64_t off = hm_get_be32(d + 16), plen = hm_get_be32(d + 20);
            std::string payload;
            if (off + plen <= len)
                payload.assign(reinterpret_cast<const char *>(d) + off, size_t(plen));
            printf("DELIVERY %d %u %s\n", int(id), from, payload.c_str());
            fflush(stdout);
            if (m->op == LCOMM_OP_REQUEST && answer != "-") {
                std::vector<uint8_t> r = hmtest::relay_reply_msg(CL_COMMSRV_DELIVERY_REPLY, id, answer);
                if (cl_local_cl_reply(fd, m, r.data(), uint32_t(r.size()), nullptr) != 0)
                    fprintf(stderr, "reply: %s\n", strerror(errno));
            }
        } else {
            printf("OTHER %u bytes\n", len);
            fflush(stdout);
        }
        cl_local_cl_free(&m);
    }
    cl_local_cl_disconnect(fd, nullptr);
    return 0;
}

int request(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    auto id = int32_t(atol(argv[2]));
    auto flags = uint32_t(strtoul(argv[3], nullptr, 0));
    auto tag = uint32_t(strtoul(argv[4], nullptr, 0));
    uint32_t timeout = argc > 6 ? uint32_t(strtoul(argv[6], nullptr, 0)) : 0;
    if (argc > 6)
        flags |= CL_COMMSRV_TIMEOUT;
    int fd = connect_daemon();
    if (fd < 0)
        return 3;
    std::vector<uint8_t> req = hmtest::relay_request_msg(id, flags, tag, {}, argv[5], timeout), bytes;
    bool ok = (flags & CL_COMMSRV_ANSWER_AS_REPLY) != 0 ? ask(fd, req, &bytes, 60)
                                                        : tell_and_wait(fd, req, &bytes, 60);
    cl_local_cl_disconnect(fd, nullptr);
    return ok ? print_answer(bytes) : 4;
}

int drop(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    std::vector<uint8_t> req =
        hmtest::relay_request_msg(int32_t(atol(argv[2])), uint32_t(strtoul(argv[3], nullptr, 0)), 8, {}, argv[4]);
    int fd = connect_daemon();
    if (fd < 0)
        return 3;
    bool as_req = (strtoul(argv[3], nullptr, 0) & CL_COMMSRV_ANSWER_AS_REPLY) != 0;
    if (!as_req && shutdown(fd, SHUT_RD) != 0) {
        fprintf(stderr, "shutdown: %s\n", strerror(errno));
        return 5;
    }
    lcomm_msg *reply = nullptr;
    timeval t = {0, 1000};
    int rc = cl_local_cl_send(fd, CL_COMMSRV_LOCAL_SERVICE, req.data(), uint32_t(req.size()),
                              as_req ? LCOMM_OP_REQUEST : LCOMM_OP_MESSAGE, &reply, &t, nullptr);
    if (rc == 0)
        cl_local_cl_free(&reply);
    else if (as_req && errno == ETIMEDOUT)
        rc = 0;
    else
        fprintf(stderr, "send: %s\n", strerror(errno));
    cl_local_cl_disconnect(fd, nullptr);
    return rc == 0 ? 0 : 4;
}

int short_request(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    std::vector<uint8_t> req =
        hmtest::relay_request_msg(int32_t(atol(argv[2])), CL_COMMSRV_ANSWER_AS_REPLY, 9, {}, "");
    req.resize(20);
    int fd = connect_daemon();
    if (fd < 0)
        return 3;
    std::vector<uint8_t> bytes;
    bool ok = ask(fd, req, &bytes, 60);
    cl_local_cl_disconnect(fd, nullptr);
    return ok ? print_answer(bytes) : 4;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "serve")
        return serve(argc, argv);
    if (cmd == "request")
        return request(argc, argv);
    if (cmd == "drop")
        return drop(argc, argv);
    if (cmd == "short")
        return short_request(argc, argv);
    fprintf(stderr, "usage: relay_client serve <reply> <seconds> <id>... | request <id> <flags> <tag> <payload> "
                    "[<timeout us>] | drop <id> <flags> <payload> | short <id>\n");
    return 2;
}
