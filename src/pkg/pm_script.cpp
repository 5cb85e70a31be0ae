// Control scripts: the run and halt scripts of a package on
// its owner node, handed to the service link as "PKG*<id>", followed
// through their type-19 status entry, killed at their time-out and turned
// into the owner's next notification. See pm_owner.h for the sound forms
// this file keeps (quoting, refused paths and names, the guarded kill).
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/linux/hm_sys.h"

namespace {

const char *const kTimer = "pkg script timeout";

const char *cur_script(const pm_package *pkg) { return static_cast<const char *>(pkg->p_current_script); }

void set_script(pm_package *pkg, const char *script)
{
    PM_ASSERT(pkg->p_current_script == nullptr);
    pkg->p_current_script = hm_strdup(script);
}

void forget_script(pm_package *pkg)
{
    hm_free(pkg->p_current_script);
    pkg->p_current_script = nullptr;
}

uint32_t owner_state(const pm_package *pkg) { return pm_w(pkg->p_owner_info[PO_STATE]); }

const char *local_name()
{
    static char buf[64];
    pm_get_node_name_by_id(bc_local_node_id, buf, sizeof buf);
    buf[39] = '\0';
    return buf;
}

const char *run_script(const pm_package *pkg) { return pkg->p_config != nullptr ? pkg->p_config->pkg.run_script : ""; }
const char *halt_script(const pm_package *pkg)
{
    return pkg->p_config != nullptr ? pkg->p_config->pkg.halt_script : "";
}
uint32_t run_timeout(const pm_package *pkg)
{
    return pkg->p_config != nullptr ? ntohl(pkg->p_config->pkg.run_script_timeout) : 0;
}
uint32_t halt_timeout(const pm_package *pkg)
{
    return pkg->p_config != nullptr ? ntohl(pkg->p_config->pkg.halt_script_timeout) : 0;
}
bool fail_fast(const pm_package *pkg) { return (pm_global_flags(pkg) & 0x2u) != 0; }
uint32_t pkg_type(const pm_package *pkg) { return pm_global_flags(pkg) & P_TYPE_MASK; }

bool has_control_char(const char *s)
{
    for (; *s != '\0'; s++)
        if ((unsigned char)*s < 0x20 || (unsigned char)*s == 0x7f)
            return true;
    return false;
}

// 'text' with every ' written '\''.
std::string quote(const char *s)
{
    std::string out = "'";
    for (; *s != '\0'; s++) {
        if (*s == '\'')
            out += "'\\''";
        else
            out += *s;
    }
    out += "'";
    return out;
}

bool shell_identifier(const char *name, size_t len)
{
    if (len == 0 || !(isalpha((unsigned char)name[0]) || name[0] == '_'))
        return false;
    for (size_t i = 1; i < len; i++)
        if (!(isalnum((unsigned char)name[i]) || name[i] == '_'))
            return false;
    return true;
}

// Names the cluster sets or that change how the shell and loader behave.
bool refused_name(const std::string &name)
{
    static const char *const names[] = {"BASH_ENV", "ENV",          "IFS",        "PATH",     "SHELL",   "HOME",
                                        "LANG",     "LOGNAME",      "MAIL",       "TERM",     "TZ",      "PACKAGE",
                                        "HM_PACKAGE", "HM_HALT_REASON", "NODE",   "HM_NODE",  "HM_SCRIPT_LOG_FILE",
                                        "HM_LAST_RUN_NODE"};
    if (name.compare(0, 3, "LD_") == 0)
        return true;
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

const char *halt_reason_text(uint32_t r)
{
    switch (r) {
    case 2: case 3: case 4: case 5: case 12: return "failure";
    case 6: case 7: case 8: case 10: return "automatic_halt";
    case 9: return "user_halt";
    case 11: return "reconfigure_failure";
    default: return "none";
    }
}

int32_t last_run_node(pm_package *pkg)
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    int32_t node = (int32_t)pm_w(pkg->p_coord_info[PC_LAST_RUN_NODE]);
    if (st_get_status(0, ST_PACKAGE, pm_pkg_name(pkg), &size, &value, &hsize, &history) == 0 && value != nullptr &&
        size >= pt_get_global_size(value) && pt_get_global_size(value) >= PM_STATUS_BLOCK) {
        const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(value));
        node = (int32_t)hm_get_be32(g + 4 * PC_LAST_RUN_NODE);
    }
    st_free_status(&value, &history);
    return node;
}

