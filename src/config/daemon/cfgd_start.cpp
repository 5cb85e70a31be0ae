// Start-up of the configuration daemon: options and run modes, descriptors
// and logging, the open-file limit, signal dispositions, the security
// stamp, the listeners of each mode and the idle timer of the datagram
// mode. Called once from main, in the order main gives.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "config/daemon/cfgd.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

#define CFGD_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

cfgd_settings cfgd;

namespace {

const char *const UDP_IDLE_TIMER = "UDP Idle Timer";

// A platform variable, empty counting as unset.
const char *var(const char *name)
{
    const char *v = get_platform_var(name);
    return v && *v ? v : nullptr;
}

int var_int(const char *name, int fallback)
{
    const char *v = var(name);
    if (v == nullptr)
        return fallback;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (end == v || n < 0 || n > 1000000)
        return fallback;
    return (int)n;
}

[[noreturn]] void fail_fd(const char *fmt, int fd, int err)
{
    if (fd < 0)
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, fmt, strerror(err));
    else
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, fmt, fd, strerror(err));
    exit(1);
}

void handle_udp_timer_pop(const char *, void *)
{
    // Relay checks still waiting for their answer keep the daemon up: they
    // came as datagrams too, and ending now would leave them unanswered.
    if (hxrelayd_check_pending()) {
        CFGD_LOG(CL_LOG_ACTION, 3, "UDP idle for %d seconds, waiting for pending relay checks.",
                 cfgd.udp_idle_timeout);
        cfgd_udp_idle_timer_start((uint32_t)cfgd.udp_idle_timeout);
        return;
    }
    CFGD_LOG(CL_LOG_ACTION, 3, "UDP idle for %d seconds, shutting down.", cfgd.udp_idle_timeout);
    cl_select_stop(nullptr, nullptr);
}

// Modification time of the (expanded) path, or -1; for the stamp only a
// root-owned file writable by its owner alone counts.
time_t stamp_time(const char *path, bool check_owner)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (check_owner) {
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                     "Incorrect permissions for %s (%d). File must be writable by owner only.\n",
                     path, (int)(st.st_mode & 07777));
            return -1;
        }
        if (st.st_uid != 0) {
            CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                     "Incorrect owner for %s (uid %d). File must be owned by root.\n", path,
                     (int)st.st_uid);
            return -1;
        }
    }
    return st.st_mtime;
}

} // namespace

int usage(void)
{
    CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "usage: %s {-p | -c | -d} \n", cfgd.progname.c_str());
    return 1;
}

int setup_options(int argc, char **argv)
{
    int bad = 0;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "pcdiT:L:")) != -1) {
        switch (c) {
        case 'p':
            if (cfgd.pflag++ || cfgd.cflag || cfgd.dflag || cfgd.iflag)
                bad = 1;
            break;
        case 'c':
            if (cfgd.cflag++ || cfgd.pflag || cfgd.dflag)
                bad = 1;
            cfgd.configd_tcp_flag = 1;
            break;
        case 'd':
            if (cfgd.dflag++ || cfgd.pflag || cfgd.cflag)
                bad = 1;
            cfgd.command_line = 1;
            break;
        case 'i':
            if (cfgd.iflag++ || cfgd.pflag)
                bad = 1;
            break;
        case 'T':
            printf("-T ignored.  Use HXCFGD_LOG_LEVEL in /etc/hxcluster.conf.\n");
            break;
        case 'L':
            printf("-L ignored. Use HXCFGD_LOG_FILE in /etc/hxcluster.conf.\n");
            break;
        default:
            bad = 1;
        }
    }
    if (optind < argc)
        bad = 1;
    if (cfgd.pflag + cfgd.cflag + cfgd.dflag != 1)
        bad = 1;
    cfgd.usage_error = bad;
    return bad;
}

