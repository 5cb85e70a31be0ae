// The client side of the network monitor's request protocol (see
// hxlinkd_client.h).
#include "netsen/hxlinkd_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cl_uds/cl_uds_client.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"

namespace {

int mod_ip(const char *op, const char *address, const char *subnet, const char *package)
{
    cl_map *m = cl_map_create();
    if (m == nullptr || cl_map_set_value(m, "op", op) != 0 || cl_map_set_value(m, "address", address) != 0 ||
        cl_map_set_value(m, "subnet", subnet) != 0 || cl_map_set_value(m, "package", package) != 0) {
        cl_map_delete(&m);
        errno = ENOMEM;
        return -1;
    }
    return send_to_hxlinkd(m);
}

int mod_interface(const char *op, const char *interface)
{
    cl_map *m = cl_map_create();
    if (m == nullptr || cl_map_set_value(m, "op", op) != 0 || cl_map_set_value(m, "interface", interface) != 0) {
        cl_map_delete(&m);
        errno = ENOMEM;
        return -1;
    }
    return send_to_hxlinkd(m);
}

} // namespace

cl_map *hxlinkd_parse_map(const void *data, uint32_t len)
{
    const char *t = static_cast<const char *>(data);
    if (len == 0 || t[len - 1] != '\0' || memchr(t, '\0', len) != t + len - 1)
        return nullptr;
    return cl_map_unserialize(t, len);
}

int send_to_hxlinkd(cl_map *request)
{
    size_t n = 0;
    char *text = cl_map_serialize(request, &n);
    cl_map_delete(&request);
    if (text == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int fd = -1;
    if (cl_rba_uds_client_connect(&fd, HXLINKD_NAME) != 0) {
        free(text);
        errno = ECOMM;
        return -1;
    }
    int rc = cl_msg_tcp_send(fd, text, n, nullptr);
    free(text);
    void *data = nullptr;
    uint32_t len = 0;
    if (rc != 0 || cl_msg_tcp_recv(fd, &data, &len, nullptr, nullptr) != 0) {
        cl_msg_close(fd);
        errno = ENOLINK;
        return -1;
    }
    cl_map *reply = hxlinkd_parse_map(data, len);
    cl_msg_free(&data);
    cl_msg_close(fd);
    if (reply == nullptr || cl_map_get_value(reply, "result") == nullptr) {
        cl_map_delete(&reply);
        errno = ENOMEM;
        return -1;
    }
    uint32_t result = cl_map_get_uint_value(reply, "result");
    cl_map_delete(&reply);
    if (result != 0) {
        errno = int(result);
        return -1;
    }
    return 0;
}

int hxlinkd_client_add_ip(const char *a, const char *s, const char *p) { return mod_ip("add", a, s, p); }
int hxlinkd_client_test_ip(const char *a, const char *s, const char *p) { return mod_ip("test", a, s, p); }
int hxlinkd_client_remove_ip(const char *a, const char *s, const char *p) { return mod_ip("remove", a, s, p); }
int hxlinkd_client_enable_interface(const char *i) { return mod_interface("enable interface", i); }
int hxlinkd_client_disable_interface(const char *i) { return mod_interface("disable interface", i); }
