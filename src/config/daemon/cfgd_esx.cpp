// Virtual-host verification (see cfgd_storage.h): the maker's
// hxguestcheck against the vCenter server or the local ESX host, and a
// bounded connection to port 443 of every other ESX host named. Every value
// from the request is an argument of its own; no shell runs.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_storage.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

extern char **environ;

#define XLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

const char *string_at(yo *map, const char *key)
{
    yo *v = yo_map_get(map, key);
    return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

int setting(const char *var, int fallback)
{
    const char *v = get_platform_var(var);
    if (v == nullptr || *v == '\0')
        return fallback;
    long n = strtol(v, nullptr, 10);
    return n > 0 && n < fallback ? int(n) : fallback;
}

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Checks every element of the host list but skip; the last failure's errno.
int check_hosts(yo *list, const char *skip, int connect_ms)
{
    if (list == nullptr || !yo_is_list(list))
        return 0;
    std::vector<std::string> hosts;
    yo_list_each(
        list,
        [](yo *child, void *arg) {
            if (yo_is_string(child) && yo_string_get(child) != nullptr)
                static_cast<std::vector<std::string> *>(arg)->push_back(yo_string_get(child));
        },
        &hosts);
    int error = 0;
    for (const std::string &host : hosts) {
        if (skip != nullptr && host == skip)
            continue;
        int e = cfgd_esx_reach(host.c_str(), connect_ms);
        if (e != 0)
            error = e;
    }
    return error;
}

} // namespace

int cfgd_esx_req_read(const void *msg, uint32_t len, std::string *text)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t n = 0, off = 0;
    const uint8_t *p;
    if (!cl_req_u32(&r, 32, &n) || !cl_req_u32(&r, 36, &off) || !cl_req_bytes(&r, off, n, &p))
        return EINVAL;
    // The length leaves the NUL out, with the NUL right behind the text;
    // the library's own requests count the NUL in, ending the region.
    uint32_t text_len;
    if (cl_req_fits(&r, uint64_t(off) + n, 1) && r.msg[uint64_t(off) + n] == '\0')
        text_len = n;
    else if (n > 0 && p[n - 1] == '\0')
        text_len = n - 1;
    else
        return EINVAL;
    if (memchr(p, '\0', text_len) != nullptr)
        return EINVAL;
    text->assign(reinterpret_cast<const char *>(p), text_len);
    return 0;
}

int cfgd_run_guestcheck(const char *host, const char *uuid, int limit_s)
{
    char path[1024];
    struct stat st;
    if (expand_platform_vars(CFGD_GUESTCHECK, path, sizeof path) != 0 || stat(path, &st) != 0 ||
        !S_ISREG(st.st_mode) || access(path, X_OK) != 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "virtual-host verification is not supported on this platform (no hxguestcheck)\n");
        return 255;
    }
    std::string a0 = "hxguestcheck", h = "-H", hv = host ? host : "", n = "-n", nv = uuid ? uuid : "";
    char *argv[] = {a0.data(), h.data(), hv.data(), n.data(), nv.data(), nullptr};
    int status = 127;
    pid_t pid = -1;
    if (fork_cmd(path, argv, environ, nullptr, 0, &status, &pid) != 0 || pid <= 0)
        return 255;
    long deadline = now_ms() + long(limit_s) * 1000;
    int ws = 0;
    for (;;) {
        pid_t got = waitpid(pid, &ws, WNOHANG);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR)
            return 255;
        if (now_ms() >= deadline) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "hxguestcheck did not end within %d seconds; killed\n",
                 limit_s);
            kill(pid, SIGKILL);
            while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
            }
            return 255;
        }
        poll(nullptr, 0, 20);
    }
    // An end by a signal is no verdict of the host: a failure.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 255;
}

