// Full, additive and local probing: what is probed, the probe cycles over
// the nodes' configuration daemons and the recording of the results into
// the reception lists (see cf_net_probe.h).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "utils/com/cl_com_handle.h"

#define CNF CL_MOD_CNF

namespace {

using namespace cf_network_detail;

int real_setup(void *ctx, cl *c, cf_node *n, cf_probe_set *s, uint32_t v, cl_clogh *log)
{
    return setup_net_probe(static_cast<cl_com_handle *>(ctx), c, n, s, v, log);
}
int real_send(void *ctx, cl *c, cf_node *n, const cf_np_params *p, const cf_probe_set *s, uint32_t v, cl_clogh *log)
{
    return send_net_probes(static_cast<cl_com_handle *>(ctx), c, n, p, s, v, log);
}
int real_recv(void *ctx, cf_node *n, uint32_t wait_s, std::vector<cf_np_result> *out, cl_clogh *log)
{
    return recv_net_probe(static_cast<cl_com_handle *>(ctx), n, wait_s, out, log);
}
void real_shutdown(void *ctx, cl *c, cl_clogh *log) { shutdown_connections(static_cast<cl_com_handle *>(ctx), c, log); }
time_t real_now(void) { return time(nullptr); }
void real_sleep(unsigned s) { sleep(s); }

const cf_probe_ops real_ops = {real_setup, real_send, real_recv, real_shutdown, real_now, real_sleep};
const cf_probe_ops *ops = &real_ops;
void *test_ctx = nullptr;

enum class Mode { full, additive, local };

constexpr int kSubInterface = CF_NODE_ERR_SUB_INTERFACE;
constexpr int kSubMisc = CF_NODE_ERR_SUB_MISC;

struct Prober {
    cl *c;
    cl_clogh *log;
    int flags;
    Mode mode;
    void *ctx;
    uint32_t v = CF_NQ_VERSION;
    uint32_t probe_id = 0;
    cf_probe_set shared;
    std::vector<cf_probe_set> own; // local probing: by node position
    // What the reception lists hold, so that recording a result does not
    // walk the list it adds to (made once the selection emptied them).
    std::unique_ptr<ReceptionIndex> link_idx, ip_idx;

    bool full() const { return mode == Mode::full; }
    void node_msg(cf_node *n, int category, int level, int kind, int subtype, const std::string &t)
    {
        cl_clog(log, category, level, CNF, "%s", t.c_str());
        if (kind != 0)
            emit_finding_record(n, kind, subtype, t);
    }
    void emit_finding_record(cf_node *n, int kind, int subtype, const std::string &t)
    {
        if (!zoption)
            return;
        char copy[CF_ERR_TEXT_SIZE];
        snprintf(copy, sizeof copy, "%s", t.c_str());
        if (n != nullptr)
            cf_populate_node_error_warning(cf_append<err_warn_entry>(kind == 1 ? n->errors : n->warnings),
                                           CF_NODE_ERR_NETWORK, subtype, copy);
        else
            cf_populate_cl_error_warning(cf_append<err_warn_entry>(c->errors), CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_MISC,
                                         copy);
    }
    cf_probe_set &set_of(size_t pos) { return mode == Mode::local ? own[pos] : shared; }

    void oldest_version()
    {
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            if (!reachable(n) || n->config_message_version >= v)
                continue;
            if (full() && n->config_message_version < 21)
                node_msg(n, CL_LOG_EVENT, 0, 2, kSubMisc,
                         text("WARNING: Detected node %s on revision %s that does not support newer network probing "
                              "(including cross-subnet probing). Will revert to older network probing.\n",
                              n->node.node_name, n->hm_version));
            else
                cl_clog(log, CL_LOG_EVENT, 1, CNF,
                        "WARNING: Detected node %s on revision %s that does not support newer network probing. Will "
                        "revert to older network probing.\n",
                        n->node.node_name, n->hm_version);
            v = n->config_message_version;
        }
    }

