// The probed-node table (see cl_com_probed.h): pnodes, sibling links,
// answers applied to them, ageing and the choice of a cluster's best node.
#include "utils/com/cl_com_probed.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "utils/core/cf_cmd_errors.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"

uint32_t valid_target_mask = 0;
cl_list private_nodes;
struct pnode *local_pnode = nullptr;
hm_thread_mutex com_lock;

namespace {

bool com_lock_made = false;

#define CNF CL_MOD_CNF

void trace(cl_clogh *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(cl_clogh *log, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Detailed traces of the table: the trace category, its highest level.
    cl_vclog(log, CL_LOG_TRACE, 6, CNF, fmt, ap);
    va_end(ap);
}

void cmd_warning(const char *text)
{
    if (!zoption)
        return;
    char buf[CF_CMD_ERROR_TEXT_MAX + 1];
    snprintf(buf, sizeof buf, "%s", text);
    cf_populate_cmd_misc_warning(buf);
}

const char *target_name(int target)
{
    return target == CL_COM_OFFLINE_TARGET ? "offline"
           : target == CL_COM_ONLINE_TARGET ? "online"
                                            : "unknown";
}

void init_conn(pconn *c)
{
    c->open = 0;
    c->fd = -1;
    c->refs = 0;
    cl_list_init(&c->added);
}

void set_flag(pnode *p, uint32_t bit, bool on, const char *name, cl_clogh *log)
{
    bool was = (p->flags & bit) != 0;
    if (was == on)
        return;
    if (on)
        p->flags |= bit;
    else
        p->flags &= ~bit;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "set_node_info - Turning %s %s for node %s.\n",
            on ? "on" : "off", name, p->name);
}

void replace_text(pnode *p, char *field, size_t size, const char *value, const char *what,
                  cl_clogh *log)
{
    if (value[0] == 0 || strncmp(field, value, size) == 0)
        return;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "set_node_info - Changing %s of node %s from %s to %s\n",
            what, p->name, field, value);
    cl_com_p_copy_text(field, value, size);
}

void set_node_targets(const cqi *rec, pnode *p, cl_clogh *log)
{
    p->checked_targets |= rec->checked_targets;
    p->valid_targets =
        (p->valid_targets & ~rec->checked_targets) | (p->allowed_targets & rec->valid_targets);
    trace(log, "node %s: checked_targets is %x, valid_targets is %x\n", p->name, p->checked_targets,
          p->valid_targets);
    if (!TARGET_MASK_IS_SET(p->valid_targets, CL_COM_ONLINE_TARGET) && p->online_conn.open) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "dropping stale online connection to %s on fd %d\n",
                p->name, p->online_conn.fd);
        cl_com_p_pnode_close_conn(p, CL_COM_ONLINE_TARGET, log);
    }
    if (!TARGET_MASK_IS_SET(p->valid_targets, CL_COM_OFFLINE_TARGET) && p->offline_conn.open) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "dropping stale offline connection to %s on fd %d\n",
                p->name, p->offline_conn.fd);
        cl_com_p_pnode_close_conn(p, CL_COM_OFFLINE_TARGET, log);
    }
}

void set_node_secondhand_info(const cqi *rec, pnode *p, cl_clogh *log)
{
    if (rec->node_id != 0 && rec->node_id != p->node_id)
        p->node_id = rec->node_id;
    if (rec->flags == 0)
        return;
    bool from_other = strcmp(rec->reporter_name, p->name) != 0;
    if (!((p->flags & LOCAL_NODE) && from_other)) {
        set_flag(p, CLUSTER_RUNNING, rec->flags & CQI_RUNNING, "CLUSTER_RUNNING", log);
        set_flag(p, CLUSTER_BUSY, rec->flags & CQI_BUSY, "CLUSTER_BUSY", log);
        set_flag(p, CLUSTER_STARTING, rec->flags & CQI_STARTING, "CLUSTER_STARTING", log);
        set_flag(p, CLUSTER_REFORMING, rec->flags & CQI_REFORMING, "CLUSTER_REFORMING", log);
    }
    // A peer's view never clears these two for a node whose cluster is down.
    if (rec->flags & CQI_FAILED)
        set_flag(p, CLUSTER_FAILED, true, "CLUSTER_FAILED", log);
    else if (p->flags & CLUSTER_RUNNING)
        set_flag(p, CLUSTER_FAILED, false, "CLUSTER_FAILED", log);
    if (rec->flags & CQI_DISABLED)
        set_flag(p, CLUSTER_DISABLED, true, "CLUSTER_DISABLED", log);
    else if (p->flags & CLUSTER_RUNNING)
        set_flag(p, CLUSTER_DISABLED, false, "CLUSTER_DISABLED", log);
}

