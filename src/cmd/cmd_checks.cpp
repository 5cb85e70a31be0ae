// The cluster-level consistency checks: see cmd_checks.h. One remote
// execution per check, then its results judged line by line.
#include "cmd/cmd_checks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_network.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"

namespace {

int default_exec(cl *c, const char *const *names, int count, char *const argv[], int timeout_s, cmd_output **out,
                 int *out_count, cl_clogh *log)
{
    return cf_rexec_cmd(c, names, count, argv[0], argv, nullptr, CF_REXEC_WAIT, out, out_count, 0, nullptr,
                        timeout_s, log);
}

cmd_check_exec_fn check_exec = default_exec;

// Runs "/bin/sh -c line" on the named nodes. 0 with the results, or -1.
int run_line(cl *c, const std::vector<std::string> &nodes, const std::string &line, int timeout_s,
             cmd_output **out, int *count, cl_clogh *log)
{
    std::vector<const char *> names;
    for (const std::string &n : nodes)
        names.push_back(n.c_str());
    std::string sh = "/bin/sh", dash_c = "-c", text = line;
    char *argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
    *out = nullptr;
    *count = 0;
    if (names.empty()) {
        errno = EINVAL;
        return -1;
    }
    int rc = check_exec(c, names.data(), int(names.size()), argv, timeout_s, out, count, log);
    if (rc != 0 && *out != nullptr) {
        // A failed execution carries no results.
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Remote execution failed with %d results\n", *count);
        cf_free_cmd_output(out, *count);
        *count = 0;
    }
    return rc == 0 ? 0 : -1;
}

// One node's output as text, read within its length and up to a NUL.
std::string output_text(const cmd_output &o)
{
    if (o.output == nullptr || o.output_length <= 0)
        return {};
    return std::string(o.output, strnlen(o.output, size_t(o.output_length)));
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The node record of a result, or null after the message.
cf_node *node_of(cl *c, const cmd_output &o, cl_clogh *log)
{
    cf_node *n = o.node_id > 0 ? cf_lookup_node(c, uint32_t(o.node_id)) : nullptr;
    if (n == nullptr)
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Result of node id %d, which is not in the cluster\n",
                o.node_id);
    return n;
}

void log_output(const std::string &text, cl_clogh *log)
{
    if (!text.empty())
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
}

// A cluster record of the check's mode (error or warning list).
void cluster_record(cl *c, int error_mode, int type, int subtype, const std::string &text)
{
    if (zoption)
        cf_add_error_warning(error_mode ? &c->errors : &c->warnings, type, subtype, "%s", text.c_str());
}

std::vector<std::string> reachable_nodes(cl *c)
{
    std::vector<std::string> v;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (!(n->flags & CF_NODE_EXPIRED))
            v.emplace_back(n->node.node_name);
    return v;
}

std::string hmconf_path(const char *name)
{
    const char *dir = get_platform_var("HMCONF");
    return std::string(dir != nullptr ? dir : "") + "/" + name;
}

std::string printf_text(const char *format, const std::string &a, const std::string &b = {},
                        const std::string &c = {})
{
    int n = snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        snprintf(s.data(), size_t(n) + 1, format, a.c_str(), b.c_str(), c.c_str());
    return s;
}

void completion_line(const char *what, int rc)
{
    fprintf(stderr, "%-70.70s[%s]\n\n", what, rc == 0 ? "OK" : "FAILED");
}

} // namespace

void cmd_set_check_exec_for_test(cmd_check_exec_fn fn)
{
    check_exec = fn != nullptr ? fn : default_exec;
}

std::string cmd_shell_quote(const std::string &text)
{
    std::string q = "'";
    for (char ch : text) {
        if (ch == '\'')
            q += "'\\''";
        else
            q += ch;
    }
    return q + "'";
}

std::string cmd_lvm_conf_path(void)
{
    const char *dir = getenv("LVM_SYSTEM_DIR");
    if (dir != nullptr && *dir != '\0')
        return std::string(dir) + "/lvm.conf";
    return "/etc/lvm/lvm.conf";
}

