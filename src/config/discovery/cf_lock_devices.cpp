// The cluster-lock configuration of a record against what discovery found
// (see cf_cluster_lock.h): the lock kind of the cluster flags, the lock
// names of the cluster and of every node, the lock volume groups and
// physical volumes; volume groups marked for another cluster; shared
// activation while nodes come or go. Configuration-kind errors stop the
// lock check at once; the volume-group and physical-volume findings are
// all collected before it fails. Cost: one pass over the nodes with a
// group and volume lookup each.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_cluster_lock_private.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_network_private.h"
#include "config/discovery/cf_storage_query.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

using namespace cf_lock_detail;
using cf_network_detail::text;

namespace {

// The subtypes of the lock findings: [QS], [VG], [PV], [LUN], [VGS], [MISC].
struct Sub {
    int type, subtype;
};
const Sub kQs{CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_QS};
const Sub kVg{CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_VG};
const Sub kPv{CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_DISK};
const Sub kLun{CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_LUN};
const Sub kVgs{CF_CL_ERR_STORAGE, CF_CL_ERR_SUB_VG};
const Sub kMisc{9, 18};

std::string name_of(const cf_node *n) { return field(n->node.node_name, sizeof n->node.node_name); }
std::string cl_name(const cl *c) { return field(c->cluster.cluster_name, sizeof c->cluster.cluster_name); }
bool same_id(const char *a, const char *b) { return strncmp(a, b, CF_STORAGE_ID_LEN) == 0; }

struct Check {
    cl *c;
    cl_clogh *log;
    bool failed_soft = false;

    void find(const Sub &s, const std::string &t, bool count = false)
    {
        error(c, log, s.type, s.subtype, t);
        if (count)
            c->verify_counts[CF_LOCK_ERROR_COUNT]++;
    }
    // A finding that ends the check.
    int fail(const Sub &s, const std::string &t, bool count = false)
    {
        find(s, t, count);
        errno = EINVAL;
        return -1;
    }
    // A finding that is collected.
    void soft(const Sub &s, const std::string &t, bool count = true)
    {
        find(s, t, count);
        failed_soft = true;
    }
};

// One lock volume group walked over the nodes (step 9 of the check).
struct LockGroup {
    LockGroup(const char *o, const char *O) : ordinal(o), Ordinal(O) {}
    const char *ordinal;  // "first" / "second"
    const char *Ordinal;  // "First" / "Second"
    cf_cl_vg *vg = nullptr;
    std::string name;
    std::string ref_id;   // of the physical volume of the first node that has one
    std::string ref_node;
};

// The lock physical volume of node n in group g; null when the check goes
// on without one, and *stop set when it must end (already reported).
cf_pv *node_pv(Check &k, LockGroup &g, cf_node *n, const char *pv_name, const Sub &capable_sub, bool *stop)
{
    cf_vg *v = cf_lookup_vg(n, g.vg->vg_id);
    if (v == nullptr) {
        k.find(kVg,
               text("ERROR: Unable to find find %s cluster lock volume group \"%s\" on node \"%s\" but found it in "
                    "cluster \"%s\".\n",
                    g.ordinal, g.name.c_str(), name_of(n).c_str(), cl_name(k.c).c_str()),
               true);
        *stop = true;
        return nullptr;
    }
    if (!v->lock_capable) {
        k.find(capable_sub,
               text("ERROR: The cluster lock entry %s cannot be supported as a cluster lock device. Please choose "
                    "another value for cluster lock and retry the command\n",
                    g.name.c_str()),
               true);
        *stop = true;
        return nullptr;
    }
    cf_pv *pv = cf_lookup_pv_by_name(v, pv_name);
    if (pv == nullptr) {
        k.soft(kPv, text("ERROR: %s cluster lock physical volume \"%s\" on node \"%s\" does not belong to %s cluster "
                         "lock volume group \"%s\". Specify a physical volume that belongs to %s volume group.\n",
                         g.Ordinal, pv_name, name_of(n).c_str(), g.ordinal, g.name.c_str(), g.ordinal));
        return nullptr;
    }
    const std::string id = field(pv->pv_id, sizeof pv->pv_id);
    if (g.ref_id.empty()) {
        g.ref_id = id;
        g.ref_node = name_of(n);
    } else if (!same_id(g.ref_id.c_str(), id.c_str())) {
        k.soft(kPv, text("ERROR: %s cluster lock physical volume \"%s\" on node \"%s\" does not correspond to the same "
                         "device as the %s physical volume specified for node \"%s\". It cannot be used for cluster "
                         "lock.\n",
                         g.Ordinal, field(pv->name, sizeof pv->name).c_str(), name_of(n).c_str(), g.Ordinal,
                         g.ref_node.c_str()));
    }
    return pv;
}

} // namespace

