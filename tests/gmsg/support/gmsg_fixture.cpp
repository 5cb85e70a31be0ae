#include "gmsg/support/gmsg_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace hmtest {

yo *gmsg_config_yo(const std::vector<GmsgMember> &members)
{
    char host[256] = "";
    hm_gethostname(host, sizeof host);
    yo *root = yo_map_create();
    yo *list = yo_map_set(root, "members", yo_list_create());
    for (const auto &m : members) {
        yo *map = yo_map_create();
        yo_list_append(list, map);
        yo_set_string(map, "name", m.name.empty() ? host : m.name.c_str());
        yo_set_ubit32(map, "id", m.id);
        yo *addrs = yo_map_set(map, "ip_addresses", yo_list_create());
        for (const auto &a : m.addrs) {
            yo *am = yo_map_create();
            yo_list_append(addrs, am);
            yo_map_set(am, "name", yo_string_create(a.ip.c_str()));
            if (!a.port.empty())
                yo_set_string(am, "ip_port", a.port.c_str());
            if (a.route)
                yo_set_int(am, "route", a.route);
        }
    }
    return root;
}

void gmsg_process_setup()
{
    static bool once = (hm_thread_set_threaded(1), events_init_once(), cl_msg_init(0, nullptr), true);
    (void)once;
}

static bool started = false;

void gmsg_start(const std::vector<GmsgMember> &members, uint32_t local_id)
{
    gmsg_process_setup();
    cl_timer2_init(-1, 0);
    started = true;
    cl_gmsg_init(nullptr);
    yo *cfg = gmsg_config_yo(members);
    cl_gmsg_configure(cfg, local_id, nullptr);
    yo_delete(&cfg);
}

void gmsg_stop()
{
    if (!started)
        return;
    started = false;
    cl_gmsg_shutdown(nullptr);
    cl_timer2_shutdown();
}

std::vector<uint8_t> gmsg_framed(const std::vector<uint8_t> &message)
{
    std::vector<uint8_t> out(MSG_HDR_LEN);
    msg_header mh;
    msg_header_init(&mh, uint32_t(message.size()));
    msg_header_encode(&mh, out.data());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

gmsg_header gmsg_hdr(uint32_t op, uint32_t sender, uint32_t message_id, uint32_t port, uint32_t instance)
{
    gmsg_header h{};
    h.revision = 3;
    h.version = 2;
    h.op = op;
    h.sender_id = sender;
    h.instance = instance;
    h.request_id = 77;
    h.message_id = message_id;
    h.port = port;
    h.data_offset = GMSG_HEADER_LEN;
    return h;
}

std::vector<uint8_t> gmsg_frame(gmsg_header h, const std::vector<uint8_t> &data, const std::vector<uint32_t> &dests,
                                bool raw)
{
    if (!raw) {
        h.data_length = uint32_t(data.size());
        h.num_destination_ids = uint32_t(dests.size());
        h.destination_ids_offset = dests.empty() ? 0 : uint32_t(GMSG_HEADER_LEN + data.size());
    }
    std::vector<uint8_t> out(GMSG_HEADER_LEN);
    gmsg_header_encode(&h, out.data());
    out.insert(out.end(), data.begin(), data.end());
    for (uint32_t id : dests) {
        uint8_t b[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

void gmsg_inject(gmsg_route *route, const std::vector<uint8_t> &bytes, const std::string &from_ip)
{
    void *buf = malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty())
        memcpy(buf, bytes.data(), bytes.size());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5300);
    inet_pton(AF_INET, from_ip.empty() ? "0.0.0.0" : from_ip.c_str(), &from.sin_addr);
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    gmsg_process_message(route, buf, uint32_t(bytes.size()), from_ip.empty() ? nullptr : reinterpret_cast<sockaddr *>(&from),
                         nullptr);
}

int gmsg_make_ready(gmsg_route *route)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    close(l);
    cl_msg_tcp_post_accept(s, nullptr);
    cl_msg_set_read_ahead(s, 1); // as every route's socket reads
    std::lock_guard<gmsg_mutex> g(gmsg_lock);
    route->s.fd = s;
    route->s.socket_state = GMSG_SOCKET_READY;
    route->member->s.state = GMSG_MEMBER_READY;
    gmsg_watch_read(route);
    return c;
}

gmsg_member *gmsg_member_of(uint32_t id)
{
    return gmsg_lookup_member(gmsg_current_config, id);
}

static gmsg_route *nth(uint32_t id, int type, int n)
{
    gmsg_member *m = gmsg_member_of(id);
    if (!m)
        return nullptr;
    for (auto &r : m->routes)
        if (r->type == type && n-- == 0)
            return r.get();
    return nullptr;
}

gmsg_route *gmsg_tcp_route(uint32_t id, int n)
{
    return nth(id, GMSG_TCP, n);
}

gmsg_route *gmsg_udp_route(uint32_t id, int n)
{
    return nth(id, GMSG_UDP, n);
}

} // namespace hmtest
