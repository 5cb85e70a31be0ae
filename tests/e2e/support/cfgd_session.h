// The client side of a TCP session with the configuration daemon, built by
// hand for tests run inside a node: a connection to its port, the token
// exchange (the daemon's ident query is answered by the node's scripted
// ident service), and framed requests and replies. Every wait is bounded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

namespace hmtest {

class TestCluster;
namespace cfgd_client {

// A connection to the daemon's port at an IPv4 or IPv6 address text; -1
// when it cannot be made.
int tcp_connect(const std::string &addr);
bool send_body(int fd, const void *data, size_t len);
// One reply within ms: 1 with it, 0 when the daemon closed, -1 on time-out.
int recv_body(int fd, std::vector<uint8_t> *body, int ms);
// GENERIC_ACK error of a reply for op, or -1 when it is not one.
long ack_error(const std::vector<uint8_t> &b, uint32_t op);
// Sends op 63 and reads the answer: 0 with the token, or a code
// (negative) and the ack error in *error.
int ask_token(int fd, const std::string &host, const std::string &user, std::string *token,
              long *error, int ms = 8000);
// Echoes token: the GENERIC_ACK error for op 65, -2 when closed without a
// reply.
long echo_token(int fd, const std::string &host, const std::string &user, const std::string &token);
// Whether the daemon closes the connection within ms (no reply first).
bool closes_without_reply(int fd, int ms = 5000);
// Full authentication: 0, or a code.
int authenticate(int fd, const std::string &host, const std::string &user);
// Authenticates as user@host on a new connection to addr and sends body:
// the reply within ms, empty when none came.
std::vector<uint8_t> exchange(const std::string &addr, const std::string &host,
                              const std::string &user, const std::vector<uint8_t> &body,
                              int ms = 5000);

// From a process on node `from`: body sent to the daemon at addr as
// root@<from's host name> on an authenticated session; the reply within
// ms (empty when none came).
std::vector<uint8_t> ask_from(TestCluster &c, int from, const std::string &addr,
                              const std::vector<uint8_t> &body, int ms = 20000);

} // namespace cfgd_client
} // namespace hmtest