int cf_private_verify_lock_devices(cl *c, int, cl_clogh *log)
{
    Check k{c, log};
    const uint32_t f = ntohl(c->cluster.flags);
    const uint32_t kind = f & CF_LOCK_KIND_MASK;
    if ((f & 0x80) && kind != 0x20)
        return k.fail(kQs, "ERROR: FAILOVER_OPTIMIZATION is set to TWO_NODE, but no quorum server is\nconfigured for "
                           "the cluster. Change FAILOVER_OPTIMIZATION to NONE or\nspecify a quorum server in the "
                           "cluster configuration file.\n");
    if (kind != 0x1 && kind != 0x40 && kind != 0x20 && kind != 0x2 && kind != 0x4)
        return k.fail(kMisc, text("ERROR: Invalid cluster flags: %x\n", f));
    if (kind == 0x20) {
        if (c->qs.count == 0)
            return k.fail(kQs, "ERROR: Invalid Quorum Server configuraton: data missing\n");
        if (cf_private_verify_qs_lock(c, 0, log) != 0)
            return k.fail(kQs, "ERROR: Invalid data for Quorum Server configuration\n");
    }
    const bconfig_cluster &b = c->cluster;
    const bool first_vg = b.first_cluster_lock_vg[0] != '\0', second_vg = b.second_cluster_lock_vg[0] != '\0';
    const std::string vg_line =
        text("ERROR: Cluster lock flags specified %x, incompatible with volume group name specified.\n", f);
    if (((f & 0x61) && (first_vg || second_vg)) || ((f & 0x2) && !(first_vg && !second_vg)) ||
        ((f & 0x4) && !(first_vg && second_vg)))
        return k.fail(kVg, vg_line);

    const std::string lun_line =
        text("ERROR: Cluster lock flags specified %x, incompatible with cluster lock name specified.\n", f);
    const std::string pv_line =
        text("ERROR: Cluster lock flags specified %x, incompatible with physical volume name specified.\n", f);
    const std::string cname = cl_name(c);
    auto iscsi = [&](const char *type) { return cf_is_device_interface_type_iSCSI(type, log) == 1; };
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const bconfig_node &nb = n->node;
        const bool p1 = nb.first_lock_pv[0] != '\0', p2 = nb.second_lock_pv[0] != '\0';
        const std::string pv1 = field(nb.first_lock_pv, sizeof nb.first_lock_pv),
                          pv2 = field(nb.second_lock_pv, sizeof nb.second_lock_pv),
                          t1 = field(nb.first_lock_pv_type, sizeof nb.first_lock_pv_type),
                          t2 = field(nb.second_lock_pv_type, sizeof nb.second_lock_pv_type);
        const std::string vg1 = field(b.first_cluster_lock_vg, sizeof b.first_cluster_lock_vg),
                          vg2 = field(b.second_cluster_lock_vg, sizeof b.second_cluster_lock_vg);
        auto iscsi_line = [&](const char *which, const std::string &pv, const std::string &vg) {
            return text("ERROR : The disk %s of the volume group %s in the cluster %s\ncannot be used as %s cluster "
                        "lock pv since it is an iSCSI disk.\n",
                        pv.c_str(), vg.c_str(), cname.c_str(), which);
        };
        if ((f & 0x40) && (!p1 || p2))
            return k.fail(kLun, lun_line);
        if ((f & (0x1 | 0x20)) && (p1 || p2))
            return k.fail(kPv, pv_line);
        if (f & 0x2) {
            if (!p1 || p2)
                return k.fail(kPv, pv_line);
            if (iscsi(t1.c_str()))
                return k.fail(kPv, iscsi_line("first", pv1, vg1), true);
        }
        if (f & 0x4) {
            if (!p1 || !p2)
                return k.fail(kPv, pv_line);
            if (iscsi(t1.c_str()))
                return k.fail(kPv, iscsi_line("first", pv1, vg1), true);
            if (iscsi(t2.c_str()))
                return k.fail(kPv, iscsi_line("second", pv2, vg2), true);
        }
    }
    if ((f & 0x40) && cf_private_verify_lock_lun(c, 0, log) != 0)
        return k.fail(kLun, "ERROR: Invalid data for cluster lock LUN configuration\n");

    LockGroup g1{"first", "First"}, g2{"second", "Second"};
    g1.name = field(b.first_cluster_lock_vg, sizeof b.first_cluster_lock_vg);
    g2.name = field(b.second_cluster_lock_vg, sizeof b.second_cluster_lock_vg);
    if (first_vg) {
        g1.vg = cf_lookup_cl_vg_by_name(c, g1.name.c_str());
        if (g1.vg == nullptr)
            k.soft(kVg, text("ERROR: First cluster lock volume group \"%s\" of cluster \"%s\" is invalid.\nThe "
                             "specified first cluster lock volume group is not accessible from all nodes in the "
                             "cluster.\n",
                             g1.name.c_str(), cname.c_str()));
        else if (!g1.vg->on_all_nodes)
            k.soft(kVg, text("ERROR: First cluster lock volume group \"%s\" is not available on all nodes. Choose a "
                             "volume group that is available on all nodes.\n",
                             g1.name.c_str()));
    }
    if (second_vg) {
        g2.vg = cf_lookup_cl_vg_by_name(c, g2.name.c_str());
        if (g2.vg == nullptr)
            k.soft(kVg, text("ERROR: Unable to find second cluster lock volume group name \"%s\" in cluster \"%s\". "
                             "Choose a valid volume group that is accessible from all nodes in the cluster.\n",
                             g2.name.c_str(), cname.c_str()));
        else if (!g2.vg->on_all_nodes)
            k.soft(kVg, text("ERROR: Second cluster lock volume group \"%s\" is not available on all nodes. Choose a "
                             "volume group that is available on all nodes.\n",
                             g2.name.c_str()));
    }
    bool last_both = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        bool stop = false;
        cf_pv *a = nullptr, *s = nullptr;
        const std::string pv1 = field(n->node.first_lock_pv, sizeof n->node.first_lock_pv),
                          pv2 = field(n->node.second_lock_pv, sizeof n->node.second_lock_pv);
        if (g1.vg != nullptr) {
            a = node_pv(k, g1, n, pv1.c_str(), kVg, &stop);
            if (stop) {
                errno = EINVAL;
                return -1;
            }
        }
        if (g2.vg != nullptr) {
            s = node_pv(k, g2, n, pv2.c_str(), kPv, &stop);
            if (stop) {
                errno = EINVAL;
                return -1;
            }
        }
        last_both = a != nullptr && s != nullptr;
        if (last_both && strncmp(a->name, s->name, sizeof a->name) == 0)
            k.soft(kPv,
                   text("ERROR: Second physical volume \"%s\" cannot be same as first physical volume \"%s\". Specify "
                        "a different physical volume.\n",
                        pv1.c_str(), pv2.c_str()),
                   false);
    }
    if (last_both && same_id(g1.ref_id.c_str(), g2.ref_id.c_str()))
        k.soft(kPv, "ERROR: First physical volume name and Second physical volume name specified correspond to the "
                    "same physical device. Choose different first and second physical volume names.\n");
    if (k.failed_soft) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int cf_private_verify_volume_groups(cl *c, int, cl_clogh *log)
{
    const uint32_t id = ntohl(c->cluster.cluster_id);
    int result = 0;
    for (cf_cl_vg *vg : cf_each<cf_cl_vg>(c->cl_vgs)) {
        if (vg->nodeds.count <= 1 || vg->cluster_id == 0 || vg->cluster_id == id ||
            !(vg->flags & (CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED)))
            continue;
        error(c, log, kVgs.type, kVgs.subtype,
              text("ERROR: Volume group %s currently belongs to another cluster.\nIt cannot be included in this one.\n",
                   field(vg->name, sizeof vg->name).c_str()));
        result = EXDEV;
    }
    return result;
}

