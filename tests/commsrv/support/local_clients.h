// Local processes of a node as the command relay sees them through the
// local IPC server: a recording stand-in of the server's calls
// (cl_commsrv_local) through which a test plays clients on numbered ports.
//
// A client sends a message (a CL_LOCAL_MSG_EVENT on the bound queue),
// answers a delivery it received (CL_LOCAL_REPLY_EVENT on the relay's reply
// queue) or closes its port (a status-103 reply for each delivery it still
// owes, then a CL_LOCAL_COMM_EVENT to whoever asked to be told). What the
// relay sends or replies to clients is recorded in order. Single-threaded:
// call it from the thread that delivers the relay's queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct cl_event_queue;

namespace hmtest {

// What the relay handed to a client.
struct LocalOut {
    uint32_t port;
    bool as_reply;          // a reply to the client's request (else its own message)
    uint32_t sequence;      // of the request replied to
    bool wants_reply;       // sent as a request (a delivery expecting an answer)
    std::vector<uint8_t> bytes;
};

// A relay answer as read back (fields checked against its length).
struct RelayEntry {
    uint32_t node;
    uint32_t status;
    std::string payload;
};
struct RelayAnswer {
    bool ok = false;        // op 6 and every offset inside the message
    int32_t relay_id = 0;
    uint32_t tag = 0, status = 0;
    std::vector<RelayEntry> entries;
};
RelayAnswer read_answer(const std::vector<uint8_t> &bytes);

// Messages a client builds (big-endian words).
std::vector<uint8_t> relay_bind_msg(int32_t relay_id, uint32_t flags);
// dests empty: every node. timeout used only with flag 0x40.
std::vector<uint8_t> relay_request_msg(int32_t relay_id, uint32_t flags, uint32_t tag,
                                       const std::vector<uint32_t> &dests, const std::string &payload,
                                       uint32_t timeout = 0);
// A delivery reply record: op, relay id, status 0, the payload at 20.
std::vector<uint8_t> relay_reply_msg(uint32_t op, int32_t relay_id, const std::string &payload);

class LocalClients {
  public:
    // Fills cl_commsrv_local with this stand-in (one at a time).
    LocalClients();
    ~LocalClients();
    LocalClients(const LocalClients &) = delete;
    LocalClients &operator=(const LocalClients &) = delete;

    // A client on port sends bytes to the bound service; sequence 0 = it
    // expects no reply. false when nothing is bound to the service.
    bool send(uint32_t port, const std::vector<uint8_t> &bytes, uint32_t sequence = 0, uint32_t service = 2);
    // The client that received delivery out()[i] (sent as a request)
    // answers it with bytes. false when out()[i] awaits no answer.
    bool answer(size_t i, const std::vector<uint8_t> &bytes);
    // The client closes its port.
    void close(uint32_t port);
    // The next sends to port fail with err (0: succeed again).
    void fail_port(uint32_t port, int err) { fail_[port] = err; }
    // Port binds fail with err from now on (0: succeed).
    void fail_port_binds(int err) { fail_port_bind_ = err; }

    const std::vector<LocalOut> &out() const { return out_; }
    // Indices into out() of what port received.
    std::vector<size_t> received_by(uint32_t port) const;
    // Deliveries (op 4) still awaiting an answer.
    std::vector<size_t> owed() const;
    int port_binds(uint32_t port) const;
    uint32_t bound_flags(uint32_t service) const;
    cl_event_queue *bound_queue(uint32_t service) const;

    // Called after each recording with its index in out().
    std::function<void(size_t)> on_out;

    // The installed stand-in (the calls reach it through this).
    static LocalClients *current;

    struct Pending {
        size_t out_index;
        void *key;
        cl_event_queue *queue;
        bool open;
    };
    struct Binding {
        uint32_t service, flags;
        cl_event_queue *queue;
    };
    struct PortWatch {
        uint32_t port;
        void *data;
        cl_event_queue *queue;
    };
    std::vector<LocalOut> out_;
    std::vector<Pending> pending_;
    std::vector<Binding> bindings_;
    std::vector<PortWatch> watches_;
    std::map<uint32_t, int> fail_;
    int fail_port_bind_ = 0;
};

} // namespace hmtest
