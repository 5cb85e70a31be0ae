#include "servsen/support/svc_client.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/proc_stat.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/hm_be.h"

namespace hmtest {

namespace {

std::string bin(const std::string &rel)
{
    const char *dir = getenv("HM_TEST_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + rel;
}

std::string quoted(const std::string &v)
{
    std::string out = "\"";
    for (char ch : v) {
        if (ch == '"')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

} // namespace

SvcConn::SvcConn(const std::string &run_dir)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/.hxprocd.root.socket", run_dir.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

SvcConn::~SvcConn()
{
    if (fd_ >= 0)
        close(fd_);
}

bool SvcConn::send_text(const std::string &text, size_t cut)
{
    std::string frame(MSG_HDR_LEN + text.size() + 1, '\0');
    struct msg_header h;
    msg_header_init(&h, uint32_t(text.size() + 1));
    msg_header_encode(&h, reinterpret_cast<uint8_t *>(&frame[0]));
    memcpy(&frame[MSG_HDR_LEN], text.c_str(), text.size() + 1);
    size_t n = std::min(cut, frame.size());
    return fd_ >= 0 && send(fd_, frame.data(), n, MSG_NOSIGNAL) == ssize_t(n);
}

std::string SvcConn::receive(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
        if (buf_.size() >= MSG_HDR_LEN) {
            uint32_t len = hm_get_be32(reinterpret_cast<const uint8_t *>(buf_.data()) + 8);
            if (buf_.size() >= MSG_HDR_LEN + len) {
                std::string body = buf_.substr(MSG_HDR_LEN, len);
                buf_.erase(0, MSG_HDR_LEN + len);
                if (!body.empty() && body.back() == '\0')
                    body.pop_back();
                return body;
            }
        }
        // Polled once even when the limit has passed (or is 0): what has
        // already arrived counts.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(std::max<long>(left.count(), 0))) <= 0) {
            if (left.count() <= 0)
                return "";
            continue;
        }
        char tmp[4096];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return "";
        buf_.append(tmp, size_t(n));
    }
    return "";
}

bool SvcConn::closed_within(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(std::max<long>(left.count(), 0))) <= 0) {
            if (left.count() <= 0)
                return false;
            continue;
        }
        char tmp[256];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

std::string svc_text(const SvcMap &keys, const std::vector<std::string> &env, const std::vector<SvcMap> &list)
{
    std::string t = "--- v1\n";
    for (const auto &[k, v] : keys)
        t += k + ": " + quoted(v) + "\n";
    if (!env.empty()) {
        t += "env_vars:\n";
        for (const auto &e : env)
            t += "  - " + quoted(e) + "\n";
    }
    if (!list.empty()) {
        t += "service_list:\n";
        for (const auto &m : list) {
            bool first = true;
            for (const auto &[k, v] : m) {
                t += (first ? "  - " : "    ") + k + ": " + quoted(v) + "\n";
                first = false;
            }
        }
    }
    return t;
}

std::string svc_value(const std::string &reply, const std::string &key)
{
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ": ", 0) != 0)
            continue;
        std::string v = line.substr(key.size() + 2);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

int svc_call(const std::string &run_dir, const std::string &text, std::string *reply, std::chrono::milliseconds limit)
{
    SvcConn conn(run_dir);
    if (!conn.ok() || !conn.send_text(text))
        return -1;
    std::string r = conn.receive(limit);
    if (reply != nullptr)
        *reply = r;
    std::string v = svc_value(r, "result");
    return r.empty() || v.empty() ? -1 : atoi(v.c_str());
}

SvcStatus svc_parse_words(const std::string &words)
{
    SvcStatus s;
    std::istringstream in(words);
    for (long v; in >> v;)
        s.w.push_back(int32_t(v));
    s.found = s.w.size() == 12;
    return s;
}

SvcStatus svc_status(TestCluster &c, int node, uint32_t type, const std::string &name)
{
    auto r = c.run(node, {bin("tests/svc_status"), "get", std::to_string(type), name});
    SvcStatus s;
    if (r.output.rfind("none ", 0) == 0) {
        s.rc = atoi(r.output.c_str() + 5);
        return s;
    }
    return svc_parse_words(r.output);
}

SvcWatch::SvcWatch(TestCluster &c, int node, uint32_t type, const std::string &tag) : c_(c), node_(node), tag_(tag)
{
    Ready up = c_.spawn_ready(node, {bin("tests/svc_status"), "watch", std::to_string(type), "900"}, tag, "ready",
                              std::chrono::seconds(30));
    EXPECT_TRUE(up.ok) << "svc_status watch: " << up.why;
}

std::vector<SvcStatus> SvcWatch::values(const std::string &name) const
{
    std::vector<SvcStatus> out;
    std::istringstream in(c_.output_of(node_, tag_));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + " ", 0) != 0)
            continue;
        SvcStatus s = svc_parse_words(line.substr(name.size() + 1));
        if (s.found)
            out.push_back(s);
    }
    return out;
}

bool SvcWatch::wait(const std::string &name, const std::function<bool(const std::vector<SvcStatus> &)> &pred,
                    std::chrono::milliseconds limit)
{
    return wait_until(limit, [&] { return pred(values(name)); }, std::chrono::milliseconds(20));
}

bool proc_session(pid_t pid, pid_t *sid)
{
    const std::string session = stat_field(process_stat_line(pid), 6);
    char *end = nullptr;
    const long n = strtol(session.c_str(), &end, 10);
    if (session.empty() || *end != '\0')
        return false;
    *sid = pid_t(n);
    return true;
}

std::string proc_cmdline(pid_t pid)
{
    std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char &ch : raw)
        if (ch == '\0')
            ch = ' ';
    return raw;
}

bool proc_alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0 && !process_ended(pid);
}

void kill_group(pid_t pid)
{
    if (pid < 2)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

} // namespace hmtest
