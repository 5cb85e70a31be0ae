// The volume-group query (op 24/25): vgd 208, pvd 340 and lvd 1076 bytes,
// the request's scope word, the copy sizes of older daemons' shorter
// descriptors, the old ids, the fillers, the merge into a node's volume
// groups, and the older non-Linux nodes' gathering (one reply at a time,
// each waited for at most 60 s).
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_feature_checks.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_desc_chain.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_storage_query.h"
#include "config/discovery/cf_storage_query_private.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF

namespace {

const int kNodeTypeStorage = 2;
const int kNodeTypeMisc = 6;
const int kNodeSubVg = 4;
const int kNodeSubMisc = 11;

using cf_storage_detail::set_text;
using cf_storage_detail::text;

void old_id(uint32_t w1, uint32_t w2, char *id, size_t size, bool either)
{
    memset(id, 0, size);
    if (either ? (w1 != 0 || w2 != 0) : (w1 != 0 && w2 != 0))
        snprintf(id, size, "%08x%08x", w1, w2);
}

void node_error(cf_node *n, int type, int sub, const char *t)
{
    if (!zoption)
        return;
    auto *e = static_cast<err_warn_entry *>(cl_list_add(&n->errors, sizeof(err_warn_entry)));
    cf_populate_node_error_warning(e, type, sub, const_cast<char *>(t));
}

bool linux_or_windows_or_unknown(const cf_node *n)
{
    return n->os_release[0] == 0 || strncmp(n->os_release, "Windows", 7) == 0 ||
           strncmp(n->os_release, "Linux", 5) == 0;
}

// The offsets of a chain of count descriptors of size bytes from off, each
// after the fixed part of the reply: false when the chain leaves the
// message or does not move forward.
bool chain_at(const uint8_t *b, uint32_t len, uint32_t off, uint32_t count, uint32_t size,
              std::vector<uint32_t> *offs)
{
    return cf_desc_chain_walk(b, len, off, count, size, CF_DISK_QUERY_FIXED, offs) == CF_CHAIN_OK;
}

int older_wait_s()
{
    return CF_OLDER_REPLY_WAIT_S;
}

} // namespace

uint32_t cf_lvm_query_scope(int scope)
{
    uint32_t s = 0x2;
    if (scope & (0x400 | 0x800))
        s |= 0x14;
    if (scope & 0x800)
        s |= 0x8;
    else
        s |= 0x1;
    return s;
}

uint8_t *cf_lvm_query_req_build(const cf_node *node, int scope, const cf_vgd *v, int count, uint32_t *len)
{
    return cf_storage_detail::query_req_build(node, LVM_QUERY_REQ, v, CF_VGD_SIZE, count, cf_lvm_query_scope(scope),
                                              len);
}

int lvm_query_req_send(const cf_node *node, int fd, int scope, const cf_vgd *v, int count, cl_clogh *log)
{
    uint32_t len = 0;
    uint8_t *m = cf_lvm_query_req_build(node, scope, v, count, &len);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Sending LVM_QUERY_REQ to node %s, scope 0x%x\n", node->node.node_name,
            unsigned(scope));
    int rc = cl_msg_tcp_send(fd, m, len, log);
    int e = errno;
    hm_free(m);
    return rc == 0 ? 0 : (e != 0 ? e : EIO);
}

uint32_t lvm_query_num_vgs(const void *msg)
{
    return hm_get_be32(static_cast<const uint8_t *>(msg) + 36);
}

void log_vgd(const cf_vgd *v, const cf_pvd *pvds, int pv_count, const cf_lvd *lvds, int lv_count, int level,
             cl_clogh *log)
{
    char nm[41], id[129];
    cl_clog(log, CL_LOG_ACTION, level, CNF,
            " vg %s: num %u, id %s, pvs %p, npvs %u %d, lvs %p, nlvs %u %d, flags 0x%x, clid 0x%x\n", text(v->name, nm),
            v->number, text(v->id, id), static_cast<const void *>(pvds), v->pv_count, pv_count,
            static_cast<const void *>(lvds), v->lv_count, lv_count, v->flags, v->cluster_id);
    for (int i = 0; pvds != nullptr && i < pv_count; i++) {
        char pn[129], pi[131], at[31], in[41];
        cl_clog(log, CL_LOG_ACTION, level, CNF, "  pv %s: id %s, %s %s\n", text(pvds[i].name, pn), text(pvds[i].id, pi),
                text(pvds[i].attr, at), text(pvds[i].intf_type, in));
    }
    for (int i = 0; lvds != nullptr && i < lv_count; i++) {
        char ln[41], md[1025];
        cl_clog(log, CL_LOG_ACTION, level, CNF, "  lv %s: num %u, flags 0x%x, mount %s\n", text(lvds[i].name, ln),
                lvds[i].number, lvds[i].flags, text(lvds[i].mount_dir, md));
    }
}

