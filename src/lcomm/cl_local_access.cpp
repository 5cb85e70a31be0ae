// Access requests and the root program's own connect-back (see
// cl_local_access.h).
#include "lcomm/cl_local_access.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lcomm/cl_local.h"
#include "lcomm/cl_local_conn.h"
#include "utils/core/cl_signal.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

namespace {

// Names above this length make no sense in a request; refused.
constexpr size_t NAME_MAX_LEN = 1024;

int reply_wait_s = CL_LOCAL_ACCESS_REPLY_TIMEOUT_S;
int connect_back_wait_s = CL_LOCAL_CONNECT_BACK_TIMEOUT_S;

int fail(int err)
{
    errno = err;
    return -1;
}

// The request body: fixed part, then host, user and program names.
std::vector<uint8_t> encode_request(uint32_t ip4, const uint8_t *ip6, in_port_t port,
                                    const std::string &host, const std::string &user,
                                    const std::string &program, int privilege)
{
    std::vector<uint8_t> m(LCOMM_ACCESS_FIXED_LEN + host.size() + user.size() + program.size(), 0);
    uint8_t *p = m.data();
    hm_put_be32(p + 0, LCOMM_ACCESS_OP_CONNECT);
    hm_put_be32(p + 4, LCOMM_ACCESS_VERSION);
    hm_put_be32(p + 8, LCOMM_ACCESS_VERSION);
    if (ip4 != 0)
        hm_put_be32(p + 12, ip4); // network order on the wire
    else if (ip6 != nullptr)
        memcpy(p + 48, ip6, 16);
    hm_put_be32(p + 16, port);
    hm_put_be32(p + 20, (uint32_t)privilege);
    uint32_t off = LCOMM_ACCESS_FIXED_LEN;
    const std::string *names[] = {&host, &user, &program};
    for (int i = 0; i < 3; ++i) {
        hm_put_be32(p + 24 + 8 * i, off);
        hm_put_be32(p + 28 + 8 * i, (uint32_t)names[i]->size());
        memcpy(p + off, names[i]->data(), names[i]->size());
        off += (uint32_t)names[i]->size();
    }
    return m;
}

// Closes a local connection on every path.
struct LocalConn {
    int fd = -1;
    ~LocalConn()
    {
        if (fd >= 0) {
            int e = errno;
            cl_local_cl_disconnect(fd, nullptr);
            errno = e;
        }
    }
};

} // namespace

int cl_local_request_access(uint32_t ip4, const uint8_t *ip6, in_port_t port, const char *host,
                            const char *user, const char *program, int privilege)
{
    if (privilege == 0 || user == nullptr || user[0] == 0 || program == nullptr) {
        LOC_LOG(nullptr, CL_LOG_INTERNAL_ERROR, 0,
                "Invalid access request: privilege %d, user %s, program %s.\n", privilege,
                user ? user : "(none)", program ? "given" : "(none)");
        return fail(EINVAL);
    }
    std::string h = host ? host : "", u = user, pr = program;
    if (h.size() > NAME_MAX_LEN || u.size() > NAME_MAX_LEN || pr.size() > NAME_MAX_LEN) {
        LOC_LOG(nullptr, CL_LOG_INTERNAL_ERROR, 0, "Invalid access request: name too long.\n");
        return fail(EINVAL);
    }

    LocalConn conn;
    if (cl_local_cl_connect(&conn.fd, nullptr) != 0) {
        conn.fd = -1;
        return -1;
    }
    std::vector<uint8_t> req = encode_request(ip4, ip6, port, h, u, pr, privilege);
    lcomm_msg *reply = nullptr;
    // A daemon that never answers must not hold the caller (the
    // configuration daemon relaying a request) for ever.
    struct timeval limit = {reply_wait_s, 0};
    if (cl_local_cl_send(conn.fd, LCOMM_SERVICE_ACCESS, req.data(), (uint32_t)req.size(),
                         LCOMM_OP_REQUEST, &reply, &limit, nullptr) != 0) {
        LOC_LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 3, "Error with cl_local_cl_send\n");
        return -1;
    }
    LOC_LOG(nullptr, CL_LOG_EVENT, 3, "Successfully sent the lcomm_access_request to hxcored\n");
    uint32_t status = 0, error = 0;
    bool whole = reply->data_length >= LCOMM_ACCESS_REPLY_LEN;
    if (whole) {
        const uint8_t *d = static_cast<const uint8_t *>(reply->data);
        status = hm_get_be32(d);
        error = hm_get_be32(d + 12);
    }
    cl_local_cl_free(&reply);
    if (!whole || status != LCOMM_ACCESS_ACCEPTED) {
        LOC_LOG(nullptr, CL_LOG_INTERNAL_ERROR, 0, "Error: unknown reply type from hxcored.\n");
        return fail(EPROTO);
    }
    if (error != 0) {
        // An error number that no errno can be stands for a protocol fault.
        int err = error < 4096 ? (int)error : EPROTO;
        LOC_LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 3,
                "Error sending the lcomm_access_request to hxcored: %d (%s)\n", (int)error,
                strerror(err));
        return fail(err);
    }
    return 0;
}