int cf_verify_shared_volume_groups(cl *c, cl_clogh *log)
{
    const std::string cname = cl_name(c);
    cl *old = cf_private_lookup_cache_cl(&cdb_cache, cname.c_str());
    if (old == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 1, CNF, "Unable to find cl in cdb_cache for cluster %s.\n", cname.c_str());
        return -1;
    }
    int result = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        for (cf_vg *v : cf_each<cf_vg>(n->vgs)) {
            const int sh = (v->flags & CF_VG_SHARED) != 0, af = (v->flags & CF_VG_ACTIVATED) != 0,
                      ex = (v->flags & CF_VG_EXCLUSIVE) != 0, as = (v->flags & CF_VG_ACTIVATED_SHARED) != 0;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node: %s, Volume Grp: %s flags: sh: %d, af: %d, ex: %d as: %d\n",
                    name_of(n).c_str(), field(v->name, sizeof v->name).c_str(), sh, af, ex, as);
            if (!(sh && af && as))
                continue;
            bool in_error = false;
            for (cf_node *o : cf_each<cf_node>(old->nodes))
                if (cf_lookup_node_by_name(c, name_of(o).c_str()) == nullptr) {
                    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node: %s is being deleted from cluster: %s\n",
                            name_of(o).c_str(), cname.c_str());
                    in_error = true;
                    break;
                }
            for (cf_node *m : cf_each<cf_node>(c->nodes))
                if (cf_lookup_node_by_name(old, name_of(m).c_str()) == nullptr) {
                    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node: %s is a new node for cluster: %s \n",
                            name_of(m).c_str(), cname.c_str());
                    in_error = true;
                    break;
                }
            if (in_error) {
                error(c, log, kVgs.type, kVgs.subtype,
                      text("VG: <%s> is currently activated in shared mode by node <%s> \n",
                           field(v->name, sizeof v->name).c_str(), name_of(n).c_str()));
                result = EXDEV;
            }
        }
    }
    if (result != 0) {
        error(c, log, kVgs.type, kVgs.subtype,
              " One or more volume groups are activated in shared mode. We cannot do online node  configuration. "
              "Please deactivate all Tolvan  VGs activated in shared mode before doing online node configuration. "
              "\n \n");
        errno = EXDEV;
        return EXDEV;
    }
    return 0;
}

