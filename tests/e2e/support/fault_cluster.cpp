#include "e2e/support/fault_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ios>

#include "cmdcln/cln_request.h"
#include "sdbapi/cl_sdb_client.h"
#include "e2e/support/node_client.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/msg/cl_msg_frame.h"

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
                 std::chrono::milliseconds limit = std::chrono::seconds(30), bool *late = nullptr)
{
    std::string path = c.node_dir(node) + "/" + name;
    unlink(path.c_str());
    const auto started = std::chrono::steady_clock::now();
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
    // The program is killed at the limit; one that ended by itself was
    // answered or refused.
    if (late != nullptr)
        *late = rc == -1 && std::chrono::steady_clock::now() - started >= limit;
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
                           ratios),
      scan(c,
           [nodes] {
               std::vector<int> all;
               for (int i = 0; i < nodes; i++)
                   all.push_back(i);
               return all;
           }())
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

bool read_cluster_status(TestCluster &c, int i, ClusterStatus *out, std::chrono::milliseconds limit, bool *late)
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
        out, limit, late);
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

std::vector<MembershipLine> membership_lines(const std::string &text, size_t from)
{
    const std::string head = "Membership: membership at ";
    std::vector<MembershipLine> out;
    for (size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        MembershipLine m;
        char state[16] = "";
        if (sscanf(line.c_str() + head.size(), "%u is %15s ", &m.incarnation, state) != 2)
            continue;
        m.state = state;
        size_t begin = text.rfind('\n', at);
        m.time = log_line_time(text.substr(begin == std::string::npos ? 0 : begin + 1, 40));
        if (m.time < 0)
            continue;
        size_t inc_at = line.find("includes:"), exc_at = line.find(" excludes:");
        if (inc_at != std::string::npos && exc_at != std::string::npos) {
            std::string ids = line.substr(inc_at + 9, exc_at - inc_at - 9);
            for (const char *p = ids.c_str(); *p;) {
                char *end = nullptr;
                unsigned long v = strtoul(p, &end, 10);
                if (end == p)
                    break;
                m.members.push_back(uint32_t(v));
                p = end;
            }
        }
        out.push_back(m);
    }
    return out;
}

bool first_formed(const std::string &text, size_t from, MembershipLine *out)
{
    for (const MembershipLine &m : membership_lines(text, from))
        if (m.state == "FORMED") {
            *out = m;
            return true;
        }
    return false;
}

bool earliest_formed(const HxcoredNodes &h, const std::vector<int> &nodes, const std::vector<size_t> &marks,
                     MembershipLine *out, int *by)
{
    bool found = false;
    for (int n : nodes) {
        MembershipLine m;
        if (first_formed(h.log(n), marks.at(size_t(n)), &m) && (!found || m.time < out->time)) {
            *out = m;
            if (by)
                *by = n;
            found = true;
        }
    }
    return found;
}

int64_t stamp_ns(double t) { return int64_t(std::llround(t * 1000)) * 1000000; }

namespace {

constexpr int64_t kMs = 1000000;

std::string ids_text(const std::vector<uint32_t> &ids)
{
    std::string t;
    for (uint32_t id : ids)
        t += (t.empty() ? "" : " ") + std::to_string(id);
    return "{" + t + "}";
}

std::string ns_text(int64_t ns)
{
    if (ns == INT64_MAX)
        return "(still)";
    char b[40];
    snprintf(b, sizeof b, "%.6f", double(ns) / 1e9);
    return b;
}

} // namespace

::testing::AssertionResult one_view_at_a_time(const HxcoredNodes &h, const std::vector<int> &nodes,
                                              const ScanRecord &r)
{
    std::map<int, std::string> logs;
    for (int n : nodes)
        logs[n] = h.log(n);
    return one_view_at_a_time(logs, r);
}