const char *vm_kind(uint32_t flags)
{
    if (flags & CQI_VM_VMWARE)
        return "VMWare";
    if (flags & CQI_VM_KVM)
        return "KVM";
    if (flags & CQI_VM_RHEV)
        return "RHEV";
    if (flags & CQI_VM_HYPERV)
        return "hyper-v";
    return "unknown";
}

void set_node_firsthand_info(const cqi *rec, pnode *p, cl_clogh *log)
{
    replace_text(p, p->os_release, sizeof p->os_release, rec->os_release, "OS release", log);
    replace_text(p, p->machine, sizeof p->machine, rec->machine, "machine architecture", log);
    replace_text(p, p->os_distro, sizeof p->os_distro, rec->os_distro, "OS distribution", log);
    replace_text(p, p->distro_release, sizeof p->distro_release, rec->distro_release,
                 "distribution release", log);
    replace_text(p, p->distro_desc, sizeof p->distro_desc, rec->distro_desc,
                 "distribution description", log);
    replace_text(p, p->patch, sizeof p->patch, rec->patch, "patch", log);
    if (version_is_valid(rec->release_version, sizeof rec->release_version) &&
        version_initialized(rec->release_version) &&
        (!version_is_valid(p->release_version, sizeof p->release_version) ||
         version_compare(rec->release_version, p->release_version) != 0)) {
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "set_node_info - Changing release of node %s from %s to %s\n",
                p->name, p->release_version, rec->release_version);
        cl_com_p_copy_text(p->release_version, rec->release_version, sizeof p->release_version);
    }
    if (rec->boot_time != p->boot_time) {
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "set_node_info - Changing boot time of node %s from %u to %u\n",
                p->name, p->boot_time, rec->boot_time);
        p->boot_time = rec->boot_time;
    }
    p->cfg_msg_version = rec->cfg_msg_version;
    trace(log, "set_node_info - configd message version set to %d\n", (int)rec->cfg_msg_version);

    set_node_secondhand_info(rec, p, log);
    set_node_targets(rec, p, log);

    if (rec->config_version != p->config_version) {
        cl_clog(log, CL_LOG_ACTION, 5, CNF,
                "set_node_info - Changing configuration version of node %s from %u to %u\n",
                p->name, p->config_version, rec->config_version);
        p->config_version = rec->config_version;
    }

    bool not_member = rec->flags & CQI_NOT_A_MEMBER;
    if (rec->cluster_name[0] != 0 &&
        (p->cluster_name == nullptr || strcmp(p->cluster_name, rec->cluster_name) != 0)) {
        if (not_member) {
            p->flags |= NOT_A_MEMBER;
            hm_free(p->cluster_name);
            p->cluster_name = nullptr;
        } else {
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "set_node_info - Changing cluster name of node %s from %s to %s\n", p->name,
                    p->cluster_name ? p->cluster_name : "", rec->cluster_name);
            hm_free(p->cluster_name);
            p->cluster_name = hm_strndup(rec->cluster_name, sizeof rec->cluster_name - 1);
        }
    }
    if (rec->cluster_name[0] != 0) {
        if (strcmp(rec->cluster_name, CL_COM_UNUSED_CLUSTER) != 0) {
            p->flags &= ~UNCONFIGURED;
            if (rec->incarnation != p->incarnation)
                p->incarnation = rec->incarnation;
        } else {
            p->flags |= UNCONFIGURED;
        }
    }

    if (rec->flags & CQI_SWIFTEL)
        p->flags |= IS_SWIFTEL;
    if (rec->flags & CQI_HM_OPS)
        p->flags |= IS_HM_OPS;
    if (rec->flags & CQI_DUP_ROLES)
        p->flags |= CL_COM_ALLOW_DUP_ROLES;
    if (rec->flags & CQI_VM) {
        p->flags |= CL_COM_IS_VM;
        if (p->vm_type == nullptr)
            p->vm_type = hm_strdup(vm_kind(rec->flags));
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "set_node_info - node %s: swiftel %s, hm ops %s, dup roles %s\n",
            p->name, (p->flags & IS_SWIFTEL) ? "set" : "not set",
            (p->flags & IS_HM_OPS) ? "set" : "not set",
            (p->flags & CL_COM_ALLOW_DUP_ROLES) ? "set" : "not set");

    if (!not_member && rec->cluster_id != p->cluster_id)
        p->cluster_id = rec->cluster_id;
    if (p->probe_errno != 0) {
        trace(log, "set_node_info - Clearing out probe_errno private node %s.\n", p->name);
        p->probe_errno = 0;
    }
}

