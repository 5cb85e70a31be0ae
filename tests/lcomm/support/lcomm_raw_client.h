// A client of the daemon's local IPC server that writes and reads frames
// with plain system calls, so that a test can send what the client library
// never would (wrong versions, data beyond the body, identifiers without
// terminator) and see every frame the server answers, byte for byte.
// Blocking socket, bounded waits.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "lcomm/support/lcomm_test_server.h"

namespace hmtest {

// The body of a frame: the header (data offset 36 unless given) and data.
struct LcommBody {
    uint16_t op = LCOMM_OP_REQUEST;
    uint16_t min_version = 1;
    uint32_t service = 0;
    uint32_t sequence = 0;
    std::string data;
    uint32_t pid = 0;
    int64_t data_offset = -1;   // -1: 36
    int64_t data_length = -1;   // -1: data.size()
    std::string encode() const;
};

class LcommRawClient {
  public:
    // Connects to the Unix socket at path; fd() is -1 when that failed.
    static LcommRawClient unix_socket(const std::string &path);
    explicit LcommRawClient(int fd = -1) : fd_(fd) {}
    LcommRawClient(LcommRawClient &&o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
    LcommRawClient &operator=(LcommRawClient &&o) noexcept;
    ~LcommRawClient();

    int fd() const { return fd_; }
    void close_now();
    bool send_body(const std::string &body);
    bool send(const LcommBody &b) { return send_body(b.encode()); }
    // One frame within timeout_ms; false on time-out or a closed peer. The
    // bytes of a frame that was not whole at a time-out are kept for the
    // next call, so a slow sender never puts the stream out of step.
    bool recv(LcommFrame *f, int timeout_ms = 5000);
    // Whether the peer closed within timeout_ms (a frame arriving first
    // counts as not closed).
    bool closed_by_peer(int timeout_ms = 5000);

  private:
    int fd_;
    std::string in_; // received bytes not yet returned as a frame
};

// A TCP listener on 127.0.0.1 for the daemon's connect-back.
class LcommBackListener {
  public:
    LcommBackListener();
    ~LcommBackListener();
    in_port_t port_be() const { return port_; }
    // The next connection within timeout_ms (fd -1 when none came).
    LcommRawClient accept_one(int timeout_ms = 5000);

  private:
    int fd_ = -1;
    in_port_t port_ = 0;
};

} // namespace hmtest
