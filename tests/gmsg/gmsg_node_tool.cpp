// Test program: one cluster daemon's group messaging on a harness node,
// driven by a test. It starts group messaging in membership's order
// (cl_comm_set_version 2, cl_comm_init, cl_gmsg_init, bind port 3,
// subscribe, cl_gmsg_configure with the "members" view read from a yo
// file), then runs the select loop and obeys the lines written to a
// command fifo, printing every event it receives on standard output.
//
//   gmsg_node <local id> <config yo file> <command fifo> <log file>
//
// Commands (one per line):
//   members <incarnation> <id>...        cl_gmsg_set_members
//   bind <remote port> [silent|slow|echo] cl_comm_bind_e; requests are answered
//                                        "reply from <id>" (slow: 2 s later;
//                                        silent: never; echo: the request's data)
//   bench <remote port> <size> <count> <ids|all>
//                                        count request/reply round trips of size
//                                        bytes one after the other; prints
//                                        "BENCH <count> p50 <us> p99 <us> total <us>"
//   send <remote port> <flags hex> <timeout us> <ids|all> <text>
//                                        cl_comm_send_e, prints "SEND rc <n>"
//   udp <gmsg port> <ids|all> <text>     cl_gmsg_send_udp
//   heartbeat <on|off>                   port-2 datagrams to all, one a second
//   reconfigure <config yo file>         cl_gmsg_configure again
//   test_reconnect | dump | shutdown     (shutdown = the "rcomm" link)
// Daemon modules over this group messaging (what membership would do):
//   modules <id>:<name>,...              the status store with these nodes
//                                        (the configuration) and the kill module
//   status <incarnation> <up ids|none> [coordinator]
//                                        publishes "CLUSTER_STATUS_NAME" (coordinator:
//                                        the first up id unless given)
//   arm <seconds>                        safety timer on, armed that far ahead
//   kill <id> <core 0|1> <reason>        cld_kill, prints "KILL rc <n>"
//   failfast <reason>                    cld_kill_failfast (reformation 20 s)
//   sync <incarnation> <activity> <step> cl_sync_e, prints "SYNC rc <n> at <monotonic us>";
//                                        the completion prints "SYNCED <incarnation> <activity>
//                                        <step> <result> at <monotonic us>"
//   syncraw <to> <cluster> <incarnation> <activity> <step>
//                                        a raw barrier request; prints "RAWSYNC <result>"
//   synctimeout <usec>                   the barrier's step time-out
//   rlog <level> <text>                  cl_rlog(Action | level, UTL, "%s\n", text)
//   rlogburst <lines>                    that many remote-log lines from each of two
//                                        threads; prints "RLOGBURST <lines> <us>"
//   rlogmask <levels>                    UTL's Action levels (bit n = level n)
//   rlograw <id> <offset> <length> <text> a remote-log record with these fields
// bind modes for nacks: "nack" answers every request with a nack of
// reason 1; "hex" prints what arrives as "HEX <from> <length> <hex bytes>".
//   cfs <0|1>                            whether "HM-CFS-pkg" is configured
//   killmsg <ids|all> <sender id> <core> <reason>
//                                        a raw kill message as a datagram
// The command relay, its local clients played through the stand-in of the
// local IPC server (prints "RELAY"):
//   relay                                cl_commsrv_init
//   lbind <port> <relay id> [reply]      a client's bind ("reply": as a request)
//   lreq <port> <relay id> <flags hex> <tag> <timeout us> <ids|all> <payload>
//                                        a client's relay request (a request
//                                        expecting a reply when flag 0x10 is set)
//   lraw <port> <hex bytes>              any message from a client
//   lmode <port> answer|silent|op7       how the client on port answers deliveries
//                                        (answer: op 5 with "from <id>:<payload>")
//   lclose <port>                        the client closes its port
//   lbench <port> <relay id> <ids|all> <count> <size>
//                                        count relay round trips one after the other
//                                        (answer as the reply); prints
//                                        "LBENCH <count> p50 <us> p99 <us>"
// What clients receive: "LOCAL <port> <reply|msg> ACK <relay id> <status>",
// "LOCAL <port> <reply|msg> DELIVERY <relay id> <from> <payload> <wants reply 0|1>",
// "LOCAL <port> <reply|msg> ANSWER <relay id> <tag> <status> <n> <node>:<status>:<payload>...",
// else "LOCAL <port> <reply|msg> OTHER <hex>".
//   quit                                 shuts down and exits ("EXIT")
// Output lines: "READY-TO-TEST", "STATE <transport> <incarnation> <ids>",
// "REQUEST <from> <port> <text>", "REPLIES <status> <n> <id>:<status>:<text>...",
// "CM2 <from> <text>", "SEND rc <n>", "UDP rc <n>", "READY-AT <incarnation>
// <monotonic us>" when the transport becomes READY.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commsrv/commsrv.h"
#include "commsrv/support/local_clients.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "daemon/cl_rlog.h"
#include "e2e/support/command_fifo.h"
#include "statdb/statdb.h"
#include "utils/core/cl_dlog.h"
#include "sync/cl_sync.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_list.h"
#include "daemon/cld_kill.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/deadman.h"
#include "utils/core/passthru.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t local_id;
hmtest::CommandFifo fifo;
std::set<uint32_t> silent_ports, slow_ports, echo_ports, nack_ports, hex_ports;

