// Arbitrary bytes as the text of an address request ("op", "address",
// "subnet", "package"), handed to the IP layer's add/test and remove with
// the system calls and the status database in memory (the input must not
// change this machine's addresses). Nothing may crash or leak; every
// result is an errno value; an address the layer reports added is on the
// in-memory system under the alias of its record, and removing everything
// afterwards leaves no alias, IPv6 address or address entry behind.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../tests/netsen/support/ip_world.h"
#include "netsen/hxlinkd_ip.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"

namespace {

ipworld::World *world()
{
    static ipworld::World *w = [] {
        clog_global_max_level = -1;
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        auto *nw = new ipworld::World;
        nw->cluster = ipworld::make_cluster(
            {{host,
              {{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64", "2001:db8:2::5/64"}},
               {2, "eth1", "192.168.7.5", 22, true, {}},
               {3, "eth2", "", 24, false, {}}}},
             {"peer", {{1, "eth0", "10.1.0.6", 24, true, {"2001:db8:1::6/64"}}}}});
        ipworld::install(nw);
        hxlinkd_ip_update_config();
        return nw;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipworld::World *w = world();
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    cl_map *req = cl_map_unserialize(text.c_str(), text.size());
    if (req == nullptr)
        return 0;
    // The same request three times: add (or test), again, then remove.
    const char *op = cl_map_get_value(req, "op");
    bool remove_first = op != nullptr && strcmp(op, "remove") == 0;
    int rc = remove_first ? hxlinkd_remove_ip(req) : hxlinkd_add_or_test_ip(req);
    if (rc < 0 || rc > 4095)
        abort();
    if (!remove_first && rc == 0 && (op == nullptr || strcmp(op, "test") != 0)) {
        std::string a = hxlinkd_ip_canonical(cl_map_get_value(req, "address"));
        hxlinkd_ip *ip = nullptr;
        for (auto &i : hxlinkd_ip_primary_intfs)
            for (auto &s : i->subnets_on_intf)
                if (hxlinkd_ip *x = hxlinkd_ip_lookup_ip_by_addr_str(a.c_str(), s->subnet.c_str()))
                    ip = x;
        if (ip == nullptr || !w->sdb.count(a))
            abort();
        if (!ip->subnet->ipv6 &&
            w->lifs[std::string(ip->subnet->interface->name) + ":" + std::to_string(ip->lif_index)] != a)
            abort();
        if (hxlinkd_add_or_test_ip(req) != EEXIST)
            abort();
        if (hxlinkd_remove_ip(req) != 0)
            abort();
    }
    cl_map_delete(&req);
    hxlinkd_remove_all_ips();
    if (!w->lifs.empty() || !w->v6.empty())
        abort();
    for (auto &e : w->sdb)
        if (e.second.type == HXLINKD_SDB_IP || e.second.type == HXLINKD_SDB_IP6)
            abort();
    return 0;
}
