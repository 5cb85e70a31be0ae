// Frame header codec and the resumable stream receive; see cl_msg_frame.h.
#include "utils/msg/cl_msg_frame.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

void msg_header_init(struct msg_header *h, uint32_t length)
{
    h->magic1 = MSG_MAGIC1;
    h->magic2 = MSG_MAGIC2;
    h->version = MSG_VERSION;
    h->magic3 = MSG_MAGIC3;
    h->offset = MSG_HDR_LEN;
    h->length = length;
}

void msg_header_encode(const struct msg_header *h, uint8_t out[MSG_HDR_LEN])
{
    hm_put_be16(out, h->magic1);
    out[2] = h->magic2;
    out[3] = h->version;
    hm_put_be16(out + 4, h->magic3);
    hm_put_be16(out + 6, h->offset);
    hm_put_be32(out + 8, h->length);
}

void msg_header_decode(const uint8_t in[MSG_HDR_LEN], struct msg_header *h)
{
    h->magic1 = hm_get_be16(in);
    h->magic2 = in[2];
    h->version = in[3];
    h->magic3 = hm_get_be16(in + 4);
    h->offset = hm_get_be16(in + 6);
    h->length = hm_get_be32(in + 8);
}

enum msg_hdr_verdict msg_header_check_stream(const struct msg_header *h, int strict_magic)
{
    // A zero magic word is tolerated unless the process asked for strictness.
    if (h->magic1 != MSG_MAGIC1 && (strict_magic || h->magic1 != 0))
        return MSG_HDR_BAD_MAGIC1;
    if (h->magic2 != MSG_MAGIC2 && (strict_magic || h->magic2 != 0))
        return MSG_HDR_BAD_MAGIC2;
    if (h->magic3 != MSG_MAGIC3 && (strict_magic || h->magic3 != 0))
        return MSG_HDR_BAD_MAGIC3;
    if (h->offset != MSG_HDR_LEN)
        return MSG_HDR_BAD_OFFSET;
    if (h->version != MSG_VERSION)
        return MSG_HDR_BAD_VERSION;
    if (h->length > CL_MSG_STREAM_BODY_MAX)
        return MSG_HDR_TOO_LONG;
    return MSG_HDR_OK;
}

enum msg_hdr_verdict msg_header_check_datagram(const struct msg_header *h,
                                               uint32_t *effective_offset)
{
    if (h->offset < MSG_HDR_LEN)
        return MSG_HDR_BAD_OFFSET;
    if (h->length == 0 || h->length > CL_MSG_UDP_BODY_MAX)
        return MSG_HDR_TOO_LONG;
    *effective_offset = h->offset == CL_MSG_UDP_SWAPPED_OFFSET ? MSG_HDR_LEN : h->offset;
    return MSG_HDR_OK;
}

const char *msg_hdr_verdict_name(enum msg_hdr_verdict v)
{
    switch (v) {
    case MSG_HDR_OK: return "ok";
    case MSG_HDR_BAD_MAGIC1: return "magic1";
    case MSG_HDR_BAD_MAGIC2: return "magic2";
    case MSG_HDR_BAD_MAGIC3: return "magic3";
    case MSG_HDR_BAD_OFFSET: return "offset";
    case MSG_HDR_BAD_VERSION: return "version";
    case MSG_HDR_TOO_LONG: return "length";
    }
    return "unknown";
}

void msg_rx_reset(struct msg_rx *rx)
{
    if (rx->body) {
        if (hmMallocEnabledFlag)
            hm_malloc_remove(rx->body);
        free(rx->body);
    }
    memset(rx, 0, sizeof(*rx));
}

