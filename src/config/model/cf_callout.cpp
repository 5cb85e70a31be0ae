// The configuration-change callout: after the stored configuration
// changed, the site's script runs with /bin/sh on every node of the
// cluster through the nodes' configuration daemons; what a failing script
// (or, when verbose, any script) prints goes to the log and, line by line,
// to syslog.
//
// The script is the platform variable HXCONFIG_CHANGE_CALLOUT when set and
// not empty, else "$HMSBIN/hxconfig_change_callout" expanded here. A text
// over CF_CALLOUT_SCRIPT_MAX characters, or a default path that does not
// expand, is refused (logged and syslogged) and nothing runs: a cut or
// empty script would run something the administrator did not write.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_callout.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"
#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

namespace {

// Node warning of an old node: Miscellaneous, Miscellaneous.
const int kTypeMisc = 6;
const int kSubMisc = 11;

// Logs at Action or Event level 3 and sends the same line to syslog.
void log_and_syslog(cl_clogh *log, int category, const char *fmt, const char *arg)
{
    cl_clog(log, category, 3, CNF, fmt, arg);
    cl_syslog(nullptr, CL_LOG_ACTION, 0, CNF, fmt, arg);
}

} // namespace

int cf_choose_callout_script(const char *value, std::string *script, cl_clogh *log)
{
    if (value != nullptr && value[0] != '\0') {
        if (strlen(value) > CF_CALLOUT_SCRIPT_MAX) {
            char text[128];
            snprintf(text, sizeof text, "%s is longer than %d characters", CF_CALLOUT_VAR, CF_CALLOUT_SCRIPT_MAX);
            log_and_syslog(log, CL_LOG_EVENT, "The configuration change callout is not run: %s.\n", text);
            return -1;
        }
        *script = value;
        return 0;
    }
    char buf[CF_CALLOUT_SCRIPT_MAX + 1];
    if (expand_platform_vars(CF_CALLOUT_DEFAULT, buf, sizeof buf) != 0 || buf[0] == '\0') {
        log_and_syslog(log, CL_LOG_EVENT, "%s",
                       "Unable to  determine master script location for configuration change callout.\n");
        return -1;
    }
    *script = buf;
    return 0;
}

void cf_deliver_config_change_callout(cl *c, int verbose, cl_clogh *log)
{
    if (c == nullptr)
        return;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (version_is_valid(n->hm_version, sizeof n->hm_version) &&
            version_compare(n->hm_version, CF_CALLOUT_MIN_RELEASE) >= 0)
            continue;
        char text[CF_ERR_TEXT_SIZE];
        snprintf(text, sizeof text, "Node %s is prior to 1117 version that doesn't support callout mechanism.\n",
                 n->node.node_name);
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", text);
        if (zoption)
            cf_populate_node_error_warning(cf_append<err_warn_entry>(n->warnings), kTypeMisc, kSubMisc, text);
        return;
    }
    std::string script;
    if (cf_choose_callout_script(get_platform_var(CF_CALLOUT_VAR), &script, log) != 0)
        return;
    cf_deliver_callout(c, nullptr, 0, verbose, log, script.c_str());
}

void cf_deliver_callout(cl *c, const char *const *names, int count, int verbose, cl_clogh *log, const char *script)
{
    if (c == nullptr || script == nullptr)
        return;
    char host[CF_HOSTNAME_TEXT_MAX] = "";
    hm_gethostname(host, sizeof host);
    char log_text[CF_HOSTNAME_TEXT_MAX + 64];
    snprintf(log_text, sizeof log_text, "Executing configuration change callout for node %s.\n", host);
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(script), nullptr};
    cmd_output *out = nullptr;
    int n_out = 0;
    if (cf_rexec_cmd(c, names, count > 0 ? count : 0, "/bin/sh", argv, nullptr, CF_REXEC_WAIT, &out, &n_out, verbose,
                     log_text, CF_CALLOUT_WAIT_S, log) != 0) {
        log_and_syslog(log, CL_LOG_ACTION, "Configuration change is not delivered through %s\n", script);
        return;
    }
    for (int i = 0; i < n_out; i++) {
        const cmd_output &r = out[i];
        if (r.output == nullptr || r.output_length <= 0 || (!verbose && r.status == 0))
            continue;
        cf_node *node = cf_lookup_node(c, uint32_t(r.node_id));
        const char *name = node != nullptr ? node->node.node_name : "";
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %s :  %d %s", name, r.output_length, r.output);
        // Line by line; the last line may lack its newline.
        const char *p = r.output;
        for (int left = r.output_length; left > 0;) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(left)));
            int line = nl != nullptr ? int(nl - p) : left;
            std::string text(p, size_t(line));
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "outlength= %d, split_buf = %s", left, text.c_str());
            cl_syslog(nullptr, CL_LOG_ACTION, 0, CNF, "From node %s - %s", name, text.c_str());
            left -= line + 1;
            p += line + 1;
        }
    }
    cf_free_cmd_output(&out, n_out);
}
