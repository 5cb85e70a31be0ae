// Group messaging inside: the data model shared by the configuration, the
// connection states, the message path and the remote communication API.
// Everything here is reached under gmsg_lock. Tests and the fuzz target
// use it to drive the receive path with crafted bytes.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmsg/gmsg.h"

struct cl_event;
struct cl_event_queue;
struct gmsg_member;

#define GMSG_TCP 1
#define GMSG_UDP 2
#define GMSG_UDP_RCVBUF 262144
#define GMSG_LOCAL_FDS_BASE 952
#define GMSG_RECONNECT_USEC 300000000u
#define GMSG_RECONNECT_REFUSED_USEC 1000000u
#define GMSG_DUPLICATE_WINDOW 10000u
#define GMSG_SELECT_USER "gmsg"

struct gmsg_route {
    int type = GMSG_UDP;
    uint32_t route_id = 0;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    bool has_group = false;
    sockaddr_storage group_address{};
    socklen_t group_address_length = 0;
    sockaddr_storage netmask{};
    gmsg_member *member = nullptr;
    gmsg_route *twin = nullptr;
    struct {
        int fd = -1;
        int socket_state = GMSG_SOCKET_UNUSED;
    } s;
    bool paused = false;
    uint32_t pause_id = 0;
    bool route_atc = true;
    bool seen_udp_traffic = false;
    uint64_t last_receive_hi = 0, last_receive_low = 0;
    // Which watches the select loop holds for s.fd (dropping an unknown one
    // would stop the process).
    bool read_watch = false, write_watch = false;
    // Gathered sends (cl_gmsg_batch_sends, cl_gmsg_hold_tcp_sends): the
    // send pass in which this route last took a batched message, and the
    // framed messages gathered, which leave in one write (dropped with the
    // connection).
    uint32_t batch_pass = 0;
    std::vector<uint8_t> gathered;
    // The address as log lines print it, made once (gmsg_route_addr_text)
    // and again only when the address is not the one it was made from.
    mutable sockaddr_storage text_of{};
    mutable char text[64] = "";
};

struct gmsg_member {
    uint32_t id = 0;
    std::string name;
    std::vector<std::unique_ptr<gmsg_route>> routes;
    struct {
        int state = GMSG_MEMBER_CONFIGURED;
    } s;
    uint32_t instance = 0;
    uint32_t udp_received_id = 0;
    uint32_t tcp_received_id = 0;
    uint32_t tcp_send_id = 1;
    bool member_atc = true;
    uint32_t revision = 0;
    bool heartbeat_seen = false;
};

struct gmsg_config {
    uint32_t local_member_id = 0;
    std::vector<std::unique_ptr<gmsg_member>> members;
};

struct gmsg_port {
    uint32_t port;
    std::string name;
    cl_event_queue *event_queue;
    cl_event_queue *user_queue;
};

struct gmsg_pending_identity {
    int fd;
    sockaddr_storage peer;
    socklen_t peer_length;
};

struct gmsg_subscription {
    cl_event_queue *queue;
    void *value;
};

// The lock of all group-messaging state: a plain mutex in which the select
// loop's thread (every socket, the heartbeats) goes ahead of the others. A
// thread that sends in bulk (the package manager after a formation, one
// send per package) drops and takes the lock again for every message; with
// a plain mutex it takes it back before the woken loop thread gets to run,
// and the loop waits for the whole burst. Here the other threads queue on
// `others` and pass `turn`, which the loop thread takes before `data`: it
// waits for at most the section under way and the one other thread already
// past `turn`.
//
// The loop calls the socket handlers one after another in a turn, about
// one per busy route, and each would wait again for a section of the bulk
// sender (a send to every member, the release of the gathered sends): at
// 64 members that made the turns some 100 ms long while the package
// manager worked, and the membership's heartbeats, delivered a few each
// turn, were read in time but handled after their sender's health time.
// So the socket handlers hold `turn` from the first of such a run to its
// end (lock_in_run; the loop tells the end, end_run): the run waits for
// one section, and the other threads go on between runs.
class gmsg_mutex {
  public:
    void lock();
    void unlock();
    // lock() for the select loop's socket handlers: on the loop's thread
    // `turn` stays held after unlock() until end_run(); on any other
    // thread, lock().
    void lock_in_run();
    // On the loop's thread, once a run of socket handler calls ended.
    void end_run();

  private:
    std::mutex turn, others, data;
    bool others_held = false; // the holder came through `others`
    bool loop_run = false;    // the loop's thread holds `turn` for a run
};

// The select loop's end of a run of group messaging's handler calls.
void gmsg_end_loop_run(void);

// gmsg_lock held by a socket handler of the select loop (lock_in_run).
struct gmsg_run_guard {
    gmsg_run_guard();
    ~gmsg_run_guard();
    gmsg_run_guard(const gmsg_run_guard &) = delete;
    gmsg_run_guard &operator=(const gmsg_run_guard &) = delete;
};

// Globals (gmsg_config.cpp).
extern gmsg_mutex gmsg_lock;
extern gmsg_config *gmsg_current_config;
extern gmsg_member *gmsg_local_member;
extern std::vector<gmsg_port> gmsg_ports;
extern bool gmsg_initialized;
extern bool gmsg_shutdown_completed;
extern uint32_t gmsg_incarnation;
extern int gmsg_transport_state;
extern uint32_t gmsg_instance;
extern cl_event_queue *gmsg_queue;
extern int gmsg_udp4_send_fd;
extern std::vector<gmsg_pending_identity> gmsg_pending_identities;
extern std::vector<gmsg_subscription> gmsg_subscriptions;
extern uint32_t gmsg_reconnect_usec; // slow reconnect (test aid lowers it)