namespace {

// Owner (uid) of the socket on this host whose local end is `local` and
// remote end is `remote`, from the kernel's TCP tables of this network
// namespace; -1 when there is no such socket.
long tcp_socket_owner(const sockaddr_storage &local, const sockaddr_storage &remote)
{
    bool v6 = local.ss_family == AF_INET6;
    FILE *f = fopen(v6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp", "re");
    if (f == nullptr)
        return -1;
    // The tables print each address as 32-bit words in the order they lie
    // in memory, each word in hex of its host value, then ":PORT".
    auto words = [v6](const sockaddr_storage &a, uint32_t w[4], unsigned *port) {
        if (v6) {
            const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&a);
            memcpy(w, &s6->sin6_addr, 16);
            *port = ntohs(s6->sin6_port);
        } else {
            const auto *s4 = reinterpret_cast<const sockaddr_in *>(&a);
            memcpy(w, &s4->sin_addr, 4);
            *port = ntohs(s4->sin_port);
        }
    };
    uint32_t lw[4] = {}, rw[4] = {};
    unsigned lport = 0, rport = 0;
    words(local, lw, &lport);
    words(remote, rw, &rport);
    int n = v6 ? 4 : 1;
    char line[512];
    long owner = -1;
    if (fgets(line, sizeof line, f) == nullptr) { // the heading
        fclose(f);
        return -1;
    }
    while (owner < 0 && fgets(line, sizeof line, f) != nullptr) {
        char la[40] = "", ra[40] = "";
        unsigned lp = 0, rp = 0, state = 0;
        long uid = -1;
        if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %ld", la, &lp,
                   ra, &rp, &state, &uid) != 6)
            continue;
        if (strlen(la) != (size_t)n * 8 || strlen(ra) != (size_t)n * 8 || lp != lport ||
            rp != rport)
            continue;
        bool same = true;
        for (int i = 0; i < n && same; ++i) {
            char a[9] = {}, b[9] = {};
            memcpy(a, la + 8 * i, 8);
            memcpy(b, ra + 8 * i, 8);
            same = (uint32_t)strtoul(a, nullptr, 16) == lw[i] &&
                   (uint32_t)strtoul(b, nullptr, 16) == rw[i];
        }
        if (same)
            owner = uid;
    }
    fclose(f);
    return owner;
}

// The daemon connecting back runs as root on this host: the peer must be
// a loopback address and its socket root's.
bool daemon_peer(int fd)
{
    sockaddr_storage peer = {}, self = {};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl) != 0 ||
        peer.ss_family != self.ss_family)
        return false;
    if (peer.ss_family == AF_INET) {
        if ((ntohl(reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr) >> 24) != 127)
            return false;
    } else if (peer.ss_family != AF_INET6 ||
               !IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr)) {
        return false;
    }
    return tcp_socket_owner(peer, self) == 0;
}

