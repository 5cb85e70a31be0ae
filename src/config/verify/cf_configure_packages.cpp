// Package changes alone and the removal of a whole cluster (see
// cf_apply.h). cf_configure_packages stores new and modified packages,
// deletes the packages marked for deletion with the resources only they
// used, and writes the generic resources and the rehearsal object, all in
// one transaction of the running cluster daemon (or, cluster down, of the
// database file of every node), with the confirmation, the wait for the
// nodes, the callout and the caching of the cluster apply.
// cf_unconfigure_cluster deletes a stopped cluster's database file on
// every node, takes its volume groups out of cluster use and moves its
// nodes into the cached pseudo-cluster "UNUSED".
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cdb/cl_config.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_check_cdb.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_store.h"
#include "config/model/cf_trans_lock.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_apply_private.h"
#include "config/verify/cf_verify.h"
#include "cdb/clm_cluster.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

using namespace cf_apply_detail;

namespace {

void cmd_warning(cl_clogh *log, const char *t)
{
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
    if (zoption)
        cf_populate_cmd_misc_warning(t);
}

bool changed(const pkg *p) { return (p->flags & (CF_PKG_NEW | CF_PKG_MODIFIED)) != 0; }
bool modular_up_modified(const pkg *p)
{
    return (p->flags & CF_PKG_MODIFIED) && (ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) && (p->flags & CF_PKG_UP);
}

// The environment file of each modified modular package that is up, on
// the nodes whose cluster daemon runs.
void remove_env_files(cl *c, cl_clogh *log)
{
    char dir[1024];
    if (expand_platform_vars("$HMRUN/pkgenv", dir, sizeof dir) != 0)
        return;
    for (pkg *p : cf_each<pkg>(c->pkgs))
        if (modular_up_modified(p)) {
            std::string path = std::string(dir) + "/" + p->pkg.pkg_name + ".env";
            delete_upcc_env_file(c, p, path.c_str(), 4, log);
        }
}

// Releases what the transaction holds on a failure before the commit; the
// result given.
int abort_with(cl *c, cl_com_handle *clh, cl_config_handle **h, cl_clogh *log, int rc)
{
    const int e = errno;
    abort_package_change(c, clh, h, log);
    errno = e;
    return rc;
}

} // namespace

int begin_package_change(cl *c, cl_com_handle **clhp, cl_config_handle **hp, cl_clogh *log)
{
    *clhp = nullptr;
    *hp = nullptr;
    if (cf_private_verify_hm_release_info(c, log, nullptr) != 0)
        return -1;
    cl_com_handle *clh = cf_private_get_cluster_handle(c, CF_HANDLE_RECORD_NAME, log);
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to get private cluster handle in config lib.\n");
        return -1;
    }
    cl_config_handle *h = nullptr;
    auto fail = [&](int e) {
        if (h != nullptr)
            cl_config_disconnect(&h, log);
        cl_com_close_cluster(clh);
        errno = e;
        return -1;
    };
    if (cl_config_connect(clh, &h, 1, kCdbFile, log) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            cf_apply_cmd_error(log, 0, "Package configuration is not allowed before cluster is configured.\n");
        } else if (e == EILSEQ) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Cluster configuration file is invalid. Package configuration is not allowed.\n");
        } else {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to connect to the configuration database.\n");
            cf_apply_cmd_error(log, 0,
                      "Unable to apply the configuration change. \nCheck the syslog file(s) for additional "
                      "information.\n");
        }
        return fail(e);
    }
    clm_cluster *info = nullptr;
    const int rc = clm_get_cluster_info(h, &info, 0, log);
    clm_free_cluster(&info);
    if (rc == ENOENT) {
        cf_apply_cmd_error(log, 0, "Currently, no cluster is configured. Package configuration is not allowed\n");
        return fail(ENOENT);
    }
    if (rc != 0) {
        cf_apply_cmd_error(log, 0, "Failed to find cluster configuration information.\n");
        return fail(errno != 0 ? errno : EIO);
    }
    if (cf_begin_transaction(h, log) != 0)
        return fail(errno);
    if (cf_verify_cdb_version(clh, h, log) != 0) {
        const int e = errno;
        cf_transaction_rollback(&h, log);
        return fail(e);
    }
    if (cf_private_init_cluster_log(c, h, log) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to initialize cluster logging.\n");
    *clhp = clh;
    *hp = h;
    return 0;
}