void cf_free_lvm_tables(cf_vgd **vgds, int num_vgds, cf_pvd ***pvds, int **num_pvds, cf_lvd ***lvds, int **num_lvds)
{
    for (int i = 0; i < num_vgds; i++) {
        if (pvds != nullptr && *pvds != nullptr)
            hm_free((*pvds)[i]);
        if (lvds != nullptr && *lvds != nullptr)
            hm_free((*lvds)[i]);
    }
    if (pvds != nullptr) {
        hm_free(*pvds);
        *pvds = nullptr;
    }
    if (lvds != nullptr) {
        hm_free(*lvds);
        *lvds = nullptr;
    }
    if (num_pvds != nullptr) {
        hm_free(*num_pvds);
        *num_pvds = nullptr;
    }
    if (num_lvds != nullptr) {
        hm_free(*num_lvds);
        *num_lvds = nullptr;
    }
    if (vgds != nullptr) {
        hm_free(*vgds);
        *vgds = nullptr;
    }
}

int lvm_query_ack_save(const void *msg, const cf_node *node, cf_vgd **vgds, int *num_vgds, cf_pvd ***pvds,
                       int **num_pvds, cf_lvd ***lvds, int **num_lvds, uint32_t len, cl_clogh *log)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    const char *nn = node->node.node_name;
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Received LVM_QUERY_ACK from node %s\n", nn);
    cl_clog(log, CL_LOG_ACTION, 5, CNF,
            "lvm_query_ack_save: msg %p, node %s, vgds %p, num_vgds %u, pvds %p, num %p, lvds %p, num %p\n", msg, nn,
            static_cast<void *>(*vgds), unsigned(*num_vgds), static_cast<void *>(*pvds),
            static_cast<void *>(*num_pvds), static_cast<void *>(*lvds), static_cast<void *>(*num_lvds));
    if (b == nullptr || len < CF_DISK_QUERY_FIXED)
        return EPROTO;
    uint32_t ver = hm_get_be32(b), e = hm_get_be32(b + 32), big_n = hm_get_be32(b + 36);
    uint32_t n = *num_vgds > 0 ? uint32_t(*num_vgds) : 0;
    if (n > 0) {
        if (big_n > n) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "ERROR: Number of volume groups sent (%d) are less than reply (%d) from node %s\n", int(n),
                    int(big_n), nn);
            return E2BIG;
        }
        if (big_n == 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "ERROR: Number of volume groups is zero in reply from node %s\n",
                    nn);
            return EINVAL;
        }
    }
    uint32_t nn_after = n > 0 ? n : big_n;
    // Copy size of a vgd, measured at the first one.
    uint32_t size = 0;
    if (nn_after == 1) {
        size = cf_get_vgd_copy_size(b, len);
    } else if (nn_after >= 2) {
        if (e < CF_DISK_QUERY_FIXED || e > len || len - e < 72)
            return EPROTO;
        uint32_t pv = hm_get_be32(b + e + 56), lv = hm_get_be32(b + e + 64), to;
        if (pv > 0 && lv > 0)
            to = pv < lv ? pv : lv;
        else if (pv > 0)
            to = pv;
        else if (lv > 0)
            to = lv;
        else
            to = hm_get_be32(b + e);
        size = to > e ? to - e : CF_VGD_SIZE;
    }
    if (size > CF_VGD_SIZE)
        size = CF_VGD_SIZE;
    std::vector<uint32_t> offs;
    if (big_n > 0 && (size < 4 || !chain_at(b, len, e, big_n, size, &offs)))
        return EPROTO;
    if (n == 0 && big_n > 0) {
        *vgds = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd) * big_n));
        memset(*vgds, 0, sizeof(cf_vgd) * big_n);
        n = big_n;
    }
    if (big_n > 0 && *pvds == nullptr) {
        *pvds = static_cast<cf_pvd **>(hm_alloc(sizeof(cf_pvd *) * n));
        memset(*pvds, 0, sizeof(cf_pvd *) * n);
        *num_pvds = static_cast<int *>(hm_alloc(sizeof(int) * n));
        memset(*num_pvds, 0, sizeof(int) * n);
    }
    if (big_n > 0 && *lvds == nullptr) {
        *lvds = static_cast<cf_lvd **>(hm_alloc(sizeof(cf_lvd *) * n));
        memset(*lvds, 0, sizeof(cf_lvd *) * n);
        *num_lvds = static_cast<int *>(hm_alloc(sizeof(int) * n));
        memset(*num_lvds, 0, sizeof(int) * n);
    }
    cf_vgd *v = *vgds;
    for (uint32_t i = 0; i < big_n; i++) {
        uint32_t at = offs[i];
        memcpy(&v[i], b + at, size);
        if (ver <= CF_OLD_ID_VERSION) {
            uint32_t w1 = 0, w2 = 0;
            if (size >= 56) {
                memcpy(&w1, b + at + 48, 4);
                memcpy(&w2, b + at + 52, 4);
            }
            old_id(w1, w2, v[i].id, sizeof v[i].id, true);
        }
        char nm[41], id[129];
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "vg %s: num %d id %s, %d pvs, %d lvs, flags 0x%x,cl_id 0x%x\n",
                text(v[i].name, nm), int(ntohl(v[i].number)), text(v[i].id, id), int(ntohl(v[i].pv_count)),
                int(ntohl(v[i].lv_count)), ntohl(v[i].flags), ntohl(v[i].cluster_id));
    }
    *num_vgds = int(big_n);
    for (uint32_t i = 0; i < big_n; i++) {
        // Words a short vgd did not carry count as 0.
        uint32_t pv_off = size >= 60 ? ntohl(v[i].pv_off) : 0, pv_cnt = size >= 64 ? ntohl(v[i].pv_count) : 0;
        uint32_t lv_off = size >= 68 ? ntohl(v[i].lv_off) : 0, lv_cnt = size >= 72 ? ntohl(v[i].lv_count) : 0;
        uint32_t vnext = hm_get_be32(b + offs[i]);
        hm_free((*pvds)[i]);
        (*pvds)[i] = nullptr;
        (*num_pvds)[i] = 0;
        if (pv_cnt > 0) {
            uint32_t ps;
            if (pv_cnt == 1) {
                uint32_t to = pv_off < lv_off ? lv_off : (big_n == 1 ? len : vnext);
                ps = to > pv_off ? to - pv_off : CF_PVD_SIZE;
            } else {
                if (pv_off > len || len - pv_off < 4)
                    return EPROTO;
                uint32_t nx = hm_get_be32(b + pv_off);
                ps = nx > pv_off ? nx - pv_off : CF_PVD_SIZE;
            }
            if (ps > CF_PVD_SIZE)
                ps = CF_PVD_SIZE;
            std::vector<uint32_t> pat;
            if (!chain_at(b, len, pv_off, pv_cnt, ps, &pat))
                return EPROTO;
            auto *p = static_cast<cf_pvd *>(hm_alloc(sizeof(cf_pvd) * pv_cnt));
            memset(p, 0, sizeof(cf_pvd) * pv_cnt);
            (*pvds)[i] = p;
            (*num_pvds)[i] = int(pv_cnt);
            for (uint32_t k = 0; k < pv_cnt; k++) {
                memcpy(&p[k], b + pat[k], ps);
                if (ver <= CF_OLD_ID_VERSION) {
                    uint32_t w1 = 0, w2 = 0;
                    if (ps >= 180) {
                        memcpy(&w1, b + pat[k] + 172, 4);
                        memcpy(&w2, b + pat[k] + 176, 4);
                    }
                    old_id(w1, w2, p[k].id, sizeof p[k].id, false);
                }
                char vn[41], pn[129], ab[31], in[41], id[131];
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "vg %s pv %s %s %s %s\n", text(v[i].name, vn), text(p[k].name, pn),
                        text(p[k].attr, ab), text(p[k].intf_type, in), text(p[k].id, id));
            }
        }
        hm_free((*lvds)[i]);
        (*lvds)[i] = nullptr;
        (*num_lvds)[i] = 0;
        if (lv_cnt > 0) {
            // Each lvd must start inside the message with its next word; it
            // is copied as far as the message holds it, the rest zero.
            std::vector<uint32_t> lat;
            if (!chain_at(b, len, lv_off, lv_cnt, 4, &lat))
                return EPROTO;
            auto *l = static_cast<cf_lvd *>(hm_alloc(sizeof(cf_lvd) * lv_cnt));
            memset(l, 0, sizeof(cf_lvd) * lv_cnt);
            (*lvds)[i] = l;
            (*num_lvds)[i] = int(lv_cnt);
            for (uint32_t k = 0; k < lv_cnt; k++) {
                uint32_t ls = len - lat[k] < CF_LVD_SIZE ? len - lat[k] : CF_LVD_SIZE;
                memcpy(&l[k], b + lat[k], ls);
            }
        }
        log_vgd(&v[i], (*pvds)[i], (*num_pvds)[i], (*lvds)[i], (*num_lvds)[i], 5, log);
    }
    return 0;
}