int cfgd_esx_reach(const char *host, int ms)
{
    addrinfo *res = nullptr;
    errno = 0;
    if (hm_getaddrinfo(host, CFGD_ESX_PORT, AF_UNSPEC, 0, SOCK_STREAM, &res) != 0 || res == nullptr) {
        int e = errno != 0 ? errno : EHOSTUNREACH;
        XLOG(CL_LOG_ACTION, 0, "Unable to resolve the ESX/VCENTER IP address %s.\n", host);
        if (res)
            freeaddrinfo(res);
        return e;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        XLOG(CL_LOG_ACTION, 0, "Unable to open stream socket: %s\n", strerror(e));
        freeaddrinfo(res);
        return e;
    }
    int error = 0;
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int rc;
            while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
            }
            if (rc == 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t l = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &l) != 0)
                    error = errno;
            }
        }
    }
    freeaddrinfo(res);
    close(fd);
    if (error == ECONNREFUSED) // something answered: the host is there
        error = 0;
    if (error != 0)
        XLOG(CL_LOG_ACTION, 0, "Failed to connect to Host: %d (%s).\n", error, strerror(error));
    return error;
}

uint32_t cfgd_esx_verdict(yo *map)
{
    const char *vmtype = string_at(map, "vmtype");
    const char *name = string_at(map, "lcl_name");
    const char *uuid = string_at(map, "uuid");
    if (vmtype == nullptr)
        return 0;
    if (name == nullptr)
        name = "";
    int limit_s = setting("HXCFGD_TEST_GUESTCHECK_LIMIT", CFGD_GUESTCHECK_LIMIT_S);
    int connect_ms = setting("HXCFGD_TEST_ESX_CONNECT_MS", CFGD_ESX_CONNECT_MS);
    const char *local = string_at(map, "local_esx_host");
    if (local == nullptr)
        local = "NONE";
    const char *vcenter = string_at(map, "vcenter_ip_address");
    int status = 0, error = 0;
    if (strcmp(vmtype, "vmware") == 0) {
        if (vcenter != nullptr) {
            status = cfgd_run_guestcheck(vcenter, uuid, limit_s);
            if (status != 0)
                XLOG(CL_LOG_EXTERNAL_ERROR, 0, "hxguestcheck failed on node %s. exit value %d.\n",
                     name, status);
        } else {
            status = cfgd_run_guestcheck(local, uuid, limit_s);
            if (status != 0)
                XLOG(CL_LOG_EXTERNAL_ERROR, 0,
                     "hxguestcheck failed on node %s . exit value %d.\n", name, status);
            error = check_hosts(yo_map_get(map, "esx_ip_address"), local, connect_ms);
        }
    } else {
        yo *list = yo_map_get(map, "esx_ip_address");
        if (list == nullptr && vcenter != nullptr) {
            list = yo_map_set(map, "esx_ip_address", yo_list_create());
            yo_list_append(list, yo_string_create(vcenter));
        }
        error = check_hosts(list, local, connect_ms);
    }
    return (uint32_t(error & 0xFFFF) << 16) | uint32_t(status & 0xFFFF);
}

void verify_esx_hosts(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    CL_CASSERT(nullptr, CL_MOD_UNK, op == ESX_VERIFY_REQ);
    std::string text;
    yo *map = nullptr;
    if (cfgd_esx_req_read(msg, len, &text) != 0 || (map = yo_unserialize(text.c_str(), text.size())) == nullptr ||
        !yo_is_map(map)) {
        if (map)
            yo_delete(&map);
        XLOG(CL_LOG_ACTION, 2, "config message corrupt: String overflows data region.\n");
        if (cl_cproto_generic_ack(s, ESX_VERIFY_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    yo_log(nullptr, CL_LOG_ACTION, 1, 0, map);
    uint32_t verdict = cfgd_esx_verdict(map);
    yo_delete(&map);
    uint8_t reply[CFGD_ESX_REPLY_LEN] = {};
    hm_put_be32(reply, 33);
    hm_put_be32(reply + 4, ESX_VERIFY_ACK);
    hm_put_be32(reply + 24, 5);
    hm_put_be32(reply + 28, 33);
    hm_put_be32(reply + 40, verdict);
    if (cl_session_send(s, reply, sizeof reply) != 0)
        cfgd_reply_failed(s, "Unable to send ESX probe verify reply");
}
