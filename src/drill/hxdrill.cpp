// hxdrillstart, hxdrillshow and hxdrillclear (see drill/hxdrill.h).
#include "drill/hxdrill.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "sdbapi/cm_status.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_discovery.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo_text.h"

namespace {

constexpr int kClearGetFlags = 0x17FF20;
constexpr uint32_t kFailedStatusFlags = 0x41000;
constexpr int kRemoteReadTimeoutSecs = 300;

// ---- hxdrillstart's signal handler ---------------------------------------------
//
// Everything the handler runs is built before it is installed: it only
// forks, executes and waits, which a handler may do.

volatile sig_atomic_t applied = 0;
volatile sig_atomic_t prep_pid = 0;
std::vector<std::string> give_back_words, start_file_words;
std::vector<char *> give_back_argv, start_file_argv;

std::vector<char *> c_argv(std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (auto &w : words)
        v.push_back(&w[0]);
    v.push_back(nullptr);
    return v;
}

void run_from_handler(char *const *argv)
{
    pid_t p = fork();
    if (p == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0)
            dup2(null, 1);
        execv(argv[0], argv);
        _exit(127);
    }
    if (p > 0)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void exit_signal_handler(int)
{
    if (prep_pid > 0)
        kill(pid_t(prep_pid), SIGTERM);
    if (!applied)
        run_from_handler(give_back_argv.data());
    run_from_handler(start_file_argv.data());
    _exit(1);
}

void install_handler(const std::string &id)
{
    give_back_words = {drill_tool_path(HXDRILLPREP_VAR, HXDRILLPREP_DEFAULT), "-e", "-r", id};
    start_file_words = {drill_tool_path(HXONALL_VAR, HXONALL_DEFAULT), "rm", "-f",
                        drill_dir() + "/" DRILL_START_PREFIX + id};
    give_back_argv = c_argv(give_back_words);
    start_file_argv = c_argv(start_file_words);
    struct sigaction sa {};
    sa.sa_handler = exit_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &both, nullptr);
}

// The preparation tool's output, its pid known to the handler while it
// runs. 0 with the wait status, or -1 when it could not be started.
int run_prep(const std::string &input, std::string *out, int *status)
{
    std::string prep = drill_tool_path(HXDRILLPREP_VAR, HXDRILLPREP_DEFAULT);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> words = {prep, "-i", input};
    std::vector<char *> argv = c_argv(words);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        dup2(p[1], 1);
        execv(argv[0], argv.data());
        int e = errno;
        if (write(report[1], &e, sizeof e) < 0) {
        }
        _exit(127);
    }
    close(p[1]);
    close(report[1]);
    if (pid < 0) {
        close(p[0]);
        close(report[0]);
        return -1;
    }
    prep_pid = pid;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            out->append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(p[0]);
    int e = 0;
    ssize_t got;
    do
        got = read(report[0], &e, sizeof e);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    prep_pid = 0;
    if (got == ssize_t(sizeof e)) {
        errno = e;
        return -1;
    }
    return 0;
}

// ---- hxdrillshow's report through the cluster ------------------------------------

struct show_ctx {
    cl_com_handle *cluster;
    cl_com_handle *node;
    cl_clogh *log;
};

int node_health(void *ctx, const char *name)
{
    auto *x = static_cast<show_ctx *>(ctx);
    uint32_t size = 0;
    void *v = nullptr;
    if (cl_sdb_get_status(x->node, CM2_STATUS_TYPE, CLUSTER_STATUS_NAME, &size, &v) != 0)
        return -1;
    int state = -1;
    if (pt_check_received(v, size) == 0 && pt_get_item_size(v) >= CS_I_NODE_NAME + CS_NAME_LEN) {
        for (uint32_t i = 0; i < pt_get_num_items(v); i++) {
            auto *it = static_cast<const uint8_t *>(pt_get_item(v, i));
            const char *n = reinterpret_cast<const char *>(it + CS_I_NODE_NAME);
            if (strnlen(n, CS_NAME_LEN) < CS_NAME_LEN && strcmp(n, name) == 0) {
                state = int32_t(hm_get_be32(it + CS_I_STATE));
                break;
            }
        }
    }
    cl_sdb_free_data(&v);
    return state;
}

