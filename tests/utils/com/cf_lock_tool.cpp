// cf_lock: a process that takes and gives back configuration locks on the
// nodes of a harness cluster, step by step, for the lock tests.
//
//   cf_lock [--node NAME=ADDR[=RELEASE]]... [--search NAME]... [--sync DIR]
//           [--reply-timeout-ms N] STEP...
//
// --node puts a node into the cluster handle by hand (its configuration
// daemon at ADDR, release RELEASE, default the current one); --search
// opens the named cluster through the node search instead. Steps:
//   lock-cluster:FLAGS  unlock-cluster  lock-node:NAME  unlock-node:NAME
//   close-cluster (destroys the handle)  wait:TAG (until DIR/TAG exists,
//   at most 60 s)  hold (prints "holding" and sleeps until killed, at most
//   120 s).
// Each lock step prints "<step> rc=<r> errno=<e> any_locked=<0|1>
// any_not_locked=<0|1>" and, per node, "node <name> locked=<0|1>".
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/com/cf_lock.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"

namespace {

void to_stderr(void *, int, int, int, const char *format, va_list ap)
{
    vfprintf(stderr, format, ap);
}

struct NodeSpec {
    std::string name, addr, release = HM_RELEASE_VERSION;
};

bool parse_node(const std::string &text, NodeSpec *n)
{
    size_t a = text.find('=');
    if (a == std::string::npos)
        return false;
    n->name = text.substr(0, a);
    size_t b = text.find('=', a + 1);
    n->addr = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos)
        n->release = text.substr(b + 1);
    return !n->name.empty() && !n->addr.empty();
}

// A pnode for a node named on the command line, as a search would leave it.
bool add_node(cl_com_handle *clh, const NodeSpec &n)
{
    pnode *p = cl_com_p_add_pnode(n.name.c_str(), clh->cluster_name, nullptr);
    p->valid_targets = CL_COM_ALL_TARGETS;
    p->checked_targets = CL_COM_ALL_TARGETS;
    p->cfg_msg_version = 33;
    cl_com_p_copy_text(p->release_version, n.release.c_str(), sizeof p->release_version);
    p->best_af = PROTO_IPV4;
    if (inet_pton(AF_INET, n.addr.c_str(), p->best_addr) != 1)
        return false;
    if (cl_com_p_is_local_host(n.name.c_str())) {
        p->flags |= LOCAL_NODE;
        local_pnode = p;
    }
    cl_com_handle *nh = cl_com_add_node(clh, n.name.c_str(), nullptr);
    if (nh == nullptr)
        return false;
    cl_com_close_node(nh); // the cluster handle keeps its own reference
    return true;
}

void report(cl_com_handle *clh, const std::string &step, int rc, int err)
{
    printf("%s rc=%d errno=%d any_locked=%d any_not_locked=%d\n", step.c_str(), rc, err,
           cf_any_nodes_locked(clh, nullptr), cf_any_nodes_not_locked(clh, nullptr));
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != 0) {
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, nullptr);
        printf("node %s locked=%d\n", name, nh != nullptr ? cf_is_node_locked(nh, nullptr) : 0);
        if (nh != nullptr)
            cl_com_close_node(nh);
    }
    fflush(stdout);
}

int run_step(cl_com_handle *&clh, const std::string &step, const std::string &sync_dir)
{
    std::string verb = step.substr(0, step.find(':'));
    std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    errno = 0;
    if (verb == "lock-cluster" || verb == "unlock-cluster") {
        int rc = verb == "lock-cluster" ? cf_lock_cluster(clh, atoi(arg.c_str()), nullptr)
                                        : cf_unlock_cluster(clh, nullptr);
        report(clh, step, rc, rc != 0 ? errno : 0);
    } else if (verb == "lock-node" || verb == "unlock-node") {
        cl_com_handle *nh = cl_com_open_node(clh, arg.c_str(), nullptr, nullptr);
        if (nh == nullptr) {
            fprintf(stderr, "no node %s\n", arg.c_str());
            return 2;
        }
        int rc = verb == "lock-node" ? cf_lock_node(nh, nullptr) : cf_unlock_node(nh, nullptr);
        int err = rc != 0 ? errno : 0;
        cl_com_close_node(nh);
        report(clh, step, rc, err);
    } else if (verb == "close-cluster") {
        cl_com_close_cluster(clh);
        clh = nullptr;
        printf("closed\n");
        fflush(stdout);
    } else if (verb == "wait") {
        std::string path = sync_dir + "/" + arg;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st;
        while (stat(path.c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() > end) {
                fprintf(stderr, "gave up waiting for %s\n", path.c_str());
                return 3;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (verb == "hold") {
        printf("holding\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(120));
    } else {
        fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    cl_clog_output out{};
    cl_clog_output_setup(&out, nullptr, nullptr, to_stderr);
    cl_clog_set_global_output(&out);
    clog_global_max_level = 3;

    std::vector<NodeSpec> nodes;
    std::string search, sync_dir = ".";
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--node" && i + 1 < argc) {
            NodeSpec n;
            if (!parse_node(argv[++i], &n)) {
                fprintf(stderr, "bad --node %s\n", argv[i]);
                return 2;
            }
            nodes.push_back(n);
        } else if (a == "--search" && i + 1 < argc) {
            search = argv[++i];
        } else if (a == "--sync" && i + 1 < argc) {
            sync_dir = argv[++i];
        } else if (a == "--reply-timeout-ms" && i + 1 < argc) {
            cf_lock_set_timeouts_for_test(0, atoi(argv[++i]));
        } else {
            break;
        }
    }
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("cf_lock", nullptr) != 0) {
        fprintf(stderr, "cl_com start failed: %s\n", strerror(errno));
        return 2;
    }
    cl_com_handle *clh = nullptr;
    if (!search.empty()) {
        clh = cl_com_open_cluster(search.c_str(), nullptr, nullptr);
    } else {
        clh = cl_com_create_cluster("lockc", 1, 0, nullptr);
        for (const NodeSpec &n : nodes)
            if (clh != nullptr && !add_node(clh, n)) {
                fprintf(stderr, "cannot add node %s: %s\n", n.name.c_str(), strerror(errno));
                return 2;
            }
    }
    if (clh == nullptr) {
        fprintf(stderr, "no cluster handle: %s\n", strerror(errno));
        return 2;
    }
    int rc = 0;
    for (; i < argc && rc == 0; i++)
        rc = run_step(clh, argv[i], sync_dir);
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    return rc;
}
