// Internal to the framed transport (cl_msg*.cpp): the socket table, its
// lock, the process settings and the socket set-up steps shared by the
// stream and datagram sides. Not for other callers.
#ifndef HM_UTILS_CL_MSG_TABLE_H
#define HM_UTILS_CL_MSG_TABLE_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg_frame.h"

// A frame, or the rest of one, that the kernel has not taken yet: the
// copied bytes, then the caller's lent vectors in order (none for a copied
// frame), released once the frame is out or dropped.
struct msg_pending {
    std::vector<uint8_t> bytes;
    std::vector<struct iovec> lent;
    size_t lent_len = 0;
    void (*release)(void *) = nullptr;
    void *release_arg = nullptr;
    size_t sent = 0;   // bytes of the frame already taken by the kernel

    msg_pending() = default;
    msg_pending(const msg_pending &) = delete;
    msg_pending &operator=(const msg_pending &) = delete;
    msg_pending(msg_pending &&o) noexcept
        : bytes(std::move(o.bytes)), lent(std::move(o.lent)), lent_len(o.lent_len), release(o.release),
          release_arg(o.release_arg), sent(o.sent)
    {
        o.release = nullptr;
    }
    msg_pending &operator=(msg_pending &&) = delete;
    ~msg_pending()
    {
        if (release != nullptr)
            release(release_arg);
    }
    size_t size() const { return bytes.size() + lent_len; }
};

struct msg_socket {
    int fd = -1;
    struct sockaddr_storage addr {};
    socklen_t addr_len = 0;
    int state = 0;
    char name[160] = "";   // printable address, for log lines
    struct msg_rx rx {};
    const struct msg_rx_large_rule *large_rule = nullptr; // see cl_msg_allow_large_frames
    bool read_ahead = false;   // see cl_msg_set_read_ahead
    struct msg_rx_ahead ahead {};
    std::deque<msg_pending> pending;

    msg_socket() = default;
    msg_socket(const msg_socket &) = delete;
    msg_socket &operator=(const msg_socket &) = delete;
    ~msg_socket() { msg_rx_ahead_free(&ahead); }
};

// Options asked of socket_setup.
enum {
    MSG_OPT_NONBLOCK = 1,
    MSG_OPT_KEEPALIVE = 2,
    MSG_OPT_V6ONLY = 4,
    MSG_OPT_NODELAY = 8,
};

namespace msgt {

// The lock that serialises the table, the records and every stream send
// and receive. Taken with lock(); the first call also sets the table up.
std::unique_lock<std::mutex> lock();

// Process settings (read under the lock).
int blocking_allowed();
int strict_magic();
long ticks_per_sec();

// Record of fd, or NULL.
msg_socket *find(int fd);

// Adds a record (address copied) in `state` and logs it.
msg_socket *add(int fd, const struct sockaddr *addr, socklen_t len, int state, cl_clogh *log);

// Moves the record of old_fd to new_fd (a connect retried on a new socket).
void rekey(int old_fd, int new_fd);

// Removes the record of fd; frees its partial frame and pending queue.
void remove(int fd);

// Printable form of an address (never fails).
void addr_text(const struct sockaddr *sa, socklen_t len, char *buf, size_t size);

// Creates a socket: descriptor limit, address reuse unless a command,
// IPv6-only for AF_INET6, then socket_setup with `opts` and `bufsize`.
// Returns the descriptor or -1 with errno (logged).
int create(int family, int type, int opts, int bufsize, cl_clogh *log);

// Option set-up of created, accepted and adopted sockets. On failure the
// descriptor is closed and -1 returned with errno (logged).
int setup(int fd, int opts, int bufsize, cl_clogh *log);

// Waits until fd is readable (write=0) or writable (write=1) with the lock
// released, for at most `ticks` clock ticks from `start` (ticks < 0: no
// limit). 1 ready, 0 out of time, -1 select failed (errno).
int wait_fd(std::unique_lock<std::mutex> &lk, int fd, int write, clock_t start, long ticks,
            cl_clogh *log);

// wait_fd for reading, as the receives wait: 1 readable; -1 with errno,
// ETIMEDOUT (after "Ran out of time") when the time ran out.
int wait_readable(std::unique_lock<std::mutex> &lk, int fd, clock_t start, long ticks, cl_clogh *log);

// Converts a time-out to clock ticks, rounding microseconds up.
long timeout_ticks(const struct timeval *tv);

// A wait_fd bound that starts now: *start the clock now and the ticks of
// timeout, or -1 (no limit) without one.
long wait_ticks_from_now(const struct timeval *timeout, clock_t *start, cl_clogh *log);

// The pending-message abort threshold (0 = off) and the pid lookup
// function, kept by cl_msg_send.cpp.
void set_abort_threshold(int n);

} // namespace msgt

// Log helpers for module MSG.
#define MSG_LOG(h, cat, lvl, ...) cl_clog((h), (cat), (lvl), CL_MOD_MSG, __VA_ARGS__)

#endif