    void unreachable_nodes()
    {
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            if (reachable(n))
                continue;
            const char *nn = n->node.node_name;
            if (full() && (flags & CF_NP_BR_NET)) {
                cl_clog(log, CL_LOG_ACTION, 0, CNF, "WARNING: Not probing node %s as it is currently unreachable.\n ",
                        nn);
                c->verify_counts[CF_WARNING_COUNT]++;
            } else if (full()) {
                node_msg(n, CL_LOG_EVENT, 0, 2, kSubInterface,
                         text("WARNING: Not probing node %s as it is currently unreachable.\n This may cause network "
                              "partitions to be reported.\n",
                              nn));
                c->verify_counts[CF_WARNING_COUNT]++;
            } else {
                node_msg(n, CL_LOG_EVENT, 0, mode == Mode::local ? 2 : 0, kSubInterface,
                         text("WARNING: Not probing node %s as it is currently unreachable.\nThis may cause network "
                              "partitions to be reported.\n",
                              nn));
            }
        }
    }

    // false for an interface that is not to be probed.
    bool mac_ok(cf_node *n, cf_net *e)
    {
        const uint32_t len = std::min<uint32_t>(ntohl(e->net.mac_addr_length), sizeof e->net.hw_addr);
        if (len == 0)
            return false;
        std::string hex;
        bool any = false;
        for (uint32_t i = 0; i < len; i++) {
            hex += text("%02x", e->net.hw_addr[i]);
            any |= e->net.hw_addr[i] != 0;
        }
        if (any)
            return true;
        node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 2, kSubInterface,
                 text("\n*** WARNING: lan interface %d (PPA) has invalid MAC address 0x%s ***\n",
                      static_cast<int>(ntohl(e->net.ppa)), hex.c_str()));
        if (full())
            c->verify_counts[CF_WARNING_COUNT]++;
        return false;
    }

    void add_both(cf_node *n, cf_net *e, cf_probe_set &s)
    {
        cf_np_dst d;
        cf_np_src src;
        if (fill_out_probe_entry(n, e, &d, &src, flags, log) == 0) {
            s.dst.push_back(d);
            s.src.push_back(src);
        }
    }
    void add_both6(cf_node *n, cf_net *e, cf_ip6 *a, cf_probe_set &s)
    {
        cf_np_dst6 d;
        cf_np_src6 src;
        fill_out_probe6_entry(n, e, a, &d, &src, log);
        s.dst6.push_back(d);
        s.src6.push_back(src);
    }

    // Full and local probing: every interface with a valid MAC address,
    // its lists emptied first. false: nothing to probe.
    bool select_all()
    {
        if (mode == Mode::local)
            own.assign(size_t(c->nodes.count), cf_probe_set{});
        size_t pos = 0, total = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_probe_set &s = set_of(pos++);
            if (!reachable(n))
                continue;
            for (cf_net *e : cf_each<cf_net>(n->nets)) {
                total += 1 + size_t(e->ip6s.count);
                if (!mac_ok(n, e))
                    continue;
                cl_list_delete_deep(&e->br_members);
                cl_list_delete_deep(&e->sub_netds);
                add_both(n, e, s);
                for (cf_ip6 *a : cf_each<cf_ip6>(e->ip6s)) {
                    cl_list_delete_deep(&a->sub_netds);
                    add_both6(n, e, a, s);
                }
            }
        }
        return total > 0 || mode == Mode::local;
    }

    bool select_additive()
    {
        size_t total = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            if (reachable(n))
                for (cf_net *e : cf_each<cf_net>(n->nets))
                    total += 1 + size_t(e->ip6s.count);
        if (total == 0)
            return false;
        cf_probe_set &s = shared;
        auto member = [&](const cl_list &l, cf_node **pn) -> cf_net * {
            if (l.first == nullptr)
                return nullptr;
            auto *d = reinterpret_cast<cf_netd *>(l.first);
            *pn = cf_lookup_node(c, d->node_id);
            return *pn != nullptr ? cf_lookup_net(*pn, d->if_id) : nullptr;
        };
        for (cf_br_net *b : cf_each<cf_br_net>(c->br_nets)) {
            cf_node *n;
            if (cf_net *e = member(b->members, &n))
                add_both(n, e, s);
        }
        for (cf_sub_net *sn : cf_each<cf_sub_net>(c->sub_nets)) {
            cf_node *n;
            cf_net *e = member(sn->members, &n);
            if (e != nullptr && !is_already_dst_probe_entry(node_id(n), if_id(e), &s))
                add_both(n, e, s);
        }
        for (cf_sub_net6 *sn : cf_each<cf_sub_net6>(c->sub_net6s)) {
            cf_node *n;
            cf_net *e = member(sn->members, &n);
            cf_ip6 *a = e != nullptr ? cf_lookup_ip6_by_subnet6(e, sn->subnet) : nullptr;
            if (a != nullptr && !is_already_dst_probe6_entry(node_id(n), if_id(e), a->addr, &s))
                add_both6(n, e, a, s);
        }
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            if (!reachable(n))
                continue;
            for (cf_net *e : cf_each<cf_net>(n->nets)) {
                if (e->net.mac_addr_length == 0)
                    continue;
                if (e->br_members.count == 0 && e->sub_netds.count == 0 &&
                    !is_already_dst_probe_entry(node_id(n), if_id(e), &s)) {
                    if (!mac_ok(n, e))
                        continue;
                    add_both(n, e, s);
                }
                for (cf_ip6 *a : cf_each<cf_ip6>(e->ip6s))
                    if (a->sub_netds.count == 0 && !is_already_dst_probe6_entry(node_id(n), if_id(e), a->addr, &s))
                        add_both6(n, e, a, s);
            }
        }
        return true;
    }

    bool takes_part(cf_node *n) const
    {
        return reachable(n) && (mode == Mode::additive || !(n->flags & CF_NODE_NOT_PROBING));
    }

    bool setup_phase()
    {
        size_t pos = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_probe_set &s = set_of(pos++);
            if (!takes_part(n))
                continue;
            const char *nn = n->node.node_name;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "Setup network probing for node %s\n", nn);
            const time_t t0 = ops->now();
            for (;;) {
                if (ops->setup(ctx, c, n, &s, v, log) == 0)
                    break;
                const int e = errno;
                if (e == EBUSY && (flags & 0x10)) {
                    const time_t passed = ops->now() - t0;
                    if (passed > time_t(cf_probe_defaults.setup_retry_timeout_s)) {
                        node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 1, kSubMisc,
                                 text("ERROR: Unable to determine network configuration: the hxcfgd on node %s is "
                                      "already busy probing the network for more than %d seconds. Please try "
                                      "again.\n",
                                      nn, static_cast<int>(passed)));
                        if (full())
                            c->verify_counts[CF_ERROR_COUNT]++;
                        errno = e;
                        return false;
                    }
                    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Retrying network probe due to collision\n");
                    ops->sleep_s(unsigned(ops->now() % 3) + 1);
                    continue;
                }
                if (e == EBUSY)
                    node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 2, kSubMisc,
                             text("WARNING: Unable to determine network configuration: the hxcfgd on node %s is "
                                  "already busy probing the network. Please try again.\n",
                                  nn));
                else if (mode == Mode::local)
                    node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 1, kSubMisc,
                             text("ERROR: Unable to determine network configuration: failed to setup for probing the "
                                  "network on node %s: %s\n",
                                  nn, strerror(e)));
                else
                    node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 2, kSubMisc,
                             text("WARNING: Unable to determine network configuration: failed to setup for probing "
                                  "the network on node %s: %s\n",
                                  nn, strerror(e)));
                if (full())
                    c->verify_counts[CF_WARNING_COUNT]++;
                errno = e;
                return false;
            }
        }
        return true;
    }

    bool send_phase()
    {
        const cf_np_params p{cf_probe_defaults.count, cf_probe_defaults.duration_s,
                             cf_probe_defaults.max_msgs_per_sequence, cf_probe_defaults.sequence_interval_s, probe_id};
        size_t pos = 0;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_probe_set &s = set_of(pos++);
            if (!takes_part(n))
                continue;
            if (full())
                create_unique_probe_order(node_id(n), &s);
            if (ops->send(ctx, c, n, &p, &s, v, log) != 0)
                return false;
        }
        return true;
    }

    struct Found {
        cf_node *rn, *sn;
        cf_net *rnet, *snet;
        cf_ip6 *ra, *sa;
    };

    // Looks up every party of a result; false (reported) when one is
    // missing.
    bool lookup(const cf_np_result &r, Found *f)
    {
        *f = Found{};
        const bool rv6 = memcmp(r.dst_ip6, INVALID_IP6_ADDRESS, 16) != 0,
                   sv6 = memcmp(r.src_ip6, INVALID_IP6_ADDRESS, 16) != 0;
        // Both interfaces known to the index (the record does not change
        // while probing): no walk of the node and interface lists.
        const ReceptionIndex::Ref *rx = link_idx->find(r.dst_node_id, r.dst_net_id),
                                  *tx = link_idx->find(r.src_node_id, r.src_net_id);
        if (rx != nullptr && tx != nullptr && !rv6 && !sv6) {
            *f = Found{rx->node, tx->node, rx->net, tx->net, nullptr, nullptr};
            return true;
        }
        // full: level 0 with a record and the error count; otherwise level
        // 3 without (the IPv6 lines keep level 0 and their node record).
        auto fail = [&](cf_node *n, bool v6, const std::string &t) {
            if (full()) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
                emit_finding_record(n, 1, kSubMisc, t);
                c->verify_counts[CF_ERROR_COUNT]++;
            } else if (v6) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
                emit_finding_record(n, 1, kSubMisc, t);
            } else {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "%s", t.c_str());
            }
            errno = EPROTO;
            return false;
        };
        if ((f->rn = cf_lookup_node(c, r.dst_node_id)) == nullptr)
            return fail(nullptr, false,
                        text("ERROR: Failed to lookup node struct for dest_node_id %d\n", int(r.dst_node_id)));
        if ((f->rnet = cf_lookup_net(f->rn, r.dst_net_id)) == nullptr)
            return fail(f->rn, false,
                        text("ERROR: Failed to lookup net structure for dest_net_id %d on node %s\n", int(r.dst_net_id),
                             f->rn->node.node_name));
        if (rv6 && (f->ra = cf_lookup_ip6(f->rnet, r.dst_ip6)) == nullptr)
            return fail(f->rn, true,
                        text("ERROR: Failed to lookup ip6 structure for dest_net_id %d on node %s\n", int(r.dst_net_id),
                             f->rn->node.node_name));
        if ((f->sn = cf_lookup_node(c, r.src_node_id)) == nullptr)
            return fail(nullptr, false,
                        text("ERROR: Failed to lookup node struct for src_node_id %d\n", int(r.src_node_id)));
        if ((f->snet = cf_lookup_net(f->sn, r.src_net_id)) == nullptr)
            return fail(f->sn, false,
                        text("ERROR: Failed to lookup net structure for src_net_id %d on node %s\n", int(r.src_net_id),
                             f->sn->node.node_name));
        if (sv6 && (f->sa = cf_lookup_ip6(f->snet, r.src_ip6)) == nullptr)
            return fail(f->sn, true,
                        text("ERROR: Failed to lookup ip6 structure for src_net_id %d on node %s\n", int(r.src_net_id),
                             f->sn->node.node_name));
        return true;
    }

    static void add_conn(cl_list &l, uint32_t nid, uint32_t iid)
    {
        auto *d = cf_append<cf_netd>(l);
        d->node_id = nid;
        d->if_id = iid;
    }

    void record(const cf_np_result &r, const Found &f)
    {
        // The per-result lines are built only when someone reads them: a
        // large probing records millions of results.
        const bool trace = trace_wanted(log, 4);
        const bool trace5 = trace_wanted(log, 5);
        if (trace) {
            auto ip4 = [](uint32_t a) { return a == 0xFF000000u ? std::string("-") : ip4_text(a); };
            auto ip6 = [](const uint8_t *a) {
                return memcmp(a, INVALID_IP6_ADDRESS, 16) == 0 ? std::string("-") : cf_yo_addr6(a);
            };
            const std::string rname = net_name(f.rnet), sname = net_name(f.snet);
            const std::string head =
                text("Received probe to %s %s (%d,%d) PPA %d %s %s from %s %s (%d,%d) PPA %d %s %s", f.rn->node.node_name,
                     rname.c_str(), int(r.dst_node_id), int(r.dst_net_id), int(r.dst_ppa), ip4(r.dst_ip).c_str(),
                     ip6(r.dst_ip6).c_str(), f.sn->node.node_name, sname.c_str(), int(r.src_node_id), int(r.src_net_id),
                     int(r.src_ppa), ip4(r.src_ip).c_str(), ip6(r.src_ip6).c_str());
            if (full())
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "%s flags %x\n", head.c_str(), r.flags);
            else
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "%s\n", head.c_str());
        }
        const bool link = r.dst_ppa != CF_NP_IP_PROBE_PPA && r.src_ppa != CF_NP_IP_PROBE_PPA;
        if (link) {
            if (full() && r.src_node_id == r.dst_node_id && r.src_net_id == r.dst_net_id && (r.flags & 0x1)) {
                f.rnet->flags |= CF_NET_LOOPED_LINK;
            } else if (!link_idx->heard(f.rnet, r.dst_node_id, r.src_node_id, r.src_net_id)) {
                add_conn(f.rnet->br_members, r.src_node_id, r.src_net_id);
                link_idx->mark(r.dst_node_id, r.dst_net_id, r.src_node_id, r.src_net_id);
                if (trace5)
                    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Added DLPI %d %d (%d %d) to interface %s on %s\n",
                            int(r.src_node_id), int(r.src_net_id), int(r.src_node_id), int(r.src_net_id),
                            net_name(f.rnet).c_str(), f.rn->node.node_name);
            }
        }
        const bool ip_ok = r.dst_ip != 0xFF000000u && r.src_ip != 0xFF000000u &&
                           (full() || f.rnet->net.ppa == 0 || f.snet->net.ppa == 0 || link);
        if (ip_ok && !ip_idx->heard(f.rnet, r.dst_node_id, r.src_node_id, r.src_net_id)) {
            add_conn(f.rnet->sub_netds, r.src_node_id, r.src_net_id);
            ip_idx->mark(r.dst_node_id, r.dst_net_id, r.src_node_id, r.src_net_id);
            if (trace5)
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "Added IP %d %d to interface %s on %s\n", int(r.src_node_id),
                        int(r.src_net_id), net_name(f.rnet).c_str(), f.rn->node.node_name);
        }
        if (f.ra != nullptr && f.sa != nullptr && cf_lookup_ip6_conn(f.ra, r.src_node_id, r.src_net_id) == nullptr) {
            add_conn(f.ra->sub_netds, r.src_node_id, r.src_net_id);
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "Added IP6 %d %d to %s of interface %s on %s\n", int(r.src_node_id),
                    int(r.src_net_id), cf_yo_addr6(f.ra->addr).c_str(), net_name(f.rnet).c_str(), f.rn->node.node_name);
        }
    }

    bool receive_phase()
    {
        const uint32_t wait = cf_probe_defaults.duration_s * cf_probe_defaults.count + 60;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            if (!takes_part(n))
                continue;
            std::vector<cf_np_result> results;
            if (ops->recv(ctx, n, wait, &results, log) != 0) {
                const int e = errno;
                node_msg(n, CL_LOG_EXTERNAL_ERROR, 0, 1, kSubMisc,
                         text("ERROR: Unable to determine network configuration: failed to receive net probe reply "
                              "from node %s\n",
                              n->node.node_name));
                n->flags |= CF_NODE_EXPIRED;
                if (full())
                    c->verify_counts[CF_ERROR_COUNT]++;
                errno = e;
                return false;
            }
            // Every result must name parties of the record before any of
            // the reply is recorded.
            std::vector<Found> found(results.size());
            for (size_t i = 0; i < results.size(); i++)
                if (!lookup(results[i], &found[i]))
                    return false;
            for (size_t i = 0; i < results.size(); i++)
                record(results[i], found[i]);
        }
        return true;
    }

    bool empty_after_check()
    {
        if (mode == Mode::local) {
            size_t d = 0, s = 0;
            for (const cf_probe_set &p : own) {
                d += p.dst.size() + p.dst6.size();
                s += p.src.size() + p.src6.size();
            }
            return d == 0 && s == 0;
        }
        return shared.dst.empty() && shared.src.empty() && shared.dst6.empty() && shared.src6.empty();
    }

    int fail()
    {
        const int e = errno;
        shared.clear();
        own.clear();
        ops->shutdown(ctx, c, log);
        errno = e;
        return -1;
    }

    int run()
    {
        oldest_version();
        unreachable_nodes();
        probe_id = cf_new_net_probe_id();
        bool any = mode == Mode::additive ? select_additive() : select_all();
        if (!any) {
            cl_clog(log, CL_LOG_EVENT, 3, CNF, "No interfaces to probe.");
            return 0;
        }
        link_idx = std::make_unique<ReceptionIndex>(c, &cf_net::br_members);
        ip_idx = std::make_unique<ReceptionIndex>(c, &cf_net::sub_netds);
        for (uint32_t cycle = 0;;) {
            if (!setup_phase() || !send_phase() || !receive_phase())
                return fail();
            if (mode == Mode::additive)
                return 0;
            int rc = full() ? check_full_net_probes(c, &shared, flags, log) : check_local_net_probes(c, &own, flags, log);
            if (rc < 0)
                return fail();
            if (empty_after_check() || cycle == cf_probe_defaults.retry)
                return 0;
            cycle++;
            if (cycle == cf_probe_defaults.retry - 1)
                require_self_probe = 1;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Retrying network probe due to non-uniform connections\n");
        }
    }
};