struct env_walk {
    char **env;
    int *count;
};

void add_env_var(yo *element, void *arg)
{
    auto *w = static_cast<env_walk *>(arg);
    // The texts may come from a peer's request: one of another kind is
    // refused, never a reason to stop.
    if (!yo_is_string(element)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unexpected data type\n");
        return;
    }
    const char *text = yo_string_get(element);
    if (text == nullptr)
        return;
    const char *eq = strchr(text, '=');
    size_t nlen = eq != nullptr ? size_t(eq - text) : strlen(text);
    std::string name(text, nlen > 64 ? 64 : nlen);
    if (eq == nullptr || !shell_identifier(text, nlen)) {
        PKG_LOG(CL_LOG_ACTION, 0, "Refused package environment text %s: not NAME=value with a shell name.\n",
                name.c_str());
        return;
    }
    if (refused_name(name)) {
        PKG_LOG(CL_LOG_ACTION, 0, "Refused package environment variable %s: the name is reserved.\n", name.c_str());
        return;
    }
    if (*w->count > PM_ENV_MAX - 1) {
        PKG_LOG(CL_LOG_ACTION, 0, "Dropped package environment variable %s: more than %d texts.\n", name.c_str(),
                PM_ENV_MAX);
        return;
    }
    w->env[(*w->count)++] = hm_strdup(text);
    PKG_LOG(CL_LOG_EVENT, 3, "Added %s as env var #%d.\n", name.c_str(), *w->count);
}

void examine(pm_package *pkg)
{
    const char *log = pkg->p_config != nullptr ? pkg->p_config->script_log_file : nullptr;
    if (log != nullptr && log[0] != '\0')
        PKG_LOG(CL_LOG_EVENT, 0, "Examine the file %s%s for more details.\n", log, "");
    else
        PKG_LOG(CL_LOG_EVENT, 0, "Examine the file %s%s for more details.\n",
                cur_script(pkg) != nullptr ? cur_script(pkg) : "", ".log");
}

void fail_fast_check(pm_package *pkg)
{
    if (fail_fast(pkg) && !(pkg->p_local_flags & P_NODE_MAINTENANCE))
        pm_fail_node(pkg);
}

void release(pm_package *pkg)
{
    forget_script(pkg);
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
}

void node_disable(pm_package *pkg, int a, int b)
{
    if (owner_state(pkg) == P_RECONFIGURING)
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, (uint32_t)a);
    else
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE, (uint32_t)b);
}

void disabled_line(pm_package *pkg)
{
    PKG_LOG(CL_LOG_EVENT, 0, "Disabled node %s from running package %s.\n", local_name(), pm_pkg_name(pkg));
}

void rlog(int log_class, const char *fmt, const char *a, const char *b)
{
    char text[256];
    snprintf(text, sizeof text, fmt, a, b);
    pm_env_now->rlog(log_class, text);
}

} // namespace

// ---- environment

int pm_add_env_var(char **env, int *count, const char *name, const char *value)
{
    if (*count > PM_ENV_MAX - 1 || name == nullptr || name[0] == '\0')
        return -1;
    size_t len = strlen(name) + strlen(value) + 2;
    auto *t = static_cast<char *>(hm_alloc(len));
    snprintf(t, len, "%s=%s", name, value);
    env[(*count)++] = t;
    return 0;
}

void pm_free_environ(char **env)
{
    for (int i = 0; i <= PM_ENV_MAX; i++) {
        hm_free(env[i]);
        env[i] = nullptr;
    }
}

