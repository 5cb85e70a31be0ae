// In-process fixture of the session server: the transport in non-blocking
// mode, timers, the session server and the authentication module started
// once; sessions made from real loopback TCP connections whose client end
// the test keeps; the select loop run until a condition holds (bounded);
// every log line of the process captured.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session/cl_session.h"

namespace hmtest {

// Starts everything once per process (idempotent) and clears the log.
void session_env_start();
// Captured log text since the last clear.
std::string &captured_log();
void clear_log();

// A loopback TCP connection made a session of the server with handler,
// auth type and protocol: the client's end, or -1.
int session_connect(cl_session_msg_func handler, int auth_type, int protocol);

// Runs the select loop until pred is true or limit passes; pred's last value.
bool pump_until(const std::function<bool()> &pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A frame to / from the client's end (blocking, bounded).
bool client_send(int fd, const std::vector<uint8_t> &body);
// One frame within limit while the loop runs; false when none came or the
// connection was closed (*closed then true).
bool client_recv(int fd, std::vector<uint8_t> *body, bool *closed = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// A request: header (version, op, minimum version, names behind the fixed
// part of `fixed` bytes), zero-filled fixed part, then extra bytes.
std::vector<uint8_t> make_request(uint32_t op, uint32_t fixed, const std::string &host,
                                  const std::string &user, uint32_t version = 33,
                                  uint32_t min_version = 5);

uint32_t be32_at(const std::vector<uint8_t> &b, size_t off);
void put_be32_at(std::vector<uint8_t> &b, size_t off, uint32_t v);

} // namespace hmtest