struct bench_run {
    bool active = false;
    uint32_t port = 0;
    std::vector<uint8_t> data;
    int left = 0, count = 0;
    std::vector<uint32_t> ids;
    uint64_t started = 0, sent = 0;
    std::vector<uint64_t> rtt;
} bench;

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}
std::vector<cl_comm_msg_t *> slow_requests;
cl_event_queue *module_queue, *cm2_queue, *hb_queue;
void *raw_sync_key;
bool heartbeat_on = false;
uint32_t hb_seq = 0;

void out(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string text_of(const void *data, uint32_t len)
{
    std::string s(static_cast<const char *>(data ? data : ""), data ? len : 0);
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::vector<uint32_t> parse_ids(const std::string &s)
{
    std::vector<uint32_t> ids;
    if (s == "all")
        return ids;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        ids.push_back(uint32_t(strtoul(item.c_str(), nullptr, 10)));
    return ids;
}

void bench_send()
{
    bench.sent = now_us();
    int rc = cl_comm_send_e(1, bench.port, bench.ids.empty() ? nullptr : bench.ids.data(), uint32_t(bench.ids.size()),
                            bench.data.data(), uint32_t(bench.data.size()), 0, 0x02, nullptr, module_queue);
    if (rc != 0) {
        bench.active = false;
        out("BENCH-ERROR " + std::to_string(rc));
    }
}

void slow_reply(const char *, void *)
{
    for (cl_comm_msg_t *m : slow_requests) {
        std::string answer = "late reply from " + std::to_string(local_id);
        out("LATE-REPLY rc " + std::to_string(cl_comm_reply(m, answer.c_str(), uint32_t(answer.size() + 1))));
        cl_comm_free(&m, 1);
    }
    slow_requests.clear();
}

void module_handler(cl_event *e)
{
    int type = cl_get_event_type(e);
    if (type == CL_SYNC_EVENT) {
        auto *r = static_cast<cl_sync_req *>(cl_get_event(e));
        out("SYNCED " + std::to_string(r->incarnation) + " " + std::to_string(r->activity) + " " +
            std::to_string(r->step) + " " + std::to_string(r->result) + " at " + std::to_string(now_us()));
    } else if (type == CL_REMOTE_REPLY_EVENT && static_cast<cl_comm_replies *>(cl_get_event(e))->key == raw_sync_key &&
               raw_sync_key != nullptr) {
        auto *r = static_cast<cl_comm_replies *>(cl_get_event(e));
        cl_sync_msg m{};
        if (r->num_replies == 1 && cl_sync_msg_decode(r->replies[0].data, r->replies[0].data_length, &m) == 0)
            out("RAWSYNC " + std::to_string(m.words[1]));
        else
            out("RAWSYNC none " + std::to_string(r->status));
    } else if (type == CL_REMOTE_MSG_EVENT &&
               (nack_ports.count(static_cast<cl_comm_msg_t *>(cl_get_event(e))->port_id) ||
                hex_ports.count(static_cast<cl_comm_msg_t *>(cl_get_event(e))->port_id))) {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        if (nack_ports.count(m->port_id)) {
            out("NACK rc " + std::to_string(cl_send_nack(m, CL_NACK_REFUSED, 0, nullptr, 0)));
        } else {
            std::string hex;
            char b[4];
            for (uint32_t i = 0; i < m->data_length; i++) {
                snprintf(b, sizeof b, "%02x", static_cast<const uint8_t *>(m->data)[i]);
                hex += b;
            }
            out("HEX " + std::to_string(m->node_id) + " " + std::to_string(m->data_length) + " " + hex);
        }
    } else if (type == CL_REMOTE_MSG_EVENT) {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        if (!echo_ports.count(m->port_id))
            out("REQUEST " + std::to_string(m->node_id) + " " + std::to_string(m->port_id) + " " +
            text_of(m->data, m->data_length));
        if (slow_ports.count(m->port_id)) {
            cl_set_event(e, nullptr, nullptr);
            slow_requests.push_back(m);
            cl_timer2_start("tool slow reply", 2000000, slow_reply, nullptr);
        } else if (echo_ports.count(m->port_id)) {
            cl_comm_reply(m, m->data, m->data_length);
        } else if (!silent_ports.count(m->port_id)) {
            std::string answer = "reply from " + std::to_string(local_id);
            cl_comm_reply(m, answer.c_str(), uint32_t(answer.size() + 1));
        }
    } else if (type == CL_REMOTE_REPLY_EVENT && bench.active) {
        bench.rtt.push_back(now_us() - bench.sent);
        if (--bench.left > 0) {
            bench_send();
        } else {
            bench.active = false;
            std::sort(bench.rtt.begin(), bench.rtt.end());
            size_t n = bench.rtt.size();
            out("BENCH " + std::to_string(n) + " p50 " + std::to_string(bench.rtt[n / 2]) + " p99 " +
                std::to_string(bench.rtt[std::min(n - 1, n * 99 / 100)]) + " total " +
                std::to_string(now_us() - bench.started));
        }
    } else if (type == CL_REMOTE_REPLY_EVENT) {
        auto *r = static_cast<cl_comm_replies *>(cl_get_event(e));
        std::string line = "REPLIES " + std::to_string(r->status) + " " + std::to_string(r->num_replies);
        for (uint32_t i = 0; i < r->num_replies; i++)
            line += " " + std::to_string(r->replies[i].node_id) + ":" + std::to_string(r->replies[i].status) + ":" +
                    text_of(r->replies[i].data, r->replies[i].data_length);
        out(line);
    }
    cl_delete_event(e);
}

void cm2_handler(cl_event *e)
{
    int type = cl_get_event_type(e);
    if (type == CL_GMSG_STATE_EVENT) {
        auto *s = static_cast<gmsg_state *>(cl_get_event(e));
        std::string line = std::string("STATE ") + gmsg_transport_state_name(s->transport_state) + " " +
                           std::to_string(s->incarnation);
        for (uint32_t i = 0; i < s->num_members; i++)
            line += " " + std::to_string(s->members[i]);
        out(line);
        if (s->transport_state == GMSG_TRANSPORT_READY)
            out("READY-AT " + std::to_string(s->incarnation) + " " + std::to_string(now_us()));
    } else if (type == CL_GMSG_REQUEST_EVENT) {
        auto *r = static_cast<gmsg_request *>(cl_get_event(e));
        out("CM2 " + std::to_string(r->sender) + " " + text_of(r->data, r->data_length));
    }
    cl_delete_event(e);
}

void hb_handler(cl_event *e)
{
    cl_delete_event(e);
}

void heartbeat(const char *, void *)
{
    if (!heartbeat_on)
        return;
    uint8_t data[40] = {};
    hm_put_be32(data + 32, ++hb_seq);
    cl_gmsg_send_udp(GMSG_PORT_HEARTBEAT, nullptr, 0, data, sizeof data, nullptr);
    cl_timer2_start("tool heartbeat", 1000000, heartbeat, nullptr);
}

// ---- daemon modules

std::vector<std::pair<uint32_t, std::string>> cluster_nodes;

int node_summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    memset(c, 0, sizeof *c);
    c->id = 77;
    c->name = hm_strdup("toolcluster");
    cl_list_init(&c->nodes);
    for (auto &[id, name] : cluster_nodes) {
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = id;
        n->name = hm_strdup(name.c_str());
        cl_list_init(&n->addresses);
    }
    *out = c;
    return 0;
}

void start_modules(const std::string &spec)
{
    std::stringstream ss(spec);
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t colon = item.find(':');
        cluster_nodes.push_back({uint32_t(strtoul(item.c_str(), nullptr, 10)), item.substr(colon + 1)});
    }
    clm_local_summary_hook = node_summary;
    bc_local_node_id = local_id;
    st_init();
    st_create(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME);
    cld_kill_hooks.lookup_package = [](const char *, char **log_file) {
        *log_file = nullptr;
        return ENOENT;
    };
    cld_kill_init();
    cl_sync_init();
    for (auto &row : cl_log_modules)
        for (auto &levels : row)
            levels = 0x7f;
    cl_rlog_init(nullptr);
    out("MODULES");
}

