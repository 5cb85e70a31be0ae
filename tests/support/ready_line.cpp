#include "support/ready_line.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "support/wait.h"

namespace hmtest {

namespace {

const std::string kPortPrefix = "ready port=";

// Calls each(line) for every whole line of text from offset from on until
// it returns true; whether one did.
bool any_line(const std::string &text, size_t from, const std::function<bool(const std::string &)> &each)
{
    for (size_t at = from; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            return false; // a line still being written
        if (each(text.substr(at, nl - at)))
            return true;
        at = nl + 1;
    }
    return false;
}

int port_of_line(const std::string &line)
{
    if (line.compare(0, kPortPrefix.size(), kPortPrefix) != 0 || line.size() == kPortPrefix.size() ||
        line.size() > kPortPrefix.size() + 5)
        return -1;
    int port = 0;
    for (size_t i = kPortPrefix.size(); i < line.size(); i++) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        port = port * 10 + (line[i] - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

std::string last_line(const std::string &text, size_t from)
{
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos || end < from)
        return "(no output)";
    size_t start = text.rfind('\n', end);
    start = start == std::string::npos || start < from ? from : start + 1;
    return "\"" + text.substr(start, end + 1 - start) + "\"";
}

// "exit status 1", "killed by signal 9", or "" while pid runs.
std::string ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return "gone (not a child of the test)";
    if (info.si_pid != pid)
        return "";
    if (info.si_code == CLD_EXITED)
        return "exit status " + std::to_string(info.si_status);
    return std::string("killed by signal ") + strsignal(info.si_status);
}

Ready wait_for(pid_t pid, const std::function<std::string()> &output, std::chrono::milliseconds limit,
               size_t from, const std::string &what, const std::function<int(const std::string &)> &match)
{
    Ready r;
    r.pid = pid;
    std::string text, exit;
    bool done = wait_until(limit, [&] {
        text = output();
        if (any_line(text, from, [&](const std::string &l) { return (r.port = match(l)) >= 0; })) {
            r.ok = true;
            return true;
        }
        exit = pid > 0 ? ended(pid) : "not started";
        return !exit.empty();
    });
    if (r.ok)
        return r;
    r.port = -1;
    if (done) {
        // It may have written more just before its end.
        text = output();
        r.why = "ended before its line \"" + what + "\" (" + exit + "), last line " + last_line(text, from);
    } else {
        r.why = "no line \"" + what + "\" within " + std::to_string(limit.count()) + " ms, last line " +
                last_line(text, from);
    }
    return r;
}

} // namespace

std::string ready_port_line(int port) { return kPortPrefix + std::to_string(port); }

bool has_line(const std::string &text, const std::string &line, size_t from)
{
    return any_line(text, from, [&](const std::string &l) { return l == line; });
}

std::string log_message(const std::string &line)
{
    // "%b %d %H:%M:%S.mmm [pid] ": the '[' at 20, the pid's digits, "] ".
    static const std::string shape = "Aaa 00 00:00:00.000 ";
    if (line.size() < shape.size() + 4 || line[shape.size()] != '[')
        return line;
    for (size_t i = 0; i < shape.size(); i++) {
        char c = line[i];
        bool fits = shape[i] == 'A'   ? c >= 'A' && c <= 'Z'
                    : shape[i] == 'a' ? c >= 'a' && c <= 'z'
                    : shape[i] == '0' ? c >= '0' && c <= '9'
                                      : c == shape[i];
        if (!fits)
            return line;
    }
    size_t at = shape.size() + 1, digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9')
        at++;
    if (at == digits || line.compare(at, 2, "] ") != 0)
        return line;
    return line.substr(at + 2);
}

bool has_log_line(const std::string &text, const std::string &message, size_t from)
{
    return any_line(text, from, [&](const std::string &l) { return log_message(l) == message; });
}

size_t count_log_lines(const std::string &text, const std::string &message, size_t from)
{
    size_t n = 0;
    any_line(text, from, [&](const std::string &l) {
        n += log_message(l) == message;
        return false;
    });
    return n;
}

int ready_port_in(const std::string &text, size_t from)
{
    int port = -1;
    any_line(text, from, [&](const std::string &l) { return (port = port_of_line(l)) >= 0; });
    return port;
}

Ready wait_ready_line(pid_t pid, const std::function<std::string()> &output, const std::string &line,
                      std::chrono::milliseconds limit, size_t from)
{
    Ready r = wait_for(pid, output, limit, from, line, [&](const std::string &l) { return l == line ? 0 : -1; });
    r.port = -1;
    return r;
}

Ready wait_ready_match(pid_t pid, const std::function<std::string()> &output, const std::string &what,
                       const std::function<bool(const std::string &)> &is_ready, std::chrono::milliseconds limit,
                       size_t from)
{
    Ready r = wait_for(pid, output, limit, from, what, [&](const std::string &l) { return is_ready(l) ? 0 : -1; });
    r.port = -1;
    return r;
}

Ready wait_ready_port(pid_t pid, const std::function<std::string()> &output, std::chrono::milliseconds limit,
                      size_t from)
{
    return wait_for(pid, output, limit, from, kPortPrefix + "N", port_of_line);
}

} // namespace hmtest
