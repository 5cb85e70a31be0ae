// Lock-device commands (see cf_cluster_lock.h): the lock area of a lock
// LUN or an LVM lock disk is read and written only by "$HMSBIN/hxlockvol"
// on a node, run here through that node's configuration daemon with
// "check" or "reset" and one lock path. A check's output names the lock's
// current owner ("granted to node N"); the start commands refuse a lock
// held by a node that is neither running nor being started. The apply
// resets the lock (a lock LUN on the local node, an LVM lock on the node
// that has its volume group activated), and an online change resets only
// the lock disks whose kind or WWID changed.
//
// Each run is one remote execution without environment, bounded by
// CF_HXLOCKVOL_WAIT_S. Names of nodes, cluster-map entries and the cached
// running configuration are outside input here: a missing one is an
// error and -1.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_cluster_lock_private.h"
#include "config/discovery/cf_network.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

using namespace cf_lock_detail;

namespace {

uint32_t lock_flags(const cl *c) { return ntohl(c->cluster.flags); }
std::string node_name(const cf_node *n) { return field(n->node.node_name, sizeof n->node.node_name); }

cf_node *local_node(cl *c, cl_clogh *log)
{
    cf_node *n = cf_lookup_local_node(c);
    if (n == nullptr)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "The local node is not a node of cluster %s.\n",
                field(c->cluster.cluster_name, sizeof c->cluster.cluster_name).c_str());
    return n;
}

int reset_lun(cl *c, cl_clogh *log)
{
    cf_node *n = local_node(c, log);
    if (n == nullptr)
        return -1;
    return disklock_cmd(c, n, "reset", set_lock_path(c, n, 1), log);
}

} // namespace

uint32_t parse_owner_line(const char *line, size_t len)
{
    static const char kPrefix[] = "granted to node ";
    const size_t plen = sizeof kPrefix - 1;
    if (len <= plen || memcmp(line, kPrefix, plen) != 0)
        return 0;
    uint64_t v = 0;
    size_t i = plen, digits = 0;
    for (; i < len && line[i] >= '0' && line[i] <= '9'; i++, digits++) {
        v = v * 10 + uint64_t(line[i] - '0');
        if (v > UINT32_MAX)
            return 0;
    }
    if (digits == 0)
        return 0;
    if (i < len && line[i] == '\n')
        i++;
    return i == len ? uint32_t(v) : 0;
}

uint32_t parse_owner_node(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines)
        if (uint32_t o = parse_owner_line(l.data(), l.size()))
            return o;
    return 0;
}

void buf_to_lines(const char *text, size_t len, std::vector<std::string> *lines)
{
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i == len || text[i] == '\n' || text[i] == '\r') {
            if (i > start)
                lines->emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
}

std::string set_lock_path(const cl *c, const cf_node *node, int lock)
{
    const bconfig_node &b = node->node;
    if (is_lvm(c)) {
        const bconfig_cluster &k = c->cluster;
        if (lock == 1)
            return field(k.first_cluster_lock_vg, sizeof k.first_cluster_lock_vg) + ":" +
                   field(b.first_lock_pv, sizeof b.first_lock_pv);
        return field(k.second_cluster_lock_vg, sizeof k.second_cluster_lock_vg) + ":" +
               field(b.second_lock_pv, sizeof b.second_lock_pv);
    }
    if (is_lun(c))
        return field(b.first_lock_pv, sizeof b.first_lock_pv);
    return "";
}

int disklock_cmd_capture(cl *c, cf_node *node, const char *op, const std::string &path,
                         std::vector<std::string> *lines, cl_clogh *log)
{
    const std::string name = node_name(node);
    const char *names[] = {name.c_str()};
    std::string prog = CF_HXLOCKVOL, o = op, p = path;
    char *argv[] = {prog.data(), o.data(), p.data(), nullptr};
    cmd_output *out = nullptr;
    int count = 0;
    int result = cf_rexec_cmd(c, names, 1, CF_HXLOCKVOL, argv, nullptr, CF_REXEC_WAIT, &out, &count, 0, nullptr,
                              CF_HXLOCKVOL_WAIT_S, log);
    int err = errno;
    std::string text;
    if (result == 0 && count > 0) {
        if (out[0].output != nullptr && out[0].output_length > 0)
            text.assign(out[0].output, size_t(out[0].output_length));
        if (out[0].status != 0) {
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s\n", text.c_str());
            result = out[0].status;
        }
    }
    if (result != 0)
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Failed to %s cluster lock %s\n", op, path.c_str());
    else
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "%s cluster lock %s succeeded\n", op, path.c_str());
    if (lines != nullptr && !text.empty())
        buf_to_lines(text.data(), text.size(), lines);
    cf_free_cmd_output(&out, count);
    errno = err;
    return result;
}

