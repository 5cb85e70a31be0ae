// Local host identity, host-name rules, source validation, and the
// authentication types that need no conversation (self, socket, datagram).
//
// A claimed host name is believed only when the source address confirms
// it: loopback sources must claim the local host; other sources must have
// a reverse entry whose names match the claim, and the claimed name must
// resolve forward to the very address (a reverse entry alone is written by
// whoever controls the address's reverse zone). The resolver sits behind
// a small table so tests can script it; every lookup here is synchronous.
#include <arpa/inet.h>
#include <errno.h>
#include <libgen.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "session/cl_req.h"
#include "session/cl_session.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"

#define SES_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_SES, __VA_ARGS__)

namespace {

int cl_auth_initialized = 0;
char local_hostname[CL_SESSION_HOSTNAME_MAX] = "";
std::string local_full_name;
std::string local_domain_name;

void copy_hostent(const hostent *h, cl_auth_hostent *out)
{
    out->name = h->h_name ? h->h_name : "";
    out->aliases.clear();
    for (char **a = h->h_aliases; a && *a; a++)
        out->aliases.push_back(*a);
}

int sys_reverse(const sockaddr *sa, cl_auth_hostent *out)
{
    if (sa->sa_family == AF_INET) {
        hostent he, *res = nullptr;
        char buf[8192];
        int herr = 0;
        auto *a = reinterpret_cast<const sockaddr_in *>(sa);
        if (gethostbyaddr_r(&a->sin_addr, sizeof a->sin_addr, AF_INET, &he, buf, sizeof buf, &res,
                            &herr) != 0 ||
            res == nullptr)
            return herr == NETDB_INTERNAL ? -1 : (herr ? herr : HOST_NOT_FOUND);
        copy_hostent(res, out);
        return 0;
    }
    char name[CL_SESSION_HOSTNAME_MAX + 1];
    int rc = getnameinfo(sa, sizeof(sockaddr_in6), name, sizeof name, nullptr, 0,
                         NI_NAMEREQD | NI_NOFQDN);
    if (rc != 0)
        return rc == EAI_SYSTEM ? -1 : (rc < 0 ? -rc : rc);
    out->name = name;
    out->aliases.clear();
    return 0;
}

int sys_byname(const char *name, cl_auth_hostent *out)
{
    hostent he, *res = nullptr;
    char buf[8192];
    int herr = 0;
    if (gethostbyname_r(name, &he, buf, sizeof buf, &res, &herr) != 0 || res == nullptr)
        return -1;
    copy_hostent(res, out);
    return 0;
}

int sys_resolves_to(const char *name, const sockaddr *addr)
{
    addrinfo hints = {}, *res = nullptr;
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return 0;
    hints.ai_family = addr->sa_family;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return 0;
    int found = 0;
    for (addrinfo *ai = res; ai && !found; ai = ai->ai_next)
        found = ai->ai_addr->sa_family == addr->sa_family && hm_same_ip(ai->ai_addr, addr);
    freeaddrinfo(res);
    return found;
}

const cl_auth_resolver system_resolver = {sys_reverse, sys_byname, sys_resolves_to};
const cl_auth_resolver *resolver = &system_resolver;

bool names_equal(const char *a, const char *b)
{
    return strncmp(a, b, MAX_FULL_HOST_NAME_LENGTH) == 0;
}

// The name comparison without a host entry.
int cmp_plain(const char *a, const char *b)
{
    if (names_equal(a, b))
        return 0;
    if (!cl_auth_host_in_domain(a) || !cl_auth_host_in_domain(b))
        return 1;
    std::string sa(a), sb(b);
    sa = sa.substr(0, sa.find('.'));
    sb = sb.substr(0, sb.find('.'));
    return sa == sb ? 0 : 1;
}

bool is_link_local6(const sockaddr *sa)
{
    if (sa->sa_family != AF_INET6)
        return false;
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

void rewrite_mapped(sockaddr_storage *ss, char *text, const char *which)
{
    if (ss->ss_family != AF_INET6)
        return;
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
        return;
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = a6->sin6_port;
    memcpy(&a4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
    std::string old = text;
    memset(ss, 0, sizeof *ss);
    memcpy(ss, &a4, sizeof a4);
    hm_sockaddr_to_string(reinterpret_cast<sockaddr *>(ss), text, CL_SESSION_ADDR_TEXT);
    SES_LOG(CL_LOG_ACTION, 5, "Replaced IPv4-mapped IPv6 %s address: %s with %s\n", which,
            old.c_str(), text);
}

// The map of a map-protocol message: its text must end inside it.
cl_map *parse_map(const void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    const char *text = nullptr;
    uint32_t n = 0;
    if (!cl_req_cstr(&r, 0, &text, &n))
        return nullptr;
    return cl_map_unserialize(text, n);
}

bool map_is(const cl_map *m, const char *key, const char *value)
{
    const char *v = cl_map_get_value(m, key);
    return v != nullptr && strcmp(v, value) == 0;
}

// The user and host keys into the session; false when one is missing.
bool take_map_names(cl_session *s, const cl_map *m)
{
    const char *user = cl_map_get_value(m, "auth_username");
    const char *host = cl_map_get_value(m, "auth_hostname");
    if (user == nullptr) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Error: username missing from auth message.\n");
        return false;
    }
    if (host == nullptr) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Error: hostname missing from auth message.\n");
        return false;
    }
    snprintf(s->username, sizeof s->username, "%s", user);
    snprintf(s->hostname, sizeof s->hostname, "%s", host);
    return true;
}

int send_ok_map(cl_session *s)
{
    cl_map *m = cl_map_create();
    if (m)
        cl_map_set_uint_value(m, "result", 0);
    return cl_mproto_send_map(s, m);
}

// The start of a stream authentication: the map of a received message
// (freed here), or nullptr after dropping the session for an empty one;
// *op gets its "op".
cl_map *take_auth_map(cl_session *s, void *msg, uint32_t len, std::string *op)
{
    SES_LOG(CL_LOG_ACTION, 4, "Incoming msg (size %d)\n", (int)len);
    if (len == 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "0 length data.\n");
        cl_msg_free(&msg);
        cl_session_drop_session(s);
        return nullptr;
    }
    cl_map *m = parse_map(msg, len);
    cl_msg_free(&msg);
    *op = m && cl_map_get_value(m, "op") ? cl_map_get_value(m, "op") : "";
    SES_LOG(CL_LOG_ACTION, 4, "Op: %s\n", op->c_str());
    if (m == nullptr)
        m = cl_map_create();
    return m;
}