void setup_fds_and_logging(void)
{
    int level = var_int("HXCFGD_LOG_LEVEL", 0);
    if (cfgd.pflag)
        level = var_int("HXCFGD_UDP_LOG_LEVEL", level);
    if (cfgd.cflag)
        level = var_int("HXCFGD_TCP_LOG_LEVEL", level);
    clog_global_max_level = level;

    if ((cfgd.cflag || cfgd.pflag) && !cfgd.usage_error) {
        // Keep the inherited socket above the standard descriptors, which
        // then become /dev/null.
        int fd = 0;
        while (fd <= 2) {
            fd = dup(0);
            if (fd < 0)
                fail_fd("ERROR: failed to dup fd 0: %s\n", -1, errno);
        }
        cfgd.inetd_in_fd = fd;
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            fail_fd("ERROR: failed to open /dev/null: %s\n", -1, errno);
        if (dup2(null, 0) < 0)
            fail_fd("ERROR: failed to dup fd %d to fd 0: %s\n", null, errno);
        if (dup2(null, 1) < 0)
            fail_fd("ERROR: failed to dup fd %d to fd 1: %s\n", null, errno);
        if (dup2(null, 2) < 0)
            fail_fd("ERROR: failed to dup fd %d to fd 2: %s\n", null, errno);
        if (null > 2)
            close(null);
    }
    if (cfgd.dflag || cfgd.usage_error) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        cl_flog_global_setup_fp(stdout, 1, level);
        return;
    }
    const char *file = nullptr;
    if (cfgd.pflag)
        file = var("HXCFGD_UDP_LOG_FILE");
    if (cfgd.cflag)
        file = var("HXCFGD_TCP_LOG_FILE");
    if (file == nullptr)
        file = var("HXCFGD_LOG_FILE");
    if (file)
        cl_flog_global_setup(file);
    else
        cl_syslog_global_setup(cfgd.progname.c_str(), LOG_PID, LOG_DAEMON);
    if (freopen("/dev/null", "w", stderr) == nullptr)
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "failed to freopen stderr as /dev/null: %s\n",
                 strerror(errno));
}

void setup_test_switches(void)
{
    if (const char *v = var(CFGD_TEST_RELEASE_VAR)) {
        CFGD_LOG(CL_LOG_EVENT, 0, "Test switch %s: reporting product release %s in place of %s\n",
                 CFGD_TEST_RELEASE_VAR, v, CFGD_RELEASE_TEXT);
        cfgd.release = v;
    }
    const char *name = "HXCFGD_TEST_QUERY_CACHE_LIFE";
    const char *v = var(name);
    if (v == nullptr)
        return;
    int life = var_int(name, -1);
    if (life < 0 || life >= cfgd.query_max_age_s) {
        CFGD_LOG(CL_LOG_EVENT, 0, "Test switch %s ignored: \"%s\" is not 0 to %d seconds\n", name,
                 v, cfgd.query_max_age_s - 1);
        return;
    }
    if (life == 0)
        CFGD_LOG(CL_LOG_EVENT, 0,
                 "Test switch %s is set: every status query rebuilds its reply (no cache)\n", name);
    else
        CFGD_LOG(CL_LOG_EVENT, 0,
                 "Test switch %s is set: the cached status query reply lives %d seconds "
                 "instead of %d\n",
                 name, life, cfgd.query_max_age_s);
    cfgd.query_max_age_s = life;
}

void setup_resource_limits(void)
{
    if (!cfgd.cflag && !cfgd.dflag)
        return;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to get resource limit on file descriptors: %s\n",
                 strerror(errno));
        exit(1);
    }
    if (rl.rlim_cur >= CFGD_FD_SOFT_LIMIT || rl.rlim_cur >= rl.rlim_max)
        return;
    cfgd.original_resource_limit = rl;
    cfgd.limit_changed = true;
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max < CFGD_FD_SOFT_LIMIT ? rl.rlim_max : CFGD_FD_SOFT_LIMIT;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to set resource limit on file descriptors: %s\n",
                 strerror(errno));
        exit(1);
    }
    CFGD_LOG(CL_LOG_ACTION, 3, "Changing resource limit on file descriptor from %lu to %lu\n",
             (unsigned long)rl.rlim_cur, (unsigned long)raised.rlim_cur);
}

void setup_signals(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS})
        sigaction(sig, &sa, nullptr);
    // A client that goes away before its reply must cost only its session.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