int disklock_cmd(cl *c, cf_node *node, const char *op, const std::string &path, cl_clogh *log)
{
    return disklock_cmd_capture(c, node, op, path, nullptr, log);
}

int check_disklock_ownership(const std::string &path, uint32_t owner, cl *c, const char *const *names, int count,
                             cl_clogh *log)
{
    if (owner == 0)
        return 0;
    cf_node *o = cf_lookup_node(c, owner);
    if (o != nullptr && (o->flags & CF_NODE_UP))
        return 0;
    for (int i = 0; i < count; i++) {
        cf_node *n = cf_lookup_node_by_name(c, names[i]);
        if (n == nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Node %s is not a node of cluster %s.\n", names[i],
                    field(c->cluster.cluster_name, sizeof c->cluster.cluster_name).c_str());
            return -1;
        }
        if (ntohl(n->node.node_id) == owner)
            return 0;
    }
    if (o != nullptr && count == 0)
        return 0;
    cl_clog(log, CL_LOG_ACTION, 0, CNF,
            "\n\nWARNING: Lock device %s is owned by node %s (id %u), which is not\nstarting or running in the "
            "cluster, so this lock cannot be used.\nUntil this is corrected, a single node failure could cause the "
            "cluster to fail.\nUse %shxlockvol to reset the lock.\n\n",
            path.c_str(), o != nullptr ? node_name(o).c_str() : "<Unknown node>", owner,
            o != nullptr ? "hxnodeup or hxclusterup to start the node, or use " : "");
    return -1;
}

int disklock_check_cmd(cl *c, cf_node *node, const char *const *names, int count, int lock, cl_clogh *log)
{
    const std::string path = set_lock_path(c, node, lock);
    std::vector<std::string> lines;
    int result = disklock_cmd_capture(c, node, "check", path, &lines, log);
    if (result == 0)
        result = check_disklock_ownership(path, parse_owner_node(lines), c, names, count, log);
    if (result != 0)
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Failed to check cluster lock disk %s\n", path.c_str());
    else
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Cluster lock disk %s is available\n", path.c_str());
    return result;
}

int cf_private_disklock_check(cl *c, const char *const *names, int count, cl_clogh *log)
{
    if (!is_lun(c) && !is_lvm(c)) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Cluster %s has no lock disk to check.\n",
                field(c->cluster.cluster_name, sizeof c->cluster.cluster_name).c_str());
        return -1;
    }
    cf_node *n = local_node(c, log);
    if (n == nullptr)
        return -1;
    int first = disklock_check_cmd(c, n, names, count, 1, log);
    int second = has_second_vg(c) ? disklock_check_cmd(c, n, names, count, 2, log) : 0;
    return first != 0 ? first : second;
}

cf_node *get_best_lvm_init_node(cl *c, const char *vg_name, cl_clogh *log)
{
    cf_cl_vg *vg = cf_lookup_cl_vg_by_name(c, vg_name);
    if (vg == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Cluster lock volume group %s is not a volume group of the cluster.\n",
                vg_name);
        errno = ENOENT;
        return nullptr;
    }
    cf_node *found = nullptr;
    for (cf_noded *d : cf_each<cf_noded>(vg->nodeds)) {
        cf_node *n = cf_lookup_node(c, d->node_id);
        cf_vg *v = n != nullptr ? cf_lookup_vg(n, vg->vg_id) : nullptr;
        if (v == nullptr || !(v->flags & CF_VG_ACTIVATED))
            continue;
        if (found != nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "First cluster lock volume group %s is activated on more than one node.\nCluster lock volume "
                    "groups can be activated on at most one node in the cluster.\n",
                    field(vg->name, sizeof vg->name).c_str());
            errno = EINVAL;
            return nullptr;
        }
        found = n;
    }
    return found;
}