// Socket authentication after the map checks: 0, or -1 (any reply sent).
int sock_auth_file(cl_session *s)
{
    sockaddr_un peer = {};
    socklen_t pl = sizeof peer;
    if (getpeername(s->fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "Failed to getpeername on fd %d: %s\n", s->fd,
                strerror(errno));
        cl_mproto_generic_ack(s, 0, EFAULT);
        return -1;
    }
    size_t plen = pl > offsetof(sockaddr_un, sun_path) ? pl - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(peer.sun_path, strnlen(peer.sun_path, plen));
    if (path.empty()) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 3, "Client (fd %d) socket name not provided.\n", s->fd);
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Client (fd %d) socket name failed to stat: %s\n",
                s->fd, strerror(errno));
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Client (fd %d) socket name %s is not a sock.\n", s->fd,
                path.c_str());
        return -1;
    }
    if ((st.st_mode & 0777) != 0700) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1,
                "Client (fd %d) socket name %s has unsafe permissions (Ox%x).\n", s->fd,
                path.c_str(), (unsigned)(st.st_mode & 07777));
        return -1;
    }
    passwd pw, *claimed = nullptr;
    char pwbuf[4096];
    if (getpwnam_r(s->username, &pw, pwbuf, sizeof pwbuf, &claimed) != 0 || claimed == nullptr) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Failed to lookup user %s: %s\n", s->username,
                strerror(errno ? errno : ENOENT));
        cl_mproto_generic_ack(s, 0, EINVAL);
        return -1;
    }
    uid_t claimed_uid = claimed->pw_uid;
    std::string dir = path;
    char *d = dirname(dir.data());
    int safe = cl_auth_is_safedir(d, claimed_uid);
    if (safe < 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Client (fd %d) socket name %s failed to verify as safe.\n",
                s->fd, path.c_str());
        cl_mproto_generic_ack(s, 0, EFAULT);
        return -1;
    }
    if (safe == 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Client (fd %d) socket name %s is not safe.\n", s->fd,
                path.c_str());
        cl_mproto_generic_ack(s, 0, EINVAL);
        return -1;
    }
    passwd opw, *owner = nullptr;
    char obuf[4096];
    if (getpwuid_r(st.st_uid, &opw, obuf, sizeof obuf, &owner) != 0 || owner == nullptr) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1,
                "Client (fd %d) socket name %s failed on getpwuid for uid %d.\n", s->fd,
                path.c_str(), (int)st.st_uid);
        return -1;
    }
    if (strcmp(owner->pw_name, s->username) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 1, "Client (fd %d) socket name %s is user %s not %s.\n",
                s->fd, path.c_str(), owner->pw_name, s->username);
        cl_mproto_generic_ack(s, 0, EINVAL);
        return -1;
    }
    return 0;
}

} // namespace

