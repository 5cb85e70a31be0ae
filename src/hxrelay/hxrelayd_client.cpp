// The relay-daemon client: one request per connection, the restart check
// through the local configuration daemon when the daemon cannot be reached.
#include "hxrelay/hxrelayd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cl_uds/cl_uds_client.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

int hxrelayd_restart_wait_secs = 30;

namespace {

#define RLOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CMD, __VA_ARGS__)

// The next NUL-terminated part starting at *at, or nullptr when no NUL
// ends it inside the body.
const char *next_part(const char *body, uint32_t len, uint32_t *at)
{
    if (*at >= len)
        return nullptr;
    const void *nul = memchr(body + *at, '\0', len - *at);
    if (nul == nullptr)
        return nullptr;
    const char *part = body + *at;
    *at = uint32_t(static_cast<const char *>(nul) - body) + 1;
    return part;
}

int send_and_receive_reply(const yo *request, int *kind, yo **map, char **text, cl_clogh *log)
{
    int fd = -1;
    if (hxrelayd_client_connect(&fd, log) != 0)
        return -1;
    if (hxrelayd_client_send(fd, request, log) != 0) {
        cl_msg_close(fd);
        errno = ENOLINK;
        return -1;
    }
    int rc = hxrelayd_client_receive(fd, kind, map, text, log);
    int err = errno;
    cl_msg_close(fd);
    errno = err;
    return rc;
}

} // namespace

int hxrelayd_client_connect(int *fd, cl_clogh *)
{
    if (cl_rba_uds_client_connect(fd, HXRELAYD_NAME) == 0)
        return 0;
    hxrelayd_check_for_restart();
    if (cl_rba_uds_client_connect(fd, HXRELAYD_NAME) == 0)
        return 0;
    errno = ECOMM;
    return -1;
}

int hxrelayd_client_send(int fd, const yo *request, cl_clogh *log)
{
    size_t len = 0;
    char *text = yo_serialize(request, &len);
    if (text == nullptr)
        return -1;
    int rc = cl_msg_tcp_send(fd, text, len, log);
    int err = errno;
    hm_free(text);
    errno = err;
    return rc == 0 ? 0 : -1;
}

int hxrelayd_client_decode(const void *data, uint32_t len, int *kind, yo **map, char **text, cl_clogh *log)
{
    const auto *body = static_cast<const char *>(data);
    uint32_t at = 0;
    const char *result = body != nullptr ? next_part(body, len, &at) : nullptr;
    char *end = nullptr;
    long value = result != nullptr ? strtol(result, &end, 10) : -1;
    if (result == nullptr || end == result || *end != '\0' || value < 0 || value > 4095) {
        RLOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unreadable result in a reply of %u bytes from hxrelayd\n", len);
        errno = EPROTO;
        return -1;
    }
    if (value != 0) {
        errno = int(value);
        return -1;
    }
    const char *k = next_part(body, len, &at);
    if (k != nullptr && strcmp(k, "LEGACY") == 0) {
        const char *env = next_part(body, len, &at);
        if (env != nullptr) {
            *kind = HXRELAYD_KIND_LEGACY;
            *text = hm_strdup(env);
            return 0;
        }
    } else if (k != nullptr && strcmp(k, "UPCC") == 0) {
        // The rest of the body is the yo text (its NUL may be missing).
        std::string rest(body + at, len - at);
        if (yo *y = yo_unserialize(rest.c_str(), rest.size() + 1); y != nullptr) {
            *kind = HXRELAYD_KIND_UPCC;
            *map = y;
            return 0;
        }
    }
    RLOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unreadable %s reply of %u bytes from hxrelayd\n",
         k != nullptr ? k : "(no kind)", len);
    errno = EPROTO;
    return -1;
}

int hxrelayd_client_receive(int fd, int *kind, yo **map, char **text, cl_clogh *log)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
        errno = ENOLINK;
        return -1;
    }
    int rc = hxrelayd_client_decode(data, len, kind, map, text, log);
    int err = errno;
    cl_msg_free(&data);
    errno = err;
    return rc;
}

// The restart-check datagram goes to the local configuration daemon over
// IPv4 loopback; a node that cannot bind or reach 127.0.0.1 (a loopback
// without an IPv4 address) sends it to ::1 instead.
void hxrelayd_check_for_restart(void)
{
    if (cf_msg_init(nullptr) != 0)
        return;
    uint32_t offset = 32;
    std::vector<uint8_t> msg(32 + size_t(cf_local_hdr_length), 0);
    cf_build_msg_hdr(msg.data(), PROXY_RESTART_REQ, &offset);
    int fd = -1;
    in_port_t any = 0;
    const char *family = "IPv4";
    int rc = -1;
    if (cl_msg_udp_bind(CL_MSG_UDP_BIND_ANY, INADDR_ANY, 0, &any, &fd, nullptr) == 0) {
        rc = cl_msg_udp_send(fd, htons(CF_CONFIG_PORT), htonl(INADDR_LOOPBACK), msg.data(), msg.size(), nullptr);
        if (rc != 0) {
            cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_CMD,
                    "Unable to send a hxrelayd restart request using IPv4 (%s); trying IPv6\n", strerror(errno));
            cl_msg_close(fd);
        }
    }
    if (rc != 0) {
        family = "IPv6";
        fd = -1;
        any = 0;
        if (cl_msg_udp6_bind(CL_MSG_UDP_BIND_ANY, in6addr_any.s6_addr, 0, &any, &fd, nullptr) != 0)
            return;
        rc = cl_msg_udp6_send(fd, htons(CF_CONFIG_PORT), in6addr_loopback.s6_addr, msg.data(), msg.size(), nullptr);
    }
    if (rc == 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_CMD, "Sent a hxrelayd restart request using %s\n", family);
        timeval tv{hxrelayd_restart_wait_secs, 0};
        void *answer = nullptr;
        uint32_t len = 0;
        if (cl_msg_udp_recv2(fd, &answer, &len, nullptr, &tv, nullptr) == 0)
            cl_msg_free(&answer);
    }
    cl_msg_close(fd);
}

int hxrelayd_client_get_pkg_env(const char *package_name, int *kind, yo **map, char **text, cl_clogh *log)
{
    if (package_name == nullptr || kind == nullptr || map == nullptr || text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *map = nullptr;
    *text = nullptr;
    yo *req = yo_map_create();
    yo_set_string(req, "op", HXRELAYD_OP_GET_PKG_ENV);
    yo_set_string(req, "package_name", package_name);
    int rc = send_and_receive_reply(req, kind, map, text, log);
    int err = errno;
    yo_delete(&req);
    errno = err;
    return rc;
}
