// The network monitor's request protocol (see hxlinkd_netset.h).
#include "netsen/hxlinkd_netset.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "utils/core/cl_map.h"
#include "utils/msg/cl_msg.h"

namespace {

const char *user_of(int fd)
{
    const char *u = cl_rba_uds_get_user_name(fd);
    return u != nullptr ? u : "(unknown)";
}
const hxlinkd_netset_auth default_auth = {cl_rba_uds_get_priv, cl_rba_uds_is_root_client, user_of};
hxlinkd_netset_auth auth = default_auth;

const char *value(const cl_map *m, const char *key)
{
    const char *v = m != nullptr ? cl_map_get_value(m, key) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace

int hxlinkd_netset_start(cl *(*source)(void))
{
    cl_rba_uds_set_cluster_source(source);
    cl_rba_uds_set_read_timeout(HXLINKD_DROP_SECONDS);
    return cl_rba_uds_init(HXLINKD_NAME, CL_RBA_UDS_PER_USER, handle_modnet_msg, 1);
}

void hxlinkd_netset_set_auth(const hxlinkd_netset_auth *a) { auth = a != nullptr ? *a : default_auth; }

int handle_ip_command(const cl_map *request, int fd)
{
    std::string op = value(request, "op");
    const char *package = cl_map_get_value(request, "package");
    NET(2, "%s %s to %s for %s\n", op.c_str(), value(request, "address"), value(request, "subnet"),
        package != nullptr ? package : "");
    if (op == "add" || op == "test") {
        if (auth.get_priv(fd, package) < CL_RBA_PRIV_ROOT) {
            NET_EXTERNAL(0,
                         "Attempt by non-root user %s to add ip address for package %s.  This must be done by root "
                         "users only.\n",
                         auth.user_name(fd), package != nullptr ? package : "");
            return EACCES;
        }
        return hxlinkd_add_or_test_ip(request);
    }
    if (op == "remove") {
        // The privilege counts for the package the address was added for,
        // whatever package the request names.
        std::string owner = package != nullptr ? package : "";
        std::string a = hxlinkd_ip_canonical(value(request, "address"));
        std::string s = hxlinkd_ip_canonical(value(request, "subnet"));
        if (hxlinkd_ip *ip = hxlinkd_ip_lookup_ip_by_addr_str(a.c_str(), s.c_str()))
            owner = std::string(ip->package, strnlen(ip->package, sizeof ip->package));
        if (auth.get_priv(fd, package) < CL_RBA_PRIV_PACKAGE_ADMIN ||
            auth.get_priv(fd, owner.empty() ? nullptr : owner.c_str()) < CL_RBA_PRIV_PACKAGE_ADMIN) {
            NET_EXTERNAL(0,
                         "Attempt by non-root user %s to remove ip address for package %s without sufficient "
                         "privilege.  At least package administrative privilege is required.\n",
                         auth.user_name(fd), owner.c_str());
            return EACCES;
        }
        return hxlinkd_remove_ip(request);
    }
    return EINVAL;
}

int handle_interface_command(const cl_map *request, int fd)
{
    if (!auth.is_root_client(fd)) {
        NET_EXTERNAL(0,
                     "Attempt by non-root user %s to modify a network interface's enablement value.  This must be "
                     "done by root users only.\n",
                     auth.user_name(fd));
        return EACCES;
    }
    std::string op = value(request, "op");
    const char *name = value(request, "interface");
    NET(0, "Request to %s %s\n", op.c_str(), name);
    hxlinkd_intf *intf = hxlinkd_ip_lookup_intf_by_name(name);
    if (intf == nullptr) {
        NET_EXTERNAL(0, "Attempt to modify network interface %s that is not part of the configuration.\n", name);
        return ENODEV;
    }
    if (op == "enable interface")
        return hxlinkd_ip_enable_intf(intf);
    if (op == "disable interface")
        return hxlinkd_ip_disable_intf(intf);
    return EINVAL;
}

void handle_modnet_msg(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return; // partial (kept, timed) or failed (dropped)
    cl_map *request = hxlinkd_parse_map(data, len);
    cl_msg_free(&data);
    int result = EINVAL;
    if (request == nullptr || cl_map_get_value(request, "op") == nullptr)
        NET_EXTERNAL(1, "Request on UDS fd %d is not a request text; refused.\n", fd);
    else if (strstr(value(request, "op"), "interface") != nullptr)
        result = handle_interface_command(request, fd);
    else
        result = handle_ip_command(request, fd);
    cl_map_delete(&request);
    cl_map *reply = cl_map_create();
    size_t n = 0;
    char *text = reply != nullptr && cl_map_set_uint_value(reply, "result", uint32_t(result)) == 0
                     ? cl_map_serialize(reply, &n)
                     : nullptr;
    cl_map_delete(&reply);
    if (text == nullptr || cl_msg_tcp_send(fd, text, n, nullptr) != 0) {
        free(text);
        cl_rba_uds_drop_fd(fd);
        return;
    }
    free(text);
    cl_rba_uds_set_drop_timeout(fd, HXLINKD_DROP_SECONDS);
}
