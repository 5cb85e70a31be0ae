// Arbitrary bytes as the text of a request to the network monitor, handed
// to its request dispatch as a root client, a package administrator of
// pkgA and a monitor-only user, with the IP layer's system calls and the
// status database in memory. Nothing may crash or leak; results are errno
// values; only root ever adds an address, and removing everything after
// each input leaves no alias or IPv6 address behind.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../tests/netsen/support/ip_world.h"
#include "cl_rba_uds/cl_rba_uds.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_netset.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"

namespace {

int priv(int fd, const char *package)
{
    if (fd == 1)
        return CL_RBA_PRIV_ROOT;
    if (fd == 2)
        return package != nullptr && strcmp(package, "pkgA") == 0 ? CL_RBA_PRIV_PACKAGE_ADMIN : 0;
    return CL_RBA_PRIV_MONITOR;
}
int is_root(int fd) { return fd == 1; }
const char *user(int) { return "fuzz"; }

ipworld::World *world()
{
    static ipworld::World *w = [] {
        clog_global_max_level = -1;
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        auto *nw = new ipworld::World;
        nw->cluster = ipworld::make_cluster(
            {{host, {{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64"}}, {2, "eth1", "", 24, false, {}}}}});
        ipworld::install(nw);
        hxlinkd_ip_update_config();
        static const hxlinkd_netset_auth a = {priv, is_root, user};
        hxlinkd_netset_set_auth(&a);
        return nw;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipworld::World *w = world();
    if (size > 4096 || size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    cl_map *req = cl_map_unserialize(text.c_str(), text.size());
    if (req == nullptr)
        return 0;
    int fd = 1 + data[0] % 3;
    const char *op = cl_map_get_value(req, "op");
    int before = w->adds;
    int rc = op != nullptr && strstr(op, "interface") != nullptr ? handle_interface_command(req, fd)
                                                                 : handle_ip_command(req, fd);
    if (rc < 0 || rc > 4095)
        abort();
    if (fd != 1 && w->adds != before)
        abort();
    cl_map_delete(&req);
    hxlinkd_remove_all_ips();
    for (auto &i : hxlinkd_ip_primary_intfs)
        if (i->disabled)
            hxlinkd_ip_enable_intf(i.get());
    if (!w->lifs.empty() || !w->v6.empty())
        abort();
    return 0;
}
