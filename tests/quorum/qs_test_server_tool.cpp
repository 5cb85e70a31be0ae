// A scriptable quorum server for tests: listens on port 1238 (or --port)
// of each --addr, answers "versn" (with "qsid" from version 3), "appID"
// and "ping", and arbitrates lock ids: the first client to "set" or "get"
// a lock id holds it; the holder is granted, another client's "get" gets
// "lock_denied". A "set" from another client (the coordinator of a
// membership that reached quorum by votes re-asserting the lock, after
// the holder left) moves the lock to it once the members it names confirm.
// Before granting a "get", or such a "set", it sends "vrfy" to the other
// identified clients named in "appls" and waits for their "ok"
// ("verify_failed" on a mismatch, "verify_timeout" after --verify-ms). A client connected on
// several addresses receives each lock reply and verify on every
// connection, with one "lkMsgSeq".
//
// Requests arrive as "name=value|;" lines, or, as the configuration
// daemon's probe writes them, one element a line ("op=", "versn", "|;",
// ...); both read alike. Options script the version reply: --qsid TEXT,
// --smart-logic VALUE (adds "qs_smart_logic=VALUE"), --repn-skew N (the
// reply's "repN" is the request's plus N), --flood N (N characters and no
// "@" in place of the reply), --silent 1 (answer nothing).
//
// Standard output, one line each, flushed: "READY", "RECV <conn> <text>"
// (newlines as \n), "SENT <conn> <text>", "CLOSED <conn>".
// Standard input, one command a line:
//   stat <op> <text>   answer op (versn, appID, ping, get, set) with text
//   stat <op>          back to the normal answer
//   silent 0|1         answer nothing
//   qsid <text>        the identity sent in version replies ("1")
//   broken             the next reply has a pair without "="
//   noat               the next reply lacks its "@"
//   send <conn> <text> raw text (\n escapes) to a connection
//   close <conn>       closes a connection
//   quit
// The end of standard input ends the server, unless started with
// "--on-eof serve" (then it serves until killed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Conn {
    int fd = -1;
    int id = 0;
    std::string buf;
    std::string app; // appID
};

struct Pending { // a "get" waiting for verifies
    int conn;
    std::string reqn, lid, app;
    std::set<std::string> waiting; // vrfy reqN texts outstanding
    std::chrono::steady_clock::time_point deadline;
    bool failed = false;
};

std::vector<Conn> conns;
int next_id = 1;
std::map<std::string, std::string> stat_override;
std::map<std::string, std::string> holders; // lid -> app
std::vector<Pending> pending;
std::string qsid = "1";
bool silent = false, next_broken = false, next_noat = false;
std::string smart_logic;  // value of "qs_smart_logic" in version replies; empty: none
long repn_skew = 0;
size_t flood = 0;
unsigned lk_seq = 0, my_reqn = 1000;
int verify_ms = 2000;

std::string escape(const std::string &s)
{
    std::string o;
    for (char ch : s)
        o += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return o;
}

std::string unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            o += '\n';
            i++;
        } else {
            o += s[i];
        }
    }
    return o;
}

Conn *by_id(int id)
{
    for (auto &c : conns)
        if (c.id == id && c.fd >= 0)
            return &c;
    return nullptr;
}

void send_raw(Conn &c, const std::string &text)
{
    if (c.fd < 0)
        return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(c.fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    printf("SENT %d %s\n", c.id, escape(text).c_str());
    fflush(stdout);
}

void send_msg(Conn &c, const Pairs &pairs)
{
    if (silent)
        return;
    std::string t;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (next_broken && i == pairs.size() - 1)
            t += pairs[i].first + "|;\n";
        else
            t += pairs[i].first + "=" + pairs[i].second + "|;\n";
    }
    if (!next_noat)
        t += "@";
    next_broken = next_noat = false;
    send_raw(c, t);
}

// Sends to every connection of the client `app`, one lkMsgSeq.
void send_to_app(const std::string &app, Pairs pairs)
{
    pairs.emplace_back("lkMsgSeq", std::to_string(++lk_seq));
    for (auto &c : conns)
        if (c.fd >= 0 && c.app == app)
            send_msg(c, pairs);
}

std::string get(const Pairs &m, const char *name, int nth = 0)
{
    for (const auto &p : m)
        if (p.first == name && nth-- == 0)
            return p.second;
    return "";
}

// The probe's layout, one element a line, made "name=value|;" lines.
std::string join_lines(const std::string &text)
{
    std::string t = text;
    for (size_t at; (at = t.find("=\n")) != std::string::npos;)
        t.erase(at + 1, 1);
    for (size_t at; (at = t.find("\n|;")) != std::string::npos;)
        t.erase(at, 1);
    return t;
}