// Best address from a first-hand answer only: a mention by a peer never
// sets it.
void set_best_addr(const cqi *rec, pnode *p, cl_clogh *log)
{
    if (!cl_com_is_addr_not_set(p->best_af, p->best_addr))
        return;
    int af;
    if (rec->addr_af == PROTO_IPV4 && cl_com_is_addr_set(PROTO_IPV4, PROTO_IPV4, rec->addr))
        af = PROTO_IPV4;
    else if (rec->addr_af == PROTO_IPV6 && cl_com_is_addr_set(PROTO_IPV6, PROTO_IPV6, rec->addr))
        af = PROTO_IPV6;
    else
        return;
    memset(p->best_addr, 0, sizeof p->best_addr);
    memcpy(p->best_addr, rec->addr, af == PROTO_IPV4 ? 4 : 16);
    p->best_af = af;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(af == PROTO_IPV4 ? AF_INET : AF_INET6, p->best_addr, text, sizeof text);
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "set_node_info - Setting best addr for node %s to %s.\n",
            p->name, text);
}

void warn_unconfigured(const cqi *rec, cl_clogh *log)
{
    if (!(rec->flags & CQI_RUNNING) || strcmp(rec->cluster_name, CL_COM_UNUSED_CLUSTER) != 0)
        return;
    bool default_path = strcmp(cl_com_p_config_file, CL_COM_DEFAULT_CONFIG_FILE) == 0;
    bool new_release = version_is_valid(rec->release_version, sizeof rec->release_version) &&
                       version_compare(rec->release_version, "A.10.09") >= 0 &&
                       rec->os_release[0] != 0 && strncmp(rec->os_release, "Windows", 7) != 0 &&
                       strncmp(rec->os_release, "Linux", 5) != 0;
    if (!default_path && !new_release)
        return;
    char text[CF_CMD_ERROR_TEXT_MAX + 1];
    snprintf(text, sizeof text, "Node %s is running without configuration data!\n",
             rec->node_name);
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", text);
    cmd_warning(text);
    const char *second = "This must be corrected in order to protect availability\n";
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", second);
    cmd_warning(second);
}

void make_local(pnode *p, cl_clogh *log)
{
    if (!cl_com_p_is_local_host(p->name))
        return;
    local_pnode = p;
    p->flags |= LOCAL_NODE;
    trace(log, "process_node_info - local_pnode is set.\n");
}

} // namespace

void cl_com_p_pnode_init(cl_clogh *)
{
    if (!com_lock_made) {
        hm_thread_mutex_init(&com_lock, 0);
        com_lock_made = true;
    }
    cl_list_init(&private_nodes);
    cl_list_init(&cluster_name_list);
    local_pnode = nullptr;
}

void cl_com_p_copy_text(char *dst, const char *src, size_t size)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

struct pconn *cl_com_p_pnode_conn(struct pnode *p, int target)
{
    if (target == CL_COM_OFFLINE_TARGET)
        return &p->offline_conn;
    if (target == CL_COM_ONLINE_TARGET)
        return &p->online_conn;
    return nullptr;
}

