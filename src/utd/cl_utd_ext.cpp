// The utility-daemon frame (see cl_utd_ext.h).
#include "utd/cl_utd_ext.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lcomm/cl_local.h"
#include "lcomm/lcomm_header.h"
#include "utd/cl_utd_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_exit_hook.h"
#include "utils/linux/deadman.h"
#include "utils/core/platform_vars.h"

#define UTL(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_UTD, __VA_ARGS__)

namespace {

const char *const kUser = "UTD";

struct frame_state {
    std::string identifier;
    cl_utd_request_handler handler = nullptr;
    int dormant_timeout = 0;
    std::string progname;
    bool standalone = false;
    bool initialized = false;
    int fd = -1;
    bool pid_file = false;
    bool descriptors_done = false;
    cl_com_handle *node = nullptr;
};
frame_state g;

// The lcomm header of a received message: false when the version is not 1
// and the minimum version is above 1.
bool compatible(const lcomm_msg *m)
{
    if (m->body == nullptr || m->body_length < LCOMM_HDR_LEN)
        return true;
    lcomm_header h;
    lcomm_header_decode(static_cast<const uint8_t *>(m->body), &h);
    return !(h.version != 1 && h.min_version > 1);
}

void inactivity_pop(const char *, void *)
{
    UTL(CL_LOG_ACTION, 3, "Timed out connection to the hxcored.\n");
    cl_utd_ext_exit(0);
}

void close_descriptors()
{
    int keep = cl_kepd_fd();
    struct rlimit rl;
    long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 1024;
    if (max > 65536)
        max = 65536;
    for (int fd = 0; fd < max; fd++)
        if (fd != keep)
            close(fd);
}

void null_descriptors()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "failed to open /dev/null: %s\n", strerror(errno));
        cl_utd_ext_exit(1);
    }
    if (fd != 0) {
        if (dup2(fd, 0) < 0) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "failed to dup fd %d to fd 0: %s\n", fd, strerror(errno));
            cl_utd_ext_exit(1);
        }
        close(fd);
    }
    for (int to = 1; to <= 2; to++)
        if (dup2(0, to) < 0) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "failed to dup fd %d to fd %d: %s\n", 0, to, strerror(errno));
            cl_utd_ext_exit(1);
        }
}

void open_file_limit()
{
    const char *v = get_platform_var("HM_NOFILE_CURRENT_LIMIT");
    struct rlimit rl;
    if (v == nullptr || *v == '\0' || getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    rl.rlim_cur = rlim_t(strtoul(v, nullptr, 10));
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to set the open-file limit to %s: %s\n", v, strerror(errno));
}

void handshake()
{
    const char *token = getenv("CL_UTD_INIT_MSG_TOKEN");
    if (token == nullptr) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, CL_UTD_NOT_INTERACTIVE_MSG);
        cl_utd_ext_exit(1);
    }
    cl_utd_msg *req = cl_utd_request_msg_create("CL_UTD_DAEMON_INIT_REQ");
    cl_utd_msg_set_str_value(req, "CL_UTD_INIT_MSG_TOKEN", token);
    cl_utd_msg *reply = cl_utd_ext_send(g.identifier.c_str(), req, CL_UTD_EXT_SEND_REQUEST);
    cl_utd_msg_free(&req);
    bool ok = reply != nullptr && cl_utd_msg_get_str_value(reply, UTD_REPLY_STATUS_KEY) != nullptr &&
              cl_utd_reply_msg_get_status(reply) == 0;
    cl_utd_msg_free(&reply);
    if (!ok) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, CL_UTD_EARLIER_INSTANCE_MSG);
        cl_utd_ext_exit(1);
    }
    UTL(CL_LOG_ACTION, 1, "Start accepted by hxcored.\n");
}

} // namespace

int cl_utd_ext_standalone(void) { return g.standalone; }
int cl_utd_ext_initialized(void) { return g.initialized; }
int cl_utd_ext_fd(void) { return g.fd; }
const char *cl_utd_ext_progname(void) { return g.progname.c_str(); }

void cl_utd_ext_exit(int status)
{
    if (g.node != nullptr) {
        if (g.fd >= 0)
            cl_com_close_target(g.node, CL_COM_ONLINE_TARGET, g.fd, CL_COM_RELEASE_CLOSE, nullptr);
        g.fd = -1;
        cl_com_close_node(g.node);
        g.node = nullptr;
    }
    if (g.pid_file)
        cl_close_pid_file();
    g.pid_file = false;
    cl_hmmalloc_exit(nullptr);
    hm_exit_hook_call(status, "cl_utd_ext_exit");
    exit(status);
}

void cl_utd_start_inactivity_timer(void)
{
    if (g.dormant_timeout > 0)
        cl_timer2_start_secs(CL_UTD_INACTIVITY_TIMER, uint32_t(g.dormant_timeout), inactivity_pop, nullptr);
}