int pm_set_environ(pm_package *pkg, const char *log_file, char **env)
{
    int n = 0;
    for (int i = 0; i <= PM_ENV_MAX; i++)
        env[i] = nullptr;
    if (pm_add_env_var(env, &n, "SHELL", "/bin/bash") != 0)
        return -1;
    for (const char *v : {"HOME", "LANG", "LOGNAME", "MAIL", "PATH", "TERM", "TZ"}) {
        const char *val = getenv(v);
        if (val == nullptr && strcmp(v, "TZ") == 0)
            continue;
        if (pm_add_env_var(env, &n, v, val != nullptr ? val : "") != 0)
            return -1;
    }
    if (pkg_type(pkg) == P_FAILOVER_TYPE) {
        int32_t node = last_run_node(pkg);
        char buf[16];
        snprintf(buf, sizeof buf, "%d", (int)node);
        PKG_LOG(CL_LOG_ACTION, 3, "The itoa value of last_run_node(%d) is node_id(%s)", (int)node, buf);
        if (pm_add_env_var(env, &n, "HM_LAST_RUN_NODE", buf) != 0)
            return -1;
    }
    const char *name = pm_pkg_name(pkg);
    const char *reason = halt_reason_text(pkg->owner_halt_reason);
    PKG_LOG(CL_LOG_ACTION, 5, "Halt reason for package %s, is %s(%d).\n", name, reason, (int)pkg->owner_halt_reason);
    if (pm_add_env_var(env, &n, "PACKAGE", name) != 0 || pm_add_env_var(env, &n, "HM_PACKAGE", name) != 0 ||
        pm_add_env_var(env, &n, "HM_HALT_REASON", reason) != 0 ||
        pm_add_env_var(env, &n, "NODE", local_name()) != 0 || pm_add_env_var(env, &n, "HM_NODE", local_name()) != 0 ||
        pm_add_env_var(env, &n, "HM_SCRIPT_LOG_FILE", log_file) != 0)
        return -1;
    if (pkg->env_yo != nullptr) {
        yo *list = yo_map_get(pkg->env_yo, "env_vars");
        if (list != nullptr && yo_is_list(list)) {
            env_walk w{env, &n};
            yo_list_each(list, add_env_var, &w);
        }
    }
    return 0;
}

void pm_script_log_file(pm_package *pkg, const char *script, char *buf, size_t size)
{
    const char *log = pkg->p_config != nullptr ? pkg->p_config->script_log_file : nullptr;
    if (log != nullptr && log[0] != '\0')
        snprintf(buf, size, "%s", log);
    else
        snprintf(buf, size, "%s.log", script);
}

// ---- the command line

int pm_format_script_command(char *buf, size_t size, const char *log_file, const char *log_dir, const char *script,
                             const char *action, int system_multi_node)
{
    if (has_control_char(log_file) || has_control_char(log_dir) || has_control_char(script))
        return -1;
    std::string lf = quote(log_file), ld = quote(log_dir), sc = quote(script);
    int n;
    if (system_multi_node)
        n = snprintf(buf, size,
                     "PATH=\"%s:$PATH\"; logfile=%s; logdir=%s; smnpfile=/var/adm/hxcluster/.SMNP_validate; if [ ! -e "
                     "\"$logfile\" ]; then mkdir -p \"$logdir\"; touch \"$logfile\"; chmod go-w \"$logfile\"; fi; if [ ! "
                     "-e $smnpfile ]; then touch $smnpfile; chmod u=rw,go= $smnpfile; fi; typeset -i smnp_val=$(cat "
                     "$smnpfile  2>/dev/null); (( smnp_val += 1 )); echo $smnp_val > $smnpfile; sleep 5; %s %s >> "
                     "\"$logfile\" 2>&1; ret=$?; (( ret == 0 )) && rm $smnpfile; exit $ret",
                     "/bin", lf.c_str(), ld.c_str(), sc.c_str(), action);
    else
        n = snprintf(buf, size,
                     "PATH=\"%s:$PATH\"; logfile=%s; logdir=%s; if [ ! -e \"$logfile\" ]; then mkdir -p \"$logdir\"; "
                     "touch \"$logfile\"; chmod go-w \"$logfile\"; fi; exec %s %s >> \"$logfile\" 2>&1",
                     "/bin", lf.c_str(), ld.c_str(), sc.c_str(), action);
    return n < 0 || size_t(n) >= size ? -1 : 0;
}

