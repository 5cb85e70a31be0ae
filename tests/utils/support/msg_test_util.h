// Helpers for the transport tests: a log handle that keeps its lines, and
// wire bytes of frames built field by field (independently of the codec
// under test).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "utils/core/cl_log.h"

// A log handle whose own output records every formatted line.
struct log_capture {
    cl_clogh h{};
    std::vector<std::string> lines;
    log_capture();
    ~log_capture();
    // Number of lines containing `text`.
    int count(const std::string &text) const;
    std::string all() const;
};

// The 12 header bytes of a frame with the given fields, big-endian.
std::vector<uint8_t> frame_header(uint16_t magic1, uint8_t magic2, uint8_t version,
                                  uint16_t magic3, uint16_t offset, uint32_t length);

// A well-formed frame: header (magic words, version 1, offset 12) + body.
std::vector<uint8_t> frame_bytes(const std::string &body);

// Writes all bytes to fd (blocking); false on failure.
bool write_all(int fd, const void *data, size_t len);

// Reads one frame from fd (blocking) and returns its body ("" on failure).
std::string read_frame_body(int fd);

// The transport in non-blocking mode, as the daemons run it, for the
// guard's lifetime (sockets made meanwhile are non-blocking); blocking
// mode again afterwards.
struct nonblocking_mode {
    nonblocking_mode();
    ~nonblocking_mode();
    nonblocking_mode(const nonblocking_mode &) = delete;
    nonblocking_mode &operator=(const nonblocking_mode &) = delete;
};

// A pair of connected Unix stream sockets; both -1 on failure.
struct sock_pair {
    int a = -1, b = -1;
    explicit sock_pair(int type = 1 /* SOCK_STREAM */);
    ~sock_pair();
    void close_a();
    void close_b();
};
