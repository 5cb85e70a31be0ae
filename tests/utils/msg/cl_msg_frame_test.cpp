// Frame header codec, header checks and the resumable stream receive with
// and without read-ahead, fed from chunks (and once from a real socket
// pair, counting its reads).
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "utils/msg/cl_msg_frame.h"
#include "utils/support/msg_test_util.h"

TEST(MsgHeader, EncodesFieldsBigEndianAndDecodesBack)
{
    struct msg_header h;
    msg_header_init(&h, 0x01020304);
    uint8_t wire[MSG_HDR_LEN];
    msg_header_encode(&h, wire);
    const uint8_t expect[MSG_HDR_LEN] = {0x9A, 0x72, 0x36, 0x01, 0xCB, 0x61,
                                         0x00, 0x0C, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0, memcmp(wire, expect, sizeof(expect)));

    struct msg_header back;
    msg_header_decode(wire, &back);
    EXPECT_EQ(back.magic1, 0x9A72);
    EXPECT_EQ(back.magic2, 0x36);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.magic3, 0xCB61);
    EXPECT_EQ(back.offset, 12);
    EXPECT_EQ(back.length, 0x01020304u);
}

TEST(MsgHeader, StreamCheckTable)
{
    struct row {
        const char *what;
        uint16_t m1;
        uint8_t m2, ver;
        uint16_t m3, off;
        uint32_t len;
        int strict;
        msg_hdr_verdict want;
    } rows[] = {
        {"good", 0x9A72, 0x36, 1, 0xCB61, 12, 5, 0, MSG_HDR_OK},
        {"zero magics tolerated", 0, 0, 1, 0, 12, 5, 0, MSG_HDR_OK},
        {"zero magics strict", 0, 0, 1, 0, 12, 5, 1, MSG_HDR_BAD_MAGIC1},
        {"zero magic2 strict", 0x9A72, 0, 1, 0xCB61, 12, 5, 1, MSG_HDR_BAD_MAGIC2},
        {"wrong magic1", 0x1234, 0x36, 1, 0xCB61, 12, 5, 0, MSG_HDR_BAD_MAGIC1},
        {"wrong magic2", 0x9A72, 0x37, 1, 0xCB61, 12, 5, 0, MSG_HDR_BAD_MAGIC2},
        {"wrong magic3", 0x9A72, 0x36, 1, 0xCB62, 12, 5, 0, MSG_HDR_BAD_MAGIC3},
        {"offset 16", 0x9A72, 0x36, 1, 0xCB61, 16, 5, 0, MSG_HDR_BAD_OFFSET},
        {"version 2", 0x9A72, 0x36, 2, 0xCB61, 12, 5, 0, MSG_HDR_BAD_VERSION},
        {"empty body", 0x9A72, 0x36, 1, 0xCB61, 12, 0, 0, MSG_HDR_OK},
        {"at the cap", 0x9A72, 0x36, 1, 0xCB61, 12, CL_MSG_STREAM_BODY_MAX, 0, MSG_HDR_OK},
        {"over the cap", 0x9A72, 0x36, 1, 0xCB61, 12, CL_MSG_STREAM_BODY_MAX + 1, 0,
         MSG_HDR_TOO_LONG},
        {"all ones", 0xFFFF, 0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0, MSG_HDR_BAD_MAGIC1},
    };
    for (const row &r : rows) {
        struct msg_header h = {r.m1, r.m2, r.ver, r.m3, r.off, r.len};
        EXPECT_EQ(msg_header_check_stream(&h, r.strict), r.want) << r.what;
    }
}

TEST(MsgHeader, DatagramCheckTable)
{
    struct row {
        uint16_t off;
        uint32_t len;
        msg_hdr_verdict want;
        uint32_t eff;
    } rows[] = {
        {12, 1, MSG_HDR_OK, 12},
        {0x0C00, 10, MSG_HDR_OK, 12},   // 12 with its bytes swapped
        {20, 10, MSG_HDR_OK, 20},
        {11, 10, MSG_HDR_BAD_OFFSET, 0},
        {12, 0, MSG_HDR_TOO_LONG, 0},
        {12, 102400, MSG_HDR_OK, 12},
        {12, 102401, MSG_HDR_TOO_LONG, 0},
    };
    for (const row &r : rows) {
        // Magic words and version are not the datagram check's business.
        struct msg_header h = {0x1111, 0x22, 9, 0x3333, r.off, r.len};
        uint32_t eff = 0;
        EXPECT_EQ(msg_header_check_datagram(&h, &eff), r.want) << r.off << "/" << r.len;
        if (r.want == MSG_HDR_OK) {
            EXPECT_EQ(eff, r.eff);
        }
    }
}