int pm_exec_shell_script(pm_package *pkg, const char *script, const char *log_file, uint32_t timeout, char **env,
                         const char *action)
{
    const char *name = pm_pkg_name(pkg);
    snprintf(pkg->service_name, sizeof pkg->service_name, "%s%d", "PKG*", (int)pkg->id);
    char log_dir[4096];
    snprintf(log_dir, sizeof log_dir, "%s", log_file);
    char *slash = strrchr(log_dir, '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        snprintf(log_dir, sizeof log_dir, ".");
    auto *cmd = static_cast<char *>(hm_alloc(PM_CMD_BUF));
    if (pm_format_script_command(cmd, PM_CMD_BUF, log_file, log_dir, script, action,
                                 pkg_type(pkg) == P_SYSTEM_MULTI_NODE) != 0) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to create command to execute '%s %s' for package %s, as service %s.\n",
                has_control_char(script) ? "(a path with a control character)" : script, action, name,
                pkg->service_name);
        hm_free(cmd);
        return -1;
    }
    PKG_LOG(CL_LOG_ACTION, 1, "Created command to execute '%s %s' for package %s, as service %s.\n", script, action,
            name, pkg->service_name);
    PKG_LOG(CL_LOG_ACTION, 1, "Command is (%s).\n", cmd);
    PKG_LOG(CL_LOG_ACTION, 0, "Executing '%s %s' for package %s, as service %s.\n", script, action, name,
            pkg->service_name);
    PKG_LOG(CL_LOG_ACTION, 1, "For output from package script see %s.\n", log_file);
    pkg->script_timeout = timeout;
    pkg->script_state = PM_SCRIPT_LAUNCHED;
    pkg->script_start_error = 0;
    pkg->script_wait_status = 0;
    pkg->script_start_ticks = 0;
    int rc = pm_env_now->service_start(pkg->service_name, pkg->id, script, cmd, "/", env, 0, 5, SS_SDB_PKG_SCRIPT,
                                       (void *)(uintptr_t)pkg->id, pm_event_queue, action, name);
    hm_free(cmd);
    if (rc == 0)
        return 0;
    if (rc == 107)
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start package script %s (service assistant daemon has halted)\n",
                script);
    else
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start package script %s (%s)\n", script, strerror(rc));
    return rc == 2 ? 19 : rc;
}

// ---- running

void pm_run_package(pm_package *pkg, const char *script)
{
    const char *name = pm_pkg_name(pkg);
    bool reconfig = owner_state(pkg) == P_RECONFIGURING;
    if (!reconfig && pm_owner_eval(pkg) != 1) {
        PKG_LOG(CL_LOG_EVENT, 0, "Node %s does not have the resources to own package %s.\n", local_name(), name);
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s ownership released.\n", name);
        pkg->owner_notify_state = 1;
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 4);
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_OWNER, 4);
        return;
    }
    if (script != nullptr)
        PKG_LOG(CL_LOG_ACTION, 6, "Script parameter is not NULL.\n");
    set_script(pkg, script != nullptr ? script : run_script(pkg));
    char log_file[4096];
    pm_script_log_file(pkg, cur_script(pkg), log_file, sizeof log_file);
    char *env[PM_ENV_MAX + 1];
    if (pm_set_environ(pkg, log_file, env) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Environment initialization failed.\n");
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to start package %s.\n", name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Disabled node %s from running package %s.\n", local_name(), name);
        pm_free_environ(env);
        forget_script(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE, (uint32_t)-1);
        return;
    }
    const char *action = "start";
    uint32_t timeout = run_timeout(pkg);
    if (reconfig) {
        PM_ASSERT(pm_global_flags(pkg) & P_UPCC);
        action = "reconfigure";
        uint32_t r = run_timeout(pkg), h = halt_timeout(pkg);
        uint64_t sum = uint64_t(r) + h;
        timeout = (r == 0 || h == 0) ? 0 : (sum >= 4295 ? PM_SCRIPT_TIMEOUT_CAP : uint32_t(sum));
    }
    int rc = pm_exec_shell_script(pkg, cur_script(pkg), log_file, timeout, env, action);
    pm_free_environ(env);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to run start script for package %s.\n", name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Disabled node %s from running package %s.\n", local_name(), name);
        forget_script(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE, (uint32_t)-1);
    }
}