namespace {

// One read, repeated while interrupted.
ssize_t read_some(msg_rx_read_fn read, void *ctx, void *buf, size_t len)
{
    ssize_t n;
    do {
        n = read(ctx, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads into buf until *loc reaches want. true once it has; otherwise
// *out holds why it stopped (AGAIN, CLOSED or ERROR) and *loc what came.
bool fill(msg_rx_read_fn read, void *ctx, uint8_t *buf, uint32_t *loc, uint32_t want,
          struct msg_rx_outcome *out)
{
    while (*loc < want) {
        ssize_t n = read_some(read, ctx, buf + *loc, want - *loc);
        if (n == 0) {
            out->result = MSG_RX_CLOSED;
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out->result = MSG_RX_AGAIN;
                return false;
            }
            out->result = MSG_RX_ERROR;
            out->err = errno;
            return false;
        }
        *loc += uint32_t(n);
    }
    return true;
}

// The body buffer, not cleared: the reads fill every byte before it is
// handed out. false (rx reset, *out an ENOMEM error) when there is no
// memory for it.
bool new_body(struct msg_rx *rx, uint32_t length, struct msg_rx_outcome *out)
{
    rx->body = static_cast<uint8_t *>(hm_malloc(length));
    if (rx->body != nullptr)
        return true;
    msg_rx_reset(rx);
    out->result = MSG_RX_ERROR;
    out->err = ENOMEM;
    return false;
}

// Over the cap, a rule may still take the frame: its prefix is read
// first, into the state, and judged before the body is allocated.
bool takes_large(enum msg_hdr_verdict v, const struct msg_header &h, const struct msg_rx_large_rule *rule)
{
    return v == MSG_HDR_TOO_LONG && rule != nullptr && rule->prefix_len > 0 &&
           rule->prefix_len <= MSG_RX_PREFIX_MAX && h.length <= rule->max_length;
}

} // namespace

struct msg_rx_outcome msg_rx_step(struct msg_rx *rx, msg_rx_read_fn read, void *ctx,
                                  int strict_magic)
{
    return msg_rx_step2(rx, read, ctx, strict_magic, nullptr);
}

struct msg_rx_outcome msg_rx_step2(struct msg_rx *rx, msg_rx_read_fn read, void *ctx,
                                   int strict_magic, const struct msg_rx_large_rule *rule)
{
    struct msg_rx_outcome out;
    memset(&out, 0, sizeof(out));

    while (rx->cur_offset == 0) {
        uint32_t want = MSG_HDR_LEN - rx->hdr_loc;
        ssize_t n = read_some(read, ctx, rx->hdr + rx->hdr_loc, want);
        if (n == 0) {
            out.result = MSG_RX_CLOSED;
            return out;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out.result = MSG_RX_AGAIN;
                return out;
            }
            out.result = MSG_RX_ERROR;
            out.err = errno;
            out.in_header = 1;
            out.wanted = want;
            out.got = rx->hdr_loc;
            return out;
        }
        rx->hdr_loc += uint32_t(n);
        if (rx->hdr_loc < MSG_HDR_LEN)
            continue;

        struct msg_header h;
        msg_header_decode(rx->hdr, &h);
        enum msg_hdr_verdict v = msg_header_check_stream(&h, strict_magic);
        bool large = takes_large(v, h, rule);
        if (v != MSG_HDR_OK && !large) {
            msg_rx_reset(rx);
            out.result = MSG_RX_BAD_HDR;
            out.bad = h;
            out.verdict = v;
            return out;
        }
        rx->cur_offset = MSG_HDR_LEN;
        rx->msg_loc = 0;
        rx->msg_length = h.length;
        rx->large = large ? 1 : 0;
        if (h.length > 0 && !large && !new_body(rx, h.length, &out))
            return out;
    }

    if (rx->large) {
        // A rule taken away in the middle of the frame refuses it.
        bool ok = rule != nullptr && rx->msg_loc <= rule->prefix_len;
        if (ok && !fill(read, ctx, rx->prefix, &rx->msg_loc, rule->prefix_len, &out))
            return out;
        if (!ok || !rule->accept(rx->prefix, rx->msg_length)) {
            struct msg_header h;
            msg_header_decode(rx->hdr, &h);
            msg_rx_reset(rx);
            out.result = MSG_RX_BAD_HDR;
            out.bad = h;
            out.verdict = MSG_HDR_TOO_LONG;
            return out;
        }
        if (!new_body(rx, rx->msg_length, &out))
            return out;
        memcpy(rx->body, rx->prefix, rule->prefix_len);
        rx->large = 0;
    }

    if (!fill(read, ctx, rx->body, &rx->msg_loc, rx->msg_length, &out))
        return out;

    out.result = MSG_RX_DONE;
    out.body = rx->body;
    out.length = rx->msg_length;
    rx->body = nullptr;
    msg_rx_reset(rx);
    return out;
}

namespace {

// The read function msg_rx_step2 is given in read-ahead mode: it hands out
// buffered bytes, and reads the socket once per step when they run out.
struct ahead_reader {
    struct msg_rx_ahead *a;
    msg_rx_read_fn read;
    void *ctx;
    bool read_done;   // the one read of this step has happened
    uint32_t taken;
};

ssize_t take_buffered(ahead_reader *r, void *buf, size_t len)
{
    struct msg_rx_ahead *a = r->a;
    size_t n = msg_rx_ahead_held(a);
    if (n > len)
        n = len;
    memcpy(buf, a->buf + a->start, n);
    a->start += uint32_t(n);
    if (a->start == a->end)
        a->start = a->end = 0;
    r->taken += uint32_t(n);
    return ssize_t(n);
}

ssize_t ahead_read(void *ctx, void *buf, size_t len)
{
    auto *r = static_cast<ahead_reader *>(ctx);
    struct msg_rx_ahead *a = r->a;
    if (msg_rx_ahead_held(a) > 0)
        return take_buffered(r, buf, len);
    if (r->read_done) {
        errno = EAGAIN;
        return -1;
    }
    if (a->buf == nullptr && len < MSG_RX_AHEAD_SIZE)
        a->buf = static_cast<uint8_t *>(malloc(MSG_RX_AHEAD_SIZE));
    if (a->buf == nullptr || len >= MSG_RX_AHEAD_SIZE) {
        // A large body goes straight into its own buffer (and without
        // memory for the read-ahead buffer everything does).
        ssize_t n = r->read(r->ctx, buf, len);
        if (n > 0)
            r->taken += uint32_t(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            r->read_done = true;
        return n;
    }
    ssize_t n = r->read(r->ctx, a->buf, MSG_RX_AHEAD_SIZE);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            r->read_done = true;
        return n;
    }
    r->read_done = true;
    a->start = 0;
    a->end = uint32_t(size_t(n) < MSG_RX_AHEAD_SIZE ? size_t(n) : MSG_RX_AHEAD_SIZE);
    return take_buffered(r, buf, len);
}

} // namespace

struct msg_rx_outcome msg_rx_step_ahead(struct msg_rx *rx, struct msg_rx_ahead *a, msg_rx_read_fn read,
                                        void *ctx, int strict_magic, const struct msg_rx_large_rule *rule,
                                        uint32_t *taken)
{
    ahead_reader r{a, read, ctx, false, 0};
    struct msg_rx_outcome out = msg_rx_step2(rx, ahead_read, &r, strict_magic, rule);
    if (taken != nullptr)
        *taken = r.taken;
    return out;
}

int msg_rx_ahead_ready(const struct msg_rx *rx, const struct msg_rx_ahead *a, int strict_magic,
                       const struct msg_rx_large_rule *rule)
{
    uint32_t held = msg_rx_ahead_held(a);
    if (rx->cur_offset == 0) {
        uint32_t need = MSG_HDR_LEN - rx->hdr_loc;
        if (held < need)
            return 0;
        uint8_t wire[MSG_HDR_LEN];
        memcpy(wire, rx->hdr, rx->hdr_loc);
        memcpy(wire + rx->hdr_loc, a->buf + a->start, need);
        struct msg_header h;
        msg_header_decode(wire, &h);
        enum msg_hdr_verdict v = msg_header_check_stream(&h, strict_magic);
        held -= need;
        if (takes_large(v, h, rule))
            return held >= rule->prefix_len;
        if (v != MSG_HDR_OK)
            return 1;
        return held >= h.length;
    }
    if (rx->large)
        return rule == nullptr || rx->msg_loc > rule->prefix_len || held >= rule->prefix_len - rx->msg_loc;
    return held >= rx->msg_length - rx->msg_loc;
}

void msg_rx_ahead_free(struct msg_rx_ahead *a)
{
    free(a->buf);
    a->buf = nullptr;
    a->start = a->end = 0;
}