void abort_package_change(cl *c, cl_com_handle *clh, cl_config_handle **h, cl_clogh *log)
{
    cf_private_destroy_cluster_log(c);
    if (*h != nullptr)
        cf_transaction_rollback(h, log);
    if (clh != nullptr)
        cl_com_close_cluster(clh);
}

int commit_package_change(cl *c, cl_com_handle *clh, cl_config_handle **h, cl_clogh *log)
{
    if (cf_apply_applied_version(*h, log) != 0)
        return -2;
    const bool offline = (*h)->mode == CL_CONFIG_MODE_OFFLINE;
    NodeFiles before;
    if (offline)
        before.save(clh, log);
    if (cf_apply_hooks_in_use()->before_commit != nullptr)
        cf_apply_hooks_in_use()->before_commit();
    if (cl_config_commit_transaction(*h, CL_CONFIG_COMMIT_NORMAL, log) != 0) {
        const int e = errno;
        if (e != ENODATA && offline)
            before.restore(clh, log);
        cf_private_destroy_cluster_log(c);
        cl_config_disconnect(h, log);
        cl_com_close_cluster(clh);
        errno = e;
        return e == ENODATA ? ENODATA : -1;
    }
    cl_config_disconnect(h, log);
    if (cf_private_cluster_log(clh, c, 1, log) != 0)
        cmd_warning(log, "Unable to log transaction outcome to all nodes\n");
    cf_private_destroy_cluster_log(c);
    return 0;
}

int cf_configure_packages(cl *c, cl *current, int flags, int command, cl_clogh *log)
{
    if (c == nullptr)
        return EINVAL;
    cl_com_handle *clh = nullptr;
    cl_config_handle *h = nullptr;
    if (int rc = begin_package_change(c, &clh, &h, log))
        return rc;
    const uint32_t saved_version = cl_com_see_cluster_config_version(clh);
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (changed(p) && cf_store_pkg_in_config(c, current, p, h, command, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to add/modify configuration for package %s.\n",
                    p->pkg.pkg_name);
            return abort_with(c, clh, &h, log, -1);
        }
        if ((p->flags & CF_PKG_DELETED) && cf_delete_package_from_config(c, p, h, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to delete existing package %s from configuration. \n",
                    p->pkg.pkg_name);
            return abort_with(c, clh, &h, log, -1);
        }
    }
    if (cf_handle_yaml_genres(c, h, log) != 0 || cf_handle_rehearsal_object(h, rehearsal_id, command, log) != 0)
        return abort_with(c, clh, &h, log, -1);
    bool any_up_modified = false;
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (!changed(p))
            continue;
        if (cf_store_pkg_dependencies_in_config(c, p, h, log) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF,
                    "Unable to add/modify configuration information for package %s.\n", p->pkg.pkg_name);
            return abort_with(c, clh, &h, log, -1);
        }
        any_up_modified = any_up_modified || modular_up_modified(p);
    }
    // The resources no package uses any more go with the packages.
    if (cf_check_and_remove_resources(c, h, log) != 0)
        return abort_with(c, clh, &h, log, -1);
    if (cf_update_cl_security_flag(c, h, log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to perform cluster security update.\n");
        return abort_with(c, clh, &h, log, -1);
    }
    if (flags & CF_APPLY_CHECK_ONLY)
        return abort_with(c, clh, &h, log, 0);
    if (flags & CF_APPLY_CONFIRM) {
        fputs("\n", stdout);
        if (any_up_modified)
            fputs("One or more of the specified packages are running. \n"
                  "After command completion, check the following to ensure \n"
                  "the configuration changes completed successfully:\n"
                  "1. Any failures logged in syslog and package log files.\n"
                  "2. Packages for which configuration changes failed will have \n"
                  "   online_modification_failed flag set to \"yes\" in hxshow -f line output\n",
                  stdout);
        if (cf_ask_yes_no("Modify the package configuration ([y]/n)? ", log) != 1) {
            cl_clog(log, CL_LOG_ACTION, 1, CNF, "Apply cancelled due to negative response.\n");
            errno = ECANCELED;
            return abort_with(c, clh, &h, log, -1);
        }
    }
    int rc = commit_package_change(c, clh, &h, log);
    if (rc == -2) {
        cf_apply_report_timeout(log);
        return abort_with(c, clh, &h, log, -1);
    }
    if (rc != 0) {
        const int e = errno;
        remove_env_files(c, log);
        errno = e;
        return rc == ENODATA ? 0 : -1;
    }
    for (cl_list_node *e = c->pkgs.first; e != nullptr;) {
        cl_list_node *next = e->next;
        auto *p = reinterpret_cast<pkg *>(e);
        if (p->flags & CF_PKG_DELETED) {
            cf_free_object_space_in_pkg(p, log);
            cf_destroy_package(c, &p);
        }
        e = next;
    }
    if (cf_wait_config_version(clh, saved_version, log) != 0)
        cl_clog(log, CL_LOG_USER_MSG, 0, CNF,
                "Unable to verify package configuration change completion, proceeding anyway...\n");
    cf_deliver_config_change_callout(c, flags & CF_APPLY_VERBOSE, log);
    cl_com_close_cluster(clh);
    cf_private_cache_sequence++;
    if (cf_private_cache_cl(&cdb_cache, c, cf_private_cache_sequence, log) != 0) {
        const int e = errno;
        char t[256];
        snprintf(t, sizeof t, "Unable to cache cluster information, %s\n", strerror(e));
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
        if (zoption)
            cf_add_error_warning(&c->errors, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, "%s", t);
        errno = e;
        return -1;
    }
    return 0;
}