// Printable "address:port" and address of a socket address, for log lines.
std::string gmsg_addr_text(const sockaddr *sa);
std::string gmsg_ip_text(const sockaddr *sa);
inline const sockaddr *gmsg_route_addr(const gmsg_route *r)
{
    return reinterpret_cast<const sockaddr *>(&r->address);
}
// gmsg_addr_text of the route's address, kept on the route: the lines
// logged for every message sent or received print it.
const char *gmsg_route_addr_text(const gmsg_route *r);

// Lookups (lock held).
gmsg_member *gmsg_lookup_member(gmsg_config *config, uint32_t id);
gmsg_route *gmsg_lookup_route(gmsg_member *member, const gmsg_route *route);
gmsg_route *gmsg_lookup_udp_route(gmsg_member *member, const gmsg_route *local_route);
gmsg_port *gmsg_lookup_port(uint32_t port);
// Whether addr (any port) is one of member's configured addresses.
bool gmsg_member_has_address(const gmsg_member *member, const sockaddr *addr);
bool gmsg_same_address(const sockaddr *a, socklen_t alen, const sockaddr *b, socklen_t blen);
// The dump without taking the lock.
void gmsg_dump_locked(cl_clogh *log);

// Watches of a route's descriptor.
void gmsg_watch_read(gmsg_route *route);
void gmsg_watch_write(gmsg_route *route);
void gmsg_unwatch_read(gmsg_route *route);
void gmsg_unwatch_write(gmsg_route *route);

// States (gmsg_state.cpp).
bool gmsg_route_is_usable(const gmsg_route *route);
bool gmsg_member_is_usable(const gmsg_member *member);
bool gmsg_member_need_ready(const gmsg_member *member);
void gmsg_close_route(gmsg_route *route, int error, const char *reason, cl_clogh *log);
void gmsg_close_member(gmsg_member *member, cl_clogh *log);
void gmsg_reconnect(cl_clogh *log);
void gmsg_reset_members(cl_clogh *log);
void gmsg_quick_reconnect(cl_clogh *log);
void gmsg_ping_round(cl_clogh *log);
void gmsg_set_transport_state(int state, cl_clogh *log);
void gmsg_check_ready(cl_clogh *log);
void gmsg_route_established(gmsg_route *route, cl_clogh *log);
void gmsg_forget_pending_identity(int fd, bool close_it);
void gmsg_examine_pending_identities(cl_clogh *log);
bool gmsg_now(uint64_t *hi, uint64_t *low, cl_clogh *log);
void handle_read_socket(int fd, void *data);
void handle_write_socket(int fd, void *data);
void handle_error_socket(int fd, void *data);
void gmsg_state_shutdown(void);

// Messages (gmsg_message.cpp).
uint32_t gmsg_next_request_id(void);
uint32_t gmsg_next_udp_message_id(void);
// Receiver checks on a whole group message. 0 and *h filled when it passes;
// -1 when it is dropped (logged unless silent). Reads nothing beyond len.
// A datagram's sender must be configured; a TCP caller checks the sender
// against the route's member itself.
int gmsg_check_message(const uint8_t *msg, uint32_t len, bool datagram, gmsg_header *h, cl_clogh *log);
// The receive pipeline for a message that arrived on route (a local
// datagram route with its source, or a remote member's TCP route). Takes
// ownership of msg (freed with cl_msg_free, or kept by a delivered record).
void gmsg_process_message(gmsg_route *route, void *msg, uint32_t len, const sockaddr *from,
                          cl_clogh *log);
// cl_gmsg_send_request; *nobody tells a send to all other members that
// found none READY (0 returned, key freed, nothing sent).
int gmsg_send_request(uint32_t port, const uint32_t *ids, uint32_t count, int local_mode, int reply_mode,
                      uint32_t timeout_usec, const void *data, uint32_t len, cl_event_queue *reply_queue, void *key,
                      bool *nobody, cl_clogh *log);
// Sends a header-only op: PING_OP by TCP to every READY remote member;
// MEMBER_RESET_OP as a datagram to one member.
void gmsg_send_ping(cl_clogh *log);
void gmsg_send_member_reset(gmsg_member *member, cl_clogh *log);
void gmsg_close_pending_replies(uint32_t member_id, cl_clogh *log);
void gmsg_reply_timeout(uint32_t request_id, cl_clogh *log);
void gmsg_message_dump(cl_clogh *log);
void gmsg_message_shutdown(void);
// Sends one framed message (header + data) on a TCP route; 0 or -1 with
// errno, EAGAIN handled (route FULL, counts as sent).
int gmsg_tcp_send_on_route(gmsg_route *route, const uint8_t *hdr, const void *data, uint32_t len,
                           cl_clogh *log);

// Frees the key of a reply set dropped at shutdown when it is one of the
// remote communication API's own send contexts (cl_comm.cpp).
void gmsg_free_dropped_key(cl_event_queue *reply_queue, void *key);
// Hands a request or a complete reply set to its queue. The remote
// communication API's own queue takes nothing: its conversion runs at once,
// on the delivering thread and under gmsg_lock, so that the modules' queues
// get requests and replies in delivery order without a hand-off to the
// select loop's thread and back (cl_comm.cpp). Lock held.
void gmsg_post(cl_event_queue *queue, cl_event *event);

// Duplicate rule: true when m is a duplicate of last accepted id l.
bool gmsg_is_duplicate(uint32_t m, uint32_t l);
