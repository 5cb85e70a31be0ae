// Applying a cluster configuration (see cf_apply.h). The steps, in order:
// release gate, a handle of the new record's nodes, the database opened
// (online when the cluster runs), the nodes refreshed, added and removed
// nodes found, the cluster id settled, the transaction begun and its
// version checked, removed nodes checked idle, the old configuration
// deleted for a rewrite, the cluster and its packages written, then
// (unless only checking, or the answer is no) the lock devices and
// volume groups prepared, the security object and the applied version
// added, commit; afterwards the waits, the cluster log, the callout, the
// old configuration removed from nodes that left, and the cache.
//
// Three situations, found when the database is opened: new (no database
// file, or no "/cluster"), existing-running (the cluster daemon holds the
// database) and rewrite (the file of a stopped cluster is rewritten).
//
// All-or-nothing: until the commit every failure rolls the transaction
// back; a lock reset or volume groups marked meanwhile are reported, the
// groups unmarked again. With the cluster down the client writes the new
// file to every node at commit; when it cannot reach one, the nodes it
// did reach get their previous file back, so that the nodes never hold
// two configurations. A newest file that is not a database is refused
// with nothing written: taking it for a new cluster would overwrite
// every node's configuration.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdb/cdb_node_file.h"
#include "cdb/cl_config.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_check_cdb.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/model/cf_trans_lock.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_apply_private.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

using namespace cf_apply_detail;

namespace {

enum class Situation { fresh, running, rewrite };

struct Apply {
    Apply(cl *n, cl *cu, int f, int cmd, cl_clogh *l) : c(n), cur(cu), flags(f), command(cmd), log(l) {}
    cl *c;
    cl *cur;
    int flags;
    int command;
    cl_clogh *log;
    cl_com_handle *clh = nullptr;
    cl_config_handle *h = nullptr;
    Situation sit = Situation::fresh;
    cl *added = nullptr;
    cl *removed = nullptr;
    VgMarks marks;
    bool lock_reset = false;

    // Frees the cluster log, rolls back, destroys the temporary records,
    // releases the handle; -1 with the errno the failure left.
    int clean_up()
    {
        int e = errno;
        cf_private_destroy_cluster_log(c);
        if (lock_reset)
            cl_clog(log, CL_LOG_ACTION, 0, CNF,
                    "The cluster lock was initialized before the configuration change was rolled back.\n");
        marks.undo(c, log);
        if (h != nullptr)
            cf_transaction_rollback(&h, log);
        release_records();
        if (clh != nullptr)
            cl_com_close_cluster(clh);
        clh = nullptr;
        errno = e != 0 ? e : EIO;
        return -1;
    }
    void release_records()
    {
        if (added != nullptr)
            cf_destroy_cluster(&added);
        if (removed != nullptr)
            cf_destroy_cluster(&removed);
    }
    int check_only_clean_up(int rc)
    {
        // Only copies this process placed on other nodes go: the stores
        // the nodes (this one included) already had stay.
        cf_remove_noted_vmfs_conf_copies(c, log);
        cf_private_destroy_cluster_log(c);
        if (h != nullptr)
            cf_transaction_rollback(&h, log);
        release_records();
        cl_com_close_cluster(clh);
        clh = nullptr;
        return rc;
    }
};

void record_misc(cl_list &list, const char *t)
{
    if (!zoption)
        return;
    char copy[CF_ERR_TEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", t);
    cf_populate_cl_error_warning(cf_append<err_warn_entry>(list), CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, copy);
}

void ext_error(cl_clogh *log, cl_list *list, const char *t)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
    if (list != nullptr)
        record_misc(*list, t);
}

// Step 3: the database and the situation. 0 or -1 (nothing to clean up
// but the handle).
int open_database(Apply &a)
{
    cl_clogh *log = a.log;
    if (cl_config_connect(a.clh, &a.h, 1, kCdbFile, log) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            if (cl_config_connect_create(a.clh, &a.h, 0, kCdbFile, log) != 0)
                return -1;
            a.sit = Situation::fresh;
            return 0;
        }
        if (e == EILSEQ) {
            char node[CL_COM_NAME_MAX] = "";
            cl_config_newest_node_name(a.clh, node, sizeof node, log);
            char t[512];
            snprintf(t, sizeof t,
                     "The configuration database file on node %s is not a configuration database.\nNothing was "
                     "applied: repair or remove that file first.\n",
                     node);
            cf_apply_cmd_error(log, 0, t);
            errno = EILSEQ;
            return -1;
        }
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to connect to the configuration database\n");
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to verify the configuration change. \nCheck the syslog file(s) for additional information.\n");
        errno = e;
        return -1;
    }
    cl_config_object *o = nullptr;
    int rc = cf_config_lookup("/cluster", a.h, &o, log);
    if (rc == 0 && o != nullptr) {
        cl_config_destroy_object(o);
        a.sit = a.h->mode == CL_CONFIG_MODE_ONLINE ? Situation::running : Situation::rewrite;
        return 0;
    }
    if (rc == 0 || rc == ENOENT) {
        a.sit = Situation::fresh;
        return 0;
    }
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to find cluster configuration infomation.\n");
    const int e = errno;
    cl_config_disconnect(&a.h, log);
    errno = e;
    return -1;
}