namespace {

// A byte source for msg_rx_step: hands out the queued chunks; between
// chunks it answers EAGAIN once, then 0 (closed) or an error when set.
struct feeder {
    std::deque<std::string> chunks;
    bool eagain_between = true;
    bool gave_eagain = false;
    int end_errno = EAGAIN;  // what an empty feeder answers; 0 = closed

    static ssize_t read(void *ctx, void *buf, size_t len)
    {
        feeder *f = static_cast<feeder *>(ctx);
        if (f->chunks.empty()) {
            if (f->end_errno == 0)
                return 0;
            errno = f->end_errno;
            return -1;
        }
        if (f->eagain_between && !f->gave_eagain) {
            f->gave_eagain = true;
            errno = EAGAIN;
            return -1;
        }
        f->gave_eagain = false;
        std::string &c = f->chunks.front();
        size_t n = std::min(len, c.size());
        memcpy(buf, c.data(), n);
        c.erase(0, n);
        if (c.empty())
            f->chunks.pop_front();
        return ssize_t(n);
    }
};

std::string as_string(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

} // namespace

TEST(MsgRx, FrameFedOneByteAtATimeArrivesWhole)
{
    std::string wire = as_string(frame_bytes("hello, frame"));
    feeder f;
    for (char c : wire)
        f.chunks.push_back(std::string(1, c));
    struct msg_rx rx = {};
    int agains = 0;
    msg_rx_outcome o;
    for (;;) {
        o = msg_rx_step(&rx, feeder::read, &f, 0);
        if (o.result != MSG_RX_AGAIN)
            break;
        agains++;
        ASSERT_LT(agains, 100);
    }
    ASSERT_EQ(o.result, MSG_RX_DONE);
    EXPECT_EQ(agains, int(wire.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(o.body), o.length), "hello, frame");
    free(o.body);
    EXPECT_EQ(rx.hdr_loc, 0u);
    EXPECT_EQ(rx.cur_offset, 0u);
}

TEST(MsgRx, EmptyBodyThenNextFrameParses)
{
    feeder f;
    f.eagain_between = false;
    f.chunks.push_back(as_string(frame_bytes("")) + as_string(frame_bytes("next")));
    struct msg_rx rx = {};
    msg_rx_outcome o = msg_rx_step(&rx, feeder::read, &f, 0);
    ASSERT_EQ(o.result, MSG_RX_DONE);
    EXPECT_EQ(o.length, 0u);
    EXPECT_EQ(o.body, nullptr);
    o = msg_rx_step(&rx, feeder::read, &f, 0);
    ASSERT_EQ(o.result, MSG_RX_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(o.body), o.length), "next");
    free(o.body);
}

TEST(MsgRx, RefusedHeadersAreReportedBeforeAnyBodyIsRead)
{
    struct row {
        std::vector<uint8_t> hdr;
        msg_hdr_verdict want;
    } rows[] = {
        {frame_header(0x9A72, 0x36, 1, 0xCB61, 16, 4), MSG_HDR_BAD_OFFSET},
        {frame_header(0x9A72, 0x36, 2, 0xCB61, 12, 4), MSG_HDR_BAD_VERSION},
        // A length beyond the cap is refused without allocating 4 GiB.
        {frame_header(0x9A72, 0x36, 1, 0xCB61, 12, 0xFFFFFFF0u), MSG_HDR_TOO_LONG},
        {frame_header(0x9A73, 0x36, 1, 0xCB61, 12, 4), MSG_HDR_BAD_MAGIC1},
    };
    for (const row &r : rows) {
        feeder f;
        f.eagain_between = false;
        f.chunks.push_back(as_string(r.hdr) + "body");
        struct msg_rx rx = {};
        msg_rx_outcome o = msg_rx_step(&rx, feeder::read, &f, 0);
        ASSERT_EQ(o.result, MSG_RX_BAD_HDR);
        EXPECT_EQ(o.verdict, r.want);
        EXPECT_EQ(rx.body, nullptr);
        EXPECT_EQ(rx.hdr_loc, 0u);
        // The body bytes stay unread.
        ASSERT_EQ(f.chunks.size(), 1u);
        EXPECT_EQ(f.chunks.front(), "body");
    }
}