struct pnode *cl_com_p_add_pnode(const char *name, const char *cluster_name, cl_clogh *log)
{
    pnode *p = static_cast<pnode *>(HM_TRACK_CALL(cl_list_add(&private_nodes, sizeof(pnode))));
    p->name = hm_strdup(name);
    if (cluster_name != nullptr) {
        p->cluster_name = hm_strdup(cluster_name);
        if (strcmp(cluster_name, CL_COM_UNUSED_CLUSTER) == 0)
            p->flags |= UNCONFIGURED;
    }
    init_conn(&p->offline_conn);
    init_conn(&p->online_conn);
    cl_list_init(&p->siblings);
    p->allowed_targets = valid_target_mask;
    p->best_af = PROTO_NONE;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "add_private_node - Added node %s to private_nodes_list.\n",
            name);
    return p;
}

struct pnode *cl_com_p_lookup_pnode(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

struct pnode_x *cl_com_p_lookup_pnode_x(struct pnode *p, const char *sibling_name)
{
    for (cl_list_node *n = p->siblings.first; n != nullptr; n = n->next) {
        pnode_x *x = reinterpret_cast<pnode_x *>(n);
        if (strcmp(x->sibling->name, sibling_name) == 0)
            return x;
    }
    return nullptr;
}

int add_pnode_x(struct pnode *p, struct pnode *sibling, cl_clogh *)
{
    pnode_x *x = static_cast<pnode_x *>(HM_TRACK_CALL(cl_list_add(&p->siblings, sizeof(pnode_x))));
    x->sibling = sibling;
    sibling->inlinks++;
    return 0;
}

void delete_pnode_x(struct pnode *p, struct pnode_x *x, cl_clogh *log)
{
    pnode *s = x->sibling;
    s->inlinks--;
    trace(log, "delete_private_node_x - For node %s, pnode inlink count is now %d\n", s->name,
          s->inlinks);
    cl_list_delete(&p->siblings, x);
    if (s->refcount == 0 && s->inlinks == 0 && (s->flags & EXPIRED) && !(s->flags & DELETING)) {
        trace(log, "delete_private_node_x - Node %s is EXPIRED and has no references.  Deleting it.\n",
              s->name);
        cl_com_p_delete_private_node(s, log);
    }
}

void cl_com_p_delete_private_node(struct pnode *p, cl_clogh *log)
{
    p->flags |= DELETING;
    while (p->siblings.first != nullptr)
        delete_pnode_x(p, reinterpret_cast<pnode_x *>(p->siblings.first), log);
    p->flags &= ~DELETING;
    if (p->inlinks > 0) {
        cl_clog(log, CL_LOG_ACTION, 5, CNF,
                "delete_private_node - pnode %s still has %d inlinks from other pnodes.  It will be "
                "deleted when all inlinks are deleted.\n",
                p->name, p->inlinks);
        return;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "delete_private_node - Deleting node %s from private_nodes list.\n",
            p->name);
    if (p == local_pnode) {
        local_pnode = nullptr;
        trace(log, "delete_private_node - Local node is not set.\n");
    }
    // Connections of a deleted node would otherwise leak their sockets.
    cl_com_p_pnode_close_conn(p, CL_COM_OFFLINE_TARGET, log);
    cl_com_p_pnode_close_conn(p, CL_COM_ONLINE_TARGET, log);
    hm_free(p->name);
    hm_free(p->cluster_name);
    hm_free(p->vm_type);
    cl_list_delete(&private_nodes, p);
}

int cl_com_is_addr_not_set(int af, const uint8_t *addr)
{
    static const uint8_t zero[16] = {};
    if (af == PROTO_IPV4 && memcmp(addr, zero, 4) != 0)
        return 0;
    if (af == PROTO_IPV6 && memcmp(addr, zero, 16) != 0)
        return 0;
    return 1;
}

int cl_com_is_addr_set(int test_for, int af, const uint8_t *addr)
{
    CL_CASSERT(nullptr, CNF,
               (test_for == PROTO_NONE || test_for == PROTO_IPV4 || test_for == PROTO_IPV6));
    CL_CASSERT(nullptr, CNF, (af == PROTO_NONE || af == PROTO_IPV4 || af == PROTO_IPV6));
    if (cl_com_is_addr_not_set(af, addr))
        return 0;
    return test_for == PROTO_NONE || test_for == af;
}

struct pnode *cl_com_p_find_best_pnode(const char *cluster_name, cl_clogh *log)
{
    if (cluster_name == nullptr)
        return nullptr;
    // A node of another cluster may carry the same cluster name; when the
    // local node claims this name, only nodes of its cluster id count.
    bool pin_local = local_pnode != nullptr && local_pnode->probe_errno == 0 &&
                     !(local_pnode->flags & EXPIRED) && local_pnode->cluster_name != nullptr &&
                     strcmp(local_pnode->cluster_name, cluster_name) == 0;
    pnode *best = nullptr;
    pnode *first = nullptr;
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        if (p->probe_errno != 0 || p->cluster_name == nullptr ||
            strcmp(p->cluster_name, cluster_name) != 0)
            continue;
        if (p->flags & EXPIRED) {
            trace(log, "find_best_pnode - Private node %s is EXPIRED. It cannot be the best pnode.\n",
                  p->name);
            continue;
        }
        if (first == nullptr) {
            first = p;
        } else if (p->cluster_id != first->cluster_id) {
            char text[CF_CMD_ERROR_TEXT_MAX + 1];
            snprintf(text, sizeof text,
                     "Inconsistent cluster configuration.  Node %s perceives itself to be in cluster "
                     "%s with a cluster id of %d, but node %s perceives itself in that same cluster "
                     "with a cluster id of %d.\n",
                     p->name, cluster_name, (int)p->cluster_id, first->name, (int)first->cluster_id);
            cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", text);
            cmd_warning(text);
        }
        if (pin_local && p->cluster_id != local_pnode->cluster_id)
            continue;
        if (best == nullptr) {
            best = p;
        } else if (p == local_pnode ? p->config_version >= best->config_version
                                    : p->config_version > best->config_version) {
            best = p;
        }
    }
    return best;
}