std::string cmd_vg_protection_line(const std::string &lvm_conf)
{
    return "sed '/#/d' " + cmd_shell_quote(lvm_conf) +
           " | sed '/^[ ]*$/d' | tr -d '\\n' | sed -n "
           "'s/^.*tags\\s*[{]\\s*hosttags\\s*=\\s*\\([0-1]\\)\\s*[}].*/tags {hosttags = \\1}/p'";
}

// ---- file consistency -------------------------------------------------------------------------

int cmd_judge_file_consistency(cl *c, const cmd_output *out, int count, int error_mode, const char *line,
                               const char *list, cl_clogh *log)
{
    const char *label = error_mode ? "ERROR" : "WARNING";
    int rc = 0;
    for (int i = 0; i < count; i++) {
        const std::string text = output_text(out[i]);
        log_output(text, log);
        cf_node *n = node_of(c, out[i], log);
        if (n == nullptr) {
            rc = -1;
            continue;
        }
        for (const std::string &l : lines_of(text)) {
            const bool err = l.compare(0, 6, "ERROR:") == 0, warn = l.compare(0, 8, "WARNING:") == 0;
            if (zoption && (err || warn))
                cf_add_error_warning(err ? &n->errors : &n->warnings, CF_NODE_ERR_MISC, CF_NODE_ERR_SUB_MISC, "%s",
                                     l.c_str());
            if (error_mode && err)
                c->verify_counts[CF_ERROR_COUNT]++;
        }
        const unsigned status = unsigned(out[i].status);
        if (status == 1) {
            std::string t = printf_text("Differences were found in one or more files listed in %s\nTo fix this, "
                                        "either make all files consistent or remove the files with differences "
                                        "from %s.\n",
                                        list, list);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
            cluster_record(c, error_mode, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, t);
            rc = -1;
        } else if (status > 1) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "Command '%s' exited with status %u\n", line, status);
            std::string t = printf_text("%s: Unable to check consistency of all files listed in %s\n", label, list);
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
            cluster_record(c, error_mode, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, t);
            rc = -1;
        }
    }
    return rc;
}

int cmd_check_file_consistency(cl *c, int begin, int error_mode, int verbosity, cl_clogh *log)
{
    const char *label = error_mode ? "ERROR" : "WARNING";
    const char *option = error_mode ? "-E" : "-W";
    if (begin)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                "Begin checking consistency of files mentioned in " CMD_CHECK_FILE_LIST "\n");
    const std::string list = hmconf_path(CMD_CHECK_FILE_LIST);
    if (access(list.c_str(), F_OK) != 0) {
        std::string t = printf_text("File %s does not exist.  Not performing file consistency checks\n", list);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
        cluster_record(c, error_mode, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, t);
        if (!error_mode)
            return 0;
        c->verify_counts[CF_ERROR_COUNT]++;
        return -1;
    }
    const char *sbin = get_platform_var("HMSBIN");
    std::string line = "cat " + list + " | " + (sbin != nullptr ? sbin : "") + "/hxdiffcheck " + option;
    if ((!error_mode && begin) || verbosity == 2)
        line += " -v";
    for (const std::string &n : reachable_nodes(c))
        line += " -n " + n;

    cf_node *local = cf_lookup_local_node(c);
    cmd_output *out = nullptr;
    int count = 0;
    if (local == nullptr ||
        run_line(c, {local->node.node_name}, line, CMD_CHECK_FILES_TIMEOUT_S, &out, &count, log) != 0) {
        std::string t = printf_text("%s: Unable to run command %s.", label, line);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
        cluster_record(c, error_mode, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, t);
        return -1;
    }
    int rc = cmd_judge_file_consistency(c, out, count, error_mode, line.c_str(), list.c_str(), log);
    cf_free_cmd_output(&out, count);
    return rc;
}

// ---- volume-group activation protection ---------------------------------------------------