void pm_halt_package(pm_package *pkg, const char *script)
{
    const char *name = pm_pkg_name(pkg);
    set_script(pkg, script != nullptr ? script : halt_script(pkg));
    char log_file[4096];
    pm_script_log_file(pkg, cur_script(pkg), log_file, sizeof log_file);
    char *env[PM_ENV_MAX + 1];
    if (pm_set_environ(pkg, log_file, env) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Environment initialization failed due to lack of memory.\n");
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to run halt script for package %s.\n", name);
        pm_free_environ(env);
        if (fail_fast(pkg))
            pm_fail_node(pkg);
        PM_ABORT("Can't allocate memory for Environment variables.\n");
    }
    int rc = pm_exec_shell_script(pkg, cur_script(pkg), log_file, halt_timeout(pkg), env, "stop");
    if (pkg->genres_pending != 1)
        pkg->owner_halt_reason = PM_HALT_NONE;
    pm_free_environ(env);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to run halt script for package %s.\n", name);
        if (fail_fast(pkg))
            pm_fail_node(pkg);
        forget_script(pkg);
        pm_disable_package_due_to_failure(pkg, -1);
        // As a halt script that failed: a node halt waiting for it goes on.
        pm_shutdown_halt_completed();
    }
}

// ---- following the script

int pm_proc_start_time(int32_t pid, unsigned long long *start)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    size_t at = 0, len = 0;
    if (!hm_proc_stat_field(buf, n, 22, &at, &len) || len == 0)
        return -1;
    char *end = nullptr;
    unsigned long long v = strtoull(buf + at, &end, 10);
    if (end != buf + at + len)
        return -1;
    *start = v;
    return 0;
}

unsigned long long pm_script_start_time(const pm_package *pkg) { return pkg->script_start_ticks; }

void pm_script_status_event(cl_event *event)
{
    auto *req = static_cast<st_request *>(cl_get_event(event));
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing script_status_event until cluster reformation is completed. \n");
        cl_enqueue_event(pm_postponed_owner_events, event);
        return;
    }
    // The entry's global part: words 5 (package), 6 (pid), 7 (status), 10
    // (start error), 11 (wait status).
    uint32_t w[12] = {};
    bool readable = req->value != nullptr && req->value_size >= 8 && pt_get_global_size(req->value) >= 48 &&
                    req->value_size >= pt_get_global_size(req->value);
    if (readable) {
        const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(req->value));
        for (int i = 0; i < 12; i++)
            w[i] = hm_get_be32(g + 4 * i);
    }
    pm_package *pkg = readable ? pm_find_pkg(w[5]) : nullptr;
    if (readable && pkg != nullptr && pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 3,
                "Postponing script_status_event until online configuration change completes for package %s.\n",
                pm_pkg_name(pkg));
        cl_enqueue_event(pm_postponed_events, event);
        return;
    }
    if (readable && pkg == nullptr)
        // The entry is the service daemon's: an unknown package is its
        // fault, logged and ignored.
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Package %d not found for service %s.\n", (int)w[5],
                req->name != nullptr ? req->name : "");
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    // Only this node's scripts are ours (the callback sees every node's).
    if (pkg != nullptr && !(req->flags & ST_REQUEST_DELETE) && (req->node_id == 0 || req->node_id == bc_local_node_id)) {
        if (w[7] == PM_SCRIPT_STATUS_UP) {
            pkg->script_pid = (int32_t)w[6];
            pkg->script_state = PM_SCRIPT_ACTIVE;
            unsigned long long st = 0;
            pkg->script_start_ticks = pm_proc_start_time(pkg->script_pid, &st) == 0 ? st : 0;
            if (pkg->script_timeout == 0)
                PKG_LOG(CL_LOG_ACTION, 2, "Control script for package %s is now active.\n", pm_pkg_name(pkg));
            else
                pm_env_now->timer_start(kTimer, (int32_t)pkg->id,
                                        pkg->script_timeout > PM_SCRIPT_TIMEOUT_CAP ? PM_SCRIPT_TIMEOUT_CAP
                                                                                    : pkg->script_timeout,
                                        pm_event_queue, nullptr);
        } else if (w[7] == PM_SCRIPT_STATUS_DOWN && pkg->p_current_script != nullptr) {
            if (pkg->script_state == PM_SCRIPT_KILLED)
                PKG_LOG(CL_LOG_ACTION, 0, "Control script for package %s killed after not completing within %d seconds.\n",
                        pm_pkg_name(pkg), (int)pkg->script_timeout);
            else
                pkg->script_state = PM_SCRIPT_ENDED;
            pkg->script_pid = 0;
            if (pkg->script_timeout != 0)
                pm_env_now->timer_stop(kTimer, (int32_t)pkg->id);
            pkg->script_timeout = 0;
            pkg->script_start_error = w[10];
            pkg->script_wait_status = w[11];
            pm_exec_shell_script_completed(pkg);
        }
    }
    st_done(req);
}

