// Session and authentication server of the configuration daemon.
//
// The session server turns sockets into sessions and framed messages into
// handler calls inside the process's one select loop: it owns the
// listeners (TCP and UDP over IPv6 and IPv4, Unix-domain streams, or one
// inherited connection or datagram socket), accepts connections, receives
// whole frames, checks each with its listener's protocol (the
// configuration protocol of 32-byte `msg_hdr` requests, or the text maps
// of the map protocol), runs the listener's authentication exchange until
// the session is authenticated, and then hands every message to the
// listener's handler. Replies leave a session in the order they were sent;
// a reply that does not fit the socket is finished from later writable
// events, never by blocking the loop.
//
// Authentication types: SELF (the client states its names; the source
// address must confirm the host), IDENT (RFC 1413 query to the client
// host, then a token exchange), TOKEN (the token exchange alone: the
// declared weak-security mode), SOCK (a Unix-domain client proves its user
// by its own bound socket file). A stream session still unauthenticated
// after CL_SESSION_AUTH_TIMEOUT_S is dropped; an ident query has
// CL_AUTH_IDENT_TIMEOUT_S to connect and answer, and repeats after
// CL_AUTH_IDENT_RETRY_S by a timer, so one slow client never holds the
// loop.
//
// Host names count only when the source address confirms them: the
// reverse entry of the address must match the claimed name, and the name
// must resolve back to the address.
//
// Single-threaded: every call runs on the select loop's thread or during
// start-up. Log module SES.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Listener kinds.
#define CL_SESSION_IP_STREAM 1
#define CL_SESSION_IP_DGRAM 2
#define CL_SESSION_UDS_STREAM 3
// Session types.
#define CL_SESSION_STREAM 1
#define CL_SESSION_DGRAM 2
// Authentication types.
#define CL_AUTH_NONE 0
#define CL_AUTH_SELF 1
#define CL_AUTH_IDENT 4
#define CL_AUTH_TOKEN 8
#define CL_AUTH_SOCK 16
// Protocols.
#define CL_PROTO_MAP 1
#define CL_PROTO_CONFIG 2
// cl_session_init flags.
#define CL_SESSION_SINGLE 1

#define CL_SESSION_USERNAME_MAX 64
#define CL_SESSION_HOSTNAME_MAX 40
#define CL_SESSION_PROGRAM_MAX 1024
#define CL_SESSION_ADDR_TEXT 58
#define CL_SESSION_AUTH_TIMEOUT_S 60
#define CL_AUTH_IDENT_TIMEOUT_S 10
#define CL_AUTH_IDENT_RETRY_S 1
#define CL_AUTH_IDENT_PORT 113
#define CL_AUTH_TOKEN_LEN 64
#define CL_AUTH_VERSION "A.1.0.0"

// Configuration-protocol checks and acks.
#define CL_CPROTO_MIN_LEN 28
#define CL_CPROTO_VERSION 33
#define CL_CPROTO_OLDEST 5
#define CL_CPROTO_HINT_TEXT_MAX 40
#define CL_HINT_NODE 1
#define CL_HINT_CLUSTER 2

struct cl_session;
// Message handler of a listener: (session, message, received length). The
// handler owns the message (frees it with cl_msg_free); for a datagram
// session it also owns the session and drops it when done.
typedef void (*cl_session_msg_func)(cl_session *session, void *msg, uint32_t len);

struct cl_session_listener {
    int kind;
    int fd;         // 0 for the record of an inherited connection
    int auth_type;
    int protocol;
    cl_session_msg_func msg_callback;
};

struct cl_session {
    char username[CL_SESSION_USERNAME_MAX + 1];
    char hostname[CL_SESSION_HOSTNAME_MAX + 1];
    char program_name[CL_SESSION_PROGRAM_MAX];
    uint32_t type;
    struct sockaddr_storage remote_addr;
    struct sockaddr_storage local_addr;
    int fd;
    uint16_t privilege;
    uint16_t authenticated;
    uint16_t authorized;
    int writing;            // descriptor watched for writing (replies queued)
    cl_session_listener *listener;
    char remote_addr_str[CL_SESSION_ADDR_TEXT];
    char local_addr_str[CL_SESSION_ADDR_TEXT];
    uint64_t id;            // names the session's timers
    uint16_t large_frames;  // the large-frame rule is set on fd
};

// ---- session server

// Once per process. flags: CL_SESSION_SINGLE makes the first drop of a
// session stop the select loop (a process that serves one connection).
void cl_session_init(int flags);
// Deletes every session and listener and unregisters from the loop.
void cl_session_shutdown(void);

// Listeners on the IPv6 and the IPv4 any-address of port (host order);
// 0 when at least one opened, else -1.
int cl_session_ip_stream_listen(in_port_t port, cl_session_msg_func handler, int auth_type,
                                int protocol);
int cl_session_ip_dgram_listen(in_port_t port, cl_session_msg_func handler, int auth_type,
                               int protocol);
// An inherited connection made a session, or an inherited bound datagram
// socket made a listener; 0 or -1.
int cl_session_ip_stream_post_accept_fd(int fd, cl_session_msg_func handler, int auth_type,
                                        int protocol);
int cl_session_ip_dgram_listen_fd(int fd, cl_session_msg_func handler, int auth_type,
                                  int protocol);
// A Unix-domain stream listener at path, owned by uid:gid with mode.
int cl_session_uds_stream_listen(const char *path, uid_t uid, gid_t gid, mode_t mode,
                                 cl_session_msg_func handler, int auth_type, int protocol);