void cl_utd_cancel_inactivity_timer(void)
{
    if (g.dormant_timeout > 0)
        cl_timer2_stop(CL_UTD_INACTIVITY_TIMER);
}

cl_utd_msg *cl_utd_ext_send(const char *identifier, const cl_utd_msg *msg, int flags)
{
    if (flags != CL_UTD_EXT_SEND_ONE_WAY && flags != CL_UTD_EXT_SEND_REQUEST)
        CL_CABORT(CL_MOD_UTD, "Invalid UTD send flags");
    uint32_t size = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(msg, &size, identifier);
    lcomm_msg *reply = nullptr;
    int rc = cl_local_cl_send(g.fd, LCOMM_SERVICE_UTD, form, size, flags, flags == 2 ? &reply : nullptr,
                              nullptr, nullptr);
    int err = errno;
    hm_free(form);
    if (rc != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to communicate with the Hexmoor main daemon (hxcored): %s\n",
            strerror(err));
        cl_utd_ext_exit(1);
    }
    if (flags == CL_UTD_EXT_SEND_ONE_WAY || reply == nullptr)
        return nullptr;
    cl_utd_msg *out = nullptr;
    if (reply->data != nullptr && reply->data_length > 0) {
        const auto *d = static_cast<const uint8_t *>(reply->data);
        bool kind_ok = reply->data_length >= 12 && hm_get_be32(d) == 1 &&
                       !(hm_get_be32(d + 4) != 1 && hm_get_be32(d + 8) > 1);
        if (!kind_ok || !compatible(reply)) {
            cl_local_cl_free(&reply);
            UTL(CL_LOG_EXTERNAL_ERROR, 0,
                "Unable to communicate with the Hexmoor main daemon (hxcored): incompatible\n");
            cl_utd_ext_exit(1);
        }
        out = utd_create_utd_msg_from_lcomm_msg(reply->data, reply->data_length);
    }
    cl_local_cl_free(&reply);
    return out;
}

void cl_utd_ext_request(lcomm_msg *msg)
{
    if (!compatible(msg)) {
        cl_local_cl_free(&msg);
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Incompatible message from Hexmoor main daemon (hxcored)\n");
        cl_utd_ext_exit(1);
    }
    // The request's bytes (a whole file for hxfiled) stay in the received
    // message, which is freed only after the request.
    cl_utd_msg *req = utd_view_utd_msg_from_lcomm_msg(msg->data, msg->data_length);
    if (req == nullptr) {
        // Refused form (logged by the decoder); a request is answered -1.
        if (msg->op == 2) {
            cl_utd_msg *r = cl_utd_reply_msg_create("CL_UTD_BAD_REQUEST_REP", uint32_t(-1));
            uint32_t size = 0;
            uint8_t *form = utd_create_lcomm_msg_from_utd_msg(r, &size, g.identifier.c_str());
            cl_local_cl_reply(msg->fd, msg, form, size, nullptr);
            hm_free(form);
            cl_utd_msg_free(&r);
        }
        cl_local_cl_free(&msg);
        return;
    }
    if (strcmp(cl_utd_msg_get_msg_type(req), "CL_UTD_DAEMON_SHUTDOWN_REQ") == 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 3, "Request from hxcored to shutdown.\n");
        cl_utd_msg_free(&req);
        cl_local_cl_free(&msg);
        cl_utd_ext_exit(0);
    }
    UTL(CL_LOG_ACTION, 1, "Request msg type %s from hxcored.\n", cl_utd_msg_get_msg_type(req));
    cl_utd_msg *reply = g.handler != nullptr ? g.handler(req) : nullptr;
    cl_utd_msg_free(&req);
    if (reply != nullptr && msg->op == 2) {
        uint32_t size = 0;
        uint8_t *form = utd_create_lcomm_msg_from_utd_msg(reply, &size, g.identifier.c_str());
        int rc = cl_local_cl_reply(msg->fd, msg, form, size, nullptr);
        int err = errno;
        hm_free(form);
        if (rc != 0) {
            cl_utd_msg_free(&reply);
            cl_local_cl_free(&msg);
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to respond to Hexmoor main daemon (hxcored): %s\n",
                strerror(err));
            cl_utd_ext_exit(1);
        }
    }
    cl_utd_msg_free(&reply);
    cl_local_cl_free(&msg);
}

void cl_utd_ext_check_read(int fd, void *)
{
    if (fd != g.fd)
        CL_CABORT(CL_MOD_UTD, "Unknown fd popped in cl_select");
    cl_utd_cancel_inactivity_timer();
    if (cl_local_cl_deliver_callbacks(fd, 0, nullptr) != 0) {
        UTL(CL_LOG_ACTION, 3, "Failed to deliver callbacks.  Exiting..\n");
        cl_utd_ext_exit(0);
    }
    cl_utd_start_inactivity_timer();
}