int cl_com_p_age_pnode(struct pnode *p, cl_clogh *log)
{
    p->flags &= ~NEVER_BEEN_PROBED;
    p->flags |= AGING;
    for (cl_list_node *n = p->siblings.first; n != nullptr; n = n->next)
        reinterpret_cast<pnode_x *>(n)->flags |= AGING;
    memset(p->best_addr, 0, sizeof p->best_addr);
    p->best_af = PROTO_NONE;
    trace(log, "age_pnode - Turning on AGING flag for private node %s.\n", p->name);
    return 0;
}

int cl_com_p_check_pnode_age(struct pnode *p, cl_clogh *log)
{
    for (cl_list_node *n = p->siblings.first; n != nullptr;) {
        pnode_x *x = reinterpret_cast<pnode_x *>(n);
        if (x->flags & AGING) {
            trace(log, "check_pnode_age - Private Node %s no longer perceives node %s as a sibling.\n",
                  p->name, x->sibling->name);
            delete_pnode_x(p, x, log);
            n = p->siblings.first; // the removal may delete other pnodes
        } else {
            n = n->next;
        }
    }
    if (!(p->flags & (AGING | EXPIRED)))
        return 0;
    p->flags = (p->flags | EXPIRED) & ~AGING;
    p->valid_targets &= ~CL_COM_ALL_TARGETS;
    p->checked_targets &= ~CL_COM_ALL_TARGETS;
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "check_pnode_age - Private Node %s is EXPIRED.\n", p->name);
    cl_com_p_pnode_close_conn(p, CL_COM_OFFLINE_TARGET, log);
    cl_com_p_pnode_close_conn(p, CL_COM_ONLINE_TARGET, log);
    return 0;
}

int cl_com_p_close_fd(int target, int fd, cl_clogh *log)
{
    int r = 0;
    if (target == CL_COM_OFFLINE_TARGET)
        r = cl_msg_close(fd);
    else if (cl_com_p_online_disconnect_func != nullptr)
        r = cl_com_p_online_disconnect_func(fd, log);
    if (r != 0) {
        cl_clog(log, CL_LOG_EVENT, 3, CNF, "Unable to disconnect fd %d\n", fd);
        return -1;
    }
    return 0;
}

