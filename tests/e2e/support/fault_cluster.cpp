#include "e2e/support/fault_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "cmdcln/cln_request.h"
#include "sdbapi/cl_sdb_client.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_msg_frame.h"

namespace hmtest {

std::string formed_any(int n) { return std::to_string(n) + " nodes have formed a new cluster, sequence #"; }

std::string formed_line(int n, int seq) { return formed_any(n) + std::to_string(seq) + "\n"; }

double log_line_time(const std::string &line)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {};
    int day = 0, hh = 0, mm = 0, ss = 0, ms = 0;
    if (sscanf(line.c_str(), "%3s %d %d:%d:%d.%d", mon, &day, &hh, &mm, &ss, &ms) != 6)
        return -1;
    int m = -1;
    for (int k = 0; k < 12; k++)
        if (strcmp(mon, months[k]) == 0)
            m = k;
    if (m < 0)
        return -1;
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    t.tm_mon = m;
    t.tm_mday = day;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    t.tm_isdst = -1;
    return double(mktime(&t)) + ms / 1000.0;
}

double first_time_of(const std::string &text, const std::string &what, size_t from)
{
    size_t at = text.find(what, from);
    if (at == std::string::npos)
        return -1;
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log_line_time(text.substr(begin, 40));
}

std::vector<uint8_t> msg_framed(const std::vector<uint8_t> &bytes)
{
    msg_header h{};
    msg_header_init(&h, uint32_t(bytes.size()));
    std::vector<uint8_t> out(MSG_HDR_LEN);
    msg_header_encode(&h, out.data());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

double ticks_to_wall(uint64_t ticks)
{
    timespec boot{}, real{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_REALTIME, &real);
    double hz = double(sysconf(_SC_CLK_TCK));
    double boot_s = double(boot.tv_sec) + boot.tv_nsec / 1e9;
    double real_s = double(real.tv_sec) + real.tv_nsec / 1e9;
    return real_s - boot_s + double(ticks) / hz;
}

namespace {

// The status type of the cluster status entry.
constexpr uint32_t kClusterStatusType = 3;

bool write_file(const std::string &path, const void *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, data, size) == ssize_t(size);
    return close(fd) == 0 && ok;
}

// Runs read (which fills the value, 0 on success) in a program on node
// `node` with the local client, and decodes what it read.
bool status_read(TestCluster &c, int node, const std::string &name,
                 const std::function<int(cl_com_handle *, std::string *)> &read, ClusterStatus *out,
                 std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    std::string path = c.node_dir(node) + "/" + name;
    unlink(path.c_str());
    int rc = c.run_in_node(
        node,
        [&] {
            cl_com_handle *self = nullptr;
            cl_com_handle *clh = node_client_start("fault_cluster", uint32_t(node + 1), &self);
            if (clh == nullptr)
                return 3;
            std::string value;
            int r = read(clh, &value);
            return r == 0 && !value.empty() && write_file(path, value.data(), value.size()) ? 0 : 1;
        },
        limit);
    return rc == 0 && decode_cluster_status(slurp(path), out);
}

} // namespace

FaultCluster::FaultCluster(int nodes, int configured, int member_timeout,
                           const std::map<std::string, std::string> &keys, int bridges, Cm2Ratios ratios)
    : c(nodes, bridges), h(c,
                           [&] {
                               auto k = keys;
                               k["member_timeout"] = std::to_string(member_timeout);
                               return k;
                           }(),
                           ratios)
{
    h.use_hxcfgd();
    if (configured > 0) {
        h.set_members(configured);
        h.set_outsiders();
    }
    // Level 1 shows the discarded messages of group messaging.
    c.set_platform_var_all("HXCORED_LOG_LEVEL", "1");
}

void FaultCluster::start_all(int n)
{
    if (n < 0)
        n = c.size();
    h.start_all(n);
}