// The cluster status as membership publishes it: the global part with
// incarnation and cluster id, one item per configured node.
void publish_status(uint32_t incarnation, const std::set<uint32_t> &up, uint32_t coordinator)
{
    const uint32_t global_size = CL_COM_CS_CLUSTER_NAME + 32, item_size = CL_COM_CS_NODE_NAME + 39;
    void *pt = alloc_passthru(global_size, uint32_t(cluster_nodes.size()), item_size);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + CL_COM_CS_INCARNATION, incarnation);
    hm_put_be32(g + CL_COM_CS_CLUSTER_ID, 77);
    hm_put_be32(g + CL_SYNC_CS_COORDINATOR, coordinator);
    strcpy(reinterpret_cast<char *>(g + CL_COM_CS_CLUSTER_NAME), "toolcluster");
    for (size_t i = 0; i < cluster_nodes.size(); i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, uint32_t(i)));
        hm_put_be32(it + CL_COM_CS_NODE_ID, cluster_nodes[i].first);
        hm_put_be32(it + CL_COM_CS_STATUS, up.count(cluster_nodes[i].first) ? 1 : 0);
        snprintf(reinterpret_cast<char *>(it + CL_COM_CS_NODE_NAME), 39, "%s", cluster_nodes[i].second.c_str());
    }
    int rc = st_set_status(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
    out("STATUS rc " + std::to_string(rc));
}

