// Releases of the nodes: the release request (op 38) to each node's
// configuration daemon, one node after another, and the gate that keeps
// configuration work among nodes of this release's letter and first
// number.
//
// Wire form of the request and of its reply (op 39), big-endian:
//   0 header (32) | 32 operating-system release text (40, NUL-padded) |
//   72 product release as a float's four bytes (0 in the request) |
//   76 sender names (request).
// A reply is outside input: it must hold the fixed part, its text is cut
// at 39 characters and its float must be a plain release number; anything
// else is refused as EPROTO.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/discovery/cf_discovery.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF

namespace {

int reply_wait_s = CF_RELEASE_REPLY_S;

// A release number a daemon may send: not a NaN or infinity, and small
// enough that its text fits a release text.
bool plain_release(float f)
{
    return std::isfinite(f) && f >= 0.0f && f < 1000.0f;
}

// Calls bad(node) for every node of known release that is not on this
// release's letter and first number (every A.12 release passes); true when
// there is none.
template <class Bad>
bool release_gate_passes(cl *c, Bad bad)
{
    bool ok = true;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!version_initialized(n->hm_version) || !version_is_valid(n->hm_version, sizeof n->hm_version))
            continue;
        if (version_ncompare(n->hm_version, HM_RELEASE_VERSION, 1) != 0) {
            bad(n);
            ok = false;
        }
    }
    return ok;
}

} // namespace

void cf_set_release_reply_wait_for_test(int seconds)
{
    reply_wait_s = seconds > 0 ? seconds : CF_RELEASE_REPLY_S;
}

int cf_release_reply_decode(const void *msg, size_t len, struct cf_release_reply *out)
{
    if (msg == nullptr || out == nullptr || len < CF_RELEASE_MSG_FIXED) {
        errno = EPROTO;
        return -1;
    }
    const auto *b = static_cast<const uint8_t *>(msg);
    size_t n = strnlen(reinterpret_cast<const char *>(b + 32), CF_RELEASE_TEXT_MAX - 1);
    memcpy(out->os_release, b + 32, n);
    out->os_release[n] = '\0';
    uint32_t bits = hm_get_be32(b + 72);
    float f;
    memcpy(&f, &bits, sizeof f);
    if (!plain_release(f)) {
        errno = EPROTO;
        return -1;
    }
    out->release = f;
    return 0;
}

int cf_private_gather_release_info(cl *c, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    if (cl_com_has_remote_node(clh) == 1 && cf_fullhostname_init(log) != 0) {
        cl_com_close_cluster(clh);
        return -1;
    }
    uint32_t len = CF_RELEASE_MSG_FIXED + uint32_t(cf_local_hdr_length);
    auto *req = static_cast<uint8_t *>(hm_alloc(len));
    uint32_t at = CF_RELEASE_MSG_FIXED;
    cf_build_msg_hdr(req, RELEASE_REQ, &at);
    int result = 0, err = 0;
    const struct timeval connect = {CF_RELEASE_CONNECT_S, 0};
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const char *name = n->node.node_name;
        cl_com_handle *nh = nullptr;
        int fd = -1;
        if (cf_private_open_node_target(clh, n, &nh, &fd, &connect, log) != 0) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Unable to reach node %s for its release: %s\n", name,
                    strerror(errno));
            continue;
        }
        if (cl_msg_tcp_send(fd, req, len, log) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to send \"release request\" message: %s\n",
                    strerror(err));
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            result = -1;
            break;
        }
        void *reply = nullptr;
        uint32_t rlen = 0;
        struct timeval wait = {reply_wait_s, 0};
        if (cl_msg_tcp_recv(fd, &reply, &rlen, &wait, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to query revision information from %s\nPossibly due to configuration to older "
                    "release node.\nCluster configuration to this node will fail.\n",
                    name);
            snprintf(n->os_release, sizeof n->os_release, "%s", CF_SILENT_OS_RELEASE);
            version_copy(n->hm_version, CF_SILENT_HM_RELEASE);
            cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
            continue;
        }
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        cf_release_reply r{};
        if (cf_check_ack_msg(reply, rlen, RELEASE_ACK, name, log) != 0 ||
            cf_release_reply_decode(reply, rlen, &r) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to determine revision information on %s\nCheck the syslog file on that node for "
                    "more information.\n",
                    name);
            cl_msg_free(&reply);
            result = -1;
            break;
        }
        cl_msg_free(&reply);
        snprintf(n->os_release, sizeof n->os_release, "%s", r.os_release[0] != '\0' ? r.os_release : CF_SILENT_OS_RELEASE);
        if (r.release != 0.0f) {
            char *text = version_from_float(r.release);
            version_copy(n->hm_version, text);
            version_free(text);
        } else {
            version_copy(n->hm_version, CF_SILENT_HM_RELEASE);
        }
    }
    hm_free(req);
    cl_com_close_cluster(clh);
    if (result != 0)
        errno = err != 0 ? err : EPROTO;
    return result;
}

int cf_private_verify_hm_release_info(cl *c, cl_clogh *log, cl_clogh *)
{
    if (release_gate_passes(c, [&](cf_node *n) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "This node is at revision %s of Hexmoor, node %s is at %s.\nUnable to make configuration "
                    "changes or execute cluster verification when a node in the cluster is at a different "
                    "revision.\n",
                    HM_RELEASE_VERSION, n->node.node_name, n->hm_version);
        }))
        return 0;
    errno = EINVAL;
    return -1;
}

int cf_private_check_ru(cl *c, cl_clogh *)
{
    if (release_gate_passes(c, [](cf_node *) {}))
        return 0;
    errno = EINVAL;
    return -1;
}
