// Marking the cluster's volume groups for cluster use (see
// cf_cluster_lock.h): LVM_INIT_VG_REQ (op 34) to every reachable node
// that holds a group, answered by LVM_INIT_VG_ACK (op 35) or a
// GENERIC_ACK that refuses. The apply sets the wanted exclusive and
// shared bits of each cl_vg first; a group whose present bits already
// equal the wanted ones, or that belongs to another cluster, is skipped.
// One node after another, one request per node and group, each reply
// awaited at most CF_LVM_INIT_VG_REPLY_S; the first node that cannot be
// reached, sent to, or that refuses ends the marking (groups done before
// stay marked; the failed group's bits are not updated).
//
// Request (all words big-endian):
//   0     32    msg_hdr, op 34, names placed from 1068
//   32    1024  volume-group name, NUL-padded
//   1056  4     cluster id (0: unmark)
//   1060  4     exclusive (1/0)
//   1064  4     shared (1/0)
//   1068  ...   sender host and user names, each padded to 4
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_cluster_lock_private.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_progress_bar.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

using namespace cf_lock_detail;

namespace {

int reply_wait_s = CF_LVM_INIT_VG_REPLY_S;

const uint32_t kNameOff = 32, kIdOff = 1056, kExclOff = 1060, kSharedOff = 1064;

void vgs_error(cl *c, cl_clogh *log, const std::string &t) { error(c, log, CF_CL_ERR_STORAGE, CF_CL_ERR_SUB_VG, t); }

std::string fmt(const char *f, const std::string &a, const std::string &b = "")
{
    char buf[1024];
    snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
    return buf;
}

} // namespace

void cf_set_lvm_init_vg_wait_for_test(int seconds) { reply_wait_s = seconds > 0 ? seconds : int(CF_LVM_INIT_VG_REPLY_S); }

uint8_t *cf_build_lvm_init_vg_req(const char *name, uint32_t cluster_id_be, int exclusive, int shared,
                                  uint32_t version, uint32_t *len)
{
    uint32_t at = CF_LVM_INIT_VG_FIXED;
    *len = CF_LVM_INIT_VG_FIXED + uint32_t(cf_local_hdr_length);
    auto *m = static_cast<uint8_t *>(hm_alloc(*len));
    cf_build_msg_hdr(m, LVM_INIT_VG_REQ, &at);
    hm_put_be32(m, version);
    // The name field holds at most the 40 characters of a group name.
    strncpy(reinterpret_cast<char *>(m + kNameOff), name, 40);
    memcpy(m + kIdOff, &cluster_id_be, 4);
    hm_put_be32(m + kExclOff, exclusive ? 1u : 0u);
    hm_put_be32(m + kSharedOff, shared ? 1u : 0u);
    return m;
}

int cf_private_init_cluster_vgs(cl *c, int flags, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    if (cl_com_has_remote_node(clh) == 1 && cf_fullhostname_init(log) != 0) {
        cl_com_close_cluster(clh);
        return -1;
    }
    const int nodes = int(c->nodes.count);
    int total = 0, done = 0;
    if ((flags & ~(CF_INIT_VGS_NO_REMOVAL_WARNING | CF_INIT_VGS_QUIET)) != 0 && c->cl_vgs.count > 0) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Marking/unmarking volume groups for use in the cluster\n");
        total = nodes * int(c->cl_vgs.count);
    }
    const uint32_t id = ntohl(c->cluster.cluster_id);
    auto finish = [&](int rc) {
        cl_com_close_cluster(clh);
        return rc;
    };
    for (cf_cl_vg *vg : cf_each<cf_cl_vg>(c->cl_vgs)) {
        const std::string name = field(vg->name, sizeof vg->name);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "initializing the volume group %s\n", name.c_str());
        if (flags & CF_INIT_VGS_PROGRESS_BAR)
            cf_private_print_progress_bar(done, total);
        const int ef = (vg->flags & CF_CL_VG_EXCLUSIVE) != 0, sf = (vg->flags & CF_CL_VG_SHARED) != 0;
        const int wef = (vg->flags & CF_VG_WANT_EXCLUSIVE) != 0, wsf = (vg->flags & CF_VG_WANT_SHARED) != 0;
        if ((vg->cluster_id != 0 && vg->cluster_id != id) || (ef == wef && sf == wsf)) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "VG:: %s, ef: %d, wef: %d, sf: %d, wsf: %d\n", name.c_str(), ef, wef,
                    sf, wsf);
            done += nodes;
            continue;
        }
        const bool wanted = wef || wsf;
        if (!wanted && !(flags & CF_INIT_VGS_NO_REMOVAL_WARNING))
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Warning : Removing Volume group %s from membership in the cluster\n",
                    name.c_str());
        uint32_t len = 0;
        uint8_t *req = cf_build_lvm_init_vg_req(name.c_str(), wanted ? c->cluster.cluster_id : 0, wef, wsf,
                                                CF_MSG_VERSION, &len);
        for (cf_noded *d : cf_each<cf_noded>(vg->nodeds)) {
            done++;
            cf_node *n = cf_lookup_node(c, d->node_id);
            if (n == nullptr) {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to initialize the volume group %s\n",
                        name.c_str());
                hm_free(req);
                return finish(-1);
            }
            if (n->flags & CF_NODE_EXPIRED)
                continue;
            const std::string nn = field(n->node.node_name, sizeof n->node.node_name);
            // Old daemons read the request in their own version; the word
            // keeps it for the group's following nodes.
            if (n->config_message_version >= 5 && n->config_message_version <= 7)
                hm_put_be32(req, n->config_message_version);
            cl_com_handle *nh = nullptr;
            int fd = -1;
            if (cf_private_open_node_target(clh, n, &nh, &fd, nullptr, log) != 0) {
                vgs_error(c, log, fmt("Unable initialize the volume group %s\n", name));
                hm_free(req);
                return finish(-1);
            }
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Sending LVM_INIT_VG_REQ to node %s\n", nn.c_str());
            if (cl_msg_tcp_send(fd, req, len, log) != 0) {
                vgs_error(c, log, fmt("Unable to send initialize VG message for %s: %s\n", nn, strerror(errno)));
                cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
                hm_free(req);
                return finish(-1);
            }
            void *reply = nullptr;
            uint32_t rlen = 0;
            struct timeval wait = {reply_wait_s, 0};
            if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
                vgs_error(c, log,
                          fmt("Unable to receive initialize VG message to %s:%s\nPossibly due configuration to older "
                              "revisioned node.\n",
                              nn, strerror(errno)));
                cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
                hm_free(req);
                return finish(-1);
            }
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
            int ack = cf_check_ack_msg(reply, rlen, LVM_INIT_VG_ACK, nn.c_str(), log);
            cl_msg_free(&reply);
            if (ack != 0) {
                vgs_error(c, log,
                          fmt("Unable to initialize Volume Group %s on node%s.\nCheck the syslog file on that node for "
                              "more information.\n",
                              name, nn));
                hm_free(req);
                return finish(-1);
            }
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Received LVM_INIT_VG_ACK from node %s\n", nn.c_str());
        }
        hm_free(req);
        vg->flags &= ~uint32_t(CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED);
        vg->flags |= (wef ? uint32_t(CF_CL_VG_EXCLUSIVE) : 0u) | (wsf ? uint32_t(CF_CL_VG_SHARED) : 0u);
        vg->cluster_id = wanted ? id : 0;
    }
    if ((flags & CF_INIT_VGS_PROGRESS_BAR) && total > 0)
        cf_private_print_progress_bar(done, total);
    return finish(0);
}