void cl_utd_ext_init(int argc, char **argv, char **, const char *identifier, const char *log_prefix,
                     cl_utd_request_handler handler, int dormant_timeout, int flags, int *ret_fd)
{
    g.identifier = identifier ? identifier : "";
    g.handler = handler;
    g.dormant_timeout = dormant_timeout;
    if (!g.descriptors_done) {
        close_descriptors();
        null_descriptors();
        g.descriptors_done = true;
    }
    const char *a0 = argc > 0 && argv[0] ? argv[0] : g.identifier.c_str();
    const char *slash = strrchr(a0, '/');
    g.progname = slash ? slash + 1 : a0;
    if (cl_open_pid_file(g.progname.c_str(), nullptr) != 0) {
        int err = errno;
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open pid file %s (%d, %s)\n", g.progname.c_str(), err,
            strerror(err));
        cl_utd_ext_exit(1);
    }
    g.pid_file = true;
    char dir[PLATFORM_VAR_BUF_SIZE];
    std::string pattern = "$HMRUN/" + g.progname;
    umask(022);
    if (expand_platform_vars(pattern.c_str(), dir, sizeof dir) != 0 || (mkdir(dir, 0777) != 0 && errno != EEXIST) ||
        chdir(dir) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to change to working directory %s: %s\n", pattern.c_str(),
            strerror(errno));
        cl_utd_ext_exit(1);
    }
    char level_var[4096], file_var[4096];
    snprintf(level_var, sizeof level_var, "%s_LEVEL", log_prefix);
    snprintf(file_var, sizeof file_var, "%s_FILE", log_prefix);
    cl_setup_signals_and_logging_sigsafe(level_var, file_var, g.progname.c_str());
    UTL(CL_LOG_ACTION, 0, "Changed to working directory %s.\n", dir);
    open_file_limit();
    g.initialized = true;
    if (g.standalone)
        return;
    // A start by hand (no token) ends here, before any connection is made.
    if (getenv("CL_UTD_INIT_MSG_TOKEN") == nullptr) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, CL_UTD_NOT_INTERACTIVE_MSG);
        cl_utd_ext_exit(1);
    }
    cl_com_am_local_online_root_client(g.identifier.c_str(), (flags & CL_UTD_EXT_NO_SDB) ? CL_COM_NO_SDB_HOOKS : 0,
                                       nullptr);
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    if (cl_local_cl_bind(LCOMM_SERVICE_UTD, cl_utd_ext_request, CL_LOCAL_BIND_FLAGS, nullptr) != 0 &&
        errno != EEXIST) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to bind for UTD messages.\n");
        cl_utd_ext_exit(1);
    }
    cl_com_handle *node = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    g.node = node;
    if (node == nullptr) {
        UTL(CL_LOG_ACTION, 0, "Unable to get handle to local node.\n");
        cl_utd_ext_exit(1);
    }
    if (cl_com_cluster_running(node) != 1) {
        UTL(CL_LOG_ACTION, 0, "Local node is not up.\n");
        cl_utd_ext_exit(1);
    }
    if (cl_com_open_target(node, CL_COM_ONLINE_TARGET, 0, &g.fd, nullptr, nullptr) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to communicate with Hexmoor main daemon (hxcored): %s\n",
            strerror(errno));
        cl_utd_ext_exit(1);
    }
    if ((flags & CL_UTD_EXT_OWN_READ) == 0) {
        cl_select_add_fd_user(kUser, cl_utd_ext_check_read, nullptr, nullptr);
        cl_select_add_read_fd(kUser, g.fd, nullptr);
    } else {
        if (ret_fd == nullptr)
            CL_CASSERT(nullptr, CL_MOD_UTD, NULL != ret_fd);
        *ret_fd = g.fd;
    }
}

int cl_utd_main(int argc, char **argv, char **envp, cl_utd_create_fn create)
{
    // Descriptors are closed (the safety timer's kept) and 0-2 put on
    // /dev/null before the select loop and the timers open theirs.
    close_descriptors();
    null_descriptors();
    g.descriptors_done = true;
    cl_hmmalloc_init(nullptr);
    g.standalone = argc > 1 && argv[1] != nullptr && strcmp(argv[1], "-S") == 0;
    cl_select_signal_init();
    cl_msg_init(1, nullptr);
    cl_timer2_init(6, 0);
    if (hm_sched_fns[HM_SCHED_HIGH_REALTIME]() != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Could not set realtime priority: %s\n", strerror(errno));
        exit(1);
    }
    create(argc, argv, envp);
    if (!g.initialized)
        CL_CASSERT(nullptr, CL_MOD_UTD, true == g.initialized);
    if (!g.standalone) {
        handshake();
        cl_utd_start_inactivity_timer();
    }
    cl_select_loop();
    cl_utd_ext_exit(0);
}