int lvm_init(cl *c, int lock, cl_clogh *log)
{
    const bconfig_cluster &k = c->cluster;
    const std::string vg = lock == 1 ? field(k.first_cluster_lock_vg, sizeof k.first_cluster_lock_vg)
                                     : field(k.second_cluster_lock_vg, sizeof k.second_cluster_lock_vg);
    cf_node *active = get_best_lvm_init_node(c, vg.c_str(), log);
    if (active != nullptr)
        return disklock_cmd(c, active, "reset", set_lock_path(c, active, lock), log);
    cf_node *local = local_node(c, log);
    if (local == nullptr)
        return -1;
    int result = disklock_cmd(c, local, "check", set_lock_path(c, local, lock), log);
    if (result != 0) {
        cl_clog(log, CL_LOG_EVENT, 0, CNF,
                "The volume group %s needs to be activated in order to initialize the cluster lock on it.\n",
                vg.c_str());
        errno = ENXIO;
    }
    return result;
}

int cf_private_disklock_init(cl *c, cl_clogh *log)
{
    if (is_lun(c) && !is_lvm(c))
        return reset_lun(c, log);
    if (!is_lvm(c))
        return 0;
    int result = lvm_init(c, 1, log);
    if (result == 0 && has_second_vg(c))
        result = lvm_init(c, 2, log);
    return result;
}

int find_wwid(cl *c, int lock, std::string *wwid, cl_clogh *log)
{
    wwid->clear();
    cf_node *n = local_node(c, log);
    if (n == nullptr)
        return -1;
    const std::string name = node_name(n);
    yo *members = yo_get_yo(c->cluster_config, "members");
    yo *member = members != nullptr ? yo_list_find_by_value(members, "name", name.c_str()) : nullptr;
    const std::string dev = lock == 1 ? field(n->node.first_lock_pv, sizeof n->node.first_lock_pv)
                                      : field(n->node.second_lock_pv, sizeof n->node.second_lock_pv);
    yo *paths = member != nullptr ? yo_get_yo(member, "quorum_disk_paths") : nullptr;
    yo *disk = paths != nullptr ? yo_list_find_by_value(paths, "name", dev.c_str()) : nullptr;
    if (disk == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "The configuration of cluster %s holds no quorum disk path %s for node %s.\n",
                field(c->cluster.cluster_name, sizeof c->cluster.cluster_name).c_str(), dev.c_str(), name.c_str());
        return -1;
    }
    if (const char *w = yo_get_string(disk, "wwid"))
        *wwid = w;
    return 0;
}

int compare_wwids(cl *new_cl, cl *old_cl, int lock, cl_clogh *log)
{
    std::string wo, wn;
    if (find_wwid(old_cl, lock, &wo, log) != 0)
        return -1;
    if (wo.empty()) {
        const char *t = "Online quorum disk change is not supported until second hxdeploy command after Rolling "
                        "Upgrade.\n";
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
        if (zoption)
            cf_populate_cmd_misc_error(t);
        return -1;
    }
    if (find_wwid(new_cl, lock, &wn, log) != 0)
        return -1;
    if (wo == wn) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "WWIDs for %d quorum disk not chagnged\n", lock);
        return 0;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Initialzing new %d quorum disk as wwid has changed from old %s to new %s\n",
            lock, wo.c_str(), wn.c_str());
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "Initializing quorum lock disks.\n");
    if (is_lun(new_cl) && !is_lvm(new_cl))
        return reset_lun(new_cl, log);
    return lvm_init(new_cl, lock, log);
}

int cf_private_disklock_online_init(cl *c, cl_clogh *log)
{
    const char *online = yo_get_string(c->cluster_config, "online_quorum_changes");
    if ((online != nullptr && strcmp(online, "false") == 0) || !(lock_flags(c) & (0x2 | 0x4 | 0x40)))
        return 0;
    const std::string name = field(c->cluster.cluster_name, sizeof c->cluster.cluster_name);
    cl *old = cf_private_lookup_cache_cl(&cdb_cache, name.c_str());
    if (old == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to find cl in cdb_cache for cluster %s.\n", name.c_str());
        return -1;
    }
    const bool old_lock = (lock_flags(old) & (0x2 | 0x4 | 0x40)) != 0;
    const bool kind_changed = (is_lun(c) && !is_lvm(c) && is_lvm(old)) || (is_lvm(c) && is_lun(old) && !is_lvm(old));
    if (!old_lock || kind_changed) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Initializing quorum lock disks.\n");
        return cf_private_disklock_init(c, log);
    }
    if (int r = compare_wwids(c, old, 1, log))
        return r;
    if (has_second_vg(c) && has_second_vg(old))
        if (int r = compare_wwids(c, old, 2, log))
            return r;
    if (has_second_vg(c) && old->cluster.first_cluster_lock_vg[0] != '\0') {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Initializing quorum lock disks.\n");
        return lvm_init(c, 2, log);
    }
    return 0;
}
