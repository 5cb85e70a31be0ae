// The disk query (op 52/53) around the 660-byte diskd, the device records
// it fills (diskd_to_node), the older nodes' gathering (versions 7-11, one
// node after another, each reply waited for at most 60 s), the cluster-lock
// physical volumes in the device lists, and the lock device's interface
// type.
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

int older_wait_s = CF_OLDER_REPLY_WAIT_S;

const int kNodeTypeStorage = 2;
const int kNodeSubMisc = 11;

using cf_storage_detail::set_text;
using cf_storage_detail::text;

void old_id(const uint32_t w1, const uint32_t w2, char (&id)[128], bool either)
{
    memset(id, 0, sizeof id);
    bool ok = either ? (w1 != 0 || w2 != 0) : (w1 != 0 && w2 != 0);
    if (ok)
        snprintf(id, sizeof id, "%08x%08x", w1, w2);
}

void node_error(cf_node *n, const char *t)
{
    if (!zoption)
        return;
    auto *e = static_cast<err_warn_entry *>(cl_list_add(&n->errors, sizeof(err_warn_entry)));
    cf_populate_node_error_warning(e, kNodeTypeStorage, kNodeSubMisc, const_cast<char *>(t));
}

} // namespace

void cf_set_older_reply_wait_for_test(int seconds)
{
    older_wait_s = seconds > 0 ? seconds : int(CF_OLDER_REPLY_WAIT_S);
}

void log_diskd(const cf_diskd *d, int level, cl_clogh *log)
{
    char f[129], id[129], in[41], hw[31];
    cl_clog(log, CL_LOG_ACTION, level, CNF,
            "diskd %s, id %s , flags 0x%x, intf %s, path %s,maj %u, min %x, cluster_id %d, vg_flags 0x%x\n",
            text(d->dev_file, f), text(d->id, id), ntohl(d->flags), text(d->intf_type, in), text(d->hw_path, hw),
            d->major, d->minor, int(d->cluster_id), d->vg_flags);
}

uint32_t cf_disk_query_flags(uint32_t scope_word, int flags, int count)
{
    uint32_t q = 0;
    if (flags & CF_STOR_NEW_DEVICE_PER_PATH)
        q |= 0x20;
    if (count == 0)
        q |= 0x2;
    if (scope_word & 0x80)
        q |= 0x4;
    if (scope_word & 0x100)
        q |= 0x4 | 0x8;
    else
        q |= 0x1;
    return q;
}

uint8_t *cf_disk_query_req_build(const cf_node *node, uint32_t scope_word, int flags, const cf_diskd *d, int count,
                                 uint32_t *len, cl_clogh *log)
{
    if (count < 0 || d == nullptr)
        count = 0;
    uint8_t *m = cf_storage_detail::query_req_build(node, DISK_QUERY_REQ, d, CF_DISKD_SIZE, count,
                                                    cf_disk_query_flags(scope_word, flags, count), len);
    // Each descriptor as the request carries it (its chain word set).
    uint32_t at = hm_get_be32(m + 32);
    for (int i = 0; i < count; i++)
        log_diskd(reinterpret_cast<const cf_diskd *>(m + at + uint32_t(i) * CF_DISKD_SIZE), 5, log);
    return m;
}

int disk_query_req_send(const cf_node *node, int fd, uint32_t scope_word, int flags, const cf_diskd *d, int count,
                        cl_clogh *log)
{
    uint32_t len = 0;
    uint8_t *m = cf_disk_query_req_build(node, scope_word, flags, d, count, &len, log);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Sending DISK_QUERY_REQ to node %s, flags 0x%x\n", node->node.node_name,
            hm_get_be32(m + 40));
    int rc = cl_msg_tcp_send(fd, m, len, log);
    int e = errno;
    hm_free(m);
    return rc == 0 ? 0 : (e != 0 ? e : EIO);
}