// Step 5: the added and removed nodes.
void split_nodes(Apply &a)
{
    if (a.cur == nullptr)
        return;
    for (cf_node *n : cf_each<cf_node>(a.c->nodes)) {
        if (cf_lookup_node_by_name(a.cur, n->node.node_name) != nullptr)
            continue;
        cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "Adding configuration to node %s\n", n->node.node_name);
        if (a.added == nullptr)
            a.added = cf_temp_record(a.c, CF_TEMPORARY_CLUSTER);
        cf_temp_add_node(a.added, n);
    }
    for (cf_node *n : cf_each<cf_node>(a.cur->nodes)) {
        if (cf_lookup_node_by_name(a.c, n->node.node_name) != nullptr) {
            cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "Modifying configuration on node %s\n", n->node.node_name);
            continue;
        }
        if (n->flags & CF_NODE_EXPIRED) {
            cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "Unable to reach node %s in order to remove its configuration\n",
                    n->node.node_name);
            continue;
        }
        cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "Removing configuration from node %s\n", n->node.node_name);
        if (a.removed == nullptr)
            a.removed = cf_temp_record(a.cur, nullptr);
        cf_temp_add_node(a.removed, n);
    }
}

// Step 9: a removed node must not run cluster services.
int check_removed_idle(Apply &a)
{
    cl_com_handle *ch = cf_private_get_cluster_handle(a.cur, 0, a.log);
    if (ch == nullptr) {
        cl_clog(a.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create cluster handle to current cluster\n");
        return -1;
    }
    int rc = cf_load_status(ch, a.cur, 0x40100, a.log);
    cl_com_close_cluster(ch);
    if (rc != 0) {
        cl_clog(a.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to update cluster status.\n");
        errno = rc > 0 ? rc : EIO;
        return -1;
    }
    for (cf_node *r : cf_each<cf_node>(a.removed->nodes)) {
        cf_node *n = cf_lookup_node_by_name(a.cur, r->node.node_name);
        if (n == nullptr || !(n->flags & (CF_NODE_UP | CF_NODE_STARTING | CF_NODE_REFORMING)))
            continue;
        char t[256];
        snprintf(t, sizeof t,
                 "Error : Node %s can not be removed from cluster while cluster services are running on it.\n",
                 r->node.node_name);
        ext_error(a.log, &a.cur->errors, t);
        errno = EBUSY;
        return -1;
    }
    return 0;
}

// Step 14: the packages and their dependencies.
int write_packages(Apply &a)
{
    const bool all = a.sit != Situation::running;
    auto chosen = [&](pkg *p) { return all || (p->flags & (CF_PKG_NEW | CF_PKG_MODIFIED)); };
    for (pkg *p : cf_each<pkg>(a.c->pkgs)) {
        if (!chosen(p))
            continue;
        int rc = all ? cf_add_pkg_in_config(a.c, p, a.h, a.command, a.log)
                     : cf_store_pkg_in_config(a.c, a.cur, p, a.h, a.command, a.log);
        if (rc != 0) {
            if (all)
                cl_clog(a.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to add configuration information for package %s.\n",
                        p->pkg.pkg_name);
            else
                cl_clog(a.log, CL_LOG_EXTERNAL_ERROR, 3, CNF,
                        "Unable to add/modify configuration information for package %s.\n", p->pkg.pkg_name);
            return -1;
        }
    }
    for (pkg *p : cf_each<pkg>(a.c->pkgs)) {
        if (chosen(p) && cf_store_pkg_dependencies_in_config(a.c, p, a.h, a.log) != 0) {
            cl_clog(a.log, CL_LOG_EXTERNAL_ERROR, 3, CNF,
                    "Unable to add/modify configuration information for package %s.\n", p->pkg.pkg_name);
            return -1;
        }
    }
    return 0;
}

// Step 17 for a new or rewritten configuration: the lock, the module
// versions.
int prepare_lock_and_modules(Apply &a)
{
    if (cf_private_disklock_init(a.c, a.log) != 0)
        return -1;
    a.lock_reset = (ntohl(a.c->cluster.flags) & (0x2 | 0x4 | 0x40)) != 0;
    cl_com_handle *own = cf_private_get_cluster_handle(a.c, CF_HANDLE_RECORD_NAME, a.log);
    if (own == nullptr)
        return 0;
    const char *oldest = cl_com_see_oldest_hm_version(own);
    cl_clog(a.log, CL_LOG_ACTION, 5, CNF, "config_apply oldest hm version: %s\n", oldest != nullptr ? oldest : "");
    if (oldest != nullptr && version_compare(oldest, "A.11.18.00") >= 0) {
        cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "Adding Module version to the transaction.\n");
        module_version_add_versions_to_trans(a.h, a.log);
    }
    cl_com_close_cluster(own);
    return 0;
}

// Step 21: after nodes joined or left a running cluster, the next
// incarnation; step 23: the nodes' new configuration version.
void wait_for_nodes(Apply &a, bool node_change, uint32_t incarnation, uint32_t version)
{
    if (a.sit == Situation::running && node_change) {
        int round = 0;
        for (; round < CF_APPLY_WAIT_ROUNDS; round++) {
            if (cf_private_refresh_cluster_handle(a.clh, a.log) == 0 && cl_com_see_incarnation(a.clh) != incarnation)
                break;
            sleep(CF_APPLY_INCARNATION_WAIT_S);
        }
        if (round == CF_APPLY_WAIT_ROUNDS)
            cl_clog(a.log, CL_LOG_USER_MSG, 0, CNF, "Exceeded waiting for next incarnation, proceeding anyway..\n");
    }
    if (cf_wait_config_version(a.clh, version, a.log) != 0)
        cl_clog(a.log, CL_LOG_USER_MSG, 0, CNF,
                "Unable to verify cluster configuration change completion, proceeding anyway..\n");
}

// Step 25: the configuration removed from the nodes that left.
void unconfigure_removed(Apply &a)
{
    cl *r = a.removed;
    const int verbose = a.flags & CF_APPLY_VERBOSE;
    cl_com_handle *rh = cf_private_get_cluster_handle(r, 0, a.log);
    if (rh == nullptr) {
        const char *t = "Unable to create a handle for remove cluster\n";
        cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "%s", t);
        if (zoption)
            cf_populate_cmd_misc_warning(t);
    } else {
        if (cf_private_unconfigure_cluster(rh, a.log) != 0) {
            cl_clog(a.log, CL_LOG_EVENT, 1, CNF, "Unable to remove cluster configuration data from old nodes\n");
        } else if (cf_private_init_cluster_log(r, nullptr, a.log) == 0) {
            cl_slog(r->log, CL_LOG_EVENT, 0, CNF, "Deleted the cluster configuration for cluster %s. %s\n",
                    r->cluster.cluster_name, r->log_suffix);
            if (cf_private_cluster_log(rh, r, 1, a.log) != 0) {
                const char *t = "Unable to log transaction outcome to all nodes\n";
                cl_clog(a.log, CL_LOG_ACTION, 0, CNF, "%s", t);
                if (zoption)
                    cf_populate_cmd_misc_warning(t);
            }
            cf_private_destroy_cluster_log(r);
        }
        cl_com_close_cluster(rh);
    }
    snprintf(r->cluster.cluster_name, sizeof r->cluster.cluster_name, "%s", CF_TEMPORARY_CLUSTER);
    cf_remove_vmfs_conf_files(r, 1, 1, a.log);
    cf_deliver_config_change_callout(r, verbose, a.log);
}

} // namespace

