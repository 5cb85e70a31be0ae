// The steps the cluster apply, the package apply and the cluster removal
// share (see cf_apply.h): the confirmation answer, the version check and
// begin of the transaction, the deletion of the old configuration before
// a rewrite, the security object, and the removal of the credential store
// of the virtual-machine support from nodes.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_rexec.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_apply_private.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

namespace {

const cf_apply_hooks default_hooks = {nullptr, nullptr};
const cf_apply_hooks *hooks = &default_hooks;

// Copies of the credential store this process placed: node, path.
std::vector<std::pair<std::string, std::string>> placed_copies;

const uint32_t kTransactionOpen = 3014;

// "/bin/rm -f path" on one node, no environment: 0, or -1.
int remove_on(cl *c, cf_node *n, const char *path, cl_clogh *log)
{
    const char *names[] = {n->node.node_name};
    std::string prog = "/bin/rm", f = "-f", p = path;
    char *argv[] = {prog.data(), f.data(), p.data(), nullptr};
    cmd_output *out = nullptr;
    int count = 0;
    int rc = cf_rexec_cmd(c, names, 1, "/bin/rm", argv, nullptr, CF_REXEC_WAIT, &out, &count, 0, nullptr, 60, log);
    if (rc == 0 && (count < 1 || out[0].status != 0))
        rc = -1;
    cf_free_cmd_output(&out, count);
    if (rc != 0)
        fprintf(stderr, "WARNING: Hexmoor Credential Store(HCS) cleanup failed.\nUnable to remove HCS from node %s.\n",
                n->node.node_name);
    return rc;
}

std::string conf_path(const char *file)
{
    const char *conf = get_platform_var("HMCONF");
    return std::string(conf != nullptr ? conf : "") + "/" + file;
}

} // namespace

void cf_set_apply_hooks_for_test(const cf_apply_hooks *h) { hooks = h != nullptr ? h : &default_hooks; }
const cf_apply_hooks *cf_apply_hooks_in_use(void) { return hooks; }

int cf_check_response(const char *answer, int dflt)
{
    if (answer == nullptr || answer[0] == '\0' || answer[0] == '\n')
        return dflt;
    size_t n = strlen(answer);
    if (answer[n - 1] == '\n')
        n--;
    if (n != 1)
        return 2;
    return answer[0] == 'y' ? 1 : answer[0] == 'n' ? 0 : 2;
}

int cf_ask_yes_no(const char *question, cl_clogh *)
{
    for (;;) {
        fputs(question, stdout);
        fflush(stdout);
        char answer[CF_ANSWER_MAX + 1];
        // End of input is a "no": nobody is there to say yes.
        if (fgets(answer, sizeof answer, stdin) == nullptr)
            return 0;
        size_t n = strlen(answer);
        if (n > 0 && answer[n - 1] != '\n') {
            // A longer line is one invalid answer, not several.
            int ch;
            while ((ch = fgetc(stdin)) != EOF && ch != '\n') {
            }
            answer[0] = '?';
            answer[1] = '\0';
        }
        int r = cf_check_response(answer, 1);
        if (r != 2)
            return r;
        fputs("Invalid answer.\n", stdout);
    }
}

int cf_verify_cdb_version(cl_com_handle *clh, cl_config_handle *h, cl_clogh *log)
{
    const uint32_t nodes = cl_com_see_cluster_config_version(clh);
    const uint32_t db = cl_config_version(h, log);
    if (nodes == db)
        return 0;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Unable to begin the configuration change.(%d) \nAnother configuration transaction is currently in "
            "progress.\n Attempting the operation again may succeed.\n",
            errno);
    return -1;
}

int cf_begin_transaction(cl_config_handle *h, cl_clogh *log)
{
    int rc = cl_config_begin_transaction(h, log);
    if (rc == 0)
        return 0;
    const int e = errno;
    char t[256];
    if (uint32_t(e) == kTransactionOpen)
        snprintf(t, sizeof t, "Unable to begin the configuration change.\nAnother configuration transaction is "
                              "currently in progress.\nAttempting the operation again may succeed.\n");
    else
        snprintf(t, sizeof t,
                 "Unable to begin the configuration change.(%d) \nCheck the syslog file(s) for additional "
                 "information.\n",
                 e);
    cf_apply_detail::cf_apply_cmd_error(log, 0, t);
    errno = e;
    return rc;
}

int cf_remove_vmfs_conf_file(cl *c, int skip_unreachable, const char *path, int include_local, cl_clogh *log)
{
    cf_node *local = cf_lookup_local_node(c);
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if ((skip_unreachable == 1 && (n->flags & CF_NODE_EXPIRED)) || (n == local && !include_local))
            continue;
        if (remove_on(c, n, path, log) != 0)
            return -1;
    }
    return 0;
}

int cf_remove_vmfs_conf_files(cl *c, int skip_unreachable, int include_local, cl_clogh *log)
{
    const std::string cred = conf_path(CF_VMFS_CREDENTIALS), sdata = conf_path(CF_VMFS_SDATA);
    int rc = cf_remove_vmfs_conf_file(c, skip_unreachable, cred.c_str(), include_local, log);
    if (rc == 0 && access(sdata.c_str(), F_OK) == 0)
        rc = cf_remove_vmfs_conf_file(c, skip_unreachable, sdata.c_str(), include_local, log);
    return rc;
}

void cf_note_vmfs_conf_copy(const char *node, const char *path) { placed_copies.emplace_back(node, path); }

int cf_remove_noted_vmfs_conf_copies(cl *c, cl_clogh *log)
{
    int rc = 0;
    cf_node *local = cf_lookup_local_node(c);
    for (const auto &[node, path] : placed_copies) {
        cf_node *n = cf_lookup_node_by_name(c, node.c_str());
        // The local store is never a copy of this process.
        if (n == nullptr || n == local)
            continue;
        if (remove_on(c, n, path.c_str(), log) != 0)
            rc = -1;
    }
    placed_copies.clear();
    return rc;
}

int cf_delete_non_ats_config(cl_config_handle *h, cl_clogh *log)
{
    static const char *const paths[] = {"/cluster/gms", "/cluster/groups", "/quorum_servers",
                                        "/cluster/weight_defaults", "/pkgs", "/networks",
                                        "/resources", "/nodes", "/acps"};
    for (const char *p : paths) {
        if (cf_config_delete_all(h, p, log) != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to delete object %s from configuration database\n", p);
            return -1;
        }
        cl_clog(log, CL_LOG_ACTION, 5, CNF, "Deleted object %s from configuration database\n", p);
    }
    return 0;
}

int cf_update_cl_security_flag(cl *c, cl_config_handle *h, cl_clogh *log)
{
    static const char kPath[] = "/cluster/security";
    if (!(c->flags & CF_CL_ENHANCED_SECURITY))
        return 0;
    cl_config_object *o = nullptr;
    int rc = cf_config_lookup(kPath, h, &o, log);
    if (rc == 0 && o != nullptr) {
        cl_config_destroy_object(o);
        return 0;
    }
    if (rc != ENOENT && rc != 0)
        return -1;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding %s in CDB\n", kPath);
    char value[41] = "A.3.0.0";
    cl_config_object *made = nullptr;
    if (cf_create_object(kPath, value, int(sizeof value), &made, h, log) != 0) {
        const int e = errno;
        if (e == EEXIST)
            return 0;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Error creating object %s in configuration database: %d (%s)\n",
                kPath, e, strerror(e));
        errno = e;
        return -1;
    }
    cl_config_destroy_object(made);
    return 0;
}