void after_recv_lvm_query(cf_node *node, int, const cf_vgd *vgds, int num_vgds, cf_pvd *const *pvds,
                          const int *num_pvds, cf_lvd *const *lvds, const int *num_lvds, int *, cl_clogh *log)
{
    const char *nn = node->node.node_name;
    for (int i = 0; i < num_vgds; i++) {
        const cf_vgd &d = vgds[i];
        uint32_t df = ntohl(d.flags), clid = ntohl(d.cluster_id);
        char nm[41];
        text(d.name, nm);
        cf_vg *vg = cf_find<cf_vg>(node->vgs, [&](cf_vg *x) { return memcmp(x->vg_id, d.id, CF_STORAGE_ID_LEN) == 0; });
        bool found = vg != nullptr;
        if (!found) {
            vg = cf_append<cf_vg>(node->vgs);
            memcpy(vg->vg_id, d.id, CF_STORAGE_ID_LEN);
            vg->number = ntohl(d.number);
            set_text(vg->name, d.name, sizeof d.name);
        }
        vg->cluster_id = clid;
        vg->flags &= ~(CF_VG_EXCLUSIVE | CF_VG_SHARED | CF_VG_ACTIVATED | CF_VG_ACTIVATED_SHARED);
        vg->lock_capable = 1;
        if (node->config_message_version > CF_OLD_ID_VERSION && !(df & CF_VGD_LOCK_CAPABLE))
            vg->lock_capable = 0;
        if (df & CF_VGD_ACTIVE)
            vg->flags |= CF_VG_ACTIVATED;
        if (df & CF_VGD_EXCLUSIVE) {
            vg->flags |= CF_VG_EXCLUSIVE;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "vg %s is exclusive, cluster id %u\n", nm, clid);
        }
        if (df & CF_VGD_SHARED) {
            vg->flags |= CF_VG_SHARED;
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "vg %s is shared, cluster id %u\n", nm, clid);
        }
        if (df & CF_VGD_ACTIVE_SHARED)
            vg->flags |= CF_VG_ACTIVATED_SHARED;
        if (found)
            continue;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "(%s) added VG %s (flags:%x (%s %s %s) cluster id: %u with PVs:\n", nn, nm,
                df, (df & CF_VGD_ACTIVE) ? "active" : "", (df & CF_VGD_EXCLUSIVE) ? "exclusive" : "",
                (df & CF_VGD_SHARED) ? "shared" : "", clid);
        int np = num_pvds != nullptr ? num_pvds[i] : 0;
        for (int k = 0; k < np && pvds[i] != nullptr; k++) {
            const cf_pvd &p = pvds[i][k];
            auto *pv = cf_append<cf_pv>(vg->pvs);
            memcpy(pv->pv_id, p.id, CF_STORAGE_ID_LEN);
            memcpy(pv->name, p.name, sizeof pv->name);
            set_text(pv->attr, p.attr, sizeof p.attr);
            set_text(pv->intf_type, p.intf_type, sizeof p.intf_type);
            char pn[129], pi[129];
            cl_clog(log, CL_LOG_ACTION, 3, CNF, " %s (ID %s)\n", text(pv->name, pn), text(pv->pv_id, pi));
        }
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "and LVs:\n");
        int nl = num_lvds != nullptr ? num_lvds[i] : 0;
        for (int k = 0; k < nl && lvds[i] != nullptr; k++) {
            const cf_lvd &l = lvds[i][k];
            auto *lv = cf_append<cf_lv>(vg->lvs);
            lv->number = ntohl(l.number);
            set_text(lv->name, l.name, sizeof l.name);
            uint32_t lf = ntohl(l.flags);
            lv->flags = lf & (CF_LV_FS | CF_LV_MOUNTED);
            set_text(lv->mount_dir, l.mount_dir, sizeof l.mount_dir);
            cl_clog(log, CL_LOG_ACTION, 3, CNF, " %s\n", lv->name);
        }
    }
}

