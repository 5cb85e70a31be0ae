// hxshow's table views and line output, and hxdiscover's report, over a
// fixture record whose status words, flags and names come from the input:
// the words the daemons' status fills in (cluster, node, package,
// package-node, interface, service, subnet and lock status) and what the
// nodes report to discovery (bridged networks, subnets, routes, polling
// targets, member ids, operating systems) are outside input to the views,
// which must print "unknown" or ids for what they do not expect and never
// stop.
//
// Input: a stream of little pieces read in order (a 32-bit word is four
// bytes, a name a length byte and its bytes, at most 48); whatever runs
// out reads as zero. The filter (verbose, limit, -r, one named node or
// package) comes first, then the cluster, up to four nodes with up to two
// interfaces, up to four packages with an entry per node, a service and a
// subnet each; then the network elements of the report and its flags.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/hxdiscover.h"
#include "cmd/hxshow.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_qsip.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
    std::string name()
    {
        size_t len = byte() % 49;
        std::string s;
        for (size_t i = 0; i < len; i++)
            s += char(byte());
        return s;
    }
};

template <size_t N> void put(char (&field)[N], const std::string &text)
{
    size_t n = text.size() < N ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

cf_weight *weight(cl_list &list, const std::string &name, const std::string &value)
{
    cf_weight *w = cf_append<cf_weight>(list);
    w->name = hm_strdup(name.c_str());
    w->value = hm_strdup(value.c_str());
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *null_out = fopen("/dev/null", "w");
    static cl_clogh log{};
    static flogh rec{};
    static bool once = [] {
        cl_flog_clog_handle_setup_fp(&log, &rec, null_out, 0, 0);
        Cmd_Name = "hxshow";
        // The report prints on standard output.
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
        return true;
    }();
    (void)once;
    reader in{data, size};

    view_filter f{};
    uint32_t fw = in.word();
    f.flags = (fw & 1) ? VIEW_VERBOSE | VIEW_VERBOSE2 : 0;
    f.limit = int((fw >> 1) % 5);
    f.release = (fw & 0x10) ? "11.16" : nullptr;
    std::string named = in.name();

    cl *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    put(c->cluster.cluster_name, in.name());
    c->cluster.cluster_id = htonl(7);
    c->flags = in.word();
    c->cluster.flags = htonl(in.word());
    put(c->cluster.first_cluster_lock_vg, in.name());
    put(c->cluster.second_cluster_lock_vg, in.name());
    c->cluster_config = yo_map_create();
    yo_set_string(c->cluster_config, "quorum_server", in.name().c_str());
    cf_qs *qs = cf_append<cf_qs>(c->qs);
    qsip *addr = cf_add_qsip(qs, "10.0.0.9");
    if (in.byte() & 1) {
        yo *sites = yo_set_yo(c->cluster_config, "sites", yo_list_create());
        yo *s = yo_map_create();
        yo_list_append(sites, s);
        yo_set_string(s, "name", "east");
        yo_set_string(s, "id", std::to_string(in.byte() % 3).c_str());
        yo_set_yo(c->cluster_config, "members", yo_list_create());
    }
    weight(c->weight_defaults, "w", in.name());

    const int nodes = 1 + in.byte() % 4;
    for (int i = 0; i < nodes; i++) {
        cf_node *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(uint32_t(i + 1));
        put(n->node.node_name, in.name());
        n->flags = in.word();
        static const char *const systems[] = {"Linux", "HP-UX", "", "Windows"};
        snprintf(n->os_release, sizeof n->os_release, "%s", systems[in.byte() % 4]);
        n->first_lock_status = in.word();
        n->second_lock_status = in.word();
        put(n->node.first_lock_pv, in.name());
        for (int k = 0; k < 2; k++) {
            cf_net *net = cf_append<cf_net>(n->nets);
            put(net->net.if_name, in.name());
            net->status = uint16_t(in.word());
            net->net.ip_flags = htonl(in.word());
            net->disabled = in.word();
            net->failure_type = in.word();
        }
        weight(n->capacities, "w", in.name());
        cf_vg *vg = cf_append<cf_vg>(n->vgs);
        put(vg->vg_id, "vg1");
        put(vg->name, in.name());
        vg->lock_capable = in.byte();
        cf_pv *pv = cf_append<cf_pv>(vg->pvs);
        put(pv->pv_id, "pv1");
        put(pv->name, in.name());
        put(pv->intf_type, in.name());
        yo *m = yo_map_create();
        yo_list_append(addr->nodes, m);
        yo_set_int(m, "id", int(in.byte()));
        yo_set_string(m, "status", in.name().c_str());
        if (yo *members = yo_map_get(c->cluster_config, "members")) {
            yo *mm = yo_map_create();
            yo_list_append(members, mm);
            yo_set_string(mm, "name", in.name().c_str());
            yo_set_string(mm, "siteid", std::to_string(in.byte() % 3).c_str());
        }
    }
    cf_sub_net *subnet = cf_append<cf_sub_net>(c->sub_nets);
    subnet->subnet = in.word();
    for (int i = 0; i < nodes; i++) {
        cf_noded *d = cf_append<cf_noded>(subnet->nodeds);
        d->node_id = in.byte();
        d->status = uint16_t(in.word());
    }

    const int pkgs = in.byte() % 5;
    for (int i = 0; i < pkgs; i++) {
        pkg *p = cf_append<pkg>(c->pkgs);
        p->pkg.pkg_id = htonl(uint32_t(i + 1));
        put(p->pkg.pkg_name, in.name());
        p->pkg.flags = htonl(in.word());
        p->pkg.priority = htonl(in.word());
        p->flags = in.word();
        p->flags2 = in.word();
        p->current_owner = in.word() % 8 == 7 ? CF_PKG_NO_OWNER : in.byte() % 6;
        for (int k = 0; k < nodes; k++) {
            cf_p_node *pn = cf_append<cf_p_node>(p->nodes);
            pn->node.node_id = htonl(uint32_t(in.byte() % 6));
            pn->flags = in.word();
        }
        cf_p_service *s = cf_append<cf_p_service>(p->services);
        put(s->service.service_name, in.name());
        s->service.spare_52 = htonl(in.word());
        cf_noded *d = cf_append<cf_noded>(s->nodeds);
        d->node_id = in.byte() % 6;
        d->status = uint16_t(in.word());
        d->word1 = in.word();
        d->word2 = in.word();
        cf_p_subnet *ps = cf_append<cf_p_subnet>(p->subnets);
        ps->subnet.subnet = htonl(subnet->subnet ^ (in.byte() & 1));
        ps->subnet.access = htonl(in.byte() % 3);
        cf_p_dep *dep = cf_append<cf_p_dep>(p->deps);
        dep->name = hm_strdup(in.name().c_str());
        cf_noded *dd = cf_append<cf_noded>(dep->nodeds);
        dd->node_id = in.byte() % 6;
        dd->status = uint16_t(in.word());
        weight(p->weights, "w", in.name());
    }

    if (!named.empty()) {
        cl_list2 **list = (fw & 0x20) ? &f.nodes : &f.packages;
        *list = cl_list2_create();
        cl_list2_element_create(*list, named.data());
        if (fw & 0x20) {
            f.node_count = 1;
        } else {
            f.package_count = 1;
            f.limit = VIEW_LIMIT_PACKAGE;
        }
    }

    // The report's elements: member ids and flags from the input.
    c->cluster.membership_version = htonl(in.byte() % 6);
    for (int i = 0; i < 2; i++) {
        cf_br_net *b = cf_append<cf_br_net>(c->br_nets);
        b->br_net_id = in.byte();
        b->flags = in.byte();
        for (int k = 0; k < 3; k++) {
            cf_netd *d = cf_append<cf_netd>(b->members);
            d->node_id = in.word() % 7;
            d->if_id = in.byte() % 3;
        }
        cf_netd *d = cf_append<cf_netd>(subnet->members);
        d->node_id = in.byte() % 7;
        d->if_id = in.byte() % 3;
        cf_polling_target *t = cf_append<cf_polling_target>(subnet->polling_targets);
        t->addr = in.word();
        t->word = in.byte();
    }
    subnet->word = in.byte() % 2;
    subnet->flags = in.byte();
    cf_sub_net6 *s6 = cf_append<cf_sub_net6>(c->sub_net6s);
    s6->subnet[0] = 0xfd;
    s6->prefix_mask[0] = in.byte();
    s6->word = in.byte() % 2;
    cf_netd *d6 = cf_append<cf_netd>(s6->members);
    d6->node_id = in.byte() % 7;
    d6->if_id = in.byte() % 3;
    cf_routed_sub_net *r = cf_append<cf_routed_sub_net>(c->routed_sub_nets);
    r->route_id = in.byte();
    r->word = in.byte() % 2;
    r->flags = in.byte();
    for (int k = 0; k < 2; k++) {
        cf_sub_net *conn = cf_append<cf_sub_net>(r->conns);
        conn->subnet = (k == 0 ? subnet->subnet : in.word());
        cf_netd *d = cf_append<cf_netd>(conn->members);
        d->node_id = in.byte() % 7;
        d->if_id = in.byte() % 3;
    }
    cf_cl_vg *g = cf_append<cf_cl_vg>(c->cl_vgs);
    put(g->vg_id, "vg1");
    put(g->name, in.name());
    g->flags = in.byte();
    g->on_all_nodes = in.byte() % 2;
    cf_noded *gd = cf_append<cf_noded>(g->nodeds);
    gd->node_id = in.byte() % 7;
    const uint32_t report = in.word();

    cmd_view_out = null_out;
    cmd_view_indent = 0;
    cmd_view_cluster(nullptr, c, &f, &log);
    cmd_view_out = nullptr;
    if (f.release == nullptr) {
        cl_var_buf out;
        cl_init_var_buf(&out, nullptr);
        f.format = VIEW_FORMAT_LINE;
        hxshow_lines(c, &f, &out, &log);
        cl_free_var_buf(&out);
    }
    display_cluster(c, int(report & 0x1f), int((report >> 5) & 1), 1 << ((report >> 6) % 5), int((report >> 9) & 1),
                    int((report >> 10) & 1), &log);
    view_filter_clear(&f);
    cf_destroy_cluster(&c);
    return 0;
}