bool FaultCluster::wait_formed(const std::vector<int> &which, int n, int seq, std::chrono::milliseconds limit)
{
    return wait_until(limit, [&] {
        for (int i : which)
            if (h.count_log(i, formed_line(n, seq)) == 0)
                return false;
        return true;
    });
}

bool FaultCluster::status(int i, ClusterStatus *out) { return read_cluster_status(c, i, out); }

bool read_cluster_status(TestCluster &c, int i, ClusterStatus *out, std::chrono::milliseconds limit)
{
    return status_read(
        c, i, "sdb_status",
        [](cl_com_handle *clh, std::string *got) {
            void *value = nullptr;
            uint32_t size = 0;
            int rc = cl_sdb_get_status(clh, kClusterStatusType, CLUSTER_STATUS_NAME, &size, &value);
            if (rc == 0 && value != nullptr)
                got->assign(static_cast<const char *>(value), size);
            cl_sdb_free_data(&value);
            return rc;
        },
        out, limit);
}

bool FaultCluster::status_through(int via, int of, ClusterStatus *out)
{
    std::string host = c.hostname(of);
    return status_read(
        c, via, "cmd_status",
        [&](cl_com_handle *clh, std::string *got) {
            void *value = nullptr;
            uint32_t size = 0;
            int rc = cln_get_health_size(clh, host.c_str(), CLUSTER_STATUS_NAME, kClusterStatusType, &value, &size,
                                         nullptr);
            if (rc == 0 && value != nullptr)
                got->assign(static_cast<const char *>(value), size);
            free(value);
            return rc;
        },
        out);
}

bool FaultCluster::wait_status(const std::vector<int> &which, uint32_t inc, const std::vector<uint32_t> &members,
                               std::chrono::milliseconds limit, ClusterStatus *out)
{
    ClusterStatus last;
    bool same = wait_until(
        limit,
        [&] {
            std::vector<ClusterStatus> seen;
            for (int i : which) {
                ClusterStatus s;
                if (!status(i, &s) || s.members != members || s.member_count != members.size() ||
                    (inc != 0 ? s.incarnation != inc : s.incarnation == 0))
                    return false;
                if (!seen.empty() && !(s == seen[0]))
                    return false;
                seen.push_back(s);
            }
            if (!seen.empty())
                last = seen[0];
            return true;
        },
        std::chrono::milliseconds(200));
    if (same && out != nullptr)
        *out = last;
    return same;
}

bool FaultCluster::safety(int i, deadman_soft_state *st) const { return h.safety(i, st); }

std::string FaultCluster::safety_log(int i) const { return slurp(c.hmrun(i) + "/" DEADMAN_SOFT_STATE_NAME ".log"); }

bool first_formed(const std::string &text, size_t from, FormedLine *out)
{
    const std::string head = "Membership: membership at ";
    for (size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        unsigned inc = 0;
        if (sscanf(line.c_str() + head.size(), "%u is FORMED", &inc) != 1 ||
            line.find(" is FORMED ") == std::string::npos)
            continue;
        out->time = first_time_of(text, line, at > 40 ? at - 40 : 0);
        out->incarnation = inc;
        out->members.clear();
        size_t inc_at = line.find("includes:"), exc_at = line.find(" excludes:");
        if (inc_at != std::string::npos && exc_at != std::string::npos) {
            std::string ids = line.substr(inc_at + 9, exc_at - inc_at - 9);
            for (const char *p = ids.c_str(); *p;) {
                char *end = nullptr;
                unsigned long v = strtoul(p, &end, 10);
                if (end == p)
                    break;
                out->members.push_back(uint32_t(v));
                p = end;
            }
        }
        return out->time > 0;
    }
    return false;
}

std::vector<size_t> FaultCluster::log_marks() const
{
    std::vector<size_t> marks;
    for (int i = 0; i < c.size(); i++)
        marks.push_back(h.log(i).size());
    return marks;
}