int cf_configure_cluster(cl *new_cl, cl *current, int flags, int command, cl_clogh *log)
{
    if (new_cl == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (cf_private_verify_hm_release_info(new_cl, log, nullptr) != 0)
        return -1;
    Apply a{new_cl, current, flags, command, log};
    cl *c = new_cl;
    a.clh = cf_private_get_cluster_handle(c, 0, log);
    if (a.clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create a new cluster handle\n");
        return -1;
    }
    if (open_database(a) != 0) {
        const int e = errno;
        cl_com_close_cluster(a.clh);
        errno = e;
        return -1;
    }
    if (cf_private_gather_current_config(c, 0, log) != 0)
        return a.clean_up();
    split_nodes(a);

    c->cluster.flags = htonl(ntohl(c->cluster.flags) | BCONFIG_CL_APPLIED);
    const uint32_t id = ntohl(c->cluster.cluster_id);
    if (id == UNCONFIGURED_CLUSTER_ID) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Invalid cluster id 0 for cluster %s.\n", c->cluster.cluster_name);
        errno = EINVAL;
        return a.clean_up();
    }
    if (id == 1) {
        const uint32_t unique = cf_private_get_unique_cluster_id(log);
        c->cluster.cluster_id = htonl(unique);
        if (c->cluster_config == nullptr)
            c->cluster_config = yo_map_create();
        yo_set_string(c->cluster_config, "cluster_id", std::to_string(unique).c_str());
    }
    if (cf_begin_transaction(a.h, log) != 0) {
        const int e = errno;
        cl_config_disconnect(&a.h, log);
        a.release_records();
        cl_com_close_cluster(a.clh);
        errno = e;
        return -1;
    }
    const uint32_t saved_version = cl_com_see_cluster_config_version(a.clh);
    if (cf_verify_cdb_version(a.clh, a.h, log) != 0)
        return a.clean_up();
    if (a.removed != nullptr && check_removed_idle(a) != 0)
        return a.clean_up();
    if (a.sit == Situation::rewrite) {
        if (cf_delete_non_ats_config(a.h, log) != 0) {
            ext_error(log, current != nullptr ? &current->errors : &c->errors,
                      "Unable to delete old configuration data.\n");
            return a.clean_up();
        }
        if (cl_config_commit_transaction(a.h, CL_CONFIG_COMMIT_MEMORY, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to initialize configuration data.\n");
            return a.clean_up();
        }
        if (cf_begin_transaction(a.h, log) != 0)
            return a.clean_up();
    }
    if (cf_private_init_cluster_log(c, a.h, log) != 0) {
        const char *t = "Unable to initialize cluster logging.\n";
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
        if (zoption)
            cf_populate_cmd_misc_warning(t);
    }
    if (a.sit == Situation::running) {
        if (cf_mod_cl_in_config(c, a.h, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to modify cluster info in the CDB\n");
            return a.clean_up();
        }
    } else if (cf_add_cl_in_config(c, a.h, a.sit == Situation::fresh ? 1 : 0, log) != 0) {
        ext_error(log, &c->errors, "Unable to add cluster configuration information.\n");
        return a.clean_up();
    }
    if (a.sit == Situation::fresh && c->pkgs.count > 0 && c->cluster_object == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Currently, no cluster is configured. Package configuration is not allowed\n");
        return a.clean_up();
    }
    if (write_packages(a) != 0)
        return a.clean_up();

    if (flags & CF_APPLY_CHECK_ONLY)
        return a.check_only_clean_up(0);
    if ((flags & CF_APPLY_CONFIRM) && a.sit != Situation::fresh) {
        fputs("\n", stdout);
        if (cf_ask_yes_no("Modify the cluster configuration ([y]/n)? ", log) != 1) {
            cl_clog(log, CL_LOG_ACTION, 1, CNF, "Apply cancelled due to negative response.\n");
            a.check_only_clean_up(-1);
            errno = ECANCELED;
            return -1;
        }
    }
    if (a.sit == Situation::running) {
        if (cf_private_disklock_online_init(c, log) != 0)
            return a.clean_up();
    } else if (prepare_lock_and_modules(a) != 0) {
        return a.clean_up();
    }
    if (a.marks.mark(c, flags & CF_APPLY_VERBOSE, log) != 0)
        return a.clean_up();
    const uint32_t incarnation = cl_com_see_incarnation(a.clh);
    if (cf_update_cl_security_flag(c, a.h, log) != 0) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Failed to perform cluster security update.\n");
        return a.clean_up();
    }
    if (cf_apply_applied_version(a.h, log) != 0) {
        cf_apply_report_timeout(log);
        return a.clean_up();
    }

    const bool offline = a.h->mode == CL_CONFIG_MODE_OFFLINE;
    NodeFiles before;
    if (offline)
        before.save(a.clh, log);
    if (cf_apply_hooks_in_use()->before_commit != nullptr)
        cf_apply_hooks_in_use()->before_commit();
    if (cl_config_commit_transaction(a.h, CL_CONFIG_COMMIT_NORMAL, log) != 0) {
        const int e = errno;
        int rc = e == ENODATA ? 0 : -1;
        if (rc != 0 && a.lock_reset)
            cl_clog(log, CL_LOG_ACTION, 0, CNF,
                    "The cluster lock was initialized before the configuration change failed.\n");
        if (rc != 0)
            a.marks.undo(c, log);
        if (rc != 0 && offline)
            before.restore(a.clh, log);
        cf_private_destroy_cluster_log(c);
        cl_config_disconnect(&a.h, log);
        a.release_records();
        cl_com_close_cluster(a.clh);
        errno = e;
        return rc;
    }
    cl_config_disconnect(&a.h, log);
    const bool node_change = a.added != nullptr || a.removed != nullptr;
    wait_for_nodes(a, node_change, incarnation, saved_version);
    if (cf_private_cluster_log(a.clh, c, 1, log) != 0) {
        const char *t = "Unable to log transaction outcome to all nodes\n";
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
        record_misc(c->warnings, t);
    }
    cf_private_destroy_cluster_log(c);
    cf_deliver_config_change_callout(c, flags & CF_APPLY_VERBOSE, log);
    cl_com_close_cluster(a.clh);
    a.clh = nullptr;
    if (a.removed != nullptr)
        unconfigure_removed(a);
    a.release_records();
    cf_private_cache_sequence++;
    if (cf_private_cache_cl(&cdb_cache, c, cf_private_cache_sequence, log) != 0) {
        const int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to cache cluster information, %s\n", strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}