void arm(unsigned secs)
{
    cl_kepd_set_safety_on();
    tsb now;
    cl_kepd_query_current_time(&now);
    tsb d = tsb_add_ticks(now, tsb_usec_to_ticks(uint64_t(secs) * 1000000));
    out("ARM rc " + std::to_string(cl_kepd_enable_safety_time(d.tsb_hi, d.tsb_low)));
}

std::string rest_of(std::stringstream &ss)
{
    std::string text;
    std::getline(ss, text);
    if (!text.empty() && text[0] == ' ')
        text.erase(0, 1);
    return text;
}

// ---- the command relay's local clients

hmtest::LocalClients *relay_clients;
std::map<uint32_t, std::string> client_modes;

std::string hex_of(const std::vector<uint8_t> &b)
{
    std::string hex;
    char x[4];
    for (uint8_t c : b) {
        snprintf(x, sizeof x, "%02x", c);
        hex += x;
    }
    return hex;
}

struct relay_bench_run {
    bool active = false;
    uint32_t port = 0;
    int32_t id = 0;
    std::vector<uint32_t> ids;
    std::string payload;
    int left = 0;
    uint64_t sent = 0;
    std::vector<uint64_t> rtt;
} relay_bench;

void relay_bench_send()
{
    relay_bench.sent = now_us();
    relay_clients->send(relay_bench.port,
                        hmtest::relay_request_msg(relay_bench.id, CL_COMMSRV_ANSWER_AS_REPLY, 0, relay_bench.ids,
                                                  relay_bench.payload),
                        1);
}