Pairs parse(const std::string &raw)
{
    const std::string text = join_lines(raw);
    Pairs m;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos])))
            pos++;
        size_t eq = text.find('=', pos), end = text.find("|;\n", pos);
        if (eq == std::string::npos || end == std::string::npos || end < eq)
            break;
        m.emplace_back(text.substr(pos, eq - pos), text.substr(eq + 1, end - eq - 1));
        pos = end + 3;
    }
    return m;
}

void finish(Pending &p, const std::string &stat)
{
    if (stat == "granted")
        holders[p.lid] = p.app;
    send_to_app(p.app, {{"op", "rply"}, {"repN", p.reqn}, {"stat", stat}});
}

void lock_request(Conn &c, const Pairs &m)
{
    std::string op = get(m, "op"), lid = get(m, "lid"), reqn = get(m, "reqN");
    auto ov = stat_override.find(op);
    if (ov != stat_override.end()) {
        send_to_app(c.app, {{"op", "rply"}, {"repN", reqn}, {"stat", ov->second}});
        return;
    }
    // The same request arriving on a client's second connection is answered once.
    for (const auto &p : pending)
        if (p.app == c.app && p.reqn == reqn)
            return;
    auto h = holders.find(lid);
    const bool held_by_other = h != holders.end() && h->second != c.app;
    if (held_by_other && op == "get") {
        send_to_app(c.app, {{"op", "rply"}, {"repN", reqn}, {"stat", "lock_denied"}});
        return;
    }
    Pending p{c.id, reqn, lid, c.app, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(verify_ms)};
    if (op == "get" || held_by_other) {
        std::set<std::string> names;
        std::stringstream ss(get(m, "appls"));
        std::string n;
        while (std::getline(ss, n, '|'))
            names.insert(n);
        std::set<std::string> asked;
        for (auto &o : conns) {
            if (o.fd < 0 || o.app.empty() || o.app == c.app || !names.count(o.app) || asked.count(o.app))
                continue;
            asked.insert(o.app);
            std::string vr = std::to_string(++my_reqn);
            p.waiting.insert(vr);
            send_to_app(o.app, {{"op", "vrfy"}, {"op", op}, {"reqN", vr}, {"lid", lid}, {"vinfo", get(m, "vinfo")}});
        }
    }
    if (p.waiting.empty())
        finish(p, "granted");
    else
        pending.push_back(p);
}

void verify_reply(const Pairs &m)
{
    for (size_t i = 0; i < pending.size(); i++) {
        Pending &p = pending[i];
        if (!p.waiting.erase(get(m, "repN")))
            continue;
        if (get(m, "stat") != "ok")
            p.failed = true;
        if (p.waiting.empty()) {
            finish(p, p.failed ? "verify_failed" : "granted");
            pending.erase(pending.begin() + static_cast<long>(i));
        }
        return;
    }
}

void handle(Conn &c, const std::string &text)
{
    printf("RECV %d %s\n", c.id, escape(text).c_str());
    fflush(stdout);
    Pairs m = parse(text);
    std::string op = get(m, "op"), reqn = get(m, "reqN");
    auto stat_for = [&](const char *o) {
        auto it = stat_override.find(o);
        return it == stat_override.end() ? std::string("ok") : it->second;
    };
    if (op == "versn") {
        if (flood > 0) {
            send_raw(c, std::string(flood, 'x'));
            return;
        }
        if (repn_skew != 0)
            reqn = std::to_string(atol(reqn.c_str()) + repn_skew);
        // A client of version 2 knows no server identity.
        const std::string asked = get(m, "versn");
        Pairs reply = {{"op", "rply"}, {"repN", reqn}, {"stat", stat_for("versn")}};
        if (asked.empty() || atoi(asked.c_str()) >= 3)
            reply.emplace_back("qsid", qsid);
        if (!smart_logic.empty())
            reply.emplace_back("qs_smart_logic", smart_logic);
        send_msg(c, reply);
    } else if (op == "appID") {
        std::string s = stat_for("appID");
        if (s == "ok")
            c.app = get(m, "appID");
        send_msg(c, {{"op", "rply"}, {"repN", reqn}, {"stat", s}});
    } else if (op == "ping") {
        send_msg(c, {{"op", "rply"}, {"repN", reqn}, {"stat", stat_for("ping")}});
    } else if (op == "get" || op == "set") {
        if (!silent)
            lock_request(c, m);
    } else if (op == "vrfyR") {
        verify_reply(m);
    }
}

