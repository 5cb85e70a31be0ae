// The 12-byte frame header that starts every framed message on TCP, Unix
// and UDP sockets, and the resumable receive of one frame from a stream.
//
// Pure code: no sockets, no locks, no logging. The stream transport
// (cl_msg.cpp) and the datagram transport (cl_msg_udp.cpp) call it and do
// the logging; the fuzz target and the unit tests drive it directly.
//
// Wire form, big-endian:
//   0-1 magic1 0x9A72 | 2 magic2 0x36 | 3 version 1 | 4-5 magic3 0xCB61 |
//   6-7 offset (header length, 12) | 8-11 length (body bytes)
#ifndef HM_UTILS_CL_MSG_FRAME_H
#define HM_UTILS_CL_MSG_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define MSG_MAGIC1 0x9A72u
#define MSG_MAGIC2 0x36u
#define MSG_MAGIC3 0xCB61u
#define MSG_VERSION 1u
#define MSG_HDR_LEN 12u

// Largest body a stream receiver accepts. The header's length word comes
// from the peer; a frame announcing more is refused before any allocation.
#define CL_MSG_STREAM_BODY_MAX (16u * 1024u * 1024u)

// Datagram limits: a body of 1 to 102400 bytes; an offset of 3072 is 12
// written with its two bytes swapped by an old sender and counts as 12.
#define CL_MSG_UDP_BODY_MAX 102400u
#define CL_MSG_UDP_SWAPPED_OFFSET 3072u

struct msg_header {
    uint16_t magic1;
    uint8_t magic2;
    uint8_t version;
    uint16_t magic3;
    uint16_t offset;
    uint32_t length;
};

// Fills a header for a body of `length` bytes with the magic words,
// version 1 and offset 12.
void msg_header_init(struct msg_header *h, uint32_t length);

// Writes the 12 wire bytes of `h` into `out`.
void msg_header_encode(const struct msg_header *h, uint8_t out[MSG_HDR_LEN]);

// Reads 12 wire bytes into `h`. Any bytes decode; checking is separate.
void msg_header_decode(const uint8_t in[MSG_HDR_LEN], struct msg_header *h);

// Result of checking a header. Values other than MSG_HDR_OK name the first
// field that failed, in the order the checks run.
enum msg_hdr_verdict {
    MSG_HDR_OK = 0,
    MSG_HDR_BAD_MAGIC1,
    MSG_HDR_BAD_MAGIC2,
    MSG_HDR_BAD_MAGIC3,
    MSG_HDR_BAD_OFFSET,
    MSG_HDR_BAD_VERSION,
    MSG_HDR_TOO_LONG,   // length above the cap (stream), or 0 / above 102400 (datagram)
};

// Stream rule: offset exactly 12, version 1, each magic word its value or
// zero (zero refused when `strict_magic`), length at most
// CL_MSG_STREAM_BODY_MAX.
enum msg_hdr_verdict msg_header_check_stream(const struct msg_header *h, int strict_magic);

// Datagram rule on a peeked header: offset 12 or more and length 1 to
// 102400. Magic words and version are not looked at here (the version is
// checked after the read). On MSG_HDR_OK, *effective_offset receives the
// offset to read (3072 taken as 12).
enum msg_hdr_verdict msg_header_check_datagram(const struct msg_header *h,
                                               uint32_t *effective_offset);

// Name of a verdict for log lines and tests.
const char *msg_hdr_verdict_name(enum msg_hdr_verdict v);

// Frames above CL_MSG_STREAM_BODY_MAX that a stream may accept from a peer
// its owner has authenticated (cl_msg_allow_large_frames): a body of at
// most max_length bytes whose first prefix_len bytes, read before anything
// is allocated, pass accept (non-zero) for the announced length. Anything
// else over the cap is refused like any frame that is too long.
#define MSG_RX_PREFIX_MAX 64u
struct msg_rx_large_rule {
    uint32_t max_length;
    uint32_t prefix_len; // 1 to MSG_RX_PREFIX_MAX
    int (*accept)(const uint8_t *prefix, uint32_t body_length);
};

// Receive state of one stream socket: the frame being received. All zero
// between frames. The body buffer belongs to the state until the frame is
// complete; then it is handed out and the state is zero again.
struct msg_rx {
    uint8_t hdr[MSG_HDR_LEN];
    uint32_t hdr_loc;     // header bytes received (0-12)
    uint32_t cur_offset;  // 12 while the body is read, 0 otherwise
    uint32_t msg_loc;     // body bytes received
    uint32_t msg_length;  // body length announced by the header
    uint8_t *body;        // body buffer (none for an empty body)
    uint32_t large;       // 1 while the prefix of a large frame is read
    uint8_t prefix[MSG_RX_PREFIX_MAX];
};

