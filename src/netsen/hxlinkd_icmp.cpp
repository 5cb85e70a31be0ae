// Reachability probes of the network monitor (see hxlinkd_icmp.h).
#include "netsen/hxlinkd_icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "utils/msg/cl_icmp.h"
#include "utils/core/cl_select_loop.h"

namespace {

std::vector<std::unique_ptr<icmp_ip>> hxlinkd_icmp_ips;
hxlinkd_icmp_msg_fn msg_fn = nullptr;
bool registered = false;

int setup_socket(int ipv6, const char *local) { return cl_icmp_setup(ipv6, local, nullptr); }
int (*open_fn)(int, const char *) = setup_socket;

void open_socket(icmp_ip *r)
{
    r->socket = open_fn(r->ipv6, r->address.c_str());
    if (r->socket < 0) {
        NET_EXTERNAL(0, "Unable to set up socket for icmp for %s: %s.\n", r->address.c_str(), strerror(errno));
        r->socket = -1;
        return;
    }
    if (registered)
        cl_select_add_read_fd(HXLINKD_ICMP_SELECT_ID, r->socket, nullptr);
}

void close_socket(icmp_ip *r)
{
    if (r->socket < 0)
        return;
    if (registered)
        cl_select_drop_read_fd(HXLINKD_ICMP_SELECT_ID, r->socket);
    close(r->socket);
    r->socket = -1;
}

icmp_ip *find(const char *address)
{
    for (auto &r : hxlinkd_icmp_ips)
        if (r->address == address)
            return r.get();
    return nullptr;
}

void apply(uint32_t net_id, const std::string &address, int ipv6, int monitored)
{
    if (icmp_ip *r = find(address.c_str())) {
        r->expired = 0;
        if (monitored && !r->monitored && r->socket < 0)
            open_socket(r);
        else if (!monitored && r->monitored)
            close_socket(r);
        r->monitored = monitored;
        return;
    }
    NET(3, "Adding icmp ip for net id %d, ip addr %s\n", int(net_id), address.c_str());
    auto r = std::make_unique<icmp_ip>();
    r->ipv6 = ipv6;
    r->monitored = monitored;
    r->address = address;
    if (monitored)
        open_socket(r.get());
    hxlinkd_icmp_ips.push_back(std::move(r));
}

} // namespace

using namespace hxlinkd_ip_detail;

void hxlinkd_icmp_payload(uint8_t out[HXLINKD_ICMP_PAYLOAD_LEN])
{
    memset(out, 0, HXLINKD_ICMP_PAYLOAD_LEN);
    memcpy(out, "IPMON", 5);
}

int hxlinkd_icmp_init(hxlinkd_icmp_msg_fn fn)
{
    msg_fn = fn;
    if (!registered)
        registered = cl_select_add_fd_user(HXLINKD_ICMP_SELECT_ID, handle_icmp_fd, nullptr, nullptr) == 0;
    hxlinkd_icmp_update_config();
    return 0;
}

void hxlinkd_icmp_update_config(void)
{
    cl *c = sys.current_cluster();
    if (c == nullptr) {
        NET_EVENT(0, "No configuration.\n");
        sys.no_cluster();
        return;
    }
    hxlinkd_icmp_update_config_from(c);
}

void hxlinkd_icmp_update_config_from(cl *c)
{
    for (auto &r : hxlinkd_icmp_ips)
        r->expired = 1;
    cf_node *local = cf_lookup_local_node(c);
    if (local == nullptr)
        NET(0, "This node is not in the configuration.\n");
    else
        for (cf_net *net : cf_each<cf_net>(local->nets)) {
            uint32_t id = ntohl(net->net.if_id);
            if (net->net.ip_addr != 0)
                if (cf_sub_net *s = cf_lookup_sub_net(c, ntohl(net->net.subnet)))
                    apply(id, addr_text(AF_INET, &net->net.ip_addr), 0, (s->flags & CF_SUB_NET_IP_MONITOR) != 0);
            for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
                if (cf_sub_net6 *s = cf_lookup_sub_net6(c, a->subnet))
                    apply(id, addr_text(AF_INET6, a->addr), 1, (s->flags & CF_SUB_NET_IP_MONITOR) != 0);
        }
    for (size_t i = 0; i < hxlinkd_icmp_ips.size();) {
        icmp_ip *r = hxlinkd_icmp_ips[i].get();
        if (!r->expired) {
            i++;
            continue;
        }
        NET(3, "Deleting icmp ip %s.\n", r->address.c_str());
        close_socket(r);
        hxlinkd_icmp_ips.erase(hxlinkd_icmp_ips.begin() + long(i));
    }
}

void hxlinkd_icmp_set_open(int (*open)(int ipv6, const char *local))
{
    open_fn = open != nullptr ? open : setup_socket;
}

const icmp_ip *hxlinkd_icmp_lookup(const char *local) { return find(local); }

int hxlinkd_icmp_send(const char *destination, const char *local, const void *payload, size_t len)
{
    icmp_ip *r = find(local);
    if (r == nullptr) {
        NET(0, "No probe socket for local address %s.\n", local);
        return -1;
    }
    if (r->socket < 0) {
        open_socket(r);
        if (r->socket < 0)
            return -1;
    }
    int n = cl_icmp_send(r->socket, r->ipv6, destination, payload, len, nullptr);
    if (n < 0)
        NET_EXTERNAL(0, "Error sending icmp echo to %s (%d): %s.\n", destination, errno, strerror(errno));
    return n;
}

void handle_icmp_fd(int fd, void *)
{
    icmp_ip *r = nullptr;
    for (auto &x : hxlinkd_icmp_ips)
        if (x->socket == fd)
            r = x.get();
    if (r == nullptr) {
        NET(0, "Probe descriptor %d belongs to no local address; dropped.\n", fd);
        return;
    }
    char source[CL_ICMP_ADDR_TEXT] = {};
    uint8_t payload[HXLINKD_ICMP_PAYLOAD_LEN] = {};
    int reply = 0;
    if (cl_icmp_recv(fd, r->ipv6, source, &reply, payload, sizeof payload, nullptr) <= 0)
        return;
    NET(3, "Received icmp msg for %s fd %d from %s.\n", r->address.c_str(), fd, source);
    if (memcmp(payload, "IPMON", 5) != 0) {
        char id[6] = {};
        memcpy(id, payload, 5);
        for (char &ch : id)
            if (ch != '\0' && (ch < ' ' || ch > '~'))
                ch = '?';
        NET(3, "Disregard non polling message, (msgid %s).\n", id);
        return;
    }
    NET(5, "Received icmp msg type %d for %s fd %d from %s.\n", reply, r->address.c_str(), fd, source);
    if (msg_fn != nullptr)
        msg_fn(payload, reply, source, r->address.c_str());
}

void hxlinkd_icmp_shutdown(void)
{
    for (auto &r : hxlinkd_icmp_ips)
        close_socket(r.get());
    hxlinkd_icmp_ips.clear();
    if (registered)
        cl_select_drop_fd_user(HXLINKD_ICMP_SELECT_ID);
    registered = false;
    msg_fn = nullptr;
}