int run_show(void *ctx, const char *node, const char *args, std::string *out)
{
    auto *x = static_cast<show_ctx *>(ctx);
    // A record of that one node: the configuration daemon is found by name.
    auto *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "cluster name");
    auto *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node);
    const char *shell = getenv("SHELL");
    std::string sh = shell != nullptr && *shell != '\0' ? shell : "/bin/sh", dash_c = "-c", text = args;
    char *argv[] = {&sh[0], &dash_c[0], &text[0], nullptr};
    cmd_output *o = nullptr;
    int count = 0;
    int timeout = strncmp(args, " -r", 3) == 0 ? kRemoteReadTimeoutSecs : 0;
    int rc = cf_rexec_known_cmd(c, nullptr, 0, HXDRILLSHOW_LABEL, argv, nullptr, &o, &count, timeout, x->log);
    cf_destroy_cluster(&c);
    if (rc != 0)
        return 1;
    for (int i = 0; i < count; i++)
        if (o[i].output != nullptr && o[i].output_length > 0)
            out->append(o[i].output, size_t(o[i].output_length));
    cf_free_cmd_output(&o, count);
    return 0;
}

int load_status(void *ctx, cl *c)
{
    auto *x = static_cast<show_ctx *>(ctx);
    return cf_load_status(x->cluster, c, kFailedStatusFlags, x->log);
}

// ---- hxdrillclear's reports ---------------------------------------------------------

int clear_fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int clear_fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_ERR, fmt, ap);
    va_end(ap);
    fprintf(stderr, "Check syslog for more information.\n");
    return status;
}

// A delivered command of $HMSBIN with "2>&1 > /dev/null": its exit code,
// or -1 when it could not be started.
int run_sbin(const std::vector<std::string> &argv)
{
    int st = 0;
    if (drill_run_tool(argv, DRILL_IO_NULL, DRILL_IO_TO_OUT, nullptr, &st) != 0)
        return -1;
    return drill_exit_code(st);
}

} // namespace

// ---- hxdrillstart ----------------------------------------------------------------------

int hxdrillstart_run(int argc, char **argv, cl_clogh *log)
{
    if (argc < 2) {
        fprintf(stderr, "Provide input file with rehearsal details\n");
        return 1;
    }
    const char *input = argv[1];
    std::string text;
    int fd = open(input, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Unable to access file: %s\n", input);
        return 1;
    }
    close(fd);
    rhl_read_file(input, &text);
    bool bad_id = false;
    yo *record = drill_parse_input(text, &bad_id);
    if (bad_id) {
        fprintf(stderr, "Invalid rehearsal id: an id is a letter or digit followed by at most 38 letters, "
                        "digits, '_', '.' or '-'. Aborting rehearsal.\n");
        return 1;
    }
    if (record == nullptr) {
        fprintf(stderr, "Error in input file. Aborting rehearsal.\n");
        return 1;
    }
    std::string id = drill::str(record, "rehearsal_id");
    install_handler(id);

    std::string out;
    int st = 0;
    if (run_prep(input, &out, &st) != 0) {
        fprintf(stderr, "Unable to run command: %s -i %s\n",
                drill_tool_path(HXDRILLPREP_VAR, HXDRILLPREP_DEFAULT).c_str(), input);
        yo_delete(&record);
        return 1;
    }
    if (drill_exit_code(st) != 0) {
        fprintf(stderr, "Aborting rehearsal\n");
        enable_pkg_switching_on_eligible_nodes(id.c_str(), log);
        delete_rehearsal_dir(id.c_str(), log);
        yo_delete(&record);
        return 1;
    }
    drill_prep_result prep = drill_parse_prep_output(out);
    drill_set_string_list(record, "targets", prep.targets);
    drill_set_string_list(record, "passed_packages", prep.passed);
    drill_set_string_list(record, "failed_packages", prep.failed);

    if (!prep.targets.empty()) {
        if (apply_rehearsal_package(record, id.c_str(), log) == 0) {
            applied = 1;
            delete_start_file(id.c_str(), log);
            yo_delete(&record);
            return 0;
        }
        enable_pkg_switching_on_eligible_nodes(id.c_str(), log);
        apply_rehearsal_failed(record, log);
    }
    int rc = 0;
    if (drill::list(record, "failed_packages") != nullptr && create_rehearsal_object(record, log) != 0) {
        fprintf(stderr, "Failed to begin rehearsal\n");
        rc = 1;
    }
    delete_start_file(id.c_str(), log);
    yo_delete(&record);
    return rc;
}

