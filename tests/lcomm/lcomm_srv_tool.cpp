// The daemon's local IPC server alone, for tests and benchmarks that need
// it in a process of its own (so that they can use the blocking client
// library): the local access service 9, a custom-security service 40 that
// answers "user=<user> host=<host> port=<port>" with the data appended, and
// a default-security service 41 (event delivery) that answers "ok:<data>".
//
//   lcomm_srv [--conf FILE] [--max-ports N] [--node HOST]... [--log-level N]
//
// --conf: the platform file naming HMRUN (default: the system's);
// --max-ports: the server's port limit; --node: a host counted as a node
// of the cluster for connect-backs (besides this host and "localhost").
// --log-level: the most detailed level logged on standard error (5).
// Prints "ready" once it accepts, then serves until it is killed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmsg/gmsg.h"
#include "lcomm/cl_local_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

namespace {

std::vector<std::string> nodes;

int node_check(const char *host)
{
    if (strcmp(host, "localhost") == 0)
        return 1;
    char me[256];
    if (gethostname(me, sizeof me) == 0 && strcmp(me, host) == 0)
        return 1;
    for (const std::string &n : nodes)
        if (n == host)
            return 1;
    return 0;
}

void whoami(cl_local_msg *m)
{
    if (m->sequence != 0) {
        std::string r = std::string("user=") + m->user + " host=" + m->host + " port=" + std::to_string(m->port) +
                        " " + std::string(reinterpret_cast<const char *>(m->data), m->data_length);
        cl_local_srv_reply(m, r.data(), r.size());
    }
    cl_local_srv_free(&m);
}

void ok_handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_LOCAL_MSG_EVENT) {
        auto *m = static_cast<cl_local_msg *>(cl_get_event(e));
        if (m->sequence != 0) {
            std::string r = "ok:" + std::string(reinterpret_cast<const char *>(m->data), m->data_length);
            cl_local_srv_reply(m, r.data(), r.size());
        }
        cl_local_srv_free(&m);
    }
    cl_delete_event(e);
}

} // namespace

int main(int argc, char **argv)
{
    int max_ports = 0, log_level = 5;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--conf") == 0 && i + 1 < argc)
            platform_vars_set_file_for_test(argv[++i]);
        else if (strcmp(argv[i], "--max-ports") == 0 && i + 1 < argc)
            max_ports = atoi(argv[++i]);
        else if (strcmp(argv[i], "--log-level") == 0 && i + 1 < argc)
            log_level = atoi(argv[++i]);
        else if (strcmp(argv[i], "--node") == 0 && i + 1 < argc)
            nodes.push_back(argv[++i]);
        else {
            fprintf(stderr, "usage: lcomm_srv [--conf FILE] [--max-ports N] [--node HOST]... [--log-level N]\n");
            return 2;
        }
    }
    // Room for a thousand clients.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1100) {
        rl.rlim_cur = rl.rlim_max < 1100 ? rl.rlim_max : 1100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    cl_flog_global_setup_fp(stderr, 1, log_level);
    if (max_ports > 0)
        cl_comm_max_local_fds = max_ports;
    hm_thread_set_threaded(1);
    cl_event_init();
    cl_event_thread_init();
    cl_select_init_threadedness();
    cl_timer2_init(-1, 0);
    cl_msg_init(0, nullptr);
    cl_local_srv_set_node_host_check(node_check);
    cl_local_srv_init();
    lcomm_access_init();
    cl_local_srv_bind(40, whoami, CL_LOCAL_DIRECT | CL_LOCAL_CUSTOM_SECURITY);
    cl_event_queue *q = cl_create_event_queue("lcomm_srv ok", ok_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_local_srv_bind_e(41, q, CL_LOCAL_DEFAULT_SECURITY);
    cl_local_srv_start(nullptr, nullptr, nullptr);
    printf("ready\n");
    fflush(stdout);
    cl_select_loop();
    return 0;
}
