#include "e2e/support/node_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cl_uds/cl_uds_client.h"
#include "config/model/cf_cache.h"
#include "config/discovery/cf_discovery.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"

namespace hmtest {

cl_com_handle *node_client_start(const char *progname, uint32_t node_id, cl_com_handle **self)
{
    *self = nullptr;
    cl_msg_init(1, nullptr);
    if (cl_com_am_local_online_root_client(progname, 0, nullptr) != 0)
        return nullptr;
    cl_com_handle *clh =
        cl_com_create_temporary_cluster(HxcoredNodes::kClusterName, HxcoredNodes::kClusterId, nullptr);
    if (clh == nullptr)
        return nullptr;
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    pnode *p = cl_com_p_add_pnode(host, clh->cluster_name, nullptr);
    if (p == nullptr)
        return nullptr;
    p->valid_targets = CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET);
    p->checked_targets = CL_COM_ALL_TARGETS;
    p->cfg_msg_version = 33;
    p->node_id = node_id;
    p->flags |= CLUSTER_RUNNING | LOCAL_NODE;
    cl_com_p_copy_text(p->release_version, HM_RELEASE_VERSION, sizeof p->release_version);
    p->best_af = PROTO_IPV4;
    inet_pton(AF_INET, "127.0.0.1", p->best_addr);
    local_pnode = p;
    *self = cl_com_add_node(clh, host, nullptr);
    return *self != nullptr ? clh : nullptr;
}

HeldClient::HeldClient(TestCluster &c, int node, uint32_t node_id, std::function<int(cl_com_handle *)> request)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[1]);
        if (c.enter(node) != 0)
            _exit(126);
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = node_client_start("held_client", node_id, &self);
        pollfd p{fds[0], POLLIN, 0};
        char go = 0;
        if (poll(&p, 1, 600000) != 1 || read(fds[0], &go, 1) != 1)
            _exit(125);
        int rc = clh != nullptr ? request(clh) : 100;
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    close(fds[0]);
    if (pid_ < 0) {
        close(fds[1]);
        return;
    }
    go_ = fds[1];
}

HeldClient::~HeldClient()
{
    if (go_ >= 0)
        close(go_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void HeldClient::release()
{
    char go = 1;
    if (go_ >= 0 && write(go_, &go, 1) != 1)
        fprintf(stderr, "held client: release failed: %s\n", strerror(errno));
}

int HeldClient::result(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    int st = 0;
    bool ended = child_ended_within(pid_, limit);
    if (!ended)
        kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string run_command_client(TestCluster &c, int node, const char *progname, int init_flags,
                               const std::function<std::string()> &fn, std::chrono::milliseconds limit)
{
    std::string file = c.node_dir(node) + "/" + progname + ".out";
    unlink(file.c_str());
    int rc = c.run_in_node(node, [&] {
        cl_msg_init(1, nullptr);
        // The test process may have set up the node access layer for the
        // machine (a database written in the parent): this process is on the
        // node and starts it anew.
        hm_forget_hostname();
        cl_com_p_undo_init();
        if (cf_init2(init_flags, progname) != 0)
            return 2;
        std::string text = fn();
        std::ofstream out(file, std::ios::trunc);
        out << text;
        return out.flush() ? 0 : 3;
    }, limit);
    return rc == 0 ? slurp(file) : "client failed: " + std::to_string(rc);
}

cl *load_stored_cluster(const char *name)
{
    std::string n = name;
    char *names[] = {n.data()};
    cl_com_search(0, nullptr, 0, names, 1, nullptr);
    cl_com_handle *clh = cl_com_open_cluster(name, nullptr, nullptr);
    cl *r = nullptr;
    if (clh == nullptr || cf_get_cluster(clh, &r, CF_GET_CACHE | CF_GET_NO_MEMBER_TIMEOUT, nullptr) != 0)
        r = nullptr;
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    return r;
}

std::string uds_replies(TestCluster &c, int node, const char *daemon, const std::vector<std::string> &bodies)
{
    const std::string out = c.node_dir(node) + "/uds_replies";
    unlink(out.c_str());
    int rc = c.run_in_node(node, [&] {
        cl_msg_init(1, nullptr);
        std::ofstream f(out);
        for (const auto &b : bodies) {
            int fd = -1;
            if (cl_rba_uds_client_connect(&fd, daemon) != 0)
                return 3;
            void *data = nullptr;
            uint32_t len = 0;
            timeval tv{20, 0};
            if (cl_msg_tcp_send(fd, b.data(), b.size(), nullptr) != 0 ||
                cl_msg_tcp_recv(fd, &data, &len, &tv, nullptr) != 0 || len == 0)
                return 4;
            std::string t(static_cast<const char *>(data), len - 1);
            for (auto &ch : t)
                if (ch == '\n')
                    ch = '|';
            f << t << "\n";
            cl_msg_free(&data);
            cl_msg_close(fd);
        }
        return 0;
    });
    return rc == 0 ? slurp(out) : "run " + std::to_string(rc);
}

} // namespace hmtest
