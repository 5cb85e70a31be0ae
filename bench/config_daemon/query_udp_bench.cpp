// The cluster status query as a client sees it: datagram round trips on
// loopback to a real standalone hxcfgd on a node whose database holds 64
// nodes, answered from the daemon's cached reply against a daemon that
// rebuilds the reply for every query (its test switch). The cached query
// also runs with 900 sessions held open and idle on the daemon's TCP port
// (connected, not yet authenticated, so within their 60 s to
// authenticate): a daemon whose loop waits on every registered descriptor
// at each turn pays for them on every query; the expected cost is at
// most 1.5 times the query without them.
//
// The benchmark runs in a network namespace of its own (a private
// loopback, so no other process's configuration port is in the way); the
// daemon gets a mount and host-name namespace of its own with an /etc
// overlay that holds its platform file, the service entries and the host
// name "node1" (a member of the database). Needs root. The daemon is
// $HXCFGD, else hxcfgd beside the build's bench folder.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/config/support/cf_cdb_builder.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_query.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/hm_be.h"

namespace {

const int kPort = 5302;
const char kHost[] = "node1";

// This process in a network namespace of its own with its loopback up:
// empty, or why not.
std::string private_loopback()
{
    static std::string why = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        std::string e = up ? "" : std::string("bringing up lo: ") + strerror(errno);
        if (s >= 0)
            close(s);
        return e;
    }();
    return why;
}

std::string daemon_path()
{
    if (const char *p = getenv("HXCFGD"))
        return p;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "hxcfgd";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));           // build/bench
    return dir.substr(0, dir.rfind('/')) + "/hxcfgd";
}

void write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// A standalone hxcfgd on a 64-node database, its query cache life given
// (0: none); stopped and removed at the end.
class Daemon {
public:
    explicit Daemon(int cache_life)
    {
        char tmpl[] = "/tmp/cfgd_udp_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        for (const char *d : {"/conf", "/run", "/upper", "/work"})
            mkdir((dir + d).c_str(), 0755);
        std::string conf = "HMCONF=" + dir + "/conf\nHMRUN=" + dir + "/run\nHMLOG=" + dir + "/run\n";
        if (cache_life >= 0)
            conf += "HXCFGD_TEST_QUERY_CACHE_LIFE=" + std::to_string(cache_life) + "\n";
        write(dir + "/upper/hxcluster.conf", conf);
        std::ifstream services_in("/etc/services"), hosts_in("/etc/hosts");
        std::stringstream services, hosts;
        services << services_in.rdbuf();
        services << "\nhacl-cfg\t" << kPort << "/tcp\nhacl-cfg\t" << kPort << "/udp\n";
        hosts << hosts_in.rdbuf() << "\n127.0.0.1 " << kHost << "\n";
        write(dir + "/upper/services", services.str());
        write(dir + "/upper/hosts", hosts.str());
        if (cdbfx::generate_cluster(dir + "/conf/hxclconfig", 64, 0) != 0) {
            why = "the database could not be written";
            return;
        }
        unlink((dir + "/conf/hxclconfig.tmp").c_str());
        write(dir + "/conf/hxpeerallow", std::string(kHost) + " root\n");
        start();
    }
    ~Daemon()
    {
        for (int c : idle)
            close(c);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int ws;
            for (int i = 0; i < 50 && waitpid(pid, &ws, WNOHANG) == 0; i++)
                usleep(100000);
            if (waitpid(pid, &ws, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &ws, 0);
            }
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
    std::string why; // empty while it serves
    std::string dir;

private:
    void start()
    {
        std::string bin = daemon_path();
        std::string opts = "lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
        std::string out = dir + "/run/hxcfgd.out";
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid < 0) {
            why = "fork failed";
            return;
        }
        if (pid == 0) {
            if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0 ||
                sethostname(kHost, strlen(kHost)) != 0)
                _exit(120);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(121);
            execl(bin.c_str(), "hxcfgd", "-d", (char *)nullptr);
            _exit(122);
        }
        // Serving once a query is answered (bounded: 30 s).
        for (int i = 0; i < 150; i++) {
            if (!query(200).empty())
                return;
            int ws;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                pid = -1;
                why = "hxcfgd ended at its start (" + bin + ", see its output)";
                return;
            }
        }
        why = "hxcfgd did not answer a query in 30 s";
    }