int disk_query_ack_save(const void *msg, const cf_node *node, cf_diskd **d, int *count, uint32_t len, cl_clogh *log)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    const char *name = node->node.node_name;
    if (b == nullptr || len < CF_DISK_QUERY_FIXED)
        return EPROTO;
    uint32_t version = hm_get_be32(b), off = hm_get_be32(b + 32), big_n = hm_get_be32(b + 36);
    uint32_t n = *count > 0 ? uint32_t(*count) : 0, take;
    bool alloc = false;
    if (n == 0 && big_n > 0) {
        alloc = true;
        take = big_n;
    } else if (n < big_n) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Node %s returned more devices (%d) than requested (%d)\n", name,
                int(big_n), int(n));
        take = n;
    } else {
        if (n > big_n)
            cl_clog(log, CL_LOG_EVENT, 1, CNF, "Node %s found %d of the %d requested devices\n", name, int(big_n),
                    int(n));
        take = big_n;
    }
    uint32_t size = 0;
    std::vector<uint32_t> offs;
    if (take > 0) {
        if (off < CF_DISK_QUERY_FIXED || off > len - 4)
            return EPROTO;
        if (big_n >= 2) {
            uint32_t nx = hm_get_be32(b + off);
            size = nx > off ? nx - off : 0;
        } else {
            size = cf_get_diskd_copy_size(b, len);
        }
        if (size > CF_DISKD_SIZE)
            size = CF_DISKD_SIZE;
        // Every descriptor holds its next word; each takes size bytes.
        if (size < 4 || size > len - off || take > (len - off) / size)
            return EPROTO;
        // The chain must stay inside the message and move forward.
        if (cf_desc_chain_walk(b, len, off, take, size, CF_DISK_QUERY_FIXED, &offs) != CF_CHAIN_OK)
            return EPROTO;
    }
    cf_diskd *arr = *d;
    if (alloc) {
        arr = static_cast<cf_diskd *>(hm_alloc(sizeof(cf_diskd) * take));
        memset(arr, 0, sizeof(cf_diskd) * take);
        *d = arr;
    }
    for (uint32_t i = 0; i < take; i++) {
        uint32_t at = offs[i];
        cf_diskd *e = &arr[i];
        memcpy(e, b + at, size);
        if (version <= CF_OLD_ID_VERSION) {
            uint32_t w1 = 0, w2 = 0;
            if (size >= 180) {
                memcpy(&w1, b + at + 172, 4);
                memcpy(&w2, b + at + 176, 4);
            }
            old_id(w1, w2, e->id, false);
        }
        char f[129];
        if (size >= 184 && (ntohl(e->flags) & CF_DISKD_UNREADABLE))
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Error reading device %s 0x%x\n", text(e->dev_file, f),
                    ntohl(e->flags));
        log_diskd(e, 5, log);
    }
    *count = int(take);
    return 0;
}

int get_num_node_device_paths(const cf_node *node)
{
    int n = 0;
    for (cf_device *dv : cf_each<cf_device>(node->devices))
        n += dv->paths.count;
    return n;
}

void node_devs_to_diskds(const cf_node *node, cf_diskd *d, int count, cl_clogh *log)
{
    int i = 0;
    for (cf_device *dv : cf_each<cf_device>(node->devices))
        for (cf_device_path *p : cf_each<cf_device_path>(dv->paths)) {
            if (i < count) {
                set_text(d[i].dev_file, p->path, sizeof p->path);
                cl_clog(log, CL_LOG_ACTION, 5, CNF, "querying device %s\n", d[i].dev_file);
            }
            i++;
        }
    if (count != i)
        cl_cassfail(log, CNF, "num_disks == i", __FILE__, __LINE__);
}

int diskd_find(const cf_diskd *d, int count, const char *dev_file)
{
    for (int i = 0; i < count; i++)
        if (strncmp(d[i].dev_file, dev_file, 128) == 0)
            return i;
    return -1;
}