void client_received(size_t i)
{
    const hmtest::LocalOut &o = relay_clients->out()[i];
    if (relay_bench.active && o.port == relay_bench.port && o.as_reply) {
        relay_bench.rtt.push_back(now_us() - relay_bench.sent);
        if (--relay_bench.left > 0) {
            relay_bench_send();
            return;
        }
        relay_bench.active = false;
        std::sort(relay_bench.rtt.begin(), relay_bench.rtt.end());
        size_t n = relay_bench.rtt.size();
        out("LBENCH " + std::to_string(n) + " p50 " + std::to_string(relay_bench.rtt[n / 2]) + " p99 " +
            std::to_string(relay_bench.rtt[std::min(n - 1, n * 99 / 100)]));
        return;
    }
    std::string line = "LOCAL " + std::to_string(o.port) + (o.as_reply ? " reply " : " msg ");
    const std::vector<uint8_t> &b = o.bytes;
    uint32_t op = b.size() >= 4 ? hm_get_be32(b.data()) : 0;
    if (op == CL_COMMSRV_BIND_ACK && b.size() == 12) {
        out(line + "ACK " + std::to_string(int32_t(hm_get_be32(b.data() + 4))) + " " +
            std::to_string(hm_get_be32(b.data() + 8)));
    } else if (op == CL_COMMSRV_DELIVERY && b.size() >= 24 && hm_get_be32(b.data() + 20) <= b.size() - 24) {
        int32_t id = int32_t(hm_get_be32(b.data() + 4));
        std::string payload(b.begin() + 24, b.begin() + 24 + hm_get_be32(b.data() + 20));
        out(line + "DELIVERY " + std::to_string(id) + " " + std::to_string(hm_get_be32(b.data() + 12)) + " " +
            payload + " " + (o.wants_reply ? "1" : "0"));
        const std::string &mode = client_modes[o.port];
        if (!o.wants_reply || mode == "silent")
            return;
        if (mode == "op7")
            relay_clients->answer(i, hmtest::relay_reply_msg(7, id, "odd"));
        else
            relay_clients->answer(i, hmtest::relay_reply_msg(CL_COMMSRV_DELIVERY_REPLY, id,
                                                             "from " + std::to_string(local_id) + ":" + payload));
    } else if (hmtest::RelayAnswer a = hmtest::read_answer(b); a.ok) {
        line += "ANSWER " + std::to_string(a.relay_id) + " " + std::to_string(a.tag) + " " + std::to_string(a.status) +
                " " + std::to_string(a.entries.size());
        for (auto &e : a.entries)
            line += " " + std::to_string(e.node) + ":" + std::to_string(e.status) + ":" + e.payload;
        out(line);
    } else {
        out(line + "OTHER " + hex_of(b));
    }
}