void cl_auth_set_local_names_for_test(const char *short_name, const char *full_name)
{
    cl_auth_init();
    snprintf(local_hostname, sizeof local_hostname, "%s", short_name);
    local_full_name = full_name;
    size_t d = local_full_name.find('.');
    local_domain_name = d == std::string::npos ? std::string() : local_full_name.substr(d);
}

void cl_auth_set_resolver(const cl_auth_resolver *r) { resolver = r ? r : &system_resolver; }

int cl_auth_reverse_entry(const sockaddr *addr, cl_auth_hostent *out)
{
    return resolver->reverse(addr, out);
}

int cl_auth_name_resolves_to(const char *name, const sockaddr *addr)
{
    return resolver->resolves_to(name, addr);
}

int cl_auth_find_local_hostname(char *buf, std::string *domain, std::string *full)
{
    if (hm_gethostname(buf, CL_SESSION_HOSTNAME_MAX) != 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Error with gethostname: %s\n", strerror(errno));
        return -1;
    }
    char fullbuf[MAX_FULL_HOST_NAME_LENGTH] = "";
    if (hm_get_full_hostname(buf, fullbuf, sizeof fullbuf)) {
        *full = fullbuf;
    } else {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Unable to resolve local hostname %s to determine the domain name\n", buf);
        *full = buf;
    }
    char *dot = strchr(buf, '.');
    if (dot)
        *dot = '\0';
    size_t d = full->find('.');
    *domain = d == std::string::npos ? std::string() : full->substr(d);
    return 0;
}

int cl_auth_init(void)
{
    if (cl_auth_initialized)
        return 0;
    if (cl_auth_find_local_hostname(local_hostname, &local_domain_name, &local_full_name) != 0)
        CL_CABORT(CL_MOD_SES, "Failed to set local hostname.\n");
    cl_auth_initialized = 1;
    cl_auth_ident_init();
    return 0;
}

const char *cl_auth_get_local_hostname(void)
{
    cl_auth_init();
    return local_hostname;
}

const char *cl_auth_get_local_full_name(void)
{
    cl_auth_init();
    return local_full_name.empty() ? local_hostname : local_full_name.c_str();
}

const char *cl_auth_get_local_domain(void)
{
    cl_auth_init();
    return local_domain_name.c_str();
}

void cl_auth_trim_hostname(char *name)
{
    char *dot = strchr(name, '.');
    if (dot)
        *dot = '\0';
}

