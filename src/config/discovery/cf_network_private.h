// Small helpers the network-model sources share (not for other callers).
#pragma once

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "config/model/cf_yo_text.h"
#include "utils/core/cl_log.h"

namespace cf_network_detail {

// The interface's name (its field need not hold a NUL).
inline std::string net_name(const cf_net *n)
{
    return std::string(n->net.if_name, strnlen(n->net.if_name, sizeof n->net.if_name));
}

inline bool begins(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Dotted text of an address in host order.
inline std::string ip4_text(uint32_t host_order) { return cf_yo_dotted(__builtin_bswap32(host_order)); }

inline bool all_zero(const unsigned char *b)
{
    static const unsigned char zero[16] = {};
    return memcmp(b, zero, 16) == 0;
}

inline uint32_t node_id(const cf_node *n) { return ntohl(n->node.node_id); }
inline uint32_t if_id(const cf_net *n) { return ntohl(n->net.if_id); }
inline bool reachable(const cf_node *n) { return !(n->flags & CF_NODE_EXPIRED); }
inline bool is_new(const cf_net *n) { return (n->flags & CF_NET_NEW) != 0; }
inline bool has_addr(const cf_net *n) { return n->net.ip_addr != 0 || n->ip6s.count > 0; }

// Whether an action line of this level is kept anywhere (cl_clog_wanted).
// Lines built per result of a large probing are skipped otherwise.
inline bool trace_wanted(const cl_clogh *h, int level)
{
    return cl_clog_wanted(h, CL_LOG_ACTION, level, CL_MOD_CNF);
}

// printf into a string of any length.
std::string vtext(const char *fmt, va_list ap);
std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// How the network evaluation reports one finding: a warning ("Warning:",
// Event, a warning record) or an error (External error; "ERROR: " and an
// error record, the network error count raised, in report mode).
struct Finding {
    int category;
    const char *prefix;
    int kind; // 0 no record, 1 error, 2 warning
};
// Chooses by the report rule; an error leaves EHOSTUNREACH in *err unless
// flags hold the no-error bit (0x20).
Finding choose_finding(cl *c, int flags, bool warning, int *err);
// Logs text at level 0 in the finding's category and, with zoption, adds
// it to the cluster's lists (node null) or the node's, type Network.
void emit_finding(cl *c, cf_node *node, cl_clogh *log, const Finding &f, int subtype, const std::string &text);
// "Invalid node ID %d on network probe\n" (Internal error); -1.
int invalid_node(cl_clogh *log, uint32_t id);

// The sender of a reception: its node (null: unknown) and interface.
struct Sender {
    cf_node *node;
    cf_net *net;
};
inline Sender sender_of(cl *c, uint32_t node_id, uint32_t if_id)
{
    cf_node *n = cf_lookup_node(c, node_id);
    return {n, n != nullptr ? cf_lookup_net(n, if_id) : nullptr};
}
inline Sender sender_of(cl *c, const cf_netd *r) { return sender_of(c, r->node_id, r->if_id); }

// The result of joining one reception: -1 ends the step; another non-zero
// result marks a new receiver for removal or becomes the error result.
inline bool take(int r, const cf_net *net, bool *mark, int *err, int flags)
{
    if (r == -1)
        return false;
    if (r != 0) {
        if (is_new(net))
            *mark = true;
        else if (!(flags & CF_EV_NO_ERROR))
            *err = r;
    }
    return true;
}

// The sender's interface already belongs to another group ("bridged net",
// "route id": what) than the receiver's: the finding is a warning when
// either interface is new (*mismatch set, 0), an error otherwise (the
// network error count raised, EHOSTUNREACH).
int non_uniform_join(cl *c, const cf_node *node, const cf_net *net, const Sender &s, const char *what,
                     uint32_t theirs, uint32_t mine, bool *mismatch, cl_clogh *log);

// Every reception of one level (a list member of cf_net) as a bit matrix
// over the record's interfaces, so that "did rx hear tx" is one look-up
// and not a walk of rx's list. Deleting receptions or interfaces keeps it
// true for every interface still asked about; an added reception must be
// marked. Records too large for the matrix, and interfaces it does not
// know, are answered by walking the list.
class ReceptionIndex {
  public:
    ReceptionIndex(cl *c, cl_list cf_net::*list);
    bool heard(cf_net *rx, uint32_t rx_node, uint32_t tx_node, uint32_t tx_net) const;
    void mark(uint32_t rx_node, uint32_t rx_net, uint32_t tx_node, uint32_t tx_net);
    // An interface by its ids, with its place in the matrix; null when the
    // record had none. The pointers hold only while no interface is
    // removed.
    struct Ref {
        cf_node *node;
        cf_net *net;
        uint32_t dense;
    };
    const Ref *find(uint32_t node, uint32_t net) const;
    // By places: false without a matrix (ask heard instead).
    bool has_matrix() const { return !bits_.empty(); }
    bool heard_at(uint32_t rx, uint32_t tx) const
    {
        const size_t at = size_t(rx) * n_ + tx;
        return (bits_[at / 64] >> (at % 64)) & 1;
    }

  private:
    static constexpr size_t kMaxInterfaces = 16384; // a matrix of 32 MiB
    static uint64_t id(uint32_t node, uint32_t net) { return static_cast<uint64_t>(node) << 32 | net; }
    bool bit(uint32_t rx_node, uint32_t rx_net, uint32_t tx_node, uint32_t tx_net, size_t *at) const;
    cl_list cf_net::*list_;
    std::unordered_map<uint64_t, uint32_t> index_;
    std::vector<Ref> refs_;
    std::vector<uint64_t> bits_;
    size_t n_ = 0;
};

// Walks the nodes' interfaces; fn(node, net) returns -1 to stop, 1 to
// remove the interface, 0 to go on. Each successor is taken first.
template <class Fn>
int each_reachable_net(cl *c, Fn fn)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n))
            continue;
        for (cl_list_node *e = n->nets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            auto *net = reinterpret_cast<cf_net *>(e);
            int r = fn(n, net);
            if (r < 0)
                return -1;
            if (r > 0)
                cf_private_remove_network_interface(c, n, net);
            e = next;
        }
    }
    return 0;
}

} // namespace cf_network_detail