TEST(MsgRx, PeerClosingOrFailingMidFrame)
{
    std::string wire = as_string(frame_bytes("0123456789"));
    for (int end : {0, ECONNRESET}) {
        feeder f;
        f.eagain_between = false;
        f.end_errno = end;
        f.chunks.push_back(wire.substr(0, 5));   // inside the header
        struct msg_rx rx = {};
        msg_rx_outcome o = msg_rx_step(&rx, feeder::read, &f, 0);
        if (end == 0) {
            EXPECT_EQ(o.result, MSG_RX_CLOSED);
        } else {
            ASSERT_EQ(o.result, MSG_RX_ERROR);
            EXPECT_EQ(o.err, ECONNRESET);
            EXPECT_EQ(o.in_header, 1);
            EXPECT_EQ(o.wanted, 7u);
            EXPECT_EQ(o.got, 5u);
        }
        msg_rx_reset(&rx);

        feeder g;
        g.eagain_between = false;
        g.end_errno = end;
        g.chunks.push_back(wire.substr(0, 15));  // inside the body
        struct msg_rx rx2 = {};
        o = msg_rx_step(&rx2, feeder::read, &g, 0);
        EXPECT_EQ(o.result, end == 0 ? MSG_RX_CLOSED : MSG_RX_ERROR);
        EXPECT_EQ(o.in_header, 0);
        EXPECT_EQ(rx2.msg_loc, 3u);   // the partial body is kept until reset
        msg_rx_reset(&rx2);
        EXPECT_EQ(rx2.body, nullptr);
    }
}

namespace {

// A rule that takes frames up to 20 MiB whose body begins "BIG!".
int accept_big(const uint8_t *prefix, uint32_t)
{
    return memcmp(prefix, "BIG!", 4) == 0;
}
const msg_rx_large_rule big_rule = {20u * 1024 * 1024, 8, accept_big};

} // namespace

TEST(MsgRx, LargeFramesOnlyUnderARuleAndOnlyWithTheirPrefix)
{
    const uint32_t over = CL_MSG_STREAM_BODY_MAX + 100;
    std::string body = "BIG!prefx" + std::string(over - 9, 'x');
    struct row {
        const char *what;
        const msg_rx_large_rule *rule;
        uint32_t length;
        std::string first; // the body's first bytes as sent
        bool taken;
        size_t unread;     // body bytes still unread after a refusal
    } rows[] = {
        {"no rule", nullptr, over, "BIG!prefx", false, over},
        {"prefix refused", &big_rule, over, "small!!!x", false, over - 8},
        {"above the rule's maximum", &big_rule, 20u * 1024 * 1024 + 1, "BIG!prefx", false, over},
        {"taken", &big_rule, over, "BIG!prefx", true, 0},
    };
    for (const row &r : rows) {
        std::string sent = r.first + body.substr(r.first.size());
        feeder f;
        f.eagain_between = true;
        std::string hdr = as_string(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, r.length));
        // The header and the prefix one byte at a time: the prefix is
        // resumed like any other part of a frame.
        for (char c : hdr + sent.substr(0, 12))
            f.chunks.push_back(std::string(1, c));
        f.chunks.push_back(sent.substr(12));
        struct msg_rx rx = {};
        msg_rx_outcome o;
        int steps = 0;
        do {
            o = msg_rx_step2(&rx, feeder::read, &f, 0, r.rule);
            ASSERT_LT(++steps, 200) << r.what;
        } while (o.result == MSG_RX_AGAIN);
        if (!r.taken) {
            ASSERT_EQ(o.result, MSG_RX_BAD_HDR) << r.what;
            EXPECT_EQ(o.verdict, MSG_HDR_TOO_LONG) << r.what;
            EXPECT_EQ(o.bad.length, r.length) << r.what;
            EXPECT_EQ(rx.body, nullptr) << r.what;
            EXPECT_EQ(rx.large, 0u) << r.what;
            size_t left = 0;
            for (const std::string &c : f.chunks)
                left += c.size();
            EXPECT_EQ(left, r.unread) << r.what;
            continue;
        }
        ASSERT_EQ(o.result, MSG_RX_DONE) << r.what;
        ASSERT_EQ(o.length, over);
        EXPECT_TRUE(std::string(reinterpret_cast<char *>(o.body), o.length) == sent) << r.what;
        free(o.body);
        EXPECT_EQ(rx.large, 0u);
        EXPECT_EQ(rx.cur_offset, 0u);
    }
}

// --- read-ahead ---------------------------------------------------------------