int diskd_to_node(cf_node *node, const cf_diskd *d, int flags, cl_clogh *log)
{
    const char *nn = node->node.node_name;
    char f[129], id[129];
    text(d->dev_file, f);
    text(d->id, id);
    cf_device *dv = cf_lookup_device_by_name(node, f);
    if (dv != nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Device %s already exists on node %s, but we don't know about the disk ids\n",
                f, nn);
    } else if (!(flags & CF_STOR_NEW_DEVICE_PER_PATH) && id[0] != 0 && (dv = cf_lookup_device(node, id)) != nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Device %s already exists on node %s, with disk ids: %s\n", f, nn, id);
    } else {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding new device %s for node %s\n", f, nn);
        dv = cf_append<cf_device>(node->devices);
    }
    uint32_t df = ntohl(d->flags);
    static const struct {
        uint32_t bit, dev;
        const char *line;
    } map[] = {
        {CF_DISKD_NOT_REAL, CF_DEV_NOT_REAL, "The disk at %s on node %s is not a real disk.\n"},
        {CF_DISKD_VXVM, CF_DEV_VXVM, "The disk at %s on node %s is VxVM initialized.\n"},
        {CF_DISKD_ASM, CF_DEV_ASM, "The disk at %s on node %s is ASM initialized.\n"},
        {CF_DISKD_FS, CF_DEV_FS, "The disk at %s on node %s contains a file system.\n"},
        {CF_DISKD_LOCKLUN, CF_DEV_LOCKLUN, "The disk at %s on node %s contains a Hexmoor Locklun.\n"},
        {CF_DISKD_BOOT, CF_DEV_BOOT, "The disk at %s on node %s is a boot disk.\n"},
        {CF_DISKD_PARTITIONED, CF_DEV_PARTITIONED, "The disk at %s on node %s contains a partitions.\n"},
        {CF_DISKD_UNREADABLE, CF_DEV_UNREADABLE, nullptr},
    };
    for (auto &m : map)
        if (df & m.bit) {
            dv->flags |= m.dev;
            if (m.line != nullptr)
                cl_clog(log, CL_LOG_EVENT, 3, CNF, m.line, f, nn);
        }
    cf_device_path *p = cf_lookup_device_path(dv, f);
    if (p == nullptr)
        p = cf_append<cf_device_path>(dv->paths);
    set_text(dv->ssn, d->ssn, sizeof d->ssn);
    dv->reserved = d->reserved;
    memcpy(dv->disk_id, d->id, sizeof dv->disk_id);
    set_text(dv->disk_name, d->disk_name, sizeof d->disk_name);
    memcpy(dv->name, d->dev_file, sizeof dv->name);
    set_text(dv->intf_type, d->intf_type, sizeof d->intf_type);
    memcpy(p->disk_id, d->id, sizeof p->disk_id);
    memcpy(p->path, d->dev_file, sizeof p->path);
    set_text(p->hw_path, d->hw_path, sizeof d->hw_path);
    set_text(p->intf_type, d->intf_type, sizeof d->intf_type);
    p->node_id = ntohl(node->node.node_id);
    char pid[129], hw[31], in[41];
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "(%s) added disk %s at path %s (ID %s) %s %s\n", nn, dv->disk_name, f,
            text(p->disk_id, pid), text(p->hw_path, hw), text(p->intf_type, in));
    return 0;
}

// ---- older nodes (versions 7-11) ----------------------------------------

namespace {

int send_device_query(cl_com_handle *clh, cl *, cf_node *node, int scope, int flags, const cf_diskd *d, int count,
                      cl_clogh *log)
{
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0)
        return -1;
    return cf_storage_detail::older_send(
        nh, fd, [&](int f) { return disk_query_req_send(node, f, uint32_t(scope), flags, d, count, log); }, log);
}

int recv_device_query(cl_com_handle *clh, cl *, cf_node *node, cf_diskd **d, int *count, cl_clogh *log)
{
    const char *nn = node->node.node_name;
    cl_com_handle *nh = nullptr;
    int fd = -1;
    if (cf_private_open_node_target(clh, node, &nh, &fd, nullptr, log) != 0)
        return -1;
    uint32_t rlen = 0;
    void *reply = cf_storage_detail::older_reply(nh, fd, DISK_QUERY_ACK, nn, older_wait_s,
                                                 "ERROR: Unable to receive device query", &rlen, log);
    if (reply == nullptr)
        return -1;
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "Received DISK_QUERY_ACK from node %s\n", nn);
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    int rc = disk_query_ack_save(reply, node, d, count, rlen, log);
    cl_msg_free(&reply);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

