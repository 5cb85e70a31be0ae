// cl_com_search: runs node searches as a command on a harness node and
// prints what they found, for the multi-node search tests and benchmark.
//
// Each argument is one step, run in order:
//   search:SCOPE:NODE,NODE:CLUSTER,CLUSTER  cl_com_search (names optional)
//   cluster:NAME                            cl_com_open_cluster (NAME "-": the local one)
//   refresh                                 cl_com_refresh of that cluster handle
//   open:NODE                               node handle and its configuration-daemon connection
//   multicast:OP                            request OP (no data) to every node of the cluster handle
//   touch:PATH                              creates a file (to make a node's daemon go silent)
//   subnet:TEXT                             the interface probe uses only that subnet's interface
//   dump                                    one line per pnode
// Output lines: "search scope=S ms=N", "cluster rc=R nodes=N",
// "refresh rc=R errno=E ms=N", "open NODE rc=R fd=F", "reply NODE error=E
// ack=A" per node and "multicast rc=R", "pnode NAME flags=0x..
// cluster=C answered=A expired=E conn=O fd=F fdopen=X", and every log line
// of the library up to level 4 as "log: TEXT" (with --quiet none).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg.h"

namespace {

void to_stdout(void *, int, int, int, const char *format, va_list ap)
{
    char text[8192];
    vsnprintf(text, sizeof text, format, ap);
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    printf("log: %s\n", text);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return out;
        at = next + 1;
    }
}

long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

void dump()
{
    hm_thread_mutex_lock(&com_lock);
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        int fd = p->offline_conn.fd;
        bool fd_open = fd >= 0 && fcntl(fd, F_GETFD) != -1;
        printf("pnode %s flags=0x%x cluster=%s answered=%d expired=%d conn=%d fd=%d fdopen=%d\n",
               p->name, p->flags, p->cluster_name ? p->cluster_name : "-",
               !(p->flags & (AGING | EXPIRED)), (p->flags & EXPIRED) != 0, p->offline_conn.open,
               fd, fd_open);
    }
    hm_thread_mutex_unlock(&com_lock);
}

int print_reply(void *, cl_com_handle *nh, int error, void *msg, uint32_t len, cl_clogh *log)
{
    int ack = error == 0 ? cf_check_ack_msg(msg, len, GENERIC_ACK, cl_com_see_node_name(nh), log) : -1;
    int e = ack == 0 ? 0 : errno;
    printf("reply %s error=%d ack=%d\n", cl_com_see_node_name(nh), error, error == 0 ? e : -1);
    return ack == 0 ? 0 : -1;
}

int multicast(cl_com_handle *h, uint32_t op)
{
    uint32_t off = 32;
    std::vector<uint8_t> req(off + (uint32_t)cf_local_hdr_length, 0);
    cf_build_msg_hdr(req.data(), op, &off);
    return cf_private_multicast(h, CL_COM_OFFLINE_TARGET, req.data(), off, nullptr, print_reply, 0,
                                10, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int first = 1;
    bool quiet = argc > 1 && strcmp(argv[1], "--quiet") == 0;
    if (quiet)
        first = 2;
    static cl_clog_output out;
    if (!quiet) {
        cl_clog_output_setup(&out, nullptr, nullptr, to_stdout);
        cl_clog_set_global_output(&out);
        clog_global_max_level = 4;
    }
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("cl_com_search", nullptr) != 0) {
        printf("start failed\n");
        return 2;
    }
    cl_com_handle *cluster = nullptr;
    std::vector<cl_com_handle *> nodes; // opened by "open", closed at the end
    int status = 0;
    for (int i = first; i < argc; i++) {
        std::vector<std::string> f = split(argv[i], ':');
        if (f.empty())
            continue;
        if (f[0] == "search" && f.size() >= 2) {
            std::vector<std::string> nodes = f.size() > 2 ? split(f[2], ',') : std::vector<std::string>{};
            std::vector<std::string> clusters = f.size() > 3 ? split(f[3], ',') : std::vector<std::string>{};
            std::vector<char *> np, cp;
            for (auto &s : nodes)
                np.push_back(s.data());
            for (auto &s : clusters)
                cp.push_back(s.data());
            auto t0 = std::chrono::steady_clock::now();
            cl_com_search((int)strtol(f[1].c_str(), nullptr, 0), np.data(), (int)np.size(),
                          cp.data(), (int)cp.size(), nullptr);
            printf("search scope=%s ms=%lld\n", f[1].c_str(), ms_since(t0));
        } else if (f[0] == "cluster" && f.size() == 2) {
            if (cluster != nullptr)
                cl_com_close_cluster(cluster);
            cluster = cl_com_open_cluster(f[1] == "-" ? nullptr : f[1].c_str(), nullptr, nullptr);
            printf("cluster rc=%d nodes=%d\n", cluster ? 0 : -1,
                   cluster ? cl_com_get_number_of_nodes(cluster) : 0);
        } else if (f[0] == "refresh" && cluster != nullptr) {
            auto t0 = std::chrono::steady_clock::now();
            int rc = cl_com_refresh(cluster, nullptr);
            int e = errno;
            printf("refresh rc=%d errno=%d ms=%lld nodes=%d\n", rc, rc ? e : 0, ms_since(t0),
                   cl_com_get_number_of_nodes(cluster));
        } else if (f[0] == "open" && f.size() == 2) {
            cl_com_handle *nh = cl_com_open_node(nullptr, f[1].c_str(), nullptr, nullptr);
            int fd = -1;
            timeval tv{10, 0};
            int rc = nh ? cl_com_open_target(nh, CL_COM_OFFLINE_TARGET, 0, &fd, &tv, nullptr) : -1;
            printf("open %s rc=%d fd=%d\n", f[1].c_str(), rc, fd);
            if (nh != nullptr)
                nodes.push_back(nh);
        } else if (f[0] == "multicast" && f.size() == 2 && cluster != nullptr) {
            int rc = multicast(cluster, (uint32_t)strtoul(f[1].c_str(), nullptr, 0));
            printf("multicast rc=%d\n", rc);
        } else if (f[0] == "subnet" && f.size() == 2) {
            static std::string subnet;
            subnet = f[1];
            sflag = 1;
            hxquery_subnet_info = subnet.data();
        } else if (f[0] == "touch" && f.size() == 2) {
            int fd = open(f[1].c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0)
                close(fd);
            printf("touched %s\n", f[1].c_str());
        } else if (f[0] == "dump") {
            dump();
        } else {
            printf("bad step %s\n", argv[i]);
            status = 2;
            break;
        }
    }
    for (cl_com_handle *nh : nodes)
        cl_com_close_node(nh);
    if (cluster != nullptr)
        cl_com_close_cluster(cluster);
    return status;
}