// Sends one reply (the data stays the caller's). 0, or -1 with errno when
// it could not be sent or queued.
int cl_session_send(cl_session *session, const void *data, uint32_t len);
// Ends a session: its ident exchange, timers, queued replies, descriptor.
void cl_session_drop_session(cl_session *session);
// Called with every session about to be dropped (what a handler keeps for
// a session, such as a lock, is released there); null: none.
extern void (*cl_session_drop_hook)(cl_session *session);
// Number of open stream sessions.
size_t cl_session_count(void);
// The frames above the transport's cap that a stream session of the
// configuration protocol may receive once it is authenticated (the
// configuration daemon names its file requests); NULL, the default: none.
struct msg_rx_large_rule;
void cl_session_allow_large_frames(const struct msg_rx_large_rule *rule);
// Test seam: the deadline of unauthenticated sessions made from now on.
void cl_session_set_auth_timeout_for_test(int seconds);

// ---- configuration and map protocol

// 0 accept, -1 refuse (the session server drops the session). Sends a
// VERSION_ACK to a request that demands a newer version.
int cl_cproto_validate(cl_session *session, const void *msg, uint32_t len);
int cl_mproto_validate(cl_session *session, const void *msg, uint32_t len);
// GENERIC_ACK for op with error (status 0 for 0 and 126); cl_session_send's
// result.
int cl_cproto_generic_ack(cl_session *session, uint32_t op, uint32_t error);
// Sends a map (taken and deleted; NULL counts as a failure).
struct cl_map;
int cl_mproto_send_map(cl_session *session, struct cl_map *map);
// Map-protocol ack: "result" and "op".
int cl_mproto_generic_ack(cl_session *session, uint32_t op, uint32_t result);
// The sender's names from the header of a received request of len bytes:
// 0, or -1 when the name is too long or lies outside the message.
int cl_cproto_process_hostname(cl_session *session, const void *msg, uint32_t len);
int cl_cproto_process_username(cl_session *session, const void *msg, uint32_t len);
// Hints of a status query.
int has_hints(const void *msg, uint32_t len, uint16_t flag);
int hints_match(const void *msg, uint32_t len, uint16_t flag, const char *text,
                uint32_t max_length);
int drop_due_to_hints(const void *msg, const char *node_name, const char *cluster_name,
                      uint32_t len);

// ---- authentication

// Resolver under the source checks (the system's, or a test's).
struct cl_auth_hostent {
    std::string name;
    std::vector<std::string> aliases;
};
struct cl_auth_resolver {
    // Reverse entry of an address: 0 with *out, or the resolver's code
    // (negative: a system failure with errno; positive: no entry).
    int (*reverse)(const struct sockaddr *addr, cl_auth_hostent *out);
    // Forward entry of a name (official name and aliases): 0 or non-zero.
    int (*byname)(const char *name, cl_auth_hostent *out);
    // Whether name resolves to the address (any of its addresses).
    int (*resolves_to)(const char *name, const struct sockaddr *addr);
};
// nullptr restores the system's resolver.
void cl_auth_set_resolver(const cl_auth_resolver *resolver);
// Lookups through the current resolver, for the privilege computation.
int cl_auth_reverse_entry(const struct sockaddr *addr, cl_auth_hostent *out);
int cl_auth_name_resolves_to(const char *name, const struct sockaddr *addr);

// Test seam: the local names as if found at start (the domain follows from
// the full name). Product code never calls it.
void cl_auth_set_local_names_for_test(const char *short_name, const char *full_name);

int cl_auth_init(void);
const char *cl_auth_get_local_hostname(void);
const char *cl_auth_get_local_domain(void);
// The full name of this host (the short name when none is known).
const char *cl_auth_get_local_full_name(void);
int cl_auth_find_local_hostname(char *buf, std::string *domain, std::string *full);
void cl_auth_trim_hostname(char *name);
int cl_auth_host_in_domain(const char *name);
int cl_auth_cmp_hostnames(const char *a, const char *b, const cl_auth_hostent *entry);
int cl_auth_validate_source(cl_session *session);
void replace_ipv4_mapped_ipv6_address(cl_session *session);
int cl_auth_is_safedir(const char *path, uid_t uid);

// Entries of the session server for unauthenticated sessions: they free
// the message and drop the session on failure; 0 or -1.
int cl_auth_ident_msg(cl_session *session, void *msg, uint32_t len);
int cl_auth_self_msg(cl_session *session, void *msg, uint32_t len);
int cl_auth_sock_msg(cl_session *session, void *msg, uint32_t len);
// One datagram (the message is not freed): 0 authenticated, -1 EINVAL.
int cl_auth_udp_msg(cl_session *session, void *msg, uint32_t len);

void cl_auth_ident_init(void);
void cl_auth_ident_shutdown(void);
void cl_auth_ident_done(cl_session *session);
// Random letters and digits from the kernel's random source: fills buf
// (room for len + 1) and returns the number of characters (len, or 0 when
// the source cannot be read).
int cl_auth_fill_random_array(char *buf, int len);

// Readers of the token exchange's requests (the received message and its
// length). SECURITY_TOKEN_REQ: 0 with the program name (empty when none)
// copied into program (size bytes), or -1 when the request is too short
// or its name does not lie inside it or does not fit.
// SECURITY_TOKEN_VALIDATE_REQ: 0 with at most CL_AUTH_TOKEN_LEN
// characters copied into token (CL_AUTH_TOKEN_LEN + 1 bytes), or -1 when
// the token does not lie inside the message.
int cl_auth_read_token_req(const void *msg, uint32_t len, char *program, size_t size);
int cl_auth_read_token_validate(const void *msg, uint32_t len, char *token);

// Ident reply text (RFC 1413): 1 when its user field equals user, 0 when
// it names another user or is an error reply (*error then holds the
// error text, else empty).
int cl_auth_ident_reply_matches(const char *reply, const char *user, std::string *error);