// A listening socket closed through the transport on every path.
struct Listener {
    int fd = -1;
    ~Listener()
    {
        if (fd >= 0) {
            int e = errno;
            cl_local_cl_close_listen(fd, nullptr);
            errno = e;
        }
    }
    void close_now()
    {
        if (fd >= 0)
            cl_local_cl_close_listen(fd, nullptr);
        fd = -1;
    }
};

// Listens on the loopback of one family and asks for the connect-back:
// 0, or -1 with errno and nothing left open.
int listen_and_ask(Listener *l, bool v6, const char *program)
{
    in_port_t port = 0;
    in_addr_t ip4 = htonl(INADDR_LOOPBACK);
    uint8_t ip6[16] = {};
    ip6[15] = 1;
    if (cl_local_cl_listen(&l->fd, nullptr, &port, v6 ? nullptr : &ip4, v6 ? ip6 : nullptr,
                           v6 ? PROTO_IPV6 : PROTO_IPV4, nullptr) != 0) {
        int e = errno;
        l->fd = -1;
        LOC_LOG(nullptr, CL_LOG_ACTION, 3,
                v6 ? "Unable to setup a listening socket(IPv6): %s\n"
                   : "Unable to setup a listening socket(IPv4): %s\n",
                strerror(e));
        return fail(e);
    }
    if (cl_local_request_access(v6 ? 0 : INADDR_LOOPBACK, v6 ? ip6 : nullptr, ntohs(port),
                                "localhost", "root", program, LCOMM_PRIV_ROOT) != 0) {
        int e = errno;
        LOC_LOG(nullptr, CL_LOG_ACTION, 3,
                v6 ? "Unable to send connect request to cluster daemon: %s\n"
                   : "Unable to send connect request to cluster daemon(IPv4): %s\n",
                strerror(e));
        l->close_now();
        return fail(e);
    }
    return 0;
}

} // namespace

int cl_local_listen_and_request_access(const char *program, int *fd)
{
    if (geteuid() != 0) {
        LOC_LOG(nullptr, CL_LOG_INTERNAL_ERROR, 0,
                "cl_local_listen_and_request_access needs an effective user id of 0.\n");
        return fail(EPERM);
    }
    Listener l;
    bool v6 = false;
    if (listen_and_ask(&l, false, program) != 0) {
        v6 = true;
        if (listen_and_ask(&l, true, program) != 0)
            return -1;
    }
    LOC_LOG(nullptr, CL_LOG_ACTION, 3, "%s used for local listen and access request\n",
            v6 ? "IPv6" : "IPv4");

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(connect_back_wait_s);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            left = std::chrono::microseconds(0);
        struct timeval tv = {(time_t)(left.count() / 1000000),
                             (suseconds_t)(left.count() % 1000000)};
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(l.fd, &rd);
        int n = cl_signal_select(l.fd + 1, &rd, nullptr, nullptr, &tv);
        if (n < 0) {
            int e = errno;
            LOC_LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 0,
                    "Unable to receive a connection from local daemon: %s\n", strerror(e));
            return fail(e);
        }
        if (n == 0) {
            LOC_LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 1,
                    "Gave up attempting to receive a connection from local daemon\n");
            return fail(ETIMEDOUT);
        }
        int cfd = -1;
        if (cl_local_cl_accept(l.fd, &cfd, nullptr) != 0)
            return -1;
        if (daemon_peer(cfd)) {
            *fd = cfd;
            return 0;
        }
        LOC_LOG(nullptr, CL_LOG_EXTERNAL_ERROR, 1,
                "Refused a connection that is not the local daemon's while waiting for it to "
                "connect back\n");
        cl_local_cl_disconnect(cfd, nullptr);
    }
}

void cl_local_access_set_waits_for_test(int reply_s, int connect_back_s)
{
    reply_wait_s = reply_s > 0 ? reply_s : CL_LOCAL_ACCESS_REPLY_TIMEOUT_S;
    connect_back_wait_s = connect_back_s > 0 ? connect_back_s : CL_LOCAL_CONNECT_BACK_TIMEOUT_S;
}