void pm_service_event(cl_event *event)
{
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "Enqueueing service_event until cluster reformation is completed. \n");
        cl_enqueue_event(pm_postponed_owner_events, event);
        return;
    }
    auto *se = static_cast<ss_service_event *>(cl_get_event(event));
    pm_package *pkg = se != nullptr ? pm_find_pkg((uint32_t)(uintptr_t)se->cookie) : nullptr;
    int32_t result = se != nullptr ? se->result : 0;
    cl_delete_event(event);
    if (pkg == nullptr || result == 0 || pkg->p_current_script == nullptr)
        return;
    pkg->script_start_error = (uint32_t)result;
    if (pkg->script_timeout != 0 && pkg->script_state == PM_SCRIPT_ACTIVE)
        pm_env_now->timer_stop(kTimer, (int32_t)pkg->id);
    pkg->script_timeout = 0;
    pkg->script_pid = 0;
    pkg->script_state = PM_SCRIPT_ENDED;
    pm_exec_shell_script_completed(pkg);
}

void pm_pop_script_timeout_event(cl_event *event)
{
    auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
    int32_t index = t != nullptr ? t->index : -1;
    cl_delete_event(event);
    if (index >= 0)
        pm_kill_script((uint32_t)index);
}

void pm_kill_script(uint32_t package_id)
{
    pm_package *pkg = pm_find_pkg(package_id);
    if (pkg == nullptr || pkg->script_pid <= 0)
        return;
    const char *name = pm_pkg_name(pkg);
    unsigned long long st = 0;
    // Only the process the entry showed up: active, and its pid still
    // started at the time read then (a reused pid is left alone).
    if (pkg->script_state != PM_SCRIPT_ACTIVE || pm_proc_start_time(pkg->script_pid, &st) != 0 ||
        st != pkg->script_start_ticks) {
        PKG_LOG(CL_LOG_ACTION, 3, "Script for pkg %s (process %d) is no longer running.\n", name,
                (int)pkg->script_pid);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 0, "Script for pkg %s has not completed. Kill the script process %d).\n", name,
            (int)pkg->script_pid);
    pkg->script_state = PM_SCRIPT_KILLED;
    kill(-pkg->script_pid, SIGKILL);
    kill(pkg->script_pid, SIGKILL);
}

// ---- completion

void pm_exec_shell_script_completed(pm_package *pkg)
{
    int code;
    if (pkg->script_start_error == PM_SCRIPT_NOT_EXECUTABLE)
        code = PM_SCRIPT_NOT_EXECUTABLE;
    else if (pkg->script_start_error == PM_SCRIPT_MISSING || pkg->script_start_error == ENOENT)
        code = PM_SCRIPT_MISSING;
    else if (pkg->script_start_error == E2BIG || pkg->script_start_error != 0)
        code = PM_SCRIPT_FAILED;
    else {
        int ws = (int)pkg->script_wait_status;
        if (WIFSIGNALED(ws)) {
            if (WTERMSIG(ws) == SIGKILL && pkg->script_state == PM_SCRIPT_KILLED)
                code = PM_SCRIPT_TIMED_OUT;
            else {
                PKG_LOG(CL_LOG_ACTION, 0, "Script %s died due to a signal(%d).\n",
                        cur_script(pkg) != nullptr ? cur_script(pkg) : "", WTERMSIG(ws));
                code = PM_SCRIPT_FAILED;
            }
        } else if (WIFEXITED(ws))
            code = WEXITSTATUS(ws);
        else
            code = PM_SCRIPT_FAILED;
    }
    uint32_t s = owner_state(pkg);
    if (s == P_STARTING || s == P_RECONFIGURING)
        pm_run_script_completed(pkg, code);
    else if (s == P_HALTING || s == P_FAILING)
        pm_halt_script_completed(pkg, code);
    else {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Control script of package %s ended in owner state %s; ignored.\n",
                pm_pkg_name(pkg), pkg_p_state_string(s));
        forget_script(pkg);
    }
}

