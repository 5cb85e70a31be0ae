// Feeds arbitrary bodies to the receive path of a three-member group
// messaging instance (local member 3 on loopback): as datagrams on the
// local datagram route, from a member's address or a stranger's, and as
// messages on an established TCP route of member 1. Nothing may crash,
// leak, read outside the body or stop the process.
//
// Input: byte 0 chooses the path (bit 0: TCP) and, for datagrams, the
// source (bits 1-2); byte 1 seeds member 1's sequence state; the rest is
// the body.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <mutex>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

cl_event_queue *port_queue;
int peer_fd = -1;

void add_member(yo *list, const char *name, uint32_t id, const char *addr, const char *port)
{
    yo *m = yo_map_create();
    yo_list_append(list, m);
    yo_set_string(m, "name", name);
    yo_set_ubit32(m, "id", id);
    yo *addrs = yo_map_set(m, "ip_addresses", yo_list_create());
    yo *a = yo_map_create();
    yo_list_append(addrs, a);
    yo_map_set(a, "name", yo_string_create(addr));
    yo_set_string(a, "ip_port", port);
    yo_set_int(a, "route", 1);
}

// At exit, before the leak check: the registrations group messaging made
// in process-wide tables go with it.
void teardown()
{
    cl_gmsg_shutdown(nullptr);
    cl_delete_event_queue(port_queue);
    cl_timer2_shutdown();
    if (peer_fd >= 0)
        close(peer_fd);
}

void setup()
{
    hm_thread_set_threaded(1);
    cl_event_init();
    cl_msg_init(0, nullptr);
    cl_timer2_init(-1, 0);
    char host[256] = "";
    hm_gethostname(host, sizeof host);
    yo *root = yo_map_create();
    yo *list = yo_map_set(root, "members", yo_list_create());
    add_member(list, "peer1", 1, "127.0.0.2/8", "5300");
    add_member(list, "peer2", 2, "127.0.0.3/8", "5300");
    add_member(list, host, 3, "127.0.0.1/8", "0");
    cl_gmsg_init(nullptr);
    cl_gmsg_configure(root, 3, nullptr);
    yo_delete(&root);
    port_queue = cl_create_event_queue("fuzz port", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
    for (uint32_t p : {2u, 3u, 20u})
        cl_gmsg_bind(p, "fuzz", port_queue, nullptr, nullptr);
    atexit(teardown);
}

gmsg_route *route_of(uint32_t id, int type)
{
    gmsg_member *m = gmsg_lookup_member(gmsg_current_config, id);
    for (auto &r : m->routes)
        if (r->type == type)
            return r.get();
    return nullptr;
}

// Member 1's TCP route, READY over a fresh socket pair when it was closed.
gmsg_route *tcp_route()
{
    gmsg_route *r = route_of(1, GMSG_TCP);
    if (r->s.fd < 0) {
        if (peer_fd >= 0)
            close(peer_fd);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return nullptr;
        cl_msg_tcp_post_accept(sv[0], nullptr);
        r->s.fd = sv[0];
        peer_fd = sv[1];
        gmsg_watch_read(r);
    }
    r->s.socket_state = GMSG_SOCKET_READY;
    r->paused = false;
    r->member->s.state = GMSG_MEMBER_READY;
    return r;
}

void drain()
{
    while (cl_event *e = cl_first_event(port_queue)) {
        cl_remove_event(port_queue, e);
        cl_delete_event(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (setup(), true);
    (void)once;
    if (size < 2)
        return 0;
    uint8_t mode = data[0], seq = data[1];
    void *body = malloc(size - 2 ? size - 2 : 1);
    memcpy(body, data + 2, size - 2);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5300);
    static const char *const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.1", "10.1.2.3"};
    inet_pton(AF_INET, sources[(mode >> 1) & 3], &from.sin_addr);
    {
        std::lock_guard<gmsg_mutex> g(gmsg_lock);
        gmsg_member *m1 = gmsg_lookup_member(gmsg_current_config, 1);
        m1->instance = seq & 1 ? 0 : 1000;
        m1->udp_received_id = seq >> 4;
        m1->tcp_received_id = seq >> 4;
        m1->s.state = seq & 2 ? GMSG_MEMBER_EXPECTED : GMSG_MEMBER_CONFIGURED;
        if (mode & 1) {
            gmsg_route *r = tcp_route();
            if (r)
                gmsg_process_message(r, body, uint32_t(size - 2), nullptr, nullptr);
            else
                free(body);
        } else {
            gmsg_process_message(route_of(3, GMSG_UDP), body, uint32_t(size - 2),
                                 reinterpret_cast<sockaddr *>(&from), nullptr);
        }
    }
    drain();
    return 0;
}
