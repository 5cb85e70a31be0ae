// Feeds arbitrary bytes to the two receive paths that read outside input:
// the stream receive (as one byte stream, then the peer closes; a second
// time under the file requests' large-frame rule, whose prefix check runs
// before any allocation; both again with read-ahead on) and the datagram
// receive (the input cut into datagrams). Each delivered body is also
// checked as a local-communication body. Nothing may crash, leak or stop
// the process. The read-ahead reader is also run over the input cut at
// points drawn from it, and must hand out exactly what the plain reader
// hands out from the whole stream: the same frames, then the same end.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lcomm/lcomm_header.h"
#include "utils/com/cf_file_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"

namespace {

void check_lcomm(void *body, uint32_t len)
{
    struct lcomm_header h;
    lcomm_check_body(static_cast<const uint8_t *>(body), len, &h);
}

void fuzz_stream(const uint8_t *data, size_t size, const msg_rx_large_rule *rule, bool read_ahead)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (cl_msg_tcp_post_accept(sv[0], nullptr) < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (rule != nullptr)
        cl_msg_allow_large_frames(sv[0], rule);
    if (read_ahead)
        cl_msg_set_read_ahead(sv[0], 1);
    ssize_t put = write(sv[1], data, size);
    (void)put;
    shutdown(sv[1], SHUT_WR);
    struct timeval zero = {0, 0};
    for (int i = 0; i < 10000; i++) {
        void *body = nullptr;
        uint32_t len = 0;
        if (cl_msg_tcp_recv(sv[0], &body, &len, &zero, nullptr) < 0)
            break;
        check_lcomm(body, len);
        cl_msg_free(&body);
    }
    cl_msg_close(sv[0]);
    close(sv[1]);
}

void fuzz_datagrams(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0)
        return;
    if (cl_msg_udp_post_bind(sv[0], nullptr) < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    // Cut points: each datagram is preceded by one length byte.
    size_t at = 0;
    int count = 0;
    while (at < size && count < 64) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        if (send(sv[1], data + at, n, MSG_DONTWAIT) < 0)
            break;
        at += n;
        count++;
    }
    struct timeval zero = {0, 0};
    for (int i = 0; i < count; i++) {
        void *body = nullptr;
        uint32_t len = 0;
        if (cl_msg_udp_recv2(sv[0], &body, &len, nullptr, &zero, nullptr) == 0) {
            check_lcomm(body, len);
            cl_msg_free(&body);
        }
    }
    cl_msg_close(sv[0]);
    close(sv[1]);
}

// Bytes handed out in the given pieces: between pieces (and once the
// pieces are used up) a read finds nothing, as a socket that waits for
// the next segment; after the last piece the peer closes.
struct pieces {
    const uint8_t *data;
    std::vector<size_t> ends;   // end offset of each piece
    size_t at = 0, piece = 0;
    bool dry = false;           // the next read finds nothing

    static ssize_t read(void *ctx, void *buf, size_t len)
    {
        auto *p = static_cast<pieces *>(ctx);
        if (p->piece == p->ends.size())
            return 0;
        if (p->dry) {
            p->dry = false;
            errno = EAGAIN;
            return -1;
        }
        size_t n = p->ends[p->piece] - p->at;
        if (n > len)
            n = len;
        memcpy(buf, p->data + p->at, n);
        p->at += n;
        if (p->at == p->ends[p->piece]) {
            p->piece++;
            p->dry = true;
        }
        return ssize_t(n);
    }
};

struct trace {
    std::vector<std::string> bodies;
    msg_rx_result end = MSG_RX_AGAIN;
    msg_hdr_verdict verdict = MSG_HDR_OK;
    msg_header bad = {};
};

trace run_reader(pieces p, const msg_rx_large_rule *rule, bool read_ahead)
{
    msg_rx rx = {};
    msg_rx_ahead a = {};
    trace t;
    // Each step takes a byte or ends the piece, so this bounds the loop.
    for (size_t steps = 0; steps < 4 * p.ends.back() + 4 * p.ends.size() + 16; steps++) {
        msg_rx_outcome o = read_ahead ? msg_rx_step_ahead(&rx, &a, pieces::read, &p, 0, rule, nullptr)
                                      : msg_rx_step2(&rx, pieces::read, &p, 0, rule);
        if (o.result == MSG_RX_DONE) {
            t.bodies.emplace_back(reinterpret_cast<char *>(o.body), o.length);
            free(o.body);
            continue;
        }
        if (o.result == MSG_RX_AGAIN)
            continue;
        t.end = o.result;
        t.verdict = o.verdict;
        t.bad = o.bad;
        break;
    }
    msg_rx_reset(&rx);
    msg_rx_ahead_free(&a);
    return t;
}

// The first four bytes choose the cut points of the rest.
void fuzz_read_ahead_cuts(const uint8_t *data, size_t size, const msg_rx_large_rule *rule)
{
    if (size < 5)
        return;
    uint32_t seed = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    data += 4;
    size -= 4;
    pieces whole{data, {size}};
    pieces cut{data, {}};
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % (seed & 1 ? 16 : 4096);
        at = n > size - at ? size : at + n;
        cut.ends.push_back(at);
    }
    trace plain = run_reader(whole, rule, false), ahead = run_reader(cut, rule, true);
    if (plain.bodies != ahead.bodies || plain.end != ahead.end || plain.verdict != ahead.verdict ||
        memcmp(&plain.bad, &ahead.bad, sizeof(plain.bad)) != 0)
        abort(); // the read-ahead reader disagrees with the plain one
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        cl_msg_init(0, nullptr);
        return true;
    }();
    (void)once;
    for (bool read_ahead : {false, true}) {
        fuzz_stream(data, size, nullptr, read_ahead);
        fuzz_stream(data, size, &cf_file_frame_rule, read_ahead);
    }
    fuzz_read_ahead_cuts(data, size, nullptr);
    fuzz_read_ahead_cuts(data, size, &cf_file_frame_rule);
    fuzz_datagrams(data, size);
    return 0;
}