void cl_com_p_pnode_close_conn(struct pnode *p, int target, cl_clogh *log)
{
    pconn *c = cl_com_p_pnode_conn(p, target);
    if (c == nullptr)
        return;
    while (cl_list_node *n = c->added.first) {
        cl_com_added_conn *a = reinterpret_cast<cl_com_added_conn *>(n);
        if (a->open)
            cl_com_p_close_fd(target, a->fd, log);
        cl_list_delete(&c->added, a);
    }
    if (c->open) {
        cl_com_p_close_fd(target, c->fd, log);
        c->open = 0;
        c->fd = -1;
        c->refs = 0;
    }
}

int cl_com_p_process_node_info(const struct cqi *rec, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 5, CNF,
            "process_node_info - Node %s wants node %s to be in cluster %s, flags 0x%x\n",
            rec->reporter_name, rec->node_name, rec->cluster_name, rec->flags);
    warn_unconfigured(rec, log);

    bool not_member = rec->flags & CQI_NOT_A_MEMBER;
    pnode *reporter = cl_com_p_lookup_pnode(rec->reporter_name);
    if (reporter != nullptr) {
        trace(log, "process_node_info - Turning off AGING and EXPIRED flags for private node %s.\n",
              reporter->name);
        reporter->flags &= ~(AGING | EXPIRED | NEVER_BEEN_PROBED);
    } else {
        reporter = cl_com_p_add_pnode(rec->reporter_name,
                                      not_member || rec->cluster_name[0] == 0 ? nullptr
                                                                              : rec->cluster_name,
                                      log);
    }
    make_local(reporter, log);
    pnode *handled = reporter;

    if (strcmp(rec->node_name, rec->reporter_name) != 0) {
        if (not_member) {
            cl_clog(log, CL_LOG_ACTION, 4, CNF, "Skipping %s from being added to sibling list for %s\n",
                    rec->node_name, rec->reporter_name);
        } else {
            pnode *m = cl_com_p_lookup_pnode(rec->node_name);
            if (m == nullptr) {
                m = cl_com_p_add_pnode(rec->node_name, nullptr, log);
                m->flags |= EXPIRED | NEVER_BEEN_PROBED;
                m->node_id = rec->node_id;
            }
            if (m->probe_errno != 0 && m->node_id == 0)
                m->node_id = rec->node_id;
            make_local(m, log);
            if ((reporter->flags & CLUSTER_RUNNING) &&
                !(reporter->flags & (CLUSTER_BUSY | CLUSTER_STARTING)))
                set_node_secondhand_info(rec, m, log);
            pnode_x *x = cl_com_p_lookup_pnode_x(reporter, m->name);
            if (x != nullptr) {
                x->flags &= ~AGING;
                trace(log, "Turning off aging for pnodex %s, sibling for %s\n", m->name,
                      reporter->name);
            } else {
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "Adding %s as sibling for %s\n", m->name,
                        reporter->name);
                add_pnode_x(reporter, m, log);
            }
            handled = m;
        }
    } else {
        if (rec->cluster_name[0] == 0) {
            set_node_targets(rec, reporter, log);
            for (cl_list_node *n = reporter->siblings.first; n != nullptr; n = n->next)
                reinterpret_cast<pnode_x *>(n)->flags &= ~AGING;
        }
        set_node_firsthand_info(rec, reporter, log);
        set_best_addr(rec, reporter, log);
    }

    bool off = TARGET_MASK_IS_SET(handled->valid_targets, CL_COM_OFFLINE_TARGET);
    bool on = TARGET_MASK_IS_SET(handled->valid_targets, CL_COM_ONLINE_TARGET);
    cl_clog(log, CL_LOG_ACTION, 4, CNF, "process_node_info - %s %s has target(s): %s %s, flags 0x%x\n",
            (handled->flags & LOCAL_NODE) ? "local node" : "node", handled->name,
            off ? target_name(CL_COM_OFFLINE_TARGET) : "", on ? target_name(CL_COM_ONLINE_TARGET) : "",
            handled->flags);
    return 0;
}