int is_cluster_lock_vg(cl *c, cf_cl_vg *vg)
{
    const uint32_t kind = ntohl(c->cluster.flags) & CF_LOCK_KIND_MASK;
    if (kind != 0x2 && kind != 0x4)
        return 0;
    const bconfig_cluster &b = c->cluster;
    const bool is_lock = strncmp(vg->name, b.first_cluster_lock_vg, sizeof b.first_cluster_lock_vg) == 0 ||
                         (kind == 0x4 && strncmp(vg->name, b.second_cluster_lock_vg, sizeof b.second_cluster_lock_vg) == 0);
    if (!is_lock)
        return 0;
    c->verify_counts[CF_LOCK_ERROR_COUNT]++;
    return 1;
}

int cf_is_vg_specified_in_pkg_file(cl *c, const char *name, cl_clogh *)
{
    for (cf_pkg_vg *e : cf_each<cf_pkg_vg>(c->vm_vgs))
        for (cf_pkg_vg_name *v : cf_each<cf_pkg_vg_name>(e->names))
            if (strncmp(v->name, name, sizeof v->name) == 0)
                return 1;
    return 0;
}

int cf_is_vg_specified_in_cluster_file(cl *c, const char *name, cl_clogh *)
{
    for (cf_ascii_vg *v : cf_each<cf_ascii_vg>(c->ascii_vgs))
        if (strncmp(v->name, name, sizeof v->name) == 0)
            return 1;
    return 0;
}