int cmd_judge_vg_protection(cl *c, const cmd_output *out, int count, int error_mode, const char *lvm_conf,
                            cl_clogh *log)
{
    const char *label = error_mode ? "ERROR" : "WARNING";
    int rc = 0;
    for (int i = 0; i < count; i++) {
        cf_node *n = node_of(c, out[i], log);
        if (n == nullptr) {
            rc = -1;
            continue;
        }
        if (output_text(out[i]) == CMD_CHECK_HOSTTAGS)
            continue;
        std::string t = printf_text("%s: On node %s, volume group activation protection is not enabled. \n", label,
                                    n->node.node_name) +
                        printf_text("To enable the protection set %s in %s. \n", CMD_CHECK_HOSTTAGS, lvm_conf) +
                        printf_text("Also add private and root volume group(if any and not added yet) to "
                                    "volume_list in %s. \n",
                                    lvm_conf);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
        if (zoption)
            cf_add_error_warning(error_mode ? &n->errors : &n->warnings, 2, 4, "%s", t.c_str());
        if (error_mode)
            c->verify_counts[CF_ERROR_COUNT]++;
        rc = -1;
    }
    return rc;
}

int cmd_check_vg_activation_protection(cl *c, int error_mode, int verbose, cl_clogh *log)
{
    const char *label = error_mode ? "ERROR" : "WARNING";
    const std::string conf = cmd_lvm_conf_path();
    const std::vector<std::string> nodes = reachable_nodes(c);
    const std::string line = cmd_vg_protection_line(conf);
    if (error_mode && verbose)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Begin volume group activation protection check\n");
    cmd_output *out = nullptr;
    int count = 0;
    int rc;
    if (run_line(c, nodes, line, CMD_CHECK_VG_TIMEOUT_S, &out, &count, log) != 0) {
        std::string t = printf_text("%s: Unable to verify whether volume group protection is enabled. \n", label);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", t.c_str());
        cluster_record(c, error_mode, 3, 11, t);
        rc = -1;
    } else {
        rc = cmd_judge_vg_protection(c, out, count, error_mode, conf.c_str(), log);
        cf_free_cmd_output(&out, count);
    }
    if (error_mode && verbose)
        completion_line("Volume group activation protection check completed", rc);
    return rc;
}

// ---- miscellaneous cluster checks ---------------------------------------------------------

int cmd_judge_cluster_params(cl *c, const cmd_output *out, int count, const char *line, cl_clogh *log)
{
    int rc = 0;
    for (int i = 0; i < count; i++) {
        const std::string text = output_text(out[i]);
        log_output(text, log);
        if (node_of(c, out[i], log) == nullptr) {
            rc = -1;
            continue;
        }
        for (const std::string &l : lines_of(text)) {
            if (l.empty())
                continue;
            if (l.find("ERROR:") != std::string::npos)
                c->verify_counts[CF_ERROR_COUNT]++;
            else if (l.find("WARNING:") != std::string::npos)
                c->verify_counts[CF_WARNING_COUNT]++;
        }
        if (out[i].status != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "Command '%s' exited with status %u\n", line,
                    unsigned(out[i].status));
            rc = -1;
        }
    }
    return rc;
}

int cmd_cluster_params_check(cl *c, int verbose, cl_clogh *log)
{
    if (verbose)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Begin miscellaneous cluster level checks\n");
    const std::string script = hmconf_path(CMD_CHECK_MASTER_SCRIPT);
    if (access(script.c_str(), F_OK) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "ERROR: File %s does not exist.  Not performing cluster level checks\n", script.c_str());
        return -1;
    }
    std::string line = script;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        line += std::string((n->flags & CF_NODE_EXPIRED) ? " -u " : " -n ") + n->node.node_name;
    cf_node *local = cf_lookup_local_node(c);
    cmd_output *out = nullptr;
    int count = 0;
    if (local == nullptr ||
        run_line(c, {local->node.node_name}, line, CMD_CHECK_MASTER_TIMEOUT_S, &out, &count, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Unable to run command %s.", line.c_str());
        return -1;
    }
    int rc = cmd_judge_cluster_params(c, out, count, line.c_str(), log);
    cf_free_cmd_output(&out, count);
    if (verbose)
        completion_line("Miscellaneous cluster level checks completed", rc);
    return rc;
}
