// A stand-in for what surrounds the utility-daemon supervisor in the
// cluster daemon: the process daemon's service start (forks the command
// with its environment, the child's end of a packet socket on descriptor 3,
// and writes the type-21 status entry: pid at byte 24, state at 28), the
// local IPC server (packets between the supervisor and the children), the
// timers (a fake clock: the test fires them) and the owner's queue.
//
// Live, the children are real utility daemons: the daemon's own local IPC
// server runs in this process (start_local_server, once per process) and
// carries the supervisor's traffic, and a launcher given by the test starts
// the command (on a harness node, whose /etc names the server's $HMRUN)
// with the environment the supervisor hands over, the start token in it.
// Their ends are seen by waitpid.
//
// A packet is two words, kind (1 message, 2 request, 3 reply) and sequence,
// then a utility-daemon message in its local-communication form.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "statdb/support/st_consumer.h"

struct cl_event_queue;
struct cl_utd_msg;

namespace utdtest {

#define UTD_PKT_MSG 1
#define UTD_PKT_REQ 2
#define UTD_PKT_REPLY 3
#define UTD_PKT_HDR 8

// Writes and reads one packet; false when the connection is gone or the
// wait (milliseconds) ran out.
bool send_packet(int fd, uint32_t kind, uint32_t seq, const cl_utd_msg *msg, const char *ident);
bool recv_packet(int fd, int wait_ms, uint32_t *kind, uint32_t *seq, std::vector<uint8_t> *form);

struct OwnerEvent {
    int type; // CL_UTD_*_EVENT
    uint32_t kind, status;
    void *owner_data;
    std::string msg_type;
    std::map<std::string, std::string> pairs;
};

struct Written {
    uint32_t port, kind;
    std::string type;
    std::map<std::string, std::string> pairs;
};

class UtdStandIn {
  public:
    using Launcher =
        std::function<pid_t(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)>;
    explicit UtdStandIn(uint32_t token);
    // Live (see above); start_local_server must have run.
    UtdStandIn(uint32_t token, Launcher launcher);
    // The daemon's local IPC server listening in $HMRUN of the platform
    // file conf, with its select loop in a thread; once per process. The
    // events (the queues with handlers too) are delivered by pump_until.
    // stop_local_server ends the loop for good (before the process ends).
    static void start_local_server(const std::string &conf);
    static void stop_local_server();
    ~UtdStandIn();
    UtdStandIn(const UtdStandIn &) = delete;
    UtdStandIn &operator=(const UtdStandIn &) = delete;

    // Delivers what the children sent and what is on the supervisor's
    // queue until cond holds or wait_ms ran out; cond's last value. Live,
    // cond is checked after each of the supervisor's events.
    bool pump_until(const std::function<bool()> &cond, int wait_ms = 20000);
    void pump(int wait_ms = 50);
    // Events that reached the owner since the last call.
    std::vector<OwnerEvent> take_owner_events();
    // Fires a running timer.
    bool fire(const char *timer, int32_t index);
    bool timer_running(const char *timer, int32_t index) const;
    uint32_t timer_seconds(const char *timer, int32_t index) const;
    pid_t pid_of(const std::string &name) const;
    // How the child of name ended (waitpid status), -1 while it runs.
    int exit_status(const std::string &name) const;

    cl_event_queue *owner_queue() const { return owner_; }
    bool live() const { return static_cast<bool>(launcher); }
    Launcher launcher; // live only
    std::vector<Written> written; // supervisor to children, in order
    int starts = 0;
    int received = 0; // packets from children
    bool spawn = true; // false: the start is accepted but nothing runs
    // The supervisor's end of the daemon: recorded here instead when set.
    bool record_exit = false;
    int exit_requested = -1;

    struct Child {
        std::string name;
        pid_t pid;
        int fd; // -1 live
        uint32_t port; // 0 live
        int status; // waitpid status, -1 while running
    };
    struct Timer {
        uint32_t seconds;
        void *data;
    };
    std::vector<Child> children;
    std::map<std::pair<std::string, int32_t>, Timer> timers;
    std::vector<std::pair<std::string, uint32_t>> timer_starts; // every start, in order
    std::map<uint32_t, void *> outstanding; // request sequence -> key
    uint32_t next_seq = 1;
    cl_event_queue *queue_;

  private:
    void child_ended(Child &c);
    void live_children();
    bool live_pump_until(const std::function<bool()> &cond, std::chrono::steady_clock::time_point end);
    void write_state(const std::string &name, uint32_t pid, uint32_t state);
    sttest::Consumer events_{"utd stand-in"};
    cl_event_queue *owner_;
};

} // namespace utdtest
