// Runs the status proxy in a program of its own on a harness node, in
// place of the daemons that will host it, and prints one line per slot
// call (with the proxy's state after each step).
//
//   proxy_host NAME FLAGS SCOPE [relay] [hold=PATH]
//   proxy_host --notice CLUSTER_ID CLUSTER NODE
//
// The second form sends a configuration-change notice through the node's
// configuration daemon (a cluster log whose last line is the notice) and
// ends: 0 when the daemon took it.
//
// "relay" gives it the relay daemon's metrics-daemon control: slot 4 is
// the cluster event handler and slots 15-17 the start, stop and move. The
// control starts the metrics daemon without waiting for it: children are
// reaped by ignoring SIGCHLD. "hold=PATH" holds the proxy's start between
// its load of the configuration and the registration of its change
// callback: it prints "held" there and goes on once PATH exists (at most
// 120 s), printing "released". "ready state N" comes with the services of
// the record the proxy serves then, and a ";". Ends on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "clanalytics/clanalytics.h"
#include "cmdutils/hxp_private.h"
#include "cmdutils/hxp_proxy.h"
#include <arpa/inet.h>
#include <errno.h>

#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_rexec.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/yo.h"
#include "e2e/support/proxy_log.h"

namespace {

std::set<int> fds;
volatile sig_atomic_t stop = 0;
bool relay = false;
std::string hold_path;

void out(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string local_name(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (n->flags & CF_NODE_LOCAL)
            return n->node.node_name;
    return "?";
}

void add_fd(int fd)
{
    fds.insert(fd);
    out("slot 0 " + std::to_string(fd));
}
void remove_fd(int fd)
{
    fds.erase(fd);
    out("slot 1 " + std::to_string(fd));
}
void node_stopped(int zero) { out("slot 2 " + std::to_string(zero)); }
void config_event(int code, cl *, cl *) { out("slot 3 " + std::to_string(code)); }
void cluster_event(int kind, cl *previous, cl *current)
{
    cl *c = current != nullptr ? current : previous;
    out("slot 4 " + std::to_string(kind) + " coordinator " +
        std::to_string(c != nullptr ? c->coordinator_id : 0) + " on " + (c != nullptr ? local_name(c) : "?"));
    if (relay)
        cluster_event_handler(kind, previous, current);
}
void node_change(int code, cl *, cl *, cf_node *, cf_node *n)
{
    out("slot 5 " + std::to_string(code) + " " + n->node.node_name);
}
void pkg_change(int code, cl *, cl *, pkg *, pkg *n)
{
    out("slot 7 " + std::to_string(code) + " " + n->pkg.pkg_name);
}
const char *text_of(yo *map, const char *key)
{
    yo *v = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return v != nullptr && yo_is_string(v) ? yo_string_get(v) : "?";
}

// The services a package's attribute list names, with their restart
// settings: " PKG/SERVICE=RESTART" each.
std::string services_of(pkg *p)
{
    std::string line;
    yo *list = p->attributes != nullptr && yo_is_map(p->attributes) ? yo_map_get(p->attributes, "service_name")
                                                                     : nullptr;
    if (list == nullptr || !yo_is_list(list))
        return line;
    for (cl_list2_element *el = yo_get_list(list)->first; el != nullptr; el = el->next) {
        yo *m = static_cast<yo *>(el->data);
        line += std::string(" ") + p->pkg.pkg_name + "/" + text_of(m, "service_name") + "=" +
                text_of(m, "service_restart");
    }
    return line;
}

// The loaded record's local node with what the node layer says of it,
// then the packages' services.
void loaded(cl *c)
{
    std::string line = "slot 13 " + local_name(c);
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (n->flags & CF_NODE_LOCAL)
            line += std::string(" release ") + n->hm_version + " os " + n->os_release;
    for (pkg *p : cf_each<pkg>(c->pkgs))
        line += services_of(p);
    out(line);
}
void log_request(const char *text) { out(std::string("slot 14 ") + text); }
void hold()
{
    out("held");
    for (int i = 0; i < 1200 && access(hold_path.c_str(), F_OK) != 0; i++)
        usleep(100000);
    out("released");
}
void on_term(int) { stop = 1; }

int send_notice(uint32_t id, const char *cluster, const char *node)
{
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("proxy_host", nullptr) != 0)
        return 90;
    cf_fullhostname_init(nullptr);
    cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    c->cluster.cluster_id = htonl(id);
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", cluster);
    auto *n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(1);
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node);
    cl_com_handle *h = cf_private_get_cluster_handle2(c, nullptr, 0, 0, nullptr);
    int rc = h != nullptr ? cf_private_init_cluster_log(c, nullptr, nullptr) : -1;
    cf_cluster_log_add(c, "%s", "a change for the proxies");
    if (rc == 0)
        rc = cf_private_cluster_log(h, c, 1, nullptr);
    if (rc != 0)
        fprintf(stderr, "notice not sent: %s\n", strerror(errno));
    if (h != nullptr)
        cl_com_close_cluster(h);
    cf_destroy_cluster(&c);
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--notice") == 0)
        return send_notice(uint32_t(strtoul(argv[2], nullptr, 10)), argv[3], argv[4]);
    if (argc < 4) {
        fprintf(stderr, "usage: proxy_host NAME FLAGS SCOPE [relay]\n");
        return 2;
    }
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "relay") == 0)
            relay = true;
        else if (strncmp(argv[i], "hold=", 5) == 0)
            hold_path = argv[i] + 5;
    }
    if (!hold_path.empty()) {
        hxp_env env{};
        env.before_config_callback = hold;
        hxp_set_env(&env);
    }
    hmtest::proxy_log_to(stdout);
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    if (relay)
        signal(SIGCHLD, SIG_IGN);
    hxp_callbacks cb{};
    cb.add_fd = add_fd;
    cb.remove_fd = remove_fd;
    cb.node_stopped = node_stopped;
    cb.config_event = config_event;
    cb.cluster_event = cluster_event;
    cb.node_change = node_change;
    cb.pkg_change = pkg_change;
    cb.config_loaded = loaded;
    cb.log_request = log_request;
    if (relay) {
        cb.start_analytics = start_analytics_daemon_handler;
        cb.stop_analytics = stop_analytics_daemon_handler;
        cb.restart_analytics = restart_analytics_daemon_handler;
    }
    if (hxp_init(argv[1], &cb, int(strtol(argv[2], nullptr, 0)), uint32_t(strtoul(argv[3], nullptr, 0)), 0,
                 nullptr) != 0)
        return 1;
    int state = hxp_get_current_state();
    std::string served;
    if (cl *c = hxp_get_current_cluster())
        for (pkg *p : cf_each<pkg>(c->pkgs))
            served += services_of(p);
    out("ready state " + std::to_string(state) + served + ";");
    while (!stop) {
        struct pollfd p[4];
        int n = 0;
        for (int fd : fds)
            if (n < 4)
                p[n++] = {fd, POLLIN, 0};
        if (poll(p, nfds_t(n), 200) <= 0)
            continue;
        for (int i = 0; i < n; i++)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                hxp_fd_handler(p[i].fd);
        if (hxp_get_current_state() != state) {
            state = hxp_get_current_state();
            out("state " + std::to_string(state));
        }
    }
    hxp_shutdown();
    out("ended");
    return 0;
}