void relay_command(const std::string &verb, std::stringstream &ss)
{
    uint32_t port = 0;
    ss >> port;
    if (verb == "lbind") {
        int32_t id;
        std::string how;
        ss >> id >> how;
        bool reply = how == "reply";
        relay_clients->send(port, hmtest::relay_bind_msg(id, reply ? CL_COMMSRV_BIND_REPLY : 0), reply ? 1 : 0);
    } else if (verb == "lreq") {
        int32_t id;
        std::string flags, ids_text;
        uint32_t tag, timeout;
        ss >> id >> flags >> tag >> timeout >> ids_text;
        uint32_t f = uint32_t(strtoul(flags.c_str(), nullptr, 16));
        relay_clients->send(port, hmtest::relay_request_msg(id, f, tag, parse_ids(ids_text), rest_of(ss), timeout),
                            (f & CL_COMMSRV_ANSWER_AS_REPLY) ? 1 : 0);
    } else if (verb == "lraw") {
        std::string hex;
        ss >> hex;
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        relay_clients->send(port, b, 1);
    } else if (verb == "lmode") {
        ss >> client_modes[port];
    } else if (verb == "lclose") {
        relay_clients->close(port);
    } else if (verb == "lbench") {
        std::string ids_text;
        size_t size = 0;
        relay_bench = relay_bench_run{};
        ss >> relay_bench.id >> ids_text >> relay_bench.left >> size;
        relay_bench.port = port;
        relay_bench.ids = parse_ids(ids_text);
        relay_bench.payload.assign(size, 'r');
        relay_bench.active = relay_bench.left > 0;
        if (relay_bench.active)
            relay_bench_send();
    }
}

void configure(const char *path)
{
    yo *cfg = nullptr;
    if (yo_read_file(path, &cfg) != 0 || !cfg) {
        out(std::string("CONFIG-ERROR ") + path);
        return;
    }
    cl_gmsg_configure(cfg, local_id, nullptr);
    yo_delete(&cfg);
}