int cf_unconfigure_cluster(cl *c, int verbose, cl_clogh *log)
{
    if (cf_private_verify_hm_release_info(c, log, nullptr) != 0) {
        errno = ENOENT;
        return -1;
    }
    // The handle carries the cluster's own name, which the refusal of a
    // running cluster names.
    cl_com_handle *clh = cf_private_get_cluster_handle(c, CF_HANDLE_RECORD_NAME, log);
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to get private cluster handle in config lib.\n");
        return -1;
    }
    if (cf_private_unconfigure_cluster(clh, log) != 0) {
        const int e = errno;
        if (e != ENOENT)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to unconfigure cluster: %s.\n", strerror(e));
        cl_com_close_cluster(clh);
        errno = e;
        return -1;
    }
    cf_remove_vmfs_conf_files(c, 1, 1, log);
    const uint32_t id = ntohl(c->cluster.cluster_id);
    for (cf_cl_vg *vg : cf_each<cf_cl_vg>(c->cl_vgs)) {
        vg->flags &= ~uint32_t(CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED);
        if (vg->cluster_id != id)
            vg->flags |= ((vg->flags & CF_CL_VG_EXCLUSIVE) ? uint32_t(CF_VG_WANT_EXCLUSIVE) : 0u) |
                         ((vg->flags & CF_CL_VG_SHARED) ? uint32_t(CF_VG_WANT_SHARED) : 0u);
    }
    if (cf_private_init_cluster_vgs(c, verbose, log) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Failed to remove cluster volume group configuration.\nYou can use vgchange with the \"-c n\" "
                "argument\nto perform this operation manually.\n");
    if (cf_private_init_cluster_log(c, nullptr, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to initialize cluster logging.\n");
    } else {
        cf_cluster_log_add(c, "Deleted the cluster configuration for cluster %s. %s\n", c->cluster.cluster_name,
                           c->log_suffix);
        if (cf_private_cluster_log(clh, c, 1, log) != 0)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to log transaction outcome to all nodes\n");
        cf_private_destroy_cluster_log(c);
    }
    cf_deliver_config_change_callout(c, verbose, log);
    cl_com_close_cluster(clh);
    if (c->cluster_object != nullptr)
        cf_free_object_space_in_cl(c, log);
    if (cf_private_cache_unconfigured_cl(&cdb_cache, c, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to cache cluster information\n");
        return -1;
    }
    return 0;
}