void command(const std::string &line)
{
    std::stringstream ss(line);
    std::string cmd;
    ss >> cmd;
    if (cmd == "stat") {
        std::string op, text;
        ss >> op;
        std::getline(ss, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        if (text.empty())
            stat_override.erase(op);
        else
            stat_override[op] = text;
    } else if (cmd == "silent") {
        int v = 0;
        ss >> v;
        silent = v != 0;
    } else if (cmd == "qsid") {
        ss >> qsid;
    } else if (cmd == "broken") {
        next_broken = true;
    } else if (cmd == "noat") {
        next_noat = true;
    } else if (cmd == "send" || cmd == "close") {
        int id = 0;
        ss >> id;
        std::string rest;
        std::getline(ss, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (Conn *c = by_id(id)) {
            if (cmd == "send") {
                send_raw(*c, unescape(rest));
            } else {
                close(c->fd);
                c->fd = -1;
                printf("CLOSED %d\n", id);
                fflush(stdout);
            }
        }
    }
    printf("DONE %s\n", cmd.c_str());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> addrs;
    int port = 1238;
    bool serve_after_eof = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--addr")
            addrs.push_back(argv[i + 1]);
        else if (a == "--port")
            port = atoi(argv[i + 1]);
        else if (a == "--verify-ms")
            verify_ms = atoi(argv[i + 1]);
        else if (a == "--on-eof")
            serve_after_eof = std::string(argv[i + 1]) == "serve";
        else if (a == "--qsid")
            qsid = argv[i + 1];
        else if (a == "--smart-logic")
            smart_logic = argv[i + 1];
        else if (a == "--repn-skew")
            repn_skew = atol(argv[i + 1]);
        else if (a == "--flood")
            flood = size_t(atol(argv[i + 1]));
        else if (a == "--silent")
            silent = std::string(argv[i + 1]) == "1";
    }
    if (addrs.empty())
        addrs.push_back("127.0.0.1");
    std::vector<int> listeners;
    for (const auto &a : addrs) {
        bool v6 = a.find(':') != std::string::npos;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr);
            len = sizeof *s6;
        } else {
            auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, a.c_str(), &s4->sin_addr);
            len = sizeof *s4;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
            fprintf(stderr, "qs_test_server: cannot listen on %s: %s\n", a.c_str(), strerror(errno));
            return 2;
        }
        listeners.push_back(fd);
    }
    printf("READY\n");
    fflush(stdout);
    std::string in;
    bool stdin_open = true;
    for (;;) {
        std::vector<pollfd> pf;
        pf.push_back({stdin_open ? 0 : -1, POLLIN, 0});
        for (int l : listeners)
            pf.push_back({l, POLLIN, 0});
        for (auto &c : conns)
            if (c.fd >= 0)
                pf.push_back({c.fd, POLLIN, 0});
        poll(pf.data(), pf.size(), 100);
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < pending.size();) {
            if (now >= pending[i].deadline) {
                finish(pending[i], "verify_timeout");
                pending.erase(pending.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        if (pf[0].revents) {
            char b[4096];
            ssize_t n = read(0, b, sizeof b);
            if (n <= 0 && !serve_after_eof)
                return 0; // the test went away
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            in.append(b, static_cast<size_t>(n));
            size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (line == "quit")
                    return 0;
                command(line);
            }
        }
        for (size_t i = 1; i <= listeners.size(); i++) {
            if (!pf[i].revents)
                continue;
            int fd = accept4(pf[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Conn c;
                c.fd = fd;
                c.id = next_id++;
                conns.push_back(c);
                printf("ACCEPT %d %s\n", c.id, addrs[i - 1].c_str());
                fflush(stdout);
            }
        }
        for (size_t i = listeners.size() + 1; i < pf.size(); i++) {
            if (!pf[i].revents)
                continue;
            Conn *c = nullptr;
            for (auto &cc : conns)
                if (cc.fd == pf[i].fd)
                    c = &cc;
            if (!c)
                continue;
            char b[4096];
            ssize_t n = recv(c->fd, b, sizeof b, 0);
            if (n <= 0) {
                close(c->fd);
                c->fd = -1;
                printf("CLOSED %d\n", c->id);
                fflush(stdout);
                continue;
            }
            c->buf.append(b, static_cast<size_t>(n));
            size_t at;
            while (c->fd >= 0 && (at = c->buf.find('@')) != std::string::npos) {
                std::string text = c->buf.substr(0, at);
                c->buf.erase(0, at + 1);
                handle(*c, text);
            }
        }
    }
}
