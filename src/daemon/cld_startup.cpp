// hxcored's main: options, the single-instance lock, process set-up and the
// orderly end.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "daemon/hxcored.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_exit_hook.h"
#include "utils/core/cl_lockf.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "config/model/cf_globals.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

char daemon_lock_file[PLATFORM_VAR_BUF_SIZE];
int lock_file_fd = -1;

} // namespace

void cld_exit(int status)
{
    UTL(CL_LOG_ACTION, 0, "Exiting with status %d.\n", status);
    hm_exit_hook_call(status, "cld_exit");
    hm_exit(status);
}

void cld_usage(const char *progname)
{
    UTL(CL_LOG_INTERNAL_ERROR, 0,
        "usage:  %s [-T trace_level] [-F trace_file] [-t testpoint]... [-P partition_node]... [-i instance] "
        "{-j | -m [-n node] ...}\n",
        progname);
}

int cld_parse_options(int argc, char **argv, cld_options *o)
{
    const char *prog = argv[0];
    if (argc < 2) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "%s: usage problem\n", prog);
        cld_usage(prog);
        return -1;
    }
    opterr = 0;
    optind = 0; // full re-initialisation of getopt's state
    int c;
    while ((c = getopt(argc, argv, "jmn:P:T:F:f:t:i:D")) != -1) {
        switch (c) {
        case 'j':
            if (o->m_count > 0) {
                UTL(CL_LOG_INTERNAL_ERROR, 0, "-j cannot be used with -m\n");
                cld_usage(prog);
                return -1;
            }
            if (++o->j_count > 2) {
                cld_usage(prog);
                return -1;
            }
            o->form = 0;
            break;
        case 'm':
            if (o->j_count > 0) {
                UTL(CL_LOG_INTERNAL_ERROR, 0, "-m cannot be used with -j\n");
                cld_usage(prog);
                return -1;
            }
            if (++o->m_count > 2) {
                cld_usage(prog);
                return -1;
            }
            o->form = 1;
            break;
        case 'n':
            o->nodes.push_back(optarg);
            break;
        case 'P':
            o->partition.push_back(optarg);
            break;
        case 'T':
            o->trace_level = atoi(optarg);
            break;
        case 'F':
            o->trace_file = optarg;
            break;
        default: // f, t, i, D and unknown letters
            cld_usage(prog);
            return -1;
        }
    }
    if (o->j_count == 0 && o->m_count == 0) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Either -j or -m must be specified\n");
        cld_usage(prog);
        return -1;
    }
    if (!o->nodes.empty() && o->m_count == 0) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "-n can only be used after -m\n");
        cld_usage(prog);
        return -1;
    }
    return 0;
}

namespace {

void apply_trace_options(const cld_options &o)
{
    if (o.trace_level > 0) {
        const char *v = get_platform_var("HXCORED_LOG_LEVEL");
        if (v != nullptr)
            UTL(CL_LOG_EVENT, 0,
                "Both -T on the command and HXCORED_LOG_LEVEL in /etc/hxcluster.conf were specified.  The -T will "
                "override the HXCORED_LOG_LEVEL\n");
        UTL(CL_LOG_EVENT, 0, "Tracing turned up to %d by user command\n", o.trace_level);
        int level = o.trace_level > CL_LOG_LEVEL_MAX ? CL_LOG_LEVEL_MAX : o.trace_level;
        if (cl_set_log(((1 << (level + 1)) - 1) | 0x5F0000, 0) != 0) {
            UTL(CL_LOG_INTERNAL_ERROR, 0, "Unable to initialize tracing\n");
            cld_exit(1);
        }
    }
    if (o.trace_file != nullptr) {
        if (get_platform_var("HXCORED_LOG_FILE") != nullptr)
            UTL(CL_LOG_EVENT, 0,
                "Both -F on the command and HXCORED_LOG_FILE in /etc/hxcluster.conf were specified.  The -F will "
                "override the HXCORED_LOG_FILE\n");
        UTL(CL_LOG_EVENT, 0, "Tracing file set to %s by user command\n", o.trace_file);
        if (cl_set_log_file(o.trace_file) != 0) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to initialize tracing file\n");
            cld_exit(1);
        }
    }
}

void take_instance_lock()
{
    int err = 0;
    if (expand_platform_vars("$HMRUN/.hxcored_file_lock", daemon_lock_file, sizeof daemon_lock_file) != 0 ||
        cl_lockf(daemon_lock_file, &lock_file_fd, 0, &err) != 0) {
        UTL(CL_LOG_ACTION, 0, "Hxcored is exiting because there is already another hxcored running\n");
        cld_exit(1);
    }
}

void ignore_sigpipe()
{
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to establish signal handler: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
}

} // namespace

void cld_initialize_process(cl_clogh *)
{
    ignore_sigpipe();
    if (signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to establish signal handler: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "sigmask block failed: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
    if (hm_sched_fns[HM_SCHED_MAX_REALTIME]() == -1) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Could not set realtime priority: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
    cl_thread_init(3);
    ignore_sigpipe();
    hm_setup_core_limit();
}

int cld_main(int argc, char **argv)
{
    hm_thread_set_threaded(1);
    cl_init_hmmalloc();
    set_platform_var_threaded();
    const char *progname = argv[0];
    cld_log_init(progname);

    take_instance_lock();

    // The environment: the fixed start settings are constants of the module
    // table; the logging variables are applied here.
    cld_check_logging_vars();

    cld_options opts;
    if (cld_parse_options(argc, argv, &opts) != 0)
        hm_exit(1);
    apply_trace_options(opts);

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "%u", (unsigned)rl.rlim_cur);
        setenv("HM_NOFILE_CURRENT_LIMIT", buf, 1);
    }

    cl_clogh *log = nullptr;
    cld_initialize_process(log);
    cld_load_configuration(log);
    cld_initialize_modules(opts.form, opts.nodes.data(), (int)opts.nodes.size(), opts.partition.data(),
                           (int)opts.partition.size(), log);
    initialize_memory();
    opts.nodes.clear();
    opts.nodes.shrink_to_fit();
    opts.partition.clear();
    opts.partition.shrink_to_fit();

    setup_logging_handler();
    cld_start(log);
    cld_run(log);

    cld_end(log);
}

void cld_end(cl_clogh *log)
{
    shutdown_memory();
    cl_msg_shutdown(log);
    cl_timer2_shutdown();
    cl_event_shutdown();
    char pid_file[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars("$HMRUN/hxcored.pid", pid_file, sizeof pid_file) == 0)
        unlink(pid_file);
    destroy_platform_vars();
    cl_hmmalloc_exit(nullptr);
    cl_clog(NULL, CL_LOG_ACTION, 0, CL_MOD_CLM, "This node (%s) has ceased cluster activities.\n",
            bc_local_node_name != nullptr ? bc_local_node_name : "");
    cl_clog(NULL, CL_LOG_ACTION, 0, CL_MOD_CLM, "Daemon exiting\n");
    cld_exit(0);
}