::testing::AssertionResult one_view_at_a_time(const std::map<int, std::string> &logs, const ScanRecord &r)
{
    struct View {
        int64_t from = 0, to = 0;
        MembershipLine line;
        std::string ended_by;
    };
    std::map<int, std::vector<View>> views;
    std::map<int, std::vector<MembershipLine>> formed;
    for (const auto &[x, log] : logs) {
        for (const MembershipLine &m : membership_lines(log))
            if (m.state == "FORMED")
                formed[x].push_back(m);
        const auto &f = formed[x];
        for (size_t k = 0; k < f.size(); k++) {
            View v;
            v.line = f[k];
            v.from = stamp_ns(f[k].time);
            v.to = INT64_MAX;
            if (k + 1 < f.size()) {
                v.to = stamp_ns(f[k + 1].time) + kMs;
                v.ended_by = "its next formation";
            }
            const int64_t empty = group_empty_after(r, x, v.from);
            if (empty >= 0 && empty < v.to) {
                v.to = empty;
                v.ended_by = "its reset group empty";
            }
            views[x].push_back(v);
        }
    }
    std::string bad;
    for (const auto &[y, ylog] : logs)
        for (const MembershipLine &w : formed[y]) {
            const int64_t at = stamp_ns(w.time);
            for (const auto &[x, xlog] : logs) {
                if (x == y || std::find(w.members.begin(), w.members.end(), uint32_t(x + 1)) != w.members.end())
                    continue;
                for (const View &v : views[x])
                    if (v.from <= at && v.to > at)
                        bad += "  node " + std::to_string(x) + " held membership " +
                               std::to_string(v.line.incarnation) + " " + ids_text(v.line.members) + " from " +
                               ns_text(v.from) + " until " + ns_text(v.to) +
                               (v.ended_by.empty() ? "" : " (" + v.ended_by + ")") + ", when node " +
                               std::to_string(y) + " formed " + std::to_string(w.incarnation) + " " +
                               ids_text(w.members) + " without it at " + ns_text(at) + "\n";
            }
        }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "two views of the cluster at once:\n" << bad << to_string(r);
}

std::vector<size_t> log_marks(const HxcoredNodes &h, int n)
{
    std::vector<size_t> marks;
    for (int i = 0; i < n; i++)
        marks.push_back(h.log(i).size());
    return marks;
}

namespace {

// Membership lines of a daemon that still takes part in a cluster: a state
// it announces, a formation, a joining member.
const char *const kMemberLines[] = {"Membership: membership at", "nodes have formed a new cluster",
                                    "The new active cluster membership is", "joining the cluster"};

} // namespace

::testing::AssertionResult safe_change(const TestCluster &c, const HxcoredNodes &h, const NodeScan &scan,
                                       const std::vector<int> &lost, const std::vector<uint32_t> &resets_before,
                                       const std::vector<int> &survivors, const std::vector<size_t> &marks,
                                       std::chrono::milliseconds limit)
{
    MembershipLine line;
    int first = -1;
    if (!earliest_formed(h, survivors, marks, &line, &first))
        return ::testing::AssertionFailure() << "no survivor logged a FORMED membership after the fault";
    const double formed = line.time;
    const int64_t formed_ns = stamp_ns(formed);
    if (!scan.looked_after(formed_ns, limit))
        return ::testing::AssertionFailure() << "the scan took no look after the formation";
    for (size_t k = 0; k < lost.size(); k++) {
        int i = lost[k];
        deadman_soft_state st{};
        if (!wait_until(limit, [&] { return h.safety(i, &st) && st.resets > resets_before.at(k) && st.armed == 0; }))
            return ::testing::AssertionFailure() << "the safety timer of node " << i << " never acted\n"
                                                 << slurp(c.state_file(i) + ".log");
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
                   << " s of overlap)\n"
                   << slurp(c.state_file(i) + ".log");
        // The scan's own record: nothing of the node left by then. A record
        // that never followed the node's group would show nothing left.
        const ScanRecord rec = scan.record();
        auto procs = rec.processes.find(i);
        if (rec.groups.find(i) == rec.groups.end() || procs == rec.processes.end() || procs->second.empty())
            return ::testing::AssertionFailure() << "the scan never saw a process in the reset group of node " << i
                                                 << "\n" << to_string(rec);
        const std::string left = left_at(rec, i, formed_ns);
        if (!left.empty())
            return ::testing::AssertionFailure() << std::fixed << "node " << i << " may still have had, when node "
                                                 << first << " formed at " << formed << ":\n"
                                                 << left << to_string(rec);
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
    std::vector<int> all = lost;
    all.insert(all.end(), survivors.begin(), survivors.end());
    return one_view_at_a_time(h, all, scan.record());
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