// ---- hxdrillshow -------------------------------------------------------------------------

namespace {

int show_report(cl_clogh *log, const rhl_report_io *io)
{
    std::string out;
    for (const auto &id : drill_starting_ids()) {
        out += "rehearsal_id:" + id + "|id=" + id + "\n";
        out += "rehearsal_id:" + id + "|status=starting\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE, nullptr, 0, nullptr, 0, log);
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh == nullptr) {
        fprintf(stderr, "hxdrillshow: Unable to connect to local cluster: %s\n", strerror(errno));
        return 1;
    }
    cl_com_handle *nh = cl_com_open_online_node(clh, log);
    bool online = nh != nullptr;
    if (nh == nullptr)
        nh = cl_com_open_node(clh, nullptr, nullptr, log);
    if (nh == nullptr) {
        fprintf(stderr, "hxdrillshow: Failed to get node handle.\n");
        cl_com_close_cluster(clh);
        return 1;
    }
    int fd = -1;
    int target = online ? CL_COM_ONLINE_TARGET : CL_COM_OFFLINE_TARGET;
    cl_config_handle *ch = nullptr;
    int rc = 0;
    if (cl_com_open_target(nh, target, 0, &fd, nullptr, log) != 0) {
        fprintf(stderr, online ? "Failed to connect to hxcored: %s\n" : "Failed to connect to configuration daemon: %s\n",
                strerror(errno));
        rc = 1;
    } else {
        cl_com_close_target(nh, target, fd, CL_COM_RELEASE_KEEP, log);
        if (cl_config_connect(nh, &ch, online ? 1 : 0, nullptr, log) != 0) {
            fprintf(stderr, "Failed to connect to configuration database: %s\n", strerror(errno));
            rc = 1;
        }
    }
    yo *value = nullptr;
    if (rc == 0) {
        value = drill_read_object(ch, log);
        if (value == nullptr && errno == EILSEQ) {
            fprintf(stderr, "hxdrillshow: The rehearsal record cannot be read.\n");
            rc = 1;
        }
        cl_config_disconnect(&ch, log);
    }
    cl *c = nullptr;
    if (rc == 0 && value != nullptr && cf_get_cluster(nh, &c, CF_GET_LOCAL_CONFIG, log) != 0) {
        fprintf(stderr, "ERROR: Error in retrieving cluster configuration");
        rc = 1;
    }
    if (rc == 0 && value != nullptr) {
        show_ctx x{clh, nh, log};
        rhl_report_io real{node_health, run_show, load_status, &x};
        std::string report = rhl_build_report(value, c, io != nullptr ? io : &real, log);
        fputs(report.c_str(), stdout);
    }
    if (c != nullptr)
        cf_destroy_cluster(&c);
    if (value != nullptr)
        yo_delete(&value);
    cl_com_close_node(nh);
    cl_com_close_cluster(clh);
    return rc;
}

} // namespace

