// Client functions of hxgresd and the three functions libhxgres exports
// (see hxgres_client.h).
#include "genres/hxgres_client.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cl_uds/cl_uds_client.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

unsigned real_uid()
{
    return unsigned(getuid());
}

// errno survives the clean-up after a failure.
struct keep_errno {
    int saved = errno;
    ~keep_errno() { errno = saved; }
};

bool name_ok(const char *name)
{
    return name != nullptr && *name != '\0' && strnlen(name, HXGRES_NAME_MAX) < HXGRES_NAME_MAX;
}

const char *text_of(yo *m, const char *key)
{
    yo *n = m != nullptr && yo_is_map(m) ? yo_map_get(m, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

int hxgresd_client_connect(int *fd)
{
    if (cl_rba_uds_client_connect(fd, HXGRESD_NAME) != 0) {
        errno = ECOMM;
        return -1;
    }
    return 0;
}

int hxgresd_client_send(int fd, const yo *request, cl_clogh *log)
{
    size_t len = 0;
    char *t = yo_serialize(request, &len);
    if (t == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_RES, "Unable to write the request.\n");
        return -1;
    }
    int rc = cl_msg_tcp_send(fd, t, len, log);
    hm_free(t);
    return rc == 0 ? 0 : -1;
}

int hxgresd_client_receive(int fd, yo **reply, cl_clogh *log)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_msg_tcp_recv(fd, &data, &len, nullptr, log) != 0) {
        errno = ENOLINK;
        return -1;
    }
    int result = 0;
    *reply = hxgresd_client_parse_reply(data, len, &result);
    cl_msg_free(&data);
    if (*reply == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_RES, "The reply of hxgresd cannot be read.\n");
        errno = ENOLINK;
        return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_RES, "Reply recieved with result %d.\n", result);
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

// One request, one reply; *reply is set whenever a reply was read.
int send_and_receive_reply(const yo *request, yo **reply, cl_clogh *log)
{
    *reply = nullptr;
    if (hxgres_p_real_uid() != 0) {
        errno = EACCES;
        return -1;
    }
    int fd = -1;
    if (hxgresd_client_connect(&fd) != 0)
        return -1;
    int rc = -1;
    if (hxgresd_client_send(fd, request, log) != 0)
        errno = ENOLINK;
    else
        rc = hxgresd_client_receive(fd, reply, log);
    keep_errno k;
    cl_msg_close(fd);
    return rc;
}

yo *request(const char *name, int op)
{
    yo *m = yo_map_create();
    yo_map_set(m, "resource_name", yo_string_create(name));
    yo_map_set(m, "operation", yo_string_create(std::to_string(op).c_str()));
    return m;
}

int send_only(yo *m, cl_clogh *log)
{
    yo *reply = nullptr;
    int rc = send_and_receive_reply(m, &reply, log);
    keep_errno k;
    yo_delete(&reply);
    yo_delete(&m);
    return rc;
}

} // namespace

unsigned (*hxgres_p_real_uid)(void) = real_uid;

yo *hxgresd_client_parse_reply(const void *data, size_t len, int *result)
{
    const char *t = static_cast<const char *>(data);
    if (t == nullptr || len == 0 || memchr(t, '\0', len) != t + len - 1)
        return nullptr;
    yo *m = yo_unserialize(t, len);
    if (m == nullptr || !yo_is_map(m)) {
        yo_delete(&m);
        return nullptr;
    }
    const char *r = text_of(m, "result");
    char *end = nullptr;
    long v = r != nullptr ? strtol(r, &end, 10) : 0;
    // A reply without a readable result is a broken reply, not a success.
    *result = r != nullptr && end != r && *end == '\0' && v >= 0 && v <= 1000000 ? int(v) : EPROTO;
    return m;
}

int hxgresd_client_set_resource_state(const char *name, const char *state, cl_clogh *log)
{
    if (!name_ok(name) || state == nullptr || (strcmp(state, "up") != 0 && strcmp(state, "down") != 0)) {
        errno = EINVAL;
        return -1;
    }
    yo *m = request(name, HXGRES_OP_SET_STATE);
    yo_map_set(m, "resource_state", yo_string_create(state));
    return send_only(m, log);
}

int hxgresd_client_set_resource_value(const char *name, int value, cl_clogh *log)
{
    if (!name_ok(name) || value <= 0) {
        errno = EINVAL;
        return -1;
    }
    yo *m = request(name, HXGRES_OP_SET_VALUE);
    yo_map_set(m, "resource_value", yo_string_create(std::to_string(value).c_str()));
    return send_only(m, log);
}

int hxgresd_client_get_resource(const char *name, char *buf, int *value, cl_clogh *log)
{
    if (!name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memset(buf, 0, HXGRES_STATE_BUF);
    yo *m = request(name, HXGRES_OP_GET);
    yo *reply = nullptr;
    int rc = send_and_receive_reply(m, &reply, log);
    if (rc == 0) {
        const char *sv = text_of(reply, "status_value");
        long v = sv != nullptr ? strtol(sv, nullptr, 10) : 0;
        const char *type = text_of(reply, "genres_type");
        if (type == nullptr || strcmp(type, "simple") != 0) {
            if (value == nullptr) {
                errno = ENOMEM;
                rc = -1;
            } else {
                *value = v > 0 && v <= 0x7fffffff ? int(v) : 0;
                memcpy(buf, "extended", sizeof "extended");
            }
        } else {
            const char *s = v == 1 ? "down" : v == 2 ? "up" : "unknown";
            memcpy(buf, s, strlen(s) + 1);
        }
    }
    keep_errno k;
    yo_delete(&reply);
    yo_delete(&m);
    return rc;
}

extern "C" {

__attribute__((visibility("default"))) int hm_hxgresset_state(const char *name, const char *state)
{
    return hxgresd_client_set_resource_state(name, state, nullptr) == 0 ? 0 : 1;
}

__attribute__((visibility("default"))) int hm_hxgresset_value(const char *name, int value)
{
    return hxgresd_client_set_resource_value(name, value, nullptr) == 0 ? 0 : 1;
}

__attribute__((visibility("default"))) int hm_hxgresget(const char *name, char *buf, int *value)
{
    return hxgresd_client_get_resource(name, buf, value, nullptr) == 0 ? 0 : 1;
}

} // extern "C"