// ---- fillers -------------------------------------------------------------

int package_vgs_to_vgds(const cf_pkg_vg *entry, cf_vgd *v, int count, cl_clogh *log)
{
    int i = 0;
    for (cf_pkg_vg_name *nm : cf_each<cf_pkg_vg_name>(entry->names)) {
        if (i < count) {
            memset(&v[i], 0, sizeof v[i]);
            set_text(v[i].name, nm->name, sizeof nm->name);
        }
        i++;
    }
    if (count != i)
        cl_cassfail(log, CNF, "num_vgds == i", __FILE__, __LINE__);
    return count;
}

int node_vgs_to_vgds(const cf_node *node, cf_vgd *v, int count, cl_clogh *log)
{
    int i = 0;
    for (cf_vg *g : cf_each<cf_vg>(node->vgs)) {
        if (i < count) {
            memset(&v[i], 0, sizeof v[i]);
            set_text(v[i].name, g->name, sizeof g->name);
            v[i].number = htonl(g->number);
            memcpy(v[i].id, g->vg_id, sizeof v[i].id);
        }
        i++;
    }
    if (count != i)
        cl_cassfail(log, CNF, "num_vgds == i", __FILE__, __LINE__);
    return count;
}

int cl_vgs_to_vgds(const cl *c, cf_vgd *v, int count, cl_clogh *log)
{
    int i = 0;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        if (i < count) {
            memset(&v[i], 0, sizeof v[i]);
            set_text(v[i].name, g->name, sizeof g->name);
        }
        i++;
    }
    if (count != i)
        cl_cassfail(log, CNF, "num_vgds == i", __FILE__, __LINE__);
    return count;
}