void command(const std::string &line)
{
    std::stringstream ss(line);
    std::string verb;
    ss >> verb;
    if (verb == "members") {
        uint32_t inc;
        ss >> inc;
        std::vector<uint32_t> ids;
        uint32_t id;
        while (ss >> id)
            ids.push_back(id);
        cl_gmsg_set_members(inc, ids.data(), uint32_t(ids.size()), nullptr);
    } else if (verb == "bind") {
        uint32_t port;
        std::string mode;
        ss >> port >> mode;
        if (mode == "silent")
            silent_ports.insert(port);
        if (mode == "slow")
            slow_ports.insert(port);
        if (mode == "echo")
            echo_ports.insert(port);
        if (mode == "nack")
            nack_ports.insert(port);
        if (mode == "hex")
            hex_ports.insert(port);
        cl_comm_bind_e(1, port, module_queue);
    } else if (verb == "send") {
        uint32_t port, timeout;
        std::string flags, ids_text, text;
        ss >> port >> flags >> timeout >> ids_text;
        std::getline(ss, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        std::vector<uint32_t> ids = parse_ids(ids_text);
        uint32_t f = uint32_t(strtoul(flags.c_str(), nullptr, 16));
        int rc = cl_comm_send_e(1, port, ids.empty() ? nullptr : ids.data(), uint32_t(ids.size()), text.c_str(),
                                uint32_t(text.size() + 1), timeout, f, nullptr, (f & CL_COMM_NO_REPLY) ? nullptr : module_queue);
        out("SEND rc " + std::to_string(rc));
    } else if (verb == "bench") {
        size_t size;
        std::string ids_text;
        ss >> bench.port >> size >> bench.count >> ids_text;
        bench.ids = parse_ids(ids_text);
        bench.data.assign(size, 0x5a);
        bench.left = bench.count;
        bench.rtt.clear();
        bench.active = true;
        bench.started = now_us();
        bench_send();
    } else if (verb == "udp") {
        uint32_t port;
        std::string ids_text, text;
        ss >> port >> ids_text >> text;
        std::vector<uint32_t> ids = parse_ids(ids_text);
        int rc = cl_gmsg_send_udp(port, ids.empty() ? nullptr : ids.data(), uint32_t(ids.size()), text.c_str(),
                                  uint32_t(text.size() + 1), nullptr);
        out("UDP rc " + std::to_string(rc == 0 ? 0 : errno));
    } else if (verb == "heartbeat") {
        std::string mode;
        ss >> mode;
        heartbeat_on = mode == "on";
        if (heartbeat_on)
            heartbeat(nullptr, nullptr);
    } else if (verb == "reconfigure") {
        std::string path;
        ss >> path;
        configure(path.c_str());
    } else if (verb == "test_reconnect") {
        cl_gmsg_test_reconnect(nullptr);
    } else if (verb == "dump") {
        gmsg_dump(nullptr);
    } else if (verb == "shutdown") {
        cl_comm_shutdown(nullptr, nullptr, nullptr);
        out("SHUTDOWN");
    } else if (verb == "modules") {
        std::string spec;
        ss >> spec;
        start_modules(spec);
    } else if (verb == "status") {
        uint32_t inc;
        std::string ids_text;
        ss >> inc >> ids_text;
        std::set<uint32_t> up;
        for (uint32_t id : parse_ids(ids_text == "none" ? "" : ids_text))
            up.insert(id);
        uint32_t coordinator = up.empty() ? 0 : *up.begin();
        ss >> coordinator;
        publish_status(inc, up, coordinator);
    } else if (verb == "sync") {
        uint32_t inc;
        int32_t act, step;
        ss >> inc >> act >> step;
        uint64_t at = now_us();
        int rc = cl_sync_e(77, inc, act, step, nullptr, module_queue);
        out("SYNC rc " + std::to_string(rc) + " at " + std::to_string(at));
    } else if (verb == "syncraw") {
        uint32_t to;
        cl_sync_msg q{};
        q.words[0] = CL_SYNC_REQUEST;
        ss >> to >> q.words[1] >> q.words[2] >> q.words[3];
        int32_t step;
        ss >> step;
        q.words[4] = uint32_t(step);
        uint8_t buf[CL_SYNC_MSG_LEN];
        cl_sync_msg_encode(&q, buf);
        static char raw_key;
        int rc = cl_comm_send_e(1, CL_SYNC_REMOTE_PORT, &to, 1, buf, sizeof buf, 0, CL_COMM_INCLUDE_LOCAL, &raw_key,
                                module_queue);
        if (rc != 0)
            out("RAWSYNC send " + std::to_string(rc));
        raw_sync_key = &raw_key;
    } else if (verb == "rlog") {
        int level;
        ss >> level;
        std::string text = rest_of(ss);
        cl_rlog(CL_LOG_ACTION | level, CL_MOD_UTL, "%s\n", text.c_str());
    } else if (verb == "rlogburst") {
        int lines = 0;
        ss >> lines;
        uint64_t start = now_us();
        auto burst = [lines] {
            for (int i = 0; i < lines; i++)
                cl_rlog(CL_LOG_ACTION | 1, CL_MOD_UTL, "burst line %d\n", i);
        };
        std::thread t1(burst), t2(burst);
        t1.join();
        t2.join();
        out("RLOGBURST " + std::to_string(2 * lines) + " " + std::to_string(now_us() - start));
    } else if (verb == "rlogmask") {
        int levels;
        ss >> levels;
        cl_log_modules[CL_MOD_UTL][CL_LOG_CATEGORY_INDEX(CL_LOG_ACTION)] = uint16_t(levels);
    } else if (verb == "rlograw") {
        uint32_t to, off, len;
        ss >> to >> off >> len;
        std::string text = rest_of(ss);
        std::vector<uint8_t> rec(CL_RLOG_HEADER_LEN + text.size() + 1, 0);
        hm_put_be32(rec.data(), CL_LOG_ACTION | 0);
        hm_put_be32(rec.data() + 4, CL_MOD_UTL);
        hm_put_be32(rec.data() + 8, off);
        hm_put_be32(rec.data() + 12, len);
        memcpy(rec.data() + CL_RLOG_HEADER_LEN, text.c_str(), text.size());
        out("RLOGRAW rc " + std::to_string(cl_comm_send(1, CL_RLOG_REMOTE_PORT, &to, 1, rec.data(),
                                                        uint32_t(rec.size()), CL_COMM_NO_REPLY, nullptr)));
    } else if (verb == "synctimeout") {
        ss >> cl_sync_step_timeout_usec;
    } else if (verb == "arm") {
        unsigned secs;
        ss >> secs;
        arm(secs);
    } else if (verb == "kill") {
        uint32_t id;
        int core;
        ss >> id >> core;
        std::string reason = rest_of(ss);
        out("KILL rc " + std::to_string(cld_kill(id, core, reason.c_str())));
    } else if (verb == "cfs") {
        int on;
        ss >> on;
        static int found;
        found = on;
        cld_kill_hooks.lookup_package = [](const char *, char **log_file) {
            *log_file = nullptr;
            return found ? 0 : ENOENT;
        };
    } else if (verb == "killmsg") {
        std::string ids_text;
        uint32_t sender;
        int core;
        ss >> ids_text >> sender >> core;
        std::string reason = rest_of(ss);
        uint8_t m[CLD_KILL_MSG_LEN];
        cld_kill_msg_encode(sender, core, reason.c_str(), m);
        std::vector<uint32_t> ids = parse_ids(ids_text);
        int rc = cl_gmsg_send_udp(GMSG_PORT_KILL, ids.empty() ? nullptr : ids.data(), uint32_t(ids.size()), m,
                                  sizeof m, nullptr);
        out("UDP rc " + std::to_string(rc));
    } else if (verb == "failfast") {
        cld_kill_hooks.quiescence_timeout = [] { return 20000000u; };
        cld_kill_failfast(rest_of(ss).c_str());
    } else if (verb == "relay") {
        relay_clients = new hmtest::LocalClients;
        relay_clients->on_out = client_received;
        cl_commsrv_init();
        out("RELAY");
    } else if (relay_clients != nullptr && verb.size() > 1 && verb[0] == 'l' &&
               (verb == "lbind" || verb == "lreq" || verb == "lraw" || verb == "lmode" || verb == "lclose" ||
                verb == "lbench")) {
        relay_command(verb, ss);
    } else if (verb == "quit") {
        cl_select_stop(nullptr, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: gmsg_node <local id> <config> <command fifo> <log file>\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    local_id = uint32_t(strtoul(argv[1], nullptr, 10));
    const char *level = getenv("GMSG_TOOL_LOG_LEVEL");
    clog_global_max_level = level ? atoi(level) : 3;
    cl_flog_global_setup(argv[4]);

    cl_event_init();
    cl_timer2_init(-1, 0);
    cl_msg_init(0, nullptr);

    module_queue = cl_create_event_queue("test module", module_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    cm2_queue = cl_create_event_queue("test cm2", cm2_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    hb_queue = cl_create_event_queue("test heartbeats", hb_handler, CL_EVENT_QUEUE_HI_PRIORITY);

    cl_comm_set_version(CL_CM2);
    cl_comm_init(CL_CM2, 0);
    cl_gmsg_init(nullptr);
    cl_gmsg_bind(GMSG_PORT_CM2, "hxcored cm2", cm2_queue, nullptr, nullptr);
    cl_gmsg_state_subscribe(cm2_queue, nullptr, nullptr);
    configure(argv[2]);
    cl_gmsg_bind(GMSG_PORT_HEARTBEAT, "cm2", hb_queue, nullptr, nullptr);

    if (!fifo.open(argv[3], command))
        return 1;
    out("READY-TO-TEST");
    cl_select_loop();
    if (relay_clients != nullptr) {
        // The clients go away with the program: deliveries they still owe
        // end as closed ports, so the relay frees what it kept for them.
        for (size_t i : relay_clients->owed())
            relay_clients->close(relay_clients->out()[i].port);
        for (int n = 0; n < 100 && cl_deliver_events() != 0; n++) {
        }
        cl_deliver_events();
    }
    fifo.close();
    cl_gmsg_shutdown(nullptr);
    cl_timer2_shutdown();
    delete relay_clients;
    if (!cluster_nodes.empty()) {
        st_shutdown();
        cl_rlog_reset_for_test();
    }
    out("EXIT");
    return 0;
}