struct slot {
    cf_node *node = nullptr;
    cf_diskd *d = nullptr;
    int count = 0;
    bool sent = false;
};

} // namespace

int cf_private_gather_device_config(cl *c, int scope, int flags, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    int kept = 0;
    std::vector<slot> slots;
    char line[512];
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if ((n->flags & CF_NODE_EXPIRED) || n->config_message_version >= CF_STORAGE_ENGINE_VERSION)
            continue;
        slots.push_back({});
        slot &s = slots.back();
        s.node = n;
        const char *nn = n->node.node_name;
        if (n->config_message_version <= 6) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Cannot determine disk configuration of node %s.\n", nn);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "It is on a pre-11.09 release of Hexmoor.  The current release is %s\n", HM_RELEASE_VERSION);
            continue;
        }
        s.count = get_num_node_device_paths(n);
        if (s.count == 0 && !(scope & 0x40)) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "Skipping device query for node %s as no device specified into cluster and no disk scan "
                    "requested.\n",
                    nn);
            continue;
        }
        if (s.count > 0) {
            s.d = static_cast<cf_diskd *>(hm_alloc(sizeof(cf_diskd) * size_t(s.count)));
            memset(s.d, 0, sizeof(cf_diskd) * size_t(s.count));
            node_devs_to_diskds(n, s.d, s.count, log);
        }
        if (send_device_query(clh, c, n, scope, flags, s.d, s.count, log) != 0) {
            kept = errno;
            snprintf(line, sizeof line,
                     "ERROR: Unable to determine device configuration: failed to send device query to node %s\n", nn);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", line);
            node_error(n, line);
        } else {
            s.sent = true;
        }
    }
    for (slot &s : slots) {
        if (!s.sent)
            continue;
        cf_node *n = s.node;
        const char *nn = n->node.node_name;
        if (recv_device_query(clh, c, n, &s.d, &s.count, log) != 0) {
            kept = errno;
            snprintf(line, sizeof line,
                     "ERROR: Unable to determine device configuration: failed to receive device query reply from node "
                     "%s\n",
                     nn);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", line);
            node_error(n, line);
            continue;
        }
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %s has %d disks\n", nn, s.count);
        for (int i = 0; i < s.count; i++) {
            char f[129], hw[31], in[41], id[129];
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "disk %s %s %s %s 0x%x %d\n", text(s.d[i].dev_file, f),
                    text(s.d[i].hw_path, hw), text(s.d[i].intf_type, in), text(s.d[i].id, id), s.d[i].flags,
                    int(s.d[i].cluster_id));
            if (scope & 0x100)
                diskd_to_node(n, &s.d[i], flags, log);
        }
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %s now has %d disks\n", nn, n->devices.count);
    }
    cl_com_close_cluster(clh);
    for (slot &s : slots)
        hm_free(s.d);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_private_gather_device_config returns %d\n", kept);
    if (kept != 0) {
        errno = kept;
        return -1;
    }
    return 0;
}

// ---- lock devices --------------------------------------------------------
// (The lock physical volumes enter the device lists in cf_device_lock.cpp.)

int cf_private_evaluate_device_config(cl *c, int, cl_clogh *)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        char name[41];
        set_text(name, n->node.first_lock_pv, sizeof n->node.first_lock_pv);
        if (name[0] == 0)
            continue;
        cf_device *dv = cf_lookup_device_by_name(n, name);
        if (dv != nullptr)
            memcpy(n->node.first_lock_pv_type, dv->intf_type, sizeof n->node.first_lock_pv_type);
    }
    return 0;
}

int cf_is_device_interface_type_iSCSI(const char *intf_type, cl_clogh *)
{
    return intf_type != nullptr && (strstr(intf_type, "iscsi") != nullptr || strstr(intf_type, "isvctlr") != nullptr)
               ? 1
               : 0;
}