// Sorts the record's nodes by name (byte order), keeping equal names in
// their order.
void sort_nodes(cl *c)
{
    std::vector<cf_node *> v;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        v.push_back(n);
    std::stable_sort(v.begin(), v.end(), [](const cf_node *a, const cf_node *b) {
        return strncmp(a->node.node_name, b->node.node_name, sizeof a->node.node_name) < 0;
    });
    for (cf_node *n : v)
        cl_list_remove(&c->nodes, n);
    for (cf_node *n : v)
        cl_list_enqueue(&c->nodes, n);
}

} // namespace

void cf_set_probe_ops_for_test(const cf_probe_ops *o, void *ctx)
{
    ops = o != nullptr ? o : &real_ops;
    test_ctx = o != nullptr ? ctx : nullptr;
}

int cf_private_probe_network(cl *c, int steps, int flags, cl_clogh *log)
{
    if (steps & CF_EV_FULL_PROBE)
        cf_probe_defaults.duration_s = 5;
    else if (steps & 0x4)
        cf_probe_defaults.duration_s = 3;
    else if (steps & 0x2)
        cf_probe_defaults.duration_s = 1;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!reachable(n))
            continue;
        const uint32_t ver = n->config_message_version;
        if (ver <= 5) {
            std::string t = text("ERROR: Not probing nodes in cluster %s because node %s (hm version %s, config "
                                 "version %d) does not support probing.\n",
                                 c->cluster.cluster_name, n->node.node_name, n->hm_version, int(ver));
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t.c_str());
            if (zoption) {
                char copy[CF_ERR_TEXT_SIZE];
                snprintf(copy, sizeof copy, "%s", t.c_str());
                cf_populate_node_error_warning(cf_append<err_warn_entry>(n->errors), CF_NODE_ERR_NETWORK,
                                               CF_NODE_ERR_SUB_MISC, copy);
            }
            errno = EOPNOTSUPP;
            return -1;
        }
        if ((flags & CF_NP_BR_NET) && ver <= 10) {
            cl_clog(log, CL_LOG_EVENT, 3, CNF,
                    "ERROR: Not probing nodes in cluster %s because node %s (hm version %s, config version %d) does "
                    "not support bridged net probing.\n",
                    c->cluster.cluster_name, n->node.node_name, n->hm_version, int(ver));
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    void *ctx = test_ctx;
    cl_com_handle *clh = nullptr;
    if (ops == &real_ops) {
        clh = cf_private_get_cluster_handle(c, 0, log);
        if (clh == nullptr)
            return -1;
        ctx = clh;
    }
    sort_nodes(c);
    // Each probing enforces the self probe only in its own last cycles.
    require_self_probe = 0;
    const bool progress = ((flags & 0x1) && !(flags & CF_NQ_STRUCTURED)) || (flags & CF_NQ_PROGRESS2);
    const Mode mode = (steps & CF_EV_FULL_PROBE) ? Mode::full : (steps & 0x4) ? Mode::additive : Mode::local;
    if (progress)
        cl_clog(log, CL_LOG_ACTION, 0, CNF,
                mode == Mode::full ? "Beginning network probing (this may take a while)\n" : "Beginning network probing\n");
    Prober p{c, log, flags, mode, ctx, CF_NQ_VERSION, 0, {}, {}, nullptr, nullptr};
    int rc = p.run();
    const int e = errno;
    if (progress)
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Completed network probing\n");
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    errno = e;
    return rc;
}