int cl_auth_host_in_domain(const char *name)
{
    const char *dot = strchr(name, '.');
    if (dot == nullptr)
        return 1;
    return local_domain_name == dot ? 1 : 0;
}

int cl_auth_cmp_hostnames(const char *a, const char *b, const cl_auth_hostent *entry)
{
    if (entry == nullptr)
        return cmp_plain(a, b ? b : "");
    if (cmp_plain(a, entry->name.c_str()) == 0)
        return 0;
    // The entry is a copy, so the lookups below cannot disturb the walk.
    for (const std::string &alias : entry->aliases) {
        if (cmp_plain(a, alias.c_str()) == 0)
            return 0;
        cl_auth_hostent other;
        if (resolver->byname(alias.c_str(), &other) != 0)
            continue;
        if (cmp_plain(a, other.name.c_str()) == 0)
            return 0;
        for (const std::string &o : other.aliases)
            if (cmp_plain(a, o.c_str()) == 0)
                return 0;
    }
    return 1;
}

void replace_ipv4_mapped_ipv6_address(cl_session *s)
{
    rewrite_mapped(&s->remote_addr, s->remote_addr_str, "remote");
    rewrite_mapped(&s->local_addr, s->local_addr_str, "local");
}

int cl_auth_validate_source(cl_session *s)
{
    CL_CASSERT(nullptr, CL_MOD_SES, cl_auth_initialized);
    const sockaddr *ra = reinterpret_cast<const sockaddr *>(&s->remote_addr);
    if (is_link_local6(ra)) {
        SES_LOG(CL_LOG_ACTION, 3, "Dropping IPv6 probe that is expected to fail\n");
        return -1;
    }
    if (ra->sa_family == AF_UNIX ||
        hm_is_address_loopback(ra, HM_LOOPBACK_MAPPED | HM_LOOPBACK_UNIX)) {
        if (strncmp(s->hostname, local_hostname, CL_SESSION_HOSTNAME_MAX) == 0)
            return 0;
        if (!hm_is_ipv6only_hostname()) {
            cl_auth_hostent local;
            if (resolver->byname(local_hostname, &local) == 0 &&
                cl_auth_cmp_hostnames(s->hostname, nullptr, &local) == 0)
                return 0;
        }
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Local loopback interface on %s. Incorrect hostname %s specified by client.\n",
                local_hostname, s->hostname);
        return -1;
    }
    char addr[HM_ADDR_TEXT_MIN];
    hm_addr_ntop(ra, hm_sockaddr_len(ra), addr, sizeof addr);
    cl_auth_hostent entry;
    errno = 0;
    int rc = resolver->reverse(ra, &entry);
    if (rc != 0) {
        if (rc < 0)
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "gethostbyaddr() failed on address: %s (%s)\n", addr,
                    strerror(errno ? errno : EIO));
        else
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 3, "gethostbyaddr() lookup failed on address: %s (%d)\n",
                    addr, rc);
        return -1;
    }
    int differ = ra->sa_family == AF_INET
                     ? cl_auth_cmp_hostnames(s->hostname, nullptr, &entry)
                     : cl_auth_cmp_hostnames(s->hostname, entry.name.c_str(), nullptr);
    if (differ) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Client provided hostname %s which does not match resolved name %s.\n",
                s->hostname, entry.name.c_str());
        return -1;
    }
    // Forward confirmation: the claimed name, or the reverse entry's own
    // name, must lead back to this address.
    if (!resolver->resolves_to(s->hostname, ra) && !resolver->resolves_to(entry.name.c_str(), ra)) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Client provided hostname %s, whose address is not %s. Refusing it.\n",
                s->hostname, addr);
        return -1;
    }
    return 0;
}