public:
    // One query with a probe identifier of its own: the reply body, empty
    // when none came within ms.
    std::vector<uint8_t> query(int ms)
    {
        std::string id = std::string(kHost) + ":" + std::to_string(getpid()) + ":" +
                         std::to_string(++sequence);
        cl_com_query_spec spec = {};
        spec.host = kHost;
        spec.user = "root";
        spec.config_file = "/etc/hxcluster.conf";
        spec.probe_id = id.c_str();
        spec.probe_flags = CL_COM_SEARCH_UDP;
        spec.timeout_s = 2;
        spec.send_time = (uint32_t)time(nullptr);
        probe_msgs m = {};
        const char *names[] = {kHost};
        cl_com_query_build(&spec, names, 1, nullptr, 0, &m);
        std::vector<uint8_t> frame(MSG_HDR_LEN + m.msg_len), reply;
        msg_header h;
        msg_header_init(&h, m.msg_len);
        msg_header_encode(&h, frame.data());
        memcpy(frame.data() + MSG_HDR_LEN, m.msg, m.msg_len);
        free_msgs(&m);
        if (sock < 0) {
            sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (sock < 0 || connect(sock, (sockaddr *)&to, sizeof to) != 0)
                return reply;
        }
        if (send(sock, frame.data(), frame.size(), 0) != (ssize_t)frame.size())
            return reply;
        pollfd p{sock, POLLIN, 0};
        std::vector<uint8_t> buf(65536);
        while (poll(&p, 1, ms) == 1) {
            ssize_t n = recv(sock, buf.data(), buf.size(), 0);
            if (n > (ssize_t)MSG_HDR_LEN + 8) {
                reply.assign(buf.begin() + MSG_HDR_LEN, buf.begin() + n);
                return reply;
            }
        }
        return reply;
    }

    // The daemon's processor time so far, in microseconds (/proc).
    double cpu_us() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; i++)
            if (i == 14 || i == 15)
                ticks += atof(f.c_str());
        return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
    }

    // n TCP connections to the daemon, held until the end; true once the
    // daemon holds them all (its descriptors counted, bounded: 20 s).
    bool hold_idle_sessions(int n)
    {
        int before = open_fds();
        for (int i = 0; i < n; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (c < 0 || connect(c, (sockaddr *)&to, sizeof to) != 0) {
                if (c >= 0)
                    close(c);
                return false;
            }
            idle.push_back(c);
        }
        for (int i = 0; i < 200; i++) {
            if (open_fds() >= before + n)
                return true;
            usleep(100000);
        }
        return false;
    }

private:
    int open_fds() const
    {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (readdir(d) != nullptr)
                n++;
            closedir(d);
        }
        return n;
    }

    pid_t pid = -1;
    int sock = -1;
    unsigned sequence = 0;
    std::vector<int> idle;

};

void run(benchmark::State &state, int cache_life, int idle_sessions = 0)
{
    std::string why = private_loopback();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    Daemon d(cache_life);
    if (!d.why.empty()) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    if (idle_sessions > 0) {
        rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        if (!d.hold_idle_sessions(idle_sessions)) {
            state.SkipWithError("the daemon did not take the idle sessions");
            return;
        }
    }
    size_t bytes = 0;
    double cpu_before = d.cpu_us();
    for (auto _ : state) {
        std::vector<uint8_t> r = d.query(5000);
        if (r.size() < QA_FIXED_LEN || hm_get_be32(r.data() + 4) != CL_QUERY_ACK ||
            hm_get_be32(r.data() + 168) != 1) {
            state.SkipWithError("no CL_QUERY_ACK of node 1 within 5 s");
            break;
        }
        bytes = r.size();
    }
    state.counters["reply_bytes"] = (double)bytes;
    state.counters["idle_sessions"] = idle_sessions;
    // The daemon's processor time per query: its own cost, whatever the
    // machine's load does to the elapsed time.
    if (state.iterations() > 0)
        state.counters["daemon_cpu_us"] = (d.cpu_us() - cpu_before) / double(state.iterations());
}

void BM_UdpQueryCached(benchmark::State &state) { run(state, -1); }
BENCHMARK(BM_UdpQueryCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UdpQueryRebuiltEveryTime(benchmark::State &state) { run(state, 0); }
BENCHMARK(BM_UdpQueryRebuiltEveryTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UdpQueryCachedIdleSessions(benchmark::State &state) { run(state, -1, (int)state.range(0)); }
BENCHMARK(BM_UdpQueryCachedIdleSessions)->Arg(0)->Arg(900)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