int daemon_get_ports(in_port_t *tcp, in_port_t *udp)
{
    servent se, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(CFGD_SERVICE, "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to find \"%s\" (tcp) in /etc/services, %s",
                 CFGD_SERVICE, "no such service\n");
        return -1;
    }
    *tcp = ntohs((in_port_t)res->s_port);
    res = nullptr;
    if (getservbyname_r(CFGD_SERVICE, "udp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to find \"%s\" (udp) in /etc/services, %s",
                 CFGD_SERVICE, "no such service\n");
        return -1;
    }
    *udp = ntohs((in_port_t)res->s_port);
    return 0;
}

int setup_daemon(void)
{
    in_port_t tcp = 0, udp = 0;
    if (daemon_get_ports(&tcp, &udp) != 0)
        exit(1);
    if (cl_session_ip_stream_listen(tcp, handle_tcp_msg, cfgd.tcp_auth_type, CL_PROTO_CONFIG) !=
        0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to do TCP listen on %d\n", tcp);
        return -1;
    }
    if (cl_session_ip_dgram_listen(udp, handle_udp_msg, CL_AUTH_SELF, CL_PROTO_CONFIG) != 0) {
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to do UDP listen on %d\n", udp);
        return -1;
    }
    return 0;
}

int setup_inetd_tcp(int fd)
{
    if (cl_session_ip_stream_post_accept_fd(fd, handle_tcp_msg, cfgd.tcp_auth_type,
                                            CL_PROTO_CONFIG) != 0) {
        CFGD_LOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to TCP listen.\n");
        return -1;
    }
    return 0;
}

int setup_inetd_udp(int fd)
{
    cfgd.udp_idle_timeout = var_int("HXCFGD_UDP_IDLE_TIMEOUT", cfgd.udp_idle_timeout);
    if (cl_session_ip_dgram_listen_fd(fd, handle_udp_msg_wrapper, CL_AUTH_SELF, CL_PROTO_CONFIG) !=
        0) {
        CFGD_LOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to UDP listen.\n");
        return -1;
    }
    return 0;
}

void cfgd_udp_idle_timer_stop(void) { cl_timer2_stop(UDP_IDLE_TIMER); }

void cfgd_udp_idle_timer_start(uint32_t seconds)
{
    cl_timer2_start_secs(UDP_IDLE_TIMER, seconds, handle_udp_timer_pop, nullptr);
}

void handle_udp_msg_wrapper(cl_session *s, void *msg, uint32_t len)
{
    cl_timer2_stop(UDP_IDLE_TIMER);
    handle_udp_msg(s, msg, len);
    cfgd_udp_idle_timer_start((uint32_t)cfgd.udp_idle_timeout);
}

int should_log_security(void)
{
    char stamp[PLATFORM_VAR_BUF_SIZE], start[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(CFGD_SECURITY_STAMP, stamp, sizeof stamp) != 0 ||
        expand_platform_vars(CFGD_START_RECORD, start, sizeof start) != 0)
        return 1;
    time_t s = stamp_time(stamp, true);
    time_t r = stamp_time(start, false);
    bool strong = cfgd.use_identd_security != 0;
    if (s < 0) {
        if (strong)
            return 0;
        int fd = open(stamp, O_CREAT | O_EXCL | O_WRONLY | O_NONBLOCK, 0644);
        if (fd < 0)
            CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to create security config timestamp %s (%s)\n",
                     stamp, strerror(errno));
        else
            close(fd);
        return 1;
    }
    if (strong) {
        if (unlink(stamp) != 0)
            CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to remove security config timestamp %s (%s)\n",
                     stamp, strerror(errno));
        return 1;
    }
    if (s >= r)
        return 0;
    if (utimensat(AT_FDCWD, stamp, nullptr, 0) != 0)
        CFGD_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to update security config timestamp %s (%s)\n",
                 stamp, strerror(errno));
    return 1;
}

void security_log_enabled(int flag)
{
    CFGD_LOG(CL_LOG_EVENT, 0, "Enhanced Security %s for node %s\n", flag ? "enabled" : "disabled",
             cl_auth_get_local_hostname());
}
