// In-process group messaging for tests and the fuzz target: a
// configuration on loopback addresses (the local member's sockets on port
// 0, so parallel runs never clash), crafted frames, and a TCP route made
// READY over a real loopback connection, so that the receive path can be
// driven with chosen bytes without a second node.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gmsg/gmsg_internal.h"

struct cl_event_queue;

namespace hmtest {

struct GmsgAddr {
    std::string ip;      // "127.0.0.2/8"
    std::string port;    // "5300"; "" = not a heartbeat address
    int route = 0;       // 0 = no "route" key
};

struct GmsgMember {
    std::string name;    // "" = the local host name
    uint32_t id;
    std::vector<GmsgAddr> addrs;
};

// The yo view cl_gmsg_configure reads ({"members": [...]}); the caller
// deletes it with yo_delete.
yo *gmsg_config_yo(const std::vector<GmsgMember> &members);

// The process-wide modules group messaging needs (events, transport in
// non-blocking mode, threads); once per process.
void gmsg_process_setup();

// Starts timers and group messaging and configures it with members; the
// local member is local_id.
void gmsg_start(const std::vector<GmsgMember> &members, uint32_t local_id);
// Shuts group messaging and the timers down (once after each start).
void gmsg_stop();

// A whole group message: header (data_length, destination words filled in
// from data and dests unless raw is set), data and destination ids.
std::vector<uint8_t> gmsg_frame(gmsg_header h, const std::vector<uint8_t> &data = {},
                                const std::vector<uint32_t> &dests = {}, bool raw = false);
// A group message as one datagram carries it: behind the transport's frame.
std::vector<uint8_t> gmsg_framed(const std::vector<uint8_t> &message);
// A header from sender with the usual constant words.
gmsg_header gmsg_hdr(uint32_t op, uint32_t sender, uint32_t message_id, uint32_t port = 20,
                     uint32_t instance = 1000);

// Runs the receive path on route under the lock with a malloc'd copy of
// bytes; from is the datagram source ("" for TCP).
void gmsg_inject(gmsg_route *route, const std::vector<uint8_t> &bytes, const std::string &from_ip = "");

// Gives route (a remote member's TCP route) a connected loopback socket
// and makes it and its member READY. Returns the peer end (close it).
int gmsg_make_ready(gmsg_route *route);

gmsg_member *gmsg_member_of(uint32_t id);
// The n-th TCP (or datagram) route of member id.
gmsg_route *gmsg_tcp_route(uint32_t id, int n = 0);
gmsg_route *gmsg_udp_route(uint32_t id, int n = 0);

} // namespace hmtest