void pm_disable_package_due_to_failure(pm_package *pkg, int reason)
{
    bool reconfig = owner_state(pkg) == P_RECONFIGURING;
    if (pkg_type(pkg) == P_MULTI_NODE) {
        disabled_line(pkg);
        pm_setup_notify_request(pkg, reconfig ? P_NOTIFY_NODE_DISABLE_FAIL_WAIT : P_NOTIFY_NODE_DISABLE,
                                (uint32_t)reason);
        return;
    }
    PKG_LOG(CL_LOG_EVENT, 0, "Switching disabled on package %s.\n", pm_pkg_name(pkg));
    if (reason == 16)
        pm_setup_notify_request(pkg, P_NOTIFY_ABORT, (uint32_t)reason);
    else
        pm_setup_notify_request(pkg, reconfig ? P_NOTIFY_SW_DISABLE_FAIL_WAIT : P_NOTIFY_SW_DISABLE,
                                (uint32_t)reason);
}

int pm_validate_genres_for_pkg_run(pm_package *pkg)
{
    if (pkg->genres_pending == 1) {
        pkg->genres_pending = 0;
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE, 15);
        return 0;
    }
    if (pm_genres_check_package(pkg, 0, 2) == 1)
        return 1;
    disabled_line(pkg);
    if (pkg->env_yo != nullptr)
        yo_delete(&pkg->env_yo);
    forget_script(pkg);
    pm_handle_genres_start_failure(pkg);
    return 0;
}

void pm_handle_genres_start_failure(pm_package *pkg)
{
    if (owner_state(pkg) == P_RECONFIGURING) {
        fail_fast_check(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15);
        return;
    }
    pkg->genres_pending = 1;
    pm_halt_package(pkg, nullptr);
    fail_fast_check(pkg);
}

void pm_run_script_completed(pm_package *pkg, int code)
{
    const char *name = pm_pkg_name(pkg);
    bool reconfig = owner_state(pkg) == P_RECONFIGURING;
    PM_ASSERT(reconfig || owner_state(pkg) == P_STARTING);
    auto R = [&](int r) { return reconfig ? 12 : r; };
    if (code == 1 && pkg_type(pkg) == P_SYSTEM_MULTI_NODE) {
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script exited with NO_RESTART.\n", name);
        code = PM_SCRIPT_FAILED;
    } else if (code == 1) {
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script exited with NO_RESTART.\n", name);
        examine(pkg);
        release(pkg);
        pm_disable_package_due_to_failure(pkg, R(1));
        pkg->genres_pending = 0;
        return;
    }
    switch (code) {
    case 0:
        if (pkg->p_local_flags & P_NODE_MAINTENANCE) {
            if (pm_service_maintenance(pkg, 1) != 1)
                PKG_LOG(CL_LOG_ACTION, 0,
                        "Unable to turn maintenance mode on for Package %s on node %s. Retry after some time.\n", name,
                        local_name());
        } else if (pm_validate_genres_for_pkg_run(pkg) != 1) {
            return;
        }
        rlog(CL_LOG_ACTION, reconfig ? "Reconfigured package %s on node %s.\n" : "Started package %s on node %s.\n",
             name, local_name());
        forget_script(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_RUNNING, 0);
        break;
    case 2:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script exited with RESTART.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        disabled_line(pkg);
        release(pkg);
        node_disable(pkg, 2, 2);
        break;
    case 13:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script %s does not have execute permission.\n", name, cur_script(pkg));
        disabled_line(pkg);
        release(pkg);
        node_disable(pkg, 13, 13);
        break;
    case 19:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script %s does not exist.\n", name, cur_script(pkg));
        disabled_line(pkg);
        release(pkg);
        node_disable(pkg, 19, 19);
        break;
    case 118:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script exited abnormally.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        disabled_line(pkg);
        pm_check_service_status(pkg);
        release(pkg);
        node_disable(pkg, 12, 2);
        break;
    case PM_SCRIPT_FAILED:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script failed.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        disabled_line(pkg);
        release(pkg);
        node_disable(pkg, -1, -1);
        break;
    case PM_SCRIPT_TIMED_OUT:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script timed out.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        pm_check_service_status(pkg);
        release(pkg);
        pm_disable_package_due_to_failure(pkg, R(-2));
        break;
    default:
        if (code == 18 && reconfig) {
            rlog(CL_LOG_ACTION, "Reconfigured package %s on node %s.\n", name, local_name());
            rlog(CL_LOG_INTERNAL_ERROR,
                 "Online reconfiguration of package %s on node %s failed. Check the package log file for complete "
                 "information.\n",
                 name, local_name());
            forget_script(pkg);
            pm_setup_notify_request(pkg, P_NOTIFY_RUNNING, 18);
            break;
        }
        // 18 in a plain start is an ordinary failure.
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s run script failed: exit value %d.\n", name, code);
        examine(pkg);
        fail_fast_check(pkg);
        pm_check_service_status(pkg);
        release(pkg);
        pm_disable_package_due_to_failure(pkg, R(3));
        break;
    }
    pkg->genres_pending = 0;
}

