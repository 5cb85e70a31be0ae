// Wire format of the quorum-server client: framing, the incremental reader,
// the messages the client sends, the checks of what the server sends, and
// the numbering shared by all connections of the daemon.
//
// A message is name/value pairs, each written "%s=%s|;\n", ended by "@".
// Numbers travel as decimal text. The reader keeps at most
// QS_RECV_BUFFER_MAX bytes of an unfinished message; a longer text, broken
// framing or a message outside the protocol is refused (the caller ends
// the connection), never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/core/cl_log.h"

#define QS_PORT 1238
#define QS_RECV_BUFFER_MAX 65536
#define QSM_PROTOCOL_PARALLEL_IP 4

// Name/value pairs in arrival (or sending) order.
struct qs_msg {
    std::vector<std::pair<std::string, std::string>> pairs;

    // The value of `name`, or null.
    const std::string *get(const char *name) const;
    // Replaces the value of `name`, or appends the pair.
    void set(const char *name, const std::string &value);
    // The value of "op", or "".
    std::string op() const;
};

// Parses one complete text (without its "@"). Leading white space before a
// name is skipped; a name runs to "=", a value to "|;\n". A second "op" is
// kept as "op-2"; any other repeated name replaces the earlier value.
// 0, or -1 with `why` set for broken framing (a pair without "=", an empty
// name, a value without its "|;\n").
int qs_parse_text(const std::string &text, qs_msg *out, std::string *why);

// Writes a message: every pair with "%s=%s|;\n", then "@". -1 (logged)
// when a name or value would break the framing ("|;\n", "@", or "=" in a
// name); nothing is produced then.
int qs_format(const qs_msg &msg, std::string *out, cl_clogh *log);

// Incremental receiver of one connection.
struct qs_reader {
    std::string buf;
};
enum qs_feed_result { QS_FEED_MORE = 0, QS_FEED_MESSAGE = 1, QS_FEED_REFUSED = -1 };
// Takes bytes up to and including the first "@" (*used says how many).
// MESSAGE: *out holds the parsed message and the buffer is empty again.
// MORE: every byte was kept; send more. REFUSED (logged with `address`):
// the text broke the framing or outgrew QS_RECV_BUFFER_MAX.
qs_feed_result qs_reader_feed(qs_reader *r, const char *data, size_t len, size_t *used, qs_msg *out,
                              const char *address, cl_clogh *log);

// Where in its life a connection received a message.
enum qs_phase { QS_PHASE_VERSION = 0, QS_PHASE_IDENTIFY = 1, QS_PHASE_READY = 2 };
// Protocol check of a received message for the phase and message version:
// version and identify exchanges take only "rply"; later "rply" and "vrfy"
// ("vrfy" with "lkMsgSeq" from version 4, with "vinfo" holding a comma);
// "reqN", "repN", "lkMsgSeq" and every number of "vinfo" strictly decimal.
// 0, or -1 with `why` set.
int qs_check_message(const qs_msg &msg, qs_phase phase, uint32_t version, std::string *why);

// Strictly decimal value of `name` (at most 32 bits): true and *out.
bool qs_msg_number(const qs_msg &msg, const char *name, uint32_t *out);
// The quorum sequence of a verify info: the number before its first comma.
bool get_verify_msg_quorum_sequence(const std::string &vinfo, uint32_t *out);

// ---- building messages ----------------------------------------------------

uint32_t qs_msg_version(size_t address_count); // 2, or 4 for two or more

// The lock id of a cluster: "/hm/<cluster name>".
std::string qs_lock_id(const char *cluster_name);
struct qs_member_ref {
    uint32_t id;
    std::string name;
};
// Active member names ascending by id, joined by "|".
std::string qs_appls(std::vector<qs_member_ref> members);
// "<sequence>,<coordinator>,<id>,<id>..." with the ids ascending.
std::string qs_verify_info(uint32_t sequence, uint32_t coordinator, std::vector<uint32_t> ids);

qs_msg qs_version_msg(uint32_t version, bool smart);
qs_msg qs_identify_msg(uint32_t version, const char *member_name, uint32_t member_id, const std::string &lock_id,
                       long long client_id);
qs_msg qs_ping_msg();
// op "get" or "set". "lkMsgSeq" (and site information) are added when sent.
qs_msg qs_lock_request_msg(const char *op, const std::string &lock_id, const char *from, const std::string &appls,
                           const std::string &vinfo);
// Answer to a verify request (its "reqN" and "lid"); stat "ok" or
// "verify_info_mismatch".
qs_msg qs_verify_reply_msg(const qs_msg &request, const char *stat);

// ---- numbering shared by the daemon's connections ---------------------------

struct qs_numbering {
    uint32_t request_sequence = 1; // qs_request_sequence: never reset
    uint32_t lk_msg_seq = 1;       // next "lkMsgSeq" to send; 1 at each configuration
    uint32_t highest_lk_msg_seq = 0;
    bool qsid_known = false;
    std::string qsid;
};

// At each configuration: the send sequence starts again, duplicates are
// forgotten, the server identity is learnt afresh. The request number goes on.
void qs_numbering_configure(qs_numbering *n);
// Takes the next request number for one message (one connection, or one
// message sent to all connections) and writes it into "reqN" if the
// message has that name. Returns the number.
uint32_t qs_take_request_number(qs_numbering *n, qs_msg *msg);
// For a message to all connections: "lkMsgSeq" gets the next value and,
// when `site_info` is given and the op is not "vrfyR", "site_info" and
// "qs_arb_timeout" (microseconds with nine decimals) are added. Then takes
// one request number for all copies.
uint32_t qs_prepare_for_all(qs_numbering *n, qs_msg *msg, const char *site_info, uint64_t arb_timeout_us);
// A received "lkMsgSeq": true (and the new highest) when above the highest
// accepted, false for a duplicate.
bool qs_accept_lk_msg_seq(qs_numbering *n, uint32_t seq);
// A "qsid" from a version reply: 0 same (or first seen: remembered, the
// highest "lkMsgSeq" forgotten), 1 changed (server restarted: remembered,
// highest forgotten, logged).
int qs_note_qsid(qs_numbering *n, const std::string &qsid, cl_clogh *log);
