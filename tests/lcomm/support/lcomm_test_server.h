// A small stand-in for the cluster daemon's side of local communication,
// for the client's tests: it listens on a Unix socket (or connects back to
// a client's TCP port), answers client identifiers, echoes pings, answers
// requests as each test tells it (reply, error acknowledgement, silence,
// daemon requests first), and sends requests of its own. It speaks the
// wire format directly with plain system calls, in its own thread.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lcomm/lcomm_header.h"
#include "support/scratch_run.h"

namespace hmtest {

// One frame the server received, decoded.
struct LcommFrame {
    lcomm_header hdr;
    std::string data;   // the bytes at data_offset, data_length long
    std::string body;   // the whole frame body
};

// How the server answers a request (op 2) for a service.
struct LcommAnswer {
    enum Kind { REPLY, ERROR_ACK, SILENT, CLOSE } kind = REPLY;
    uint32_t error = 0;            // ERROR_ACK: the error number
    std::string data = "reply";    // REPLY: the reply data
    // Sent before the answer: daemon requests (op 2) to this service, a
    // stale reply (wrong sequence) and an error ack for another sequence.
    int daemon_requests_first = 0;
    uint32_t daemon_service = 0;
    bool stale_reply_first = false;
    bool foreign_error_ack_first = false;
    // REPLY: the frame's header and its body in two writes this far apart
    // (a reply that reaches the client in pieces); 0: one write.
    int split_pause_ms = 0;
};

// How the server plays the daemon's access service (9): it answers an
// access request with `status` and an error number, then (when it accepted
// without error) connects back to the address and port of the request and
// serves that connection instead of the Unix one.
struct AccessPlay {
    uint32_t status = 4;
    uint32_t error = 0;
    bool refuse_ipv4 = false;   // answer EACCES to requests for an IPv4 address
    bool short_reply = false;   // answer 8 bytes only
    bool connect_back = true;
    bool stranger_first = false; // a socket of user 65534 connects first
};

class LcommTestServer {
  public:
    // Listens on "<fresh dir>/.hxcored_local_socket", the daemon's name.
    LcommTestServer();
    ~LcommTestServer();
    LcommTestServer(const LcommTestServer &) = delete;
    LcommTestServer &operator=(const LcommTestServer &) = delete;

    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_.dir(); }
    // The directory itself, for a test that puts its platform file there.
    ScratchRun &scratch() { return dir_; }

    // Instead of accepting: connects to a client's connect-back port on
    // 127.0.0.1 and serves that connection.
    void connect_back(in_port_t port_be);

    void answer(uint32_t service, const LcommAnswer &a);
    // Answers requests for `service` with fn(request data) (on the server
    // thread); takes precedence over answer().
    void serve_with(uint32_t service, std::function<std::string(const std::string &)> fn);
    void play_access(const AccessPlay &p);
    // Connections made back (counting the stranger's).
    int connect_backs();
    void set_echo_pings(bool on);

    // Frames to the client (from the server thread's connection).
    void send_frame(uint16_t op, uint32_t service, uint32_t sequence, const std::string &data,
                    uint16_t min_version = 1);
    void send_raw_body(const std::string &body);
    // Sends `count` requests of its own and then closes the connection.
    void send_requests_and_close(int count, uint32_t service);
    void close_connection();

    // Waits (bounded) until pred holds over the frames received so far.
    bool wait_for(const std::function<bool(const std::vector<LcommFrame> &)> &pred,
                  int timeout_ms = 5000);
    std::vector<LcommFrame> frames();
    int count_op(uint16_t op);

  private:
    void run();
    void serve(int fd);
    void handle(int fd, const LcommFrame &f);
    void write_frame(int fd, uint16_t op, uint32_t service, uint32_t sequence,
                     const std::string &data, uint16_t min_version, int split_pause_ms = 0);
    void write_body(int fd, const std::string &body, int split_pause_ms = 0);
    void handle_access(int fd, const LcommFrame &f);

    bool access_ = false;
    AccessPlay play_;
    int connect_backs_ = 0;
    std::vector<int> strangers_; // pids
    ScratchRun dir_{"hm_lcomm_", ScratchRun::swept};
    std::string path_;
    int lfd_ = -1;
    int conn_ = -1;
    int wake_[2] = {-1, -1};
    bool stop_ = false;
    bool echo_pings_ = true;
    uint32_t next_seq_ = 100;
    std::vector<std::pair<uint32_t, LcommAnswer>> answers_;
    std::vector<std::pair<uint32_t, std::function<std::string(const std::string &)>>> servers_;
    std::vector<LcommFrame> frames_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace hmtest
