// The halt of a detached package through the configuration daemon of its
// node (see cf_detached.h).
#include "cmdutils/cf_detached.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_rec_names.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/model/cf_pkg_env.h"
#include "config/model/cf_pkg_env_file.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF
#define ACT CL_LOG_ACTION
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

namespace {

using cf_rec::name_of;

std::string field(const char *s, size_t n)
{
    return std::string(s, strnlen(s, n));
}

// The node the package's scripts run on: n for a multi-node package, the
// owner for any other (null, logged, when the record has none).
cf_node *target_node(cl *c, pkg *p, cf_node *n, cl_clogh *log)
{
    cf_node *t = nullptr;
    if (cf_pkg_is_multi_node(p))
        t = n;
    else if (p->current_owner != CF_PKG_NO_OWNER)
        t = cf_lookup_node(c, p->current_owner);
    if (t == nullptr)
        cl_clog(log, INT, 0, CNF, "Detached package %s has no node in the record to halt it on.\n", name_of(p));
    return t;
}

// The children of a yo list (none for anything else).
std::vector<yo *> elements(yo *list)
{
    std::vector<yo *> v;
    if (list == nullptr || !yo_is_list(list))
        return v;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
        v.push_back(static_cast<yo *>(cl_list2_element_get_data(e)));
    return v;
}

const char *text_of(yo *map, const char *key)
{
    yo *y = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return y != nullptr && yo_is_string(y) ? yo_string_get(y) : nullptr;
}

// Runs argv with envp on the one node; the outputs, freed by the caller.
int exec_on(cl *c, cf_node *n, char *const argv[], char *const envp[], int timeout_s, cmd_output **out,
            int *count, cl_clogh *log)
{
    const char *names[] = {name_of(n)};
    return cf_mcs_node_exec(c, names, 1, argv, envp, timeout_s, out, count, log);
}

} // namespace

int run_mscript_by_confd(cl *c, pkg *p, cf_node *n, cl_clogh *log)
{
    char *text = p->attributes != nullptr
                     ? cf_package_config_to_shell_env(p->attributes, p->prefixes, ntohl(p->pkg.pkg_id), c, log)
                     : hm_strdup("");
    char *file = create_upcc_env_file(c, p, text, log);
    hm_free(text);
    if (file == nullptr) {
        cl_clog(log, ACT, 2, CNF, "Failed to create environment file for detached package %s\n", name_of(p));
        return -1;
    }
    int result = -1;
    if (cf_node *target = target_node(c, p, n, log)) {
        std::string sh = "/bin/sh", script = field(p->pkg.halt_script, sizeof p->pkg.halt_script), stop = "stop",
                    env_file = file;
        char *argv[] = {sh.data(), script.data(), stop.data(), env_file.data(), nullptr};
        std::string e1 = "HM_COMMAND=hxpkgstop", e2 = std::string("HM_PACKAGE=") + name_of(p),
                    e3 = "HM_PACKAGE_DETACHED=yes", e4 = "HM_HALT_REASON=user_halt";
        char *envp[] = {e1.data(), e2.data(), e3.data(), e4.data(), nullptr};
        int timeout_s = int(ntohl(p->pkg.halt_script_timeout));
        if (timeout_s <= 0) {
            timeout_s = CF_DETACHED_HALT_NO_TIMEOUT_S;
            cl_clog(log, ACT, 2, CNF,
                    "The specified halt script timeout is NO_TIMEOUT; using %d seconds as timeout value.\n"
                    "hxpkgstop will wait for this amount of time for the \nscript to complete before giving up.\n",
                    timeout_s);
        } else {
            cl_clog(log, ACT, 2, CNF,
                    "The specified halt script timeout is %d seconds.\nhxpkgstop will wait for this amount of time "
                    "for the \nscript to complete before giving up.\n",
                    timeout_s);
        }
        cmd_output *out = nullptr;
        int count = 0;
        if (exec_on(c, target, argv, envp, timeout_s, &out, &count, log) != 0) {
            cl_clog(log, EXT, 0, CNF, "Failed to halt package %s, halt script: %s\n", name_of(p), script.c_str());
        } else {
            cl_clog(log, ACT, 3, CNF, "cf_rexec_cmd returns OK\n");
            result = 0;
            for (int i = 0; i < count; i++)
                if (out[i].status != 0)
                    result = out[i].status;
        }
        cf_free_cmd_output(&out, count);
    }
    // The file holds the package's configuration: it goes from every node
    // it was written to once the script has read it.
    delete_upcc_env_file(c, p, file, 0, log);
    hm_free(file);
    return result;
}