void pm_halt_script_completed(pm_package *pkg, int code)
{
    const char *name = pm_pkg_name(pkg);
    PM_ASSERT(owner_state(pkg) == P_HALTING || owner_state(pkg) == P_FAILING);
    rlog(CL_LOG_ACTION, "Halted package %s on node %s.\n", name, local_name());
    if (code != 0) {
        PKG_LOG(CL_LOG_ACTION, 3, "Setting halt failed flag, package %s halt script result=%d\n", name, code);
        pkg->p_local_flags |= P_NODE_HALT_FAILED;
    } else {
        pkg->p_local_flags &= ~P_NODE_HALT_FAILED;
    }
    switch (code) {
    case 0: pm_setup_notify_request(pkg, P_NOTIFY_NOT_OWNER, 0); break;
    case 1:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script exited with NO_RESTART.\n", name);
        examine(pkg);
        if (pkg_type(pkg) != P_FAILOVER_TYPE && fail_fast(pkg))
            pm_fail_node(pkg);
        pm_disable_package_due_to_failure(pkg, 1);
        break;
    case 2:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script exited with RESTART.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        disabled_line(pkg);
        pm_setup_notify_request(pkg, P_NOTIFY_NODE_DISABLE, 2);
        break;
    case 13:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script %s does not have execute permission.\n", name,
                cur_script(pkg) != nullptr ? cur_script(pkg) : "");
        fail_fast_check(pkg);
        pm_disable_package_due_to_failure(pkg, 13);
        break;
    case 16:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script exited with HALT_FAILURE.\n", name);
        examine(pkg);
        pm_disable_package_due_to_failure(pkg, 16);
        break;
    case 19:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script %s does not exist.\n", name,
                cur_script(pkg) != nullptr ? cur_script(pkg) : "");
        fail_fast_check(pkg);
        pm_disable_package_due_to_failure(pkg, 19);
        break;
    case 118:
    case PM_SCRIPT_FAILED:
        PKG_LOG(CL_LOG_EVENT, 0, code == 118 ? "Package %s halt script exited abnormally.\n"
                                             : "Package %s halt script failed.\n",
                name);
        examine(pkg);
        fail_fast_check(pkg);
        pm_disable_package_due_to_failure(pkg, -1);
        break;
    case PM_SCRIPT_TIMED_OUT:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script timed out.\n", name);
        examine(pkg);
        fail_fast_check(pkg);
        pm_disable_package_due_to_failure(pkg, -2);
        break;
    default:
        PKG_LOG(CL_LOG_EVENT, 0, "Package %s halt script failed: exit value %d.\n", name, code);
        examine(pkg);
        fail_fast_check(pkg);
        pm_disable_package_due_to_failure(pkg, 3);
        break;
    }
    forget_script(pkg);
    pm_shutdown_halt_completed();
}

void pm_script_reset(void) {}
