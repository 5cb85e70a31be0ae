// hxdrilld's children and the rest of what its state machine asks of the
// world (see drill/drill.h): the storage script, the switching commands
// through the cluster daemon, the set-down of the rehearsal's generic
// resource, reaping, the cluster record and the clock.
//
// Every child closes the daemon's descriptors, gets the default signal
// dispositions and an empty mask back, and writes its error lines into its
// error file. Programs are executed from argument vectors with an empty
// environment, never through a shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/cf_pkg_enable.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "drill/drill.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"

#define DRL(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DRL, __VA_ARGS__)

int (*hxdrilld_node_enable_fn)(cl_com_handle *h, const char *node, const char *pkg, int32_t *detail,
                               const char *audit, cl_clogh *log) = cln_pkg_node_enable;

namespace {

constexpr uint32_t kStatusFlags = 0x41100;

// The first steps of every child.
void child_setup()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGTTOU, SIGALRM})
        signal(sig, SIG_DFL);
    if (close_range(3, ~0U, 0) != 0) {
        struct rlimit rl {};
        long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 1024;
        for (long fd = 3; fd < top; fd++)
            close(int(fd));
    }
}

// Appends "PKG|pkgstart|MESSAGE" to the error file.
void error_line(const std::string &file, const std::string &pkg, const std::string &message)
{
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string line = pkg + "|pkgstart|" + message + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        // The exit status still tells of the failure.
    }
    close(fd);
}

[[noreturn]] void exec_empty_env(const std::vector<std::string> &argv, const std::string &err_file)
{
    std::vector<char *> av;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    char *envp[] = {nullptr};
    execve(av[0], av.data(), envp);
    if (!err_file.empty())
        error_line(err_file, "<>", std::string("Unable to execute the command:") + strerror(errno));
    _exit(1);
}

pid_t spawn_command(const rhl_command &cmd, const std::string &err_file, cl *c)
{
    std::vector<std::string> argv = cmd.argv;
    argv.push_back(err_file);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    child_setup();
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        _exit(1);
    close(fd);
    if (cmd.type == RHL_CMD_STORAGE)
        exec_empty_env(argv, err_file);
    _exit(hxdrilld_switch_child(cmd, err_file, c));
}

pid_t spawn_setres(const char *id)
{
    std::vector<std::string> argv = {drill_sbin("hxgresset"), "-r", std::string("genres_rehearsal_") + id, "-s",
                                      "down"};
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    child_setup();
    exec_empty_env(argv, "");
}

int reap(pid_t pid, int *status)
{
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int load_cluster(cl **c, int with_status)
{
    *c = nullptr;
    cl_com_handle *nh = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    if (nh == nullptr || cf_get_cluster(nh, c, CF_GET_LOCAL_CONFIG, nullptr) != 0) {
        DRL(CL_LOG_INTERNAL_ERROR, 0, "Failed to get cluster configuration\n");
        if (nh != nullptr)
            cl_com_close_node(nh);
        return -1;
    }
    if (with_status && cf_load_status(nh, *c, kStatusFlags, nullptr) != 0) {
        DRL(CL_LOG_INTERNAL_ERROR, 0, "Failed to get cluster status\n");
        cf_destroy_cluster(c);
        cl_com_close_node(nh);
        return -1;
    }
    cl_com_close_node(nh);
    return 0;
}

time_t now() { return time(nullptr); }

std::string host()
{
    char h[256] = {};
    if (hm_gethostname(h, sizeof h) != 0)
        return std::string();
    return h;
}

const hxdrilld_ops kDefault = {spawn_command, spawn_setres, reap, load_cluster, now, host};

int retry_secs()
{
    const char *v = get_platform_var(HXDRILLD_RETRY_VAR);
    if (v == nullptr || *v == '\0')
        return HXDRILLD_RETRY_DEFAULT_SECS;
    char *end = nullptr;
    long s = strtol(v, &end, 10);
    return end != v && *end == '\0' && s >= 0 && s <= 3600 ? int(s) : HXDRILLD_RETRY_DEFAULT_SECS;
}

} // namespace

const hxdrilld_ops *hxdrilld_default_ops(void) { return &kDefault; }

int hxdrilld_enable_or_disable_node_sw(cl_com_handle *h, const char *node, const char *pkg, const char *audit,
                                       int, cl_clogh *log)
{
    int secs = retry_secs();
    int result = -1;
    for (int attempt = 0; attempt < HXDRILLD_NODE_ENABLE_TRIES; attempt++) {
        int32_t detail = 0;
        result = cf_peer_result(h, hxdrilld_node_enable_fn(h, node, pkg, &detail, audit, log));
        if (check_command_operation_result(pkg, node, "enable", "enabled", result, detail, log) != 2)
            break;
        sleep(unsigned(secs));
    }
    return result == 0 ? 0 : -1;
}

int hxdrilld_switch_child(const rhl_command &cmd, const std::string &err_file, cl *c)
{
    // The daemon's connections are closed: the layers start again here.
    cl_msg_shutdown(nullptr);
    cl_msg_init(1, nullptr);
    cl_com_p_undo_init();
    cl_com_am_local_online_root_client("rh_child", 0, nullptr);
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (clh == nullptr) {
        error_line(err_file, "<>", std::string("Unable to connect to the local cluster:") + strerror(errno));
        return 1;
    }
    if (cmd.node.empty() || cmd.pkg.empty() || c == nullptr) {
        error_line(err_file, "<>", "Nodes or Packages must be provided for enabling or disabling node switching");
        cl_com_close_cluster(clh);
        return 1;
    }
    int rc = 0;
    char text[512];
    if (cmd.op == RHL_SW_ENABLE) {
        const char *names[] = {cmd.pkg.c_str()};
        if (cf_enable_pkgs_yo(clh, c, names, 1, 0, "Rehearsal enable request for packages", 0, nullptr) != 0) {
            snprintf(text, sizeof text,
                     "Failed to enable global switching for rehersal package %s. Primary package for this "
                     "rehearsal package will not get rehearsed.",
                     cmd.pkg.c_str());
            error_line(err_file, cmd.pkg, text);
            rc = 1;
        }
    } else if (cmd.op == RHL_SW_DISABLE) {
        if (pkg *p = cf_lookup_package_by_name(c, cmd.pkg.c_str())) {
            snprintf(text, sizeof text, "Rehearsal disable request for package %s", cmd.pkg.c_str());
            if (cf_disable_pkg(clh, c, p, text, nullptr) != 0) {
                snprintf(text, sizeof text, "Failed to disable switching for rehearsal package %s", cmd.pkg.c_str());
                error_line(err_file, cmd.pkg, text);
                rc = 1;
            }
        }
    } else if (cmd.op == RHL_SW_NODE_ENABLE) {
        snprintf(text, sizeof text, "Rehearsal node switching enable request for package %s", cmd.pkg.c_str());
        if (hxdrilld_enable_or_disable_node_sw(clh, cmd.node.c_str(), cmd.pkg.c_str(), text, RHL_SW_NODE_ENABLE,
                                               nullptr) != 0) {
            snprintf(text, sizeof text, "Failed to enable node switching for primary package %s", cmd.pkg.c_str());
            error_line(err_file, cmd.pkg, text);
            rc = 1;
        }
    } else {
        error_line(err_file, "<>", "Unknown switching operation " + std::to_string(cmd.op));
        rc = 1;
    }
    cl_com_close_cluster(clh);
    return rc;
}