// Reads at most `len` bytes into `buf`; returns what recv would: a count,
// 0 when the peer closed, or -1 with errno (EAGAIN when nothing is there).
typedef ssize_t (*msg_rx_read_fn)(void *ctx, void *buf, size_t len);

enum msg_rx_result {
    MSG_RX_DONE,      // a whole frame: *body and *length handed out
    MSG_RX_AGAIN,     // some or no bytes taken, frame incomplete, state kept
    MSG_RX_CLOSED,    // the peer closed (a read returned 0)
    MSG_RX_ERROR,     // a read failed (*err its errno; *in_header tells where), or
                      // no memory for the body (ENOMEM; the state is reset)
    MSG_RX_BAD_HDR,   // a complete header was refused: *bad holds it, *verdict why
};

struct msg_rx_outcome {
    enum msg_rx_result result;
    int err;                      // MSG_RX_ERROR: errno of the read
    int in_header;                // MSG_RX_ERROR: the failed read was a header read
    uint32_t wanted, got;         // MSG_RX_ERROR in the header: bytes wanted, header bytes held
    struct msg_header bad;        // MSG_RX_BAD_HDR: the refused header
    enum msg_hdr_verdict verdict; // MSG_RX_BAD_HDR: the first failed check
    uint8_t *body;                // MSG_RX_DONE: the body (caller frees with cl_msg_free)
    uint32_t length;              // MSG_RX_DONE: body length
};

// One read step: reads what is available through `read` (interrupted reads
// are repeated), resuming the frame held in `rx`, until the frame is whole
// or a read yields no more. A refused header leaves `rx` reset; a closed or
// failed read leaves it as it was (the caller marks the socket ERROR). The
// body is allocated only after the header has passed its checks, in one
// buffer of the announced length that the reads fill (it is not cleared
// first).
struct msg_rx_outcome msg_rx_step(struct msg_rx *rx, msg_rx_read_fn read, void *ctx,
                                  int strict_magic);
// The same with a large-frame rule (none: as msg_rx_step). A large frame
// the rule refuses gives MSG_RX_BAD_HDR with MSG_HDR_TOO_LONG once its
// prefix has been read; the stream cannot be used after it.
struct msg_rx_outcome msg_rx_step2(struct msg_rx *rx, msg_rx_read_fn read, void *ctx,
                                   int strict_magic, const struct msg_rx_large_rule *rule);

// Frees a partial frame held in `rx` and zeroes it.
void msg_rx_reset(struct msg_rx *rx);

// Read-ahead of a stream socket: one read takes what the socket holds, up
// to MSG_RX_AHEAD_SIZE bytes, into the socket's buffer, and the frames are
// then cut out of that buffer, so that the frames a peer sent in one
// segment cost one read between them, not a header read and a body read
// each. The frames and every check on them are those of msg_rx_step2: the
// buffer only changes where the bytes come from.
#define MSG_RX_AHEAD_SIZE (64u * 1024u)

// Bytes read from the socket and not yet taken into a frame: buf[start,
// end). buf is allocated by the first read that needs it (none before);
// msg_rx_ahead_free frees it.
struct msg_rx_ahead {
    uint8_t *buf;
    uint32_t start, end;
};

// Bytes held in `a`.
static inline uint32_t msg_rx_ahead_held(const struct msg_rx_ahead *a)
{
    return a->end - a->start;
}

// msg_rx_step2 fed from `a` first. Within one call `read` runs at most
// once into the buffer: a frame that the buffered bytes complete costs no
// read at all, and a frame that the one read leaves incomplete gives
// MSG_RX_AGAIN with its start kept in `rx` (the socket is read again when
// it is readable again). The rest of a body of MSG_RX_AHEAD_SIZE bytes or
// more is read straight into the body, as msg_rx_step2 reads it. *taken
// (may be NULL) receives the bytes this call took from the buffer and from
// the socket together.
struct msg_rx_outcome msg_rx_step_ahead(struct msg_rx *rx, struct msg_rx_ahead *a, msg_rx_read_fn read,
                                        void *ctx, int strict_magic, const struct msg_rx_large_rule *rule,
                                        uint32_t *taken);

// Non-zero when msg_rx_step_ahead would answer from the buffered bytes
// alone: they complete the frame held in `rx`, or complete a header that
// is refused (or the prefix a large-frame rule judges). A caller that
// reads a socket only when it is readable must take every such frame
// before it waits again: the socket will not wake it for bytes that are
// already out of it.
int msg_rx_ahead_ready(const struct msg_rx *rx, const struct msg_rx_ahead *a, int strict_magic,
                       const struct msg_rx_large_rule *rule);

// Frees the buffer of `a` and the bytes in it; `a` is then empty.
void msg_rx_ahead_free(struct msg_rx_ahead *a);

#endif