namespace {

// What a reader handed out from one byte source, in order: the bodies of
// the whole frames, then how it stopped (AGAIN once the source is dry).
struct rx_trace {
    std::vector<std::string> bodies;
    msg_rx_result end = MSG_RX_AGAIN;
    msg_hdr_verdict verdict = MSG_HDR_OK;
    struct msg_header bad = {};
};

bool same_trace(const rx_trace &a, const rx_trace &b)
{
    return a.bodies == b.bodies && a.end == b.end && a.verdict == b.verdict &&
           memcmp(&a.bad, &b.bad, sizeof(a.bad)) == 0;
}

// Runs the plain reader (ahead NULL) or the read-ahead reader over the
// chunks until it stops on something other than a frame, or the chunks
// are used up.
rx_trace drive(const std::vector<std::string> &chunks, bool read_ahead, const msg_rx_large_rule *rule = nullptr)
{
    feeder f;
    for (const std::string &c : chunks)
        if (!c.empty()) // an empty read is the peer closing
            f.chunks.push_back(c);
    struct msg_rx rx = {};
    struct msg_rx_ahead a = {};
    rx_trace t;
    for (int steps = 0; steps < 100000; steps++) {
        msg_rx_outcome o = read_ahead ? msg_rx_step_ahead(&rx, &a, feeder::read, &f, 0, rule, nullptr)
                                      : msg_rx_step2(&rx, feeder::read, &f, 0, rule);
        if (o.result == MSG_RX_DONE) {
            t.bodies.emplace_back(reinterpret_cast<char *>(o.body), o.length);
            free(o.body);
            continue;
        }
        if (o.result == MSG_RX_AGAIN && (!f.chunks.empty() || msg_rx_ahead_held(&a) != 0))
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

std::string pattern_body(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 31 + size_t(seed) * 7) & 0xff);
    return s;
}

// A counting read on a real socket: the hook the frame reader takes.
struct socket_reader {
    int fd;
    int reads = 0;
    static ssize_t read(void *ctx, void *buf, size_t len)
    {
        auto *r = static_cast<socket_reader *>(ctx);
        r->reads++;
        return recv(r->fd, buf, len, MSG_DONTWAIT);
    }
};

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace

TEST(MsgRxAhead, FramesSplitAtAnyTwoBytePositionsArriveWholeAndInOrder)
{
    const std::vector<std::string> bodies = {"", "a", pattern_body(100, 1)};
    std::string wire;
    for (const std::string &b : bodies)
        wire += as_string(frame_bytes(b));
    for (size_t i = 1; i < wire.size(); i++)
        for (size_t j = i; j < wire.size(); j++) {
            std::vector<std::string> chunks = {wire.substr(0, i), wire.substr(i, j - i), wire.substr(j)};
            rx_trace t = drive(chunks, true);
            ASSERT_EQ(t.end, MSG_RX_AGAIN) << "cut at " << i << " and " << j;
            ASSERT_EQ(t.bodies, bodies) << "cut at " << i << " and " << j;
        }
}

TEST(MsgRxAhead, BodiesLargerThanTheBufferAreReadStraightIntoTheirOwnBuffer)
{
    // A body larger than the read-ahead buffer between two small frames,
    // cut around the header, inside the body and at the buffer's size.
    const std::vector<std::string> bodies = {"before", pattern_body(MSG_RX_AHEAD_SIZE + 5, 2), "after"};
    std::string wire;
    for (const std::string &b : bodies)
        wire += as_string(frame_bytes(b));
    const size_t big_at = MSG_HDR_LEN + 6;
    for (size_t cut : {size_t(1), big_at + 3, big_at + MSG_HDR_LEN, big_at + MSG_HDR_LEN + 1, size_t(MSG_RX_AHEAD_SIZE),
                       size_t(MSG_RX_AHEAD_SIZE) + 20, wire.size() - 8}) {
        rx_trace t = drive({wire.substr(0, cut), wire.substr(cut)}, true);
        EXPECT_EQ(t.end, MSG_RX_AGAIN) << cut;
        EXPECT_TRUE(t.bodies == bodies) << "cut at " << cut << ": " << t.bodies.size() << " frames";
    }
}

TEST(MsgRxAhead, RefusesWhatThePlainReaderRefusesAfterTheGoodFramesBeforeIt)
{
    const std::string good = as_string(frame_bytes("one")) + as_string(frame_bytes("two"));
    const std::string over = as_string(frame_header(0x9A72, 0x36, 1, 0xCB61, 12, CL_MSG_STREAM_BODY_MAX + 100));
    struct row {
        const char *what;
        std::string tail;
        const msg_rx_large_rule *rule;
        msg_hdr_verdict want;
    } rows[] = {
        {"offset", as_string(frame_header(0x9A72, 0x36, 1, 0xCB61, 16, 4)) + "body", nullptr, MSG_HDR_BAD_OFFSET},
        {"version", as_string(frame_header(0x9A72, 0x36, 2, 0xCB61, 12, 4)) + "body", nullptr, MSG_HDR_BAD_VERSION},
        {"magic1", as_string(frame_header(0x9A73, 0x36, 1, 0xCB61, 12, 4)) + "body", nullptr, MSG_HDR_BAD_MAGIC1},
        {"length", over + "BIG!prefx", nullptr, MSG_HDR_TOO_LONG},
        {"large prefix refused", over + "small!!!x", &big_rule, MSG_HDR_TOO_LONG},
    };
    for (const row &r : rows) {
        const std::string wire = good + r.tail;
        // One segment, and the same bytes one at a time.
        std::vector<std::string> bytes;
        for (char c : wire)
            bytes.emplace_back(1, c);
        for (const std::vector<std::string> &chunks : {std::vector<std::string>{wire}, bytes}) {
            rx_trace ahead = drive(chunks, true, r.rule), plain = drive(chunks, false, r.rule);
            EXPECT_EQ(ahead.bodies, (std::vector<std::string>{"one", "two"})) << r.what;
            EXPECT_EQ(ahead.end, MSG_RX_BAD_HDR) << r.what;
            EXPECT_EQ(ahead.verdict, r.want) << r.what;
            EXPECT_TRUE(same_trace(ahead, plain)) << r.what;
        }

        // A caller that reads only when the socket is readable is told
        // that the refusal is already here: the one segment is out of the
        // socket, and nothing else would wake it.
        feeder f;
        f.eagain_between = false;
        f.chunks.push_back(wire);
        struct msg_rx rx = {};
        struct msg_rx_ahead a = {};
        for (int i = 0; i < 2; i++) {
            msg_rx_outcome o = msg_rx_step_ahead(&rx, &a, feeder::read, &f, 0, r.rule, nullptr);
            ASSERT_EQ(o.result, MSG_RX_DONE) << r.what;
            free(o.body);
            EXPECT_EQ(msg_rx_ahead_ready(&rx, &a, 0, r.rule), 1) << r.what << " after frame " << i;
        }
        msg_rx_outcome o = msg_rx_step_ahead(&rx, &a, feeder::read, &f, 0, r.rule, nullptr);
        EXPECT_EQ(o.result, MSG_RX_BAD_HDR) << r.what;
        msg_rx_reset(&rx);
        msg_rx_ahead_free(&a);
    }
}

TEST(MsgRxAhead, ManyFramesFromOneWriteCostFewReadsAndNoneIsLeftBehind)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    const int frames = 800;
    std::vector<std::string> sent;
    std::string wire;
    for (int i = 0; i < frames; i++) {
        sent.push_back(pattern_body(size_t(i * 37 % 300), i));
        wire += as_string(frame_bytes(sent.back()));
    }
    ASSERT_GT(wire.size(), size_t(MSG_RX_AHEAD_SIZE)); // more than one buffer's worth
    ASSERT_TRUE(write_all(sv[1], wire.data(), wire.size()));