int cl_auth_is_safedir(const char *path, uid_t uid)
{
    std::string p = path;
    for (;;) {
        SES_LOG(CL_LOG_ACTION, 4, "Checking %s\n", p.c_str());
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to stat %s\n", p.c_str());
            return -1;
        }
        if (st.st_uid != 0 && st.st_uid != uid) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Ownership is not safe for %s\n", p.c_str());
            return 0;
        }
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Mode is not safe for %s\n", p.c_str());
            return 0;
        }
        if (p.size() <= 1)
            return 1;
        std::string copy = p;
        p = dirname(copy.data());
    }
}

int cl_auth_self_msg(cl_session *s, void *msg, uint32_t len)
{
    std::string op;
    cl_map *m = take_auth_map(s, msg, len, &op);
    if (m == nullptr && len == 0)
        return -1;
    bool ok = m && map_is(m, "auth_type", "null") && map_is(m, "auth_version", CL_AUTH_VERSION) &&
              take_map_names(s, m) && cl_auth_validate_source(s) == 0;
    cl_map_delete(&m);
    if (ok) {
        s->authenticated = 1;
        if (send_ok_map(s) == 0)
            return 0;
    } else {
        cl_mproto_generic_ack(s, 0, EINVAL);
    }
    SES_LOG(CL_LOG_ACTION, 4, "Operation %s failed, dropping session.\n", op.c_str());
    cl_session_drop_session(s);
    return -1;
}

int cl_auth_sock_msg(cl_session *s, void *msg, uint32_t len)
{
    std::string op;
    cl_map *m = take_auth_map(s, msg, len, &op);
    if (m == nullptr && len == 0)
        return -1;
    bool ok = false;
    if (op != "authenticate") {
        SES_LOG(CL_LOG_ACTION, 4, "Invalid operation: %s\n", op.c_str());
    } else if (!(map_is(m, "auth_type", "sock") && map_is(m, "auth_version", CL_AUTH_VERSION) &&
                 take_map_names(s, m) && cl_auth_validate_source(s) == 0)) {
        cl_mproto_generic_ack(s, 0, EINVAL);
    } else if (sock_auth_file(s) == 0) {
        s->authenticated = 1;
        ok = send_ok_map(s) == 0;
    }
    cl_map_delete(&m);
    if (ok)
        return 0;
    SES_LOG(CL_LOG_ACTION, 4, "Operation failed, dropping session.\n");
    cl_session_drop_session(s);
    return -1;
}

int cl_auth_udp_msg(cl_session *s, void *msg, uint32_t len)
{
    SES_LOG(CL_LOG_ACTION, 4, "Incoming msg (size %d)\n", (int)len);
    if (len == 0) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "0 length data.\n");
        errno = EINVAL;
        return -1;
    }
    if (s->listener->protocol == CL_PROTO_CONFIG) {
        cl_cproto_process_hostname(s, msg, len);
        cl_cproto_process_username(s, msg, len);
        if (cl_auth_validate_source(s) != 0) {
            SES_LOG(CL_LOG_EVENT, 2, "Minimal validation of UDP source failed.\n");
            errno = EINVAL;
            return -1;
        }
        s->authenticated = 1;
        return 0;
    }
    cl_map *m = parse_map(msg, len);
    const char *fail = nullptr;
    if (m == nullptr || !map_is(m, "auth_type", "null"))
        fail = "Invalid authentication type for UDP auth.\n";
    else if (!map_is(m, "auth_version", CL_AUTH_VERSION))
        fail = "Incorrect authentication version for UDP auth.\n";
    else if (!cl_map_get_value(m, "auth_username"))
        fail = "Incorrect authentication message for UDP auth (missing username).\n";
    else if (!cl_map_get_value(m, "auth_hostname"))
        fail = "Incorrect authentication message for UDP auth (missing hostname).\n";
    else if (!take_map_names(s, m) || cl_auth_validate_source(s) != 0)
        fail = "Failed to validate UDP source.\n";
    cl_map_delete(&m);
    if (fail) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 2, "%s", fail);
        errno = EINVAL;
        return -1;
    }
    s->authenticated = 1;
    return 0;
}
