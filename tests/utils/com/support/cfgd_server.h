// A small stand-in for the configuration daemon, run on each harness node
// (program cfgd_test_server) by the tests that need what the real hxcfgd
// cannot be made to do: replies late, never, cut off half-way or in two
// writes, refusals with a chosen error, an old release or a node state
// (down, up) told by the test, and a record of every request. It listens on
// UDP and TCP (IPv4 and IPv6) at port 5302 (--port N; with 0 all four
// share one number the kernel gives), prints "ready port=N" once it
// listens (a port it cannot bind is printed instead, and it exits 1), and
// serves, from one table of
// op handlers: node queries (op 2), the token exchange (63, 65), the
// connect-back relay (60), file writes, reads and attributes (4, 6, 16;
// cfgd_files.h), the configuration lock (13, 14),
// cluster log lines (15, each entry printed), the host check (82, answered
// with verdict 0; the real daemon's verdicts are tested on it), the release (38, --release-reply) and a Windows
// node's services (50, --service) and acknowledged requests; any other op
// (the security-version query 66 among them) gets GENERIC_ACK 38.
//
// The configuration lock is a real file lock on the node's lock file
// ($HMCONF/config.lck, or --lock-file), one per connection (an open file
// description lock, so two connections of this one process exclude each
// other): the connection that took it is the holder - never a name from
// the request - and closing it releases the lock. A second lock request on
// the holding connection is granted again without counting (nesting is the
// client's), an unlock by a connection that does not hold it gets ENXIO,
// and a lock held elsewhere gets EAGAIN. Only the two lock file texts the
// clients send are accepted. Knobs make it slow, silent, old or
// refusing, so that tests can reach every client path.
//
// Every request is written to standard output as one line
// ("req op=<op> version=<v> len=<n> via=<udp|tcp> from=<addr>"), the
// ops of --dump-op also in hex, so that tests can check what a client sent; tokens are never printed. A client
// closing its connection prints "conn closed from=<addr>". A request
// of more than 1 MiB still arriving prints "partial op=<op> have=<bytes>"
// once.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/com/support/cfgd_files.h"
#include "utils/com/support/query_answer.h"

namespace hmtest {

struct CfgdOptions {
    int port = 5302;
    QueryAnswer answer;             // what a query is answered with
    int delay_ms = 0;               // before every reply
    std::set<uint32_t> delay_ops;   // when given, the delay is for these only
    bool silent = false;            // never reply to anything
    bool silent_udp = false;        // never reply to datagrams
    bool ipv4_only = false;         // no IPv6 listeners
    std::set<uint32_t> ignore_ops;  // ops never answered
    std::set<uint32_t> partial_ops; // TCP replies to these stop half-way
    std::set<uint32_t> split_ops;   // TCP replies to these come in two writes, 200 ms apart
    std::map<uint32_t, uint32_t> op_errors; // op -> GENERIC_ACK error
    std::set<uint32_t> ack_ops = {68, 73}; // GENERIC_ACK 0 (--ack-op adds)
    std::set<uint32_t> reply_ops;   // answered by a bare reply of op + 1 (--reply-op)
    std::set<uint32_t> dump_ops;    // each request printed whole ("body op=<op> hex=<hex>")
    bool release_reply = false;     // op 38 answered with op 39:
    std::string release_os;         //   this operating-system text
    float release_float = 0;        //   and this release number
    std::vector<std::pair<std::string, uint32_t>> services; // op 50: a Windows node's services
    uint32_t query_error = 0;       // GENERIC_ACK error to queries
    uint32_t version_ack = 0;       // answer VERSION_ACK of this version to
                                    // requests of another version
    uint32_t token_status = 0;      // status of the token acknowledgement
    uint32_t token_generic = 0;     // GENERIC_ACK error to the token request
    bool token_version_ack = false; // VERSION_ACK to the token request, close
    std::string lock_file;          // file locked by op 13 (empty: $HMCONF/config.lck)
    std::string silent_when;        // silent while this file exists
    std::string gone_when;          // while this file exists, as a daemon
                                    // going down: datagrams are dropped and
                                    // connections closed at their first bytes
    std::string spoof_addr;         // with spoof_port: after each UDP query,
    int spoof_port = 0;             // a forged answer (node "ghost", cluster
                                    // "spoofed") from this IPv4 address/port
    CfgdFileOptions files;          // ops 4, 6, 16 (cfgd_files.h)
    int recv_pace_ms = 0;           // read a connection at most 64 KiB per
                                    // this many ms (a transfer a test can
                                    // interrupt)
};

// Parses the command line (see the tool's usage text); false on a bad one.
bool parse_cfgd_options(int argc, char **argv, CfgdOptions *o, std::string *error);

// Serves until SIGTERM or SIGINT; returns the exit status.
int run_cfgd_server(const CfgdOptions &o);

} // namespace hmtest
