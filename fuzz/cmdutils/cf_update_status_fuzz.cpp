// Applies one status entry built from arbitrary bytes to a fixture cluster
// record: byte 0 the type, byte 1 the entry's node id, byte 2 the name's
// length, then the name, then the value (its received length is what is
// left; it sits in a block of exactly that size). Both allow_unconfigured
// settings are applied in turn. Nothing may crash, leak or read past the
// value.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdutils/cf_status.h"
#include "config/model/cf_list_walk.h"
#include "utils/core/yo.h"

namespace {

const char *release_now(cl_clogh *) { return "A.12.20.00"; }

template <size_t N>
void put(char (&field)[N], const char *text)
{
    strncpy(field, text, N - 1);
}

cl *fixture()
{
    cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    for (uint32_t id = 1; id <= 3; id++) {
        cf_node *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(id);
        put(n->node.node_name, ("n" + std::to_string(id)).c_str());
        for (uint32_t k = 1; k <= 2; k++) {
            cf_net *net = cf_append<cf_net>(n->nets);
            net->net.if_id = htonl(k);
            put(net->net.if_name, ("eth" + std::to_string(k - 1)).c_str());
            if (k == 1)
                net->net.ip_addr = htonl(0x0a000000u + id);
        }
    }
    cf_sub_net *s = cf_append<cf_sub_net>(c->sub_nets);
    s->subnet = 0x0a000000u;
    for (uint32_t id = 1; id <= 3; id++) {
        cf_append<cf_noded>(s->nodeds)->node_id = id;
        cf_netd *m = cf_append<cf_netd>(s->members);
        m->node_id = id;
        m->if_id = 1;
    }
    for (uint32_t k = 1; k <= 2; k++) {
        pkg *p = cf_append<pkg>(c->pkgs);
        p->pkg.pkg_id = htonl(k);
        put(p->pkg.pkg_name, k == 1 ? "pkgA" : "pkgB");
        p->pkg.flags = htonl(k == 2 ? BCONFIG_PKG_MULTI_NODE : 0);
        p->current_owner = CF_PKG_NO_OWNER;
        for (uint32_t id = 1; id <= 3; id++)
            cf_append<cf_p_node>(p->nodes)->node.node_id = htonl(id);
        cf_p_service *sv = cf_append<cf_p_service>(p->services);
        put(sv->service.service_name, k == 1 ? "svcA" : "svcB");
        for (uint32_t id = 1; id <= 3; id++)
            cf_append<cf_noded>(sv->nodeds)->node_id = id;
        cf_p_dep *d = cf_append<cf_p_dep>(p->deps);
        d->dep.pkg_id = htonl(k == 1 ? 2 : 1);
        for (uint32_t id = 1; id <= 3; id++)
            cf_append<cf_noded>(d->nodeds)->node_id = id;
    }
    c->genres = yo_list_create();
    yo *g = yo_map_create();
    yo_set_string(g, "genres_name", "gr1");
    yo_set_string(g, "genres_type", "simple");
    yo_list_append(c->genres, g);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    cf_status_set_oldest_release(release_now);
    size_t name_len = data[2];
    if (size < 3 + name_len)
        return 0;
    std::string name(reinterpret_cast<const char *>(data + 3), name_len);
    name = name.c_str(); // up to the first NUL, as a received name
    size_t vlen = size - 3 - name_len;
    void *value = malloc(vlen ? vlen : 1);
    memcpy(value, data + 3 + name_len, vlen);
    for (int allow : {0, 1}) {
        cl *c = fixture();
        cf_status_entry e{data[1], uint32_t(data[0] % 28), name.c_str(), uint32_t(vlen), value, 0, 0};
        cf_update_status(c, &e, allow, nullptr);
        cf_destroy_cluster(&c);
    }
    free(value);
    return 0;
}