cf_pv *cf_lookup_pv_by_name(cf_vg *vg, const char *name)
{
    return cf_find<cf_pv>(vg->pvs, [&](cf_pv *p) { return strncmp(p->name, name, sizeof p->name) == 0; });
}

// ---- older nodes ---------------------------------------------------------

namespace {

struct lvm_tables {
    cf_vgd *vgds = nullptr;
    int num = 0;
    cf_pvd **pvds = nullptr;
    int *num_pvds = nullptr;
    cf_lvd **lvds = nullptr;
    int *num_lvds = nullptr;
    void clear() { cf_free_lvm_tables(&vgds, num, &pvds, &num_pvds, &lvds, &num_lvds), num = 0; }
};

int send_lvm_query(cl_com_handle *clh, cf_node *node, int scope, const cf_vgd *v, int count, cl_clogh *log)
{
    cl_com_handle *nh = nullptr;
    int fd = -1;
    const char *nn = node->node.node_name;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0)
        return -1;
    if (node->config_message_version <= 5) {
        char l1[256], l2[256];
        snprintf(l1, sizeof l1, "Cannot determine lvm configuration of node %s.\n", nn);
        snprintf(l2, sizeof l2, "It is on a pre-11.09 release of Hexmoor (%s).  The current release is %s\n",
                 node->hm_version, HM_RELEASE_VERSION);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", l1);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", l2);
        node_error(node, kNodeTypeStorage, kNodeSubVg, l1);
        node_error(node, kNodeTypeMisc, kNodeSubMisc, l2);
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        return 0;
    }
    return cf_storage_detail::older_send(
        nh, fd, [&](int f) { return lvm_query_req_send(node, f, scope, v, count, log); }, log);
}

int recv_lvm_query(cl_com_handle *clh, cf_node *node, lvm_tables &t, cl_clogh *log)
{
    if ((node->flags & CF_NODE_EXPIRED) || node->config_message_version <= 5)
        return 0;
    const char *nn = node->node.node_name;
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0)
        return -1;
    uint32_t rlen = 0;
    void *reply = cf_storage_detail::older_reply(nh, fd, LVM_QUERY_ACK, nn, older_wait_s(),
                                                 "Unable to receive lvm query", &rlen, log);
    if (reply == nullptr)
        return -1;
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    int rc = lvm_query_ack_save(reply, node, &t.vgds, &t.num, &t.pvds, &t.num_pvds, &t.lvds, &t.num_lvds, rlen, log);
    cl_msg_free(&reply);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// The descriptors the node is asked about; false when the node is skipped.