namespace {

// Membership lines of a daemon that still takes part in a cluster: a state
// it announces, a formation, a joining member.
const char *const kMemberLines[] = {"Membership: membership at", "nodes have formed a new cluster",
                                    "The new active cluster membership is", "joining the cluster"};

} // namespace

::testing::AssertionResult FaultCluster::safe_change(const std::vector<int> &lost,
                                                     const std::vector<uint32_t> &resets_before,
                                                     const std::vector<int> &survivors,
                                                     const std::vector<size_t> &marks,
                                                     std::chrono::milliseconds limit) const
{
    double formed = -1;
    int first = -1;
    for (int s : survivors) {
        FormedLine fl;
        if (first_formed(h.log(s), marks.at(size_t(s)), &fl) && (formed < 0 || fl.time < formed)) {
            formed = fl.time;
            first = s;
        }
    }
    if (formed < 0)
        return ::testing::AssertionFailure() << "no survivor logged a FORMED membership after the fault";
    for (size_t k = 0; k < lost.size(); k++) {
        int i = lost[k];
        deadman_soft_state st{};
        if (!wait_until(limit, [&] { return safety(i, &st) && st.resets > resets_before.at(k) && st.armed == 0; }))
            return ::testing::AssertionFailure() << "the safety timer of node " << i << " never acted\n"
                                                 << safety_log(i);
        if (st.deadline_hi != 0)
            return ::testing::AssertionFailure() << "node " << i << ": deadline beyond the low word";
        const double reset = ticks_to_wall(st.deadline_low), done = ticks_to_wall(st.last_reset_ticks);
        // The moment the reset was complete (its processes ended, its
        // addresses off; the device rounds it up to the next tick) against
        // the log stamp, whole milliseconds truncated: the line came no
        // earlier than its stamp, so a reset complete in the same
        // millisecond or an earlier one came first; a later one overlaps.
        if (!(int64_t(std::ceil(done * 1000)) <= int64_t(std::llround(formed * 1000))))
            return ::testing::AssertionFailure()
                   << std::fixed << "node " << i << " was reset (deadline " << reset << ") and complete at " << done
                   << ", after node " << first << " formed at " << formed << " (" << done - formed
                   << " s of overlap)";
        // Nothing of the lost node's daemon as a member from its reset on.
        std::string t = h.log(i);
        for (size_t at = marks.at(size_t(i)); at < t.size();) {
            size_t eol = t.find('\n', at);
            std::string line = t.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            at = eol == std::string::npos ? t.size() : eol + 1;
            double when = log_line_time(line);
            if (when < 0 || when < reset)
                continue;
            for (const char *what : kMemberLines)
                if (line.find(what) != std::string::npos)
                    return ::testing::AssertionFailure() << std::fixed << "node " << i << " was reset at " << reset
                                                         << " but logged as a member after it:\n" << line;
        }
    }
    return ::testing::AssertionSuccess();
}

namespace {

int send_from_inside(const std::string &addr, int port, const std::vector<uint8_t> &bytes, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) {
        close(fd);
        return 2;
    }
    int rc = 0;
    if (type == SOCK_DGRAM) {
        rc = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                     ssize_t(bytes.size())
                 ? 0
                 : 3;
    } else {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            rc = 4;
        else if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            rc = 5;
        else
            usleep(200000); // let the peer read before the close
    }
    close(fd);
    return rc;
}

} // namespace

bool FaultCluster::send_datagram(int from, const std::string &addr, int port, const std::vector<uint8_t> &bytes)
{
    return c.run_in_node(from, [&] { return send_from_inside(addr, port, bytes, SOCK_DGRAM); }) == 0;
}

bool FaultCluster::send_stream(int from, const std::string &addr, int port, const std::vector<uint8_t> &bytes)
{
    return c.run_in_node(from, [&] { return send_from_inside(addr, port, bytes, SOCK_STREAM); }) == 0;
}

} // namespace hmtest