int hxdrillshow_run(int argc, char **argv, cl_clogh *log, const rhl_report_io *io)
{
    const char *path = nullptr;
    optind = 0;
    opterr = 0;
    int ch;
    while ((ch = getopt(argc, argv, "anr:")) != -1) {
        switch (ch) {
        case 'a':
            break;
        case 'n': {
            yo *reply = hxdrilld_client_get_rehearsal_status(log);
            if (reply == nullptr) {
                fprintf(stderr, "Failed to get status\n");
                return 1;
            }
            std::string t = drill::text(reply);
            yo_delete(&reply);
            fprintf(stdout, "%s\n", t.c_str());
            return 0;
        }
        case 'r':
            path = optarg;
            break;
        default:
            fprintf(stderr, "hxdrillshow: Invalid argument\n");
            return 1;
        }
    }
    if (path != nullptr) {
        std::string text;
        // Only the rehearsal directory's files are shown: the option serves
        // the report of other nodes through their configuration daemons.
        if (!drill_path_readable(path) || rhl_read_file(path, &text) != 0)
            text = DRILL_READ_ERROR_LINE "\n";
        fputs(text.c_str(), stdout);
        return 0;
    }
    return show_report(log, io);
}

// ---- hxdrillclear -----------------------------------------------------------------------