bool descriptors_for(cl *c, cf_node *n, int scope, lvm_tables &t, bool with_ids, const char *skip, cl_clogh *log)
{
    int cnt = n->vgs.count;
    if (cnt > 0) {
        t.vgds = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd) * size_t(cnt)));
        node_vgs_to_vgds(n, t.vgds, cnt, log);
        t.num = cnt;
        return true;
    }
    if (scope & 0x200)
        return true;
    cnt = c->cl_vgs.count;
    if (cnt == 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, skip, n->node.node_name);
        return false;
    }
    t.vgds = static_cast<cf_vgd *>(hm_alloc(sizeof(cf_vgd) * size_t(cnt)));
    cl_vgs_to_vgds(c, t.vgds, cnt, log);
    if (with_ids) {
        int i = 0;
        for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs))
            memcpy(t.vgds[i++].id, g->vg_id, sizeof g->vg_id);
    }
    t.num = cnt;
    return true;
}

} // namespace

int cf_private_gather_lvm_config(cl *c, int scope, int, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    struct slot {
        cf_node *node;
        lvm_tables t;
        bool sent;
    };
    std::vector<slot> slots;
    int kept = 0;
    char line[512];
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if ((n->flags & CF_NODE_EXPIRED) || linux_or_windows_or_unknown(n) ||
            n->config_message_version >= CF_STORAGE_ENGINE_VERSION)
            continue;
        slots.push_back({n, {}, false});
        slot &s = slots.back();
        if (!descriptors_for(c, n, scope, s.t, false,
                             "Skipping cf_private_gather_lvm for node %s as no volume group specified in cluster ascii "
                             "file and -k option is specified.",
                             log))
            continue;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "<<cf_private_gather_lvm: call send_lvm_query, scope 0x%x\n",
                unsigned(scope));
        if (send_lvm_query(clh, n, scope, s.t.vgds, s.t.num, log) != 0) {
            kept = errno;
            snprintf(line, sizeof line,
                     "Unable to determine lvm configuration: failed to send lvm query to node %s\n", n->node.node_name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", line);
            node_error(n, kNodeTypeStorage, kNodeSubVg, line);
        } else {
            s.sent = true;
        }
    }
    for (slot &s : slots) {
        if (!s.sent)
            continue;
        if (recv_lvm_query(clh, s.node, s.t, log) != 0) {
            kept = errno;
            snprintf(line, sizeof line,
                     "Unable to determine lvm configuration: failed to receive lvm query reply from node %s\n",
                     s.node->node.node_name);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", line);
            node_error(s.node, kNodeTypeStorage, kNodeSubVg, line);
            continue;
        }
        int err = 0;
        after_recv_lvm_query(s.node, scope, s.t.vgds, s.t.num, s.t.pvds, s.t.num_pvds, s.t.lvds, s.t.num_lvds, &err,
                             log);
    }
    cl_com_close_cluster(clh);
    for (slot &s : slots)
        s.t.clear();
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_private_gather_lvm_config returns %d\n", kept);
    if (kept != 0) {
        errno = kept;
        return -1;
    }
    return 0;
}

int cf_private_gather_lvm_serial(cl *c, cf_node *node, cl_com_handle *clh, int scope, cl_clogh *log)
{
    lvm_tables t;
    if (!descriptors_for(c, node, scope, t, true,
                         "Skipping cf_private_gather_lvm_serial for node %s as no volume group specified in cluster "
                         "ascii file and -k option is specified.",
                         log))
        return 0;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "<<cf_private_gather_lvm_serial: call send_lvm_query, node %s, scope 0x%x\n",
            node->node.node_name, unsigned(scope));
    if (send_lvm_query(clh, node, scope, t.vgds, t.num, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to determine lvm configuration: failed to send lvm query to node %s\n", node->node.node_name);
        t.clear();
        errno = e;
        return -1;
    }
    if (recv_lvm_query(clh, node, t, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to determine lvm configuration: failed to receive lvm query reply from node %s\n",
                node->node.node_name);
        t.clear();
        errno = e;
        return -1;
    }
    t.clear();
    return 0;
}