    // As the select loop does: on each wake-up (the socket readable), one
    // receive, then more while the reader says one is already here.
    socket_reader sr{sv[0]};
    struct msg_rx rx = {};
    struct msg_rx_ahead a = {};
    std::vector<std::string> got;
    int wakeups = 0;
    while (readable(sv[0]) && wakeups < frames) {
        wakeups++;
        msg_rx_outcome o;
        do {
            o = msg_rx_step_ahead(&rx, &a, socket_reader::read, &sr, 0, nullptr, nullptr);
            if (o.result == MSG_RX_DONE) {
                got.emplace_back(reinterpret_cast<char *>(o.body), o.length);
                free(o.body);
            }
        } while (o.result == MSG_RX_DONE && msg_rx_ahead_ready(&rx, &a, 0, nullptr));
        ASSERT_TRUE(o.result == MSG_RX_DONE || o.result == MSG_RX_AGAIN) << o.result;
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << frames << " frames";
    EXPECT_EQ(msg_rx_ahead_held(&a), 0u);
    // About one read per buffer's worth, where frame by frame it is two a
    // frame.
    EXPECT_LE(sr.reads, int(wire.size() / MSG_RX_AHEAD_SIZE) + 3) << "frames " << frames;
    EXPECT_LE(wakeups, sr.reads);
    msg_rx_reset(&rx);
    msg_rx_ahead_free(&a);
    close(sv[0]);
    close(sv[1]);
}