int hxdrillclear_run(int argc, char **argv, cl_clogh *log)
{
    const char *id = nullptr;
    optind = 0;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "r:")) != -1) {
        if (opt != 'r')
            return clear_fail(1, "Invalid usage of hxdrillclear\n");
        id = optarg;
    }
    if (id == nullptr || optind < argc)
        return clear_fail(1, "Invalid usage of hxdrillclear\n");
    if (!drill_id_valid(id))
        return clear_fail(1, "Invalid rehearsal id %s\n", id);

    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh == nullptr)
        return clear_fail(1, "%s: Unable to connect to local cluster: %s\n", "hxdrillclear", strerror(errno));
    cl *c = nullptr;
    if (cf_get_cluster(clh, &c, kClearGetFlags, log) != 0) {
        cl_com_close_cluster(clh);
        return clear_fail(1, "Get cluster failed\n");
    }
    bool unreachable = false;
    for (cl_list_node *e = c->nodes.first; e != nullptr; e = e->next) {
        cf_node *n = reinterpret_cast<cf_node *>(e);
        if (n->flags & CF_NODE_EXPIRED) {
            syslog(LOG_ERR, "ERROR: Unable to communicate with node %.*s.\n", int(sizeof n->node.node_name),
                   n->node.node_name);
            unreachable = true;
        }
    }
    auto done = [&](int status) {
        if (c != nullptr)
            cf_destroy_cluster(&c);
        cl_com_close_cluster(clh);
        return status;
    };
    if (unreachable)
        return done(clear_fail(1, "Deleting rehearsal is not supported when node is not reachable.\n"));
    cl_com_handle *nh = cl_com_open_node(clh, nullptr, nullptr, log);
    if (nh == nullptr)
        return done(clear_fail(1, "%s: Unable to get node handle.\n", "hxdrillclear"));
    int fd = -1;
    if (cl_com_open_target(nh, CL_COM_OFFLINE_TARGET, 0, &fd, nullptr, log) != 0) {
        int e = errno;
        cl_com_close_node(nh);
        return done(clear_fail(1, "Failed to connect to configuration daemon: %s\n", strerror(e)));
    }
    cl_com_close_target(nh, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    cl_config_handle *ch = nullptr;
    if (cl_config_connect(nh, &ch, 1, nullptr, log) != 0) {
        int e = errno;
        cl_com_close_node(nh);
        return done(clear_fail(1, "Failed to connect to configuration database: %s\n", strerror(e)));
    }
    cl_com_close_node(nh);
    yo *value = drill_read_object(ch, log);
    if (value == nullptr && errno == ENOENT) {
        cl_config_disconnect(&ch, log);
        enable_pkg_switching_on_eligible_nodes(id, log);
        delete_start_file(id, log);
        syslog(LOG_INFO, "No rehearsal in progress\n");
        return done(0);
    }
    if (value == nullptr) {
        cl_config_disconnect(&ch, log);
        return done(clear_fail(1, "The rehearsal record in %s cannot be read\n", DRILL_OBJECT));
    }
    yo *rec = rehearsal_package_list(value, id);
    if (rec == nullptr) {
        cl_config_disconnect(&ch, log);
        yo_delete(&value);
        enable_pkg_switching_on_eligible_nodes(id, log);
        delete_start_file(id, log);
        return done(clear_fail(1, "No rehearsal found with ID %s\n", id));
    }
    std::vector<std::string> passed = drill_string_list(rec, "passed_packages");
    std::vector<std::string> deletion, halt, cleanup;
    for (const auto &p : passed) {
        int pid = 0, running = 0;
        if (get_package_id_status(p.c_str(), c, &pid, &running, log) != 0) {
            syslog(LOG_ERR, "Package %s of rehearsal %s is not configured; skipped.\n", p.c_str(), id);
            continue;
        }
        std::string name = DRILL_PKG_PREFIX + std::to_string(pid);
        deletion.push_back(name);
        (running ? halt : cleanup).push_back(name);
    }
    // Without a rehearsal package to delete, hxpurge would be asked to
    // delete the whole cluster: the record alone goes.
    if (passed.empty() || deletion.empty()) {
        int rc = delete_rehearsal_object(value, ch, id, log);
        cl_config_disconnect(&ch, log);
        yo_delete(&value);
        if (rc != 0)
            return done(clear_fail(1, "Failed to delete rehearsal\n"));
        delete_rehearsal_dir(id, log);
        return done(0);
    }
    cl_config_disconnect(&ch, log);
    yo_delete(&value);

    bool halt_failed = false;
    if (!halt.empty()) {
        std::vector<std::string> argv_halt = {drill_sbin("hxpkgstop")};
        argv_halt.insert(argv_halt.end(), halt.begin(), halt.end());
        int rc = run_sbin(argv_halt);
        if (rc == -1) {
            syslog(LOG_ERR, "Failed to halt rehearsal package(s). Failed to delete rehearsal\n");
            delete_rehearsal_failure_logging(id, log);
            fprintf(stderr, "Check syslog for more information.\n");
            return done(1);
        }
        if (rc != 0) {
            syslog(LOG_ERR, "Trying to unconfigure the storage using hxdrillpurge utility\n");
            int p = call_hxdrillpurge(id, log);
            if (p == 1) {
                fprintf(stderr, "Check syslog for more information.\n");
                return done(delete_rehearsal_failure_logging(id, log));
            }
            if (p == 2)
                return done(clear_fail(2, "Failed to unconfigure storage, check the error using Hexmoor Manager\n"));
            syslog(LOG_ERR, "Failed to halt rehearsal package(s). Failed to delete rehearsal\n");
            halt_failed = true;
        }
    }
    if (!halt_failed && !cleanup.empty()) {
        int p = call_hxdrillpurge(id, log);
        if (p == 1) {
            fprintf(stderr, "Check syslog for more information.\n");
            return done(delete_rehearsal_failure_logging(id, log));
        }
        if (p == 2)
            return done(clear_fail(2, "Failed to unconfigure storage, check the error using hxdrillshow command\n"));
    }
    std::vector<std::string> argv_purge = {drill_sbin("hxpurge"), "-r", id, "-f"};
    for (const auto &d : deletion) {
        argv_purge.push_back("-p");
        argv_purge.push_back(d);
    }
    int rc = run_sbin(argv_purge);
    if (rc == -1) {
        syslog(LOG_ERR, "Failed to delete rehearsal package(s). Failed to delete rehearsal\n");
        delete_rehearsal_failure_logging(id, log);
        fprintf(stderr, "Check syslog for more information.\n");
        return done(1);
    }
    if (rc != 0) {
        syslog(LOG_ERR, "Failed to delete rehearsal package(s). Failed to delete rehearsal\n");
        return done(1);
    }
    enable_pkg_switching_on_eligible_nodes(id, log);
    delete_rehearsal_dir(id, log);
    return done(0);
}