void is_genres_pkg_detached(yo *element, cf_genres_halt_ctx *ctx)
{
    if (ctx->found)
        return;
    const char *name = text_of(element, "pkg_name");
    pkg *q = name != nullptr ? cf_lookup_package_by_name(ctx->c, name) : nullptr;
    if (q != nullptr && q != ctx->p && q->current_owner == ctx->p->current_owner && (q->flags & CF_PACKAGE_DETACHED))
        ctx->found = 1;
}

void run_hxgresd_remove_detached_genres(yo *element, cf_genres_halt_ctx *ctx)
{
    const char *name = text_of(element, "generic_resource_name");
    yo *resource = nullptr;
    if (name != nullptr)
        for (yo *r : elements(ctx->c->genres)) {
            const char *n = text_of(r, "genres_name");
            if (n != nullptr && strcmp(n, name) == 0) {
                resource = r;
                break;
            }
        }
    yo *pkgs = resource != nullptr ? yo_map_get(resource, "pkgs") : nullptr;
    if (pkgs == nullptr || !yo_is_list(pkgs)) {
        cl_clog(ctx->log, INT, 0, CNF, "Generic resource %s of package %s is not in the cluster's list; not swept.\n",
                name != nullptr ? name : "(unnamed)", name_of(ctx->p));
        return;
    }
    ctx->found = 0;
    for (yo *e : elements(pkgs))
        is_genres_pkg_detached(e, ctx);
    if (ctx->found) {
        cl_clog(ctx->log, ACT, 5, CNF,
                "Detached package %s is not the only package having generic resource %s.\nNot removing generic "
                "resource from .hxgresd_detached_generic_resource file.\n",
                name_of(ctx->p), name);
        return;
    }
    const char *sbin = get_platform_var("HMSBIN");
    if (sbin == nullptr || sbin[0] == '\0') {
        cl_clog(ctx->log, INT, 0, CNF, "HMSBIN is not set; generic resource %s is not swept.\n", name);
        return;
    }
    std::string program = std::string(sbin) + "/hxgresd_sweep", resource_name = name;
    char *argv[] = {program.data(), resource_name.data(), nullptr};
    cl_clog(ctx->log, ACT, 5, CNF,
            "Detached package %s is the only package having generic resource %s.\nRemoving generic resource from "
            ".hxgresd_detached_generic_resource file.\n",
            name_of(ctx->p), name);
    cmd_output *out = nullptr;
    int count = 0;
    if (exec_on(ctx->c, ctx->node, argv, nullptr, CF_DETACHED_SWEEP_TIMEOUT_S, &out, &count, ctx->log) != 0)
        cl_clog(ctx->log, ACT, 0, CNF,
                "Failed to remove generic resource %s\n from file .hxgresd.detached_generic_resources.\n", name);
    cf_free_cmd_output(&out, count);
}

void remove_genres_by_confd(cl *c, pkg *p, cf_node *n, cl_clogh *log)
{
    yo *list = p->attributes != nullptr && yo_is_map(p->attributes) ? yo_map_get(p->attributes, "generic_resource_name")
                                                                     : nullptr;
    if (list == nullptr)
        return;
    cf_node *target = target_node(c, p, n, log);
    if (target == nullptr)
        return;
    cf_genres_halt_ctx ctx{c, p, target, log, 0};
    for (yo *e : elements(list))
        run_hxgresd_remove_detached_genres(e, &ctx);
}
