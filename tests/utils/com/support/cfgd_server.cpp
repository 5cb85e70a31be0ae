// The configuration-daemon stand-in of the harness nodes (cfgd_server.h).
//
// One poll loop over the UDP sockets, the TCP listeners and the accepted
// connections. Replies go through a queue with a due time, so a delayed
// reply on one connection never holds up another. Frames are read and
// written here by hand (12-byte header, then the body), independently of
// the library's transport, so that the tests check the client against a
// second reading of the formats.
#include "utils/com/support/cfgd_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "utils/com/cf_lock.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_wire.h"
#include "utils/core/platform_vars.h"

namespace hmtest {

namespace {

constexpr uint32_t FRAME_HDR = 12;
constexpr uint32_t BODY_MAX = 16u << 20; // the library's stream body limit
constexpr size_t PARTIAL_REPORT = 1u << 20;

volatile sig_atomic_t stop_flag = 0;
void on_signal(int) { stop_flag = 1; }

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> frame(const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> f(FRAME_HDR + body.size());
    f[0] = 0x9A;
    f[1] = 0x72;
    f[2] = 0x36;
    f[3] = 1;
    f[4] = 0xCB;
    f[5] = 0x61;
    f[6] = 0;
    f[7] = 12;
    clw::put32(f.data(), 8, (uint32_t)body.size());
    memcpy(f.data() + FRAME_HDR, body.data(), body.size());
    return f;
}

uint16_t port_of(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

std::string addr_text(const sockaddr_storage &ss);

// The lock holder as the connection shows it: peer address and port.
std::string holder_text(const sockaddr_storage &ss)
{
    return addr_text(ss) + ":" + std::to_string(port_of(ss));
}

std::string addr_text(const sockaddr_storage &ss)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

struct Conn {
    int fd = -1;
    sockaddr_storage peer{};
    std::vector<uint8_t> in;
    bool authenticated = false;
    std::string token;
    bool close_after_send = false;
    std::map<std::string, int> locks; // lock file -> descriptor holding its lock
    int64_t paused_until = 0; // receive pacing
    bool partial_reported = false;
};

struct Reply {
    int64_t due;
    int fd;                  // TCP connection or UDP socket
    bool udp;
    sockaddr_storage to;     // UDP destination
    std::vector<uint8_t> body;
    bool close_after = false;
    bool partial = false;    // only the first half of the frame is sent
    bool split = false;      // the first half now, the rest kSplitPauseMs later
    bool wire = false;       // body holds wire bytes already (a split reply's rest)
};

const int64_t kSplitPauseMs = 200;

// What a handler sees of one request.
struct Request {
    const uint8_t *body;
    uint32_t len;
    uint32_t version, op;
    bool udp;
    Conn *conn; // TCP only
    sockaddr_storage from;
};

class Server {
public:
    explicit Server(const CfgdOptions &o) : o_(o), rng_(std::random_device{}()) {}
    int run();

private:
    using Handler = void (Server::*)(const Request &);
    struct Op {
        uint32_t op;
        Handler fn;
        bool udp_ok;
    };
    static const Op ops_[];

    void reply(const Request &r, std::vector<uint8_t> body, bool close_after = false);
    void dispatch(const Request &r);
    void on_query(const Request &r);
    void send_spoof(const Request &r, QueryAnswer a);
    void on_token(const Request &r);
    void on_validate(const Request &r);
    void on_relay(const Request &r);
    void on_lock(const Request &r);
    void on_unlock(const Request &r);
    bool lock_target(const Request &r, std::string *file, uint32_t *byte);
    void release_locks(Conn &c, const char *why);
    void on_file(const Request &r);
    void on_log(const Request &r);
    void on_esx_verify(const Request &r);
    void on_release(const Request &r);
    void on_services(const Request &r);
    bool open_listeners();
    static int listener(int fam, int type, int port, bool reuse);
    void read_udp(int fd);
    void read_conn(Conn &c);
    bool gone() const;
    void close_conn(int fd);
    void flush_due();

    const CfgdOptions &o_;
    int port_ = 0; // the port every listener holds
    std::mt19937 rng_;
    std::vector<int> udp_, listen_;
    std::map<int, Conn> conns_;
    std::vector<int> relayed_; // connect-back sockets kept open
    std::vector<Reply> queue_;
    std::map<std::string, std::string> holders_; // lock file -> holder
};

const Server::Op Server::ops_[] = {
    {clw::OP_QUERY_REQ, &Server::on_query, true},
    {clw::OP_TOKEN_REQ, &Server::on_token, false},
    {clw::OP_TOKEN_VALIDATE_REQ, &Server::on_validate, false},
    {clw::OP_LCOMM_CONNECT_REQ, &Server::on_relay, false},
    {CONF_LOCK_REQ, &Server::on_lock, false},
    {CONF_UNLOCK_REQ, &Server::on_unlock, false},
    {SEND_FILE_REQ, &Server::on_file, false},
    {GET_FILE_REQ, &Server::on_file, false},
    {GET_FILE_ATTR_REQ, &Server::on_file, false},
    {LOG_REQ, &Server::on_log, false},
    {ESX_VERIFY_REQ, &Server::on_esx_verify, false},
    {RELEASE_REQ, &Server::on_release, false},
    {SERVICE_QUERY_REQ, &Server::on_services, false},
};

void Server::reply(const Request &r, std::vector<uint8_t> body, bool close_after)
{
    Reply rep;
    bool delayed = o_.delay_ops.empty() || o_.delay_ops.count(r.op) != 0;
    rep.due = now_ms() + (delayed ? o_.delay_ms : 0);
    rep.udp = r.udp;
    rep.fd = r.udp ? -1 : r.conn->fd;
    rep.to = r.from;
    rep.body = std::move(body);
    rep.close_after = close_after;
    rep.partial = !r.udp && o_.partial_ops.count(r.op) != 0;
    rep.split = !r.udp && o_.split_ops.count(r.op) != 0;
    queue_.push_back(std::move(rep));
}

void Server::on_query(const Request &r)
{
    if (o_.query_error != 0) {
        reply(r, build_generic_ack(r.op, o_.query_error));
        return;
    }
    QueryAnswer a = o_.answer;
    if (o_.version_ack != 0)
        a.version = o_.version_ack;
    reply(r, build_query_answer(a));
    if (r.udp && !o_.spoof_addr.empty())
        send_spoof(r, a);
}

// A forged answer to the querier from another address or port than the
// daemon's: a client must drop it.
void Server::send_spoof(const Request &r, QueryAnswer a)
{
    if (r.from.ss_family != AF_INET)
        return;
    a.node_name = "ghost";
    a.cluster_name = "spoofed";
    a.members.clear();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_IP, IP_FREEBIND, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons((uint16_t)o_.spoof_port);
    inet_pton(AF_INET, o_.spoof_addr.c_str(), &me.sin_addr);
    std::vector<uint8_t> f = frame(build_query_answer(a));
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0 &&
        sendto(s, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&r.from),
               sizeof(sockaddr_in)) == (ssize_t)f.size())
        printf("spoof sent from=%s:%d\n", o_.spoof_addr.c_str(), o_.spoof_port);
    else
        printf("spoof failed: %s\n", strerror(errno));
    if (s >= 0)
        close(s);
}

void Server::on_token(const Request &r)
{
    if (o_.token_version_ack) {
        reply(r, build_version_ack(r.version, r.op), true);
        return;
    }
    if (o_.token_generic != 0) {
        r.conn->authenticated = true; // an old daemon: no exchange needed
        reply(r, build_generic_ack(r.op, o_.token_generic));
        return;
    }
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string tok;
    for (int i = 0; i < 64; i++)
        tok += alnum[rng_() % 62];
    r.conn->token = tok;
    std::vector<uint8_t> ack(108, 0);
    clw::put_reply_header(ack.data(), clw::OP_TOKEN_ACK);
    clw::put32(ack.data(), 32, o_.token_status);
    clw::put32(ack.data(), 36, 44);
    clw::put32(ack.data(), 40, 64);
    memcpy(ack.data() + 44, tok.data(), 64);
    reply(r, ack);
}

void Server::on_validate(const Request &r)
{
    uint32_t off = r.len >= 40 ? clw::get32(r.body, 32) : 0;
    uint32_t n = r.len >= 40 ? clw::get32(r.body, 36) : 0;
    bool ok = !r.conn->token.empty() && n == r.conn->token.size() && clw::fits(r.len, off, n) &&
              memcmp(r.body + off, r.conn->token.data(), n) == 0;
    r.conn->authenticated = ok;
    printf("validate %s\n", ok ? "ok" : "refused");
    reply(r, build_generic_ack(r.op, ok ? 0 : EINVAL));
}

// Plays the cluster daemon's connect-back: acknowledge first, then connect
// to the requester's listening port and keep the connection open.
void Server::on_relay(const Request &r)
{
    if (r.len < 60) {
        reply(r, build_generic_ack(r.op, EINVAL));
        return;
    }
    sockaddr_storage to{};
    socklen_t tl;
    uint32_t port = clw::get32(r.body, 36);
    if (clw::get32(r.body, 32) != 0) {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, r.body + 32, 4);
        a->sin_port = htons((uint16_t)port);
        tl = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, r.body + 44, 16);
        a->sin6_port = htons((uint16_t)port);
        tl = sizeof *a;
    }
    reply(r, build_generic_ack(r.op, 0));
    flush_due();
    int s = socket(to.ss_family, SOCK_STREAM, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&to), tl) == 0) {
        relayed_.push_back(s);
        printf("relay connected %s:%u\n", addr_text(to).c_str(), port);
    } else {
        printf("relay failed %s:%u: %s\n", addr_text(to).c_str(), port, strerror(errno));
        if (s >= 0)
            close(s);
    }
}

// Checks a lock request and names the file it locks: the path text must
// lie inside the request, end with its NUL exactly at its stated length and
// be one of the two texts clients send. Replies itself and returns false
// otherwise.
bool Server::lock_target(const Request &r, std::string *file, uint32_t *byte)
{
    if (r.len < CF_LOCK_REQ_FIXED_LEN) {
        printf("lock refused short len=%u\n", r.len);
        reply(r, build_generic_ack(r.op, EINVAL));
        return false;
    }
    *byte = clw::get32(r.body, 36);
    uint32_t off = clw::get32(r.body, 40), n = clw::get32(r.body, 44);
    if (off < CF_LOCK_REQ_FIXED_LEN || n == 0 || !clw::fits(r.len, off, n) ||
        r.body[off + n - 1] != 0 || strlen(reinterpret_cast<const char *>(r.body + off)) != n - 1) {
        printf("lock refused malformed len=%u path_offset=%u path_len=%u\n", r.len, off, n);
        reply(r, build_generic_ack(r.op, EINVAL));
        return false;
    }
    std::string text(reinterpret_cast<const char *>(r.body + off), n - 1);
    printf("lock path=%s\n", text.c_str());
    // Any other path would let a peer create and lock files of its choice.
    if (text != CF_LOCK_FILE && text != CF_LOCK_FILE_OLD) {
        printf("lock refused path=%s\n", text.c_str());
        reply(r, build_generic_ack(r.op, EPERM));
        return false;
    }
    // Both texts stand for this node's one lock file.
    char buf[PLATFORM_VAR_BUF_SIZE] = "";
    if (!o_.lock_file.empty())
        *file = o_.lock_file;
    else if (get_lock_file(buf) == 0)
        *file = buf;
    else {
        printf("lock refused no lock file\n");
        reply(r, build_generic_ack(r.op, ENOENT));
        return false;
    }
    return true;
}

void Server::on_lock(const Request &r)
{
    std::string file;
    uint32_t byte = 0;
    if (!lock_target(r, &file, &byte))
        return;
    std::string me = holder_text(r.conn->peer);
    if (r.conn->locks.count(file)) {
        printf("lock again holder=%s\n", me.c_str());
        reply(r, build_generic_ack(r.op, 0));
        return;
    }
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        printf("lock failed open %s: %s\n", file.c_str(), strerror(e));
        reply(r, build_generic_ack(r.op, (uint32_t)e));
        return;
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno; // EAGAIN or EACCES for a held lock, as the daemon answers
        close(fd);
        auto h = holders_.find(file);
        printf("lock refused holder=%s held-by=%s\n", me.c_str(),
               h != holders_.end() ? h->second.c_str() : "another process");
        reply(r, build_generic_ack(r.op, (uint32_t)e));
        return;
    }
    r.conn->locks[file] = fd;
    holders_[file] = me;
    printf("lock granted holder=%s\n", me.c_str());
    reply(r, build_generic_ack(r.op, 0));
}

void Server::on_unlock(const Request &r)
{
    std::string file;
    uint32_t byte = 0;
    if (!lock_target(r, &file, &byte))
        return;
    std::string me = holder_text(r.conn->peer);
    auto it = r.conn->locks.find(file);
    if (it == r.conn->locks.end()) {
        printf("unlock refused not held holder=%s\n", me.c_str());
        reply(r, build_generic_ack(r.op, ENXIO));
        return;
    }
    close(it->second); // drops the descriptor's lock
    r.conn->locks.erase(it);
    holders_.erase(file);
    printf("unlock holder=%s\n", me.c_str());
    reply(r, build_generic_ack(r.op, 0));
}

void Server::release_locks(Conn &c, const char *why)
{
    for (auto &l : c.locks) {
        close(l.second);
        holders_.erase(l.first);
        printf("lock released holder=%s (%s)\n", holder_text(c.peer).c_str(), why);
    }
    c.locks.clear();
}

void Server::on_file(const Request &r)
{
    reply(r, serve_file_request(o_.files, r.body, r.len));
}

// LOG_REQ: one line per entry ("log kind=<k> category=<c> level=<l>
// module=<m> text=<text without its newline>"), then GENERIC_ACK 0; a
// malformed chain is refused with EINVAL. A bare header (no fixed part:
// its zero words at 32, 40 and 44) carries no entries and is acknowledged.
void Server::on_log(const Request &r)
{
    if (r.len < 48 || clw::get32(r.body, 32) != 0 || clw::get32(r.body, 40) != 0 ||
        clw::get32(r.body, 44) != 0) {
        reply(r, build_generic_ack(r.op, 0));
        return;
    }
    uint32_t at = clw::get32(r.body, 36);
    for (int n = 0; at != 0; n++) {
        if (n > 4096 || at < 48 || !clw::fits(r.len, at, 28)) {
            printf("log refused entry_offset=%u\n", at);
            reply(r, build_generic_ack(r.op, EINVAL));
            return;
        }
        uint32_t toff = clw::get32(r.body, at + 20), tlen = clw::get32(r.body, at + 24);
        if (tlen == 0 || !clw::fits(r.len, toff, tlen) || r.body[toff + tlen - 1] != 0) {
            printf("log refused text_offset=%u text_len=%u\n", toff, tlen);
            reply(r, build_generic_ack(r.op, EINVAL));
            return;
        }
        std::string text(reinterpret_cast<const char *>(r.body + toff), strnlen(reinterpret_cast<const char *>(r.body + toff), tlen));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        printf("log kind=%u category=%u level=%u module=%u text=%s\n", clw::get32(r.body, at + 4),
               clw::get32(r.body, at + 8), clw::get32(r.body, at + 12), clw::get32(r.body, at + 16),
               text.c_str());
        uint32_t next = clw::get32(r.body, at);
        if (next != 0 && next <= at) {
            printf("log refused backwards next=%u\n", next);
            reply(r, build_generic_ack(r.op, EINVAL));
            return;
        }
        at = next;
    }
    reply(r, build_generic_ack(r.op, 0));
}

// ESX_VERIFY_REQ: prints "esx len=<yo length> yo=<first line>" and answers
// op 83 with verdict 0 at offset 40.
void Server::on_esx_verify(const Request &r)
{
    if (r.len < 44) {
        reply(r, build_generic_ack(r.op, EINVAL));
        return;
    }
    uint32_t ylen = clw::get32(r.body, 32), off = clw::get32(r.body, 36);
    if (ylen == 0 || !clw::fits(r.len, off, ylen) || r.body[off + ylen - 1] != 0) {
        printf("esx refused len=%u offset=%u\n", ylen, off);
        reply(r, build_generic_ack(r.op, EINVAL));
        return;
    }
    std::string text(reinterpret_cast<const char *>(r.body + off));
    printf("esx len=%u yo=%s\n", ylen, text.substr(0, text.find('\n')).c_str());
    std::vector<uint8_t> m(44, 0);
    clw::put_reply_header(m.data(), ESX_VERIFY_ACK);
    clw::put32(m.data(), 40, 0);
    reply(r, m);
}

// RELEASE_REQ: without --release-reply GENERIC_ACK ENOSYS (a daemon that
// predates the request); with it op 39 carrying the text and the float.
void Server::on_release(const Request &r)
{
    if (!o_.release_reply) {
        reply(r, build_generic_ack(r.op, ENOSYS));
        return;
    }
    std::vector<uint8_t> m(76, 0);
    clw::put_reply_header(m.data(), RELEASE_ACK);
    memcpy(m.data() + 32, o_.release_os.data(), o_.release_os.size() < 40 ? o_.release_os.size() : 40);
    uint32_t bits;
    memcpy(&bits, &o_.release_float, sizeof bits);
    clw::put32(m.data(), 72, bits);
    reply(r, m);
}

// SERVICE_QUERY_REQ (a Windows node's services): a request without
// entries gets every --service; one with entries gets each entry back with
// the value of the --service of its name (0 for an unknown name). Prints
// "services asked=<n>".
void Server::on_services(const Request &r)
{
    if (o_.services.empty()) {
        reply(r, build_generic_ack(r.op, ENOSYS));
        return;
    }
    uint32_t off = r.len >= 40 ? clw::get32(r.body, 32) : 0, n = r.len >= 40 ? clw::get32(r.body, 36) : 0;
    if (r.len < 40 || n > 4096 || (n > 0 && !clw::fits(r.len, off, n * 52))) {
        reply(r, build_generic_ack(r.op, EINVAL));
        return;
    }
    printf("services asked=%u\n", n);
    std::vector<std::pair<std::string, uint32_t>> out;
    if (n == 0) {
        out.assign(o_.services.begin(), o_.services.end());
    } else {
        for (uint32_t i = 0; i < n; i++) {
            std::string name(reinterpret_cast<const char *>(r.body + off + i * 52 + 8),
                             strnlen(reinterpret_cast<const char *>(r.body + off + i * 52 + 8), 40));
            uint32_t value = 0;
            for (const auto &[k, v] : o_.services)
                if (k == name)
                    value = v;
            out.push_back({name, value});
        }
    }
    std::vector<uint8_t> m(40 + out.size() * 52, 0);
    clw::put_reply_header(m.data(), SERVICE_QUERY_ACK);
    clw::put32(m.data(), 32, 40);
    clw::put32(m.data(), 36, uint32_t(out.size()));
    for (size_t i = 0; i < out.size(); i++) {
        memcpy(m.data() + 40 + i * 52 + 8, out[i].first.data(), out[i].first.size() < 39 ? out[i].first.size() : 39);
        clw::put32(m.data(), uint32_t(40 + i * 52 + 48), out[i].second);
    }
    reply(r, m);
}

void Server::dispatch(const Request &r)
{
    printf("req op=%u version=%u len=%u via=%s from=%s\n", r.op, r.version, r.len,
           r.udp ? "udp" : "tcp", addr_text(r.from).c_str());
    if (o_.dump_ops.count(r.op)) {
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < r.len; i++) {
            hex += digits[r.body[i] >> 4];
            hex += digits[r.body[i] & 0xf];
        }
        printf("body op=%u hex=%s\n", r.op, hex.c_str());
    }
    if (o_.silent || (r.udp && o_.silent_udp) || o_.ignore_ops.count(r.op))
        return;
    if (!o_.silent_when.empty() && access(o_.silent_when.c_str(), F_OK) == 0)
        return;
    if (o_.version_ack != 0 && r.version != o_.version_ack && r.op != clw::OP_TOKEN_REQ &&
        r.op != clw::OP_TOKEN_VALIDATE_REQ) {
        reply(r, build_version_ack(r.version, r.op, o_.version_ack, o_.version_ack));
        return;
    }
    auto err = o_.op_errors.find(r.op);
    if (err != o_.op_errors.end()) {
        reply(r, build_generic_ack(r.op, err->second));
        return;
    }
    for (const Op &op : ops_) {
        if (op.op != r.op)
            continue;
        if (r.udp && !op.udp_ok)
            break;
        if (!r.udp && r.op != clw::OP_TOKEN_REQ && r.op != clw::OP_TOKEN_VALIDATE_REQ &&
            !r.conn->authenticated) {
            reply(r, build_generic_ack(r.op, EACCES));
            return;
        }
        (this->*op.fn)(r);
        return;
    }
    if (!r.udp && o_.reply_ops.count(r.op) && r.conn->authenticated) {
        std::vector<uint8_t> m(32, 0);
        clw::put_reply_header(m.data(), r.op + 1);
        reply(r, m);
        return;
    }
    if (!r.udp && o_.ack_ops.count(r.op)) {
        reply(r, r.conn->authenticated ? build_generic_ack(r.op, 0)
                                       : build_generic_ack(r.op, EACCES));
        return;
    }
    if (!r.udp)
        reply(r, build_generic_ack(r.op, ENOSYS));
}

// One socket of type on fam's any-address at port (0: one the kernel
// picks); -1 with errno when it cannot be had. Reused (reuse) lets a
// forging socket (--spoof) bind the same UDP port on one address.
int Server::listener(int fam, int type, int port, bool reuse)
{
    int one = 1;
    sockaddr_storage ss{};
    socklen_t len;
    if (fam == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        len = sizeof *a;
    }
    int s = socket(fam, type, 0);
    if (s < 0)
        return -1;
    if (fam == AF_INET6)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (type == SOCK_DGRAM)
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (reuse || type == SOCK_STREAM)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listen(s, 64) != 0)) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// The UDP and TCP listeners of IPv4 and (without --ipv4-only) IPv6, all on
// one port: the given one, or with port 0 one the kernel gives the first
// and the others take too. When another program holds that number for one
// of the others, all are closed and a new number is tried, 20 times at
// most. What cannot be bound is printed; false then.
bool Server::open_listeners()
{
    const bool pick = o_.port == 0;
    std::vector<std::pair<int, int>> socks = {{AF_INET, SOCK_DGRAM}, {AF_INET, SOCK_STREAM}};
    if (!o_.ipv4_only)
        socks.insert(socks.end(), {{AF_INET6, SOCK_DGRAM}, {AF_INET6, SOCK_STREAM}});
    int port = o_.port, err = 0;
    auto fail = [&](std::pair<int, int> k) {
        fprintf(stderr, "cfgd_test_server: bind %s %s port %d: %s\n", k.first == AF_INET ? "IPv4" : "IPv6",
                k.second == SOCK_DGRAM ? "UDP" : "TCP", port, strerror(err));
        return false;
    };
    for (int attempt = 0; attempt < (pick ? 20 : 1); attempt++) {
        std::vector<int> got;
        port = o_.port;
        size_t i = 0;
        for (; i < socks.size(); i++) {
            int s = listener(socks[i].first, socks[i].second, port, !pick);
            if (s < 0)
                break;
            got.push_back(s);
            if (port == 0) {
                sockaddr_in a{};
                socklen_t len = sizeof a;
                getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
                port = ntohs(a.sin_port);
            }
        }
        err = errno;
        if (i == socks.size()) {
            for (size_t k = 0; k < got.size(); k++)
                (socks[k].second == SOCK_DGRAM ? udp_ : listen_).push_back(got[k]);
            port_ = port;
            return true;
        }
        for (int s : got)
            close(s);
        // Only a number another program took for the rest is tried anew.
        if (!pick || got.empty() || err != EADDRINUSE || attempt == 19)
            return fail(socks[i]);
    }
    return false;
}

void Server::read_udp(int fd)
{
    uint8_t buf[65536];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (gone())
        return;
    if (n < (ssize_t)(FRAME_HDR + clw::HDR_LEN))
        return;
    uint32_t blen = clw::get32(buf, 8);
    if (blen != (uint32_t)n - FRAME_HDR)
        return;
    Request r{buf + FRAME_HDR, blen, clw::get32(buf + FRAME_HDR, 0), clw::get32(buf + FRAME_HDR, 4),
              true, nullptr, from};
    // UDP replies go out from the socket the request came in on.
    size_t before = queue_.size();
    dispatch(r);
    for (size_t i = before; i < queue_.size(); i++)
        queue_[i].fd = fd;
}

bool Server::gone() const
{
    return !o_.gone_when.empty() && access(o_.gone_when.c_str(), F_OK) == 0;
}

void Server::read_conn(Conn &c)
{
    if (gone()) {
        close_conn(c.fd);
        return;
    }
    uint8_t buf[65536];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) {
        close_conn(c.fd);
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    if (o_.recv_pace_ms > 0)
        c.paused_until = now_ms() + o_.recv_pace_ms;
    while (c.in.size() >= FRAME_HDR) {
        uint32_t blen = clw::get32(c.in.data(), 8);
        if (blen > BODY_MAX || clw::get16(c.in.data(), 6) != 12) {
            close_conn(c.fd);
            return;
        }
        if (c.in.size() < FRAME_HDR + blen) {
            if (!c.partial_reported && c.in.size() >= PARTIAL_REPORT) {
                c.partial_reported = true;
                printf("partial op=%u have=%zu\n", clw::get32(c.in.data(), FRAME_HDR + 4),
                       c.in.size());
                fflush(stdout);
            }
            return;
        }
        c.partial_reported = false;
        std::vector<uint8_t> body(c.in.begin() + FRAME_HDR, c.in.begin() + FRAME_HDR + blen);
        c.in.erase(c.in.begin(), c.in.begin() + FRAME_HDR + blen);
        if (blen < clw::HDR_LEN)
            continue;
        Request r{body.data(), blen, clw::get32(body.data(), 0), clw::get32(body.data(), 4), false,
                  &c, c.peer};
        dispatch(r);
    }
}

void Server::close_conn(int fd)
{
    auto c = conns_.find(fd);
    if (c != conns_.end()) {
        printf("conn closed from=%s\n", addr_text(c->second.peer).c_str());
        release_locks(c->second, "connection closed");
    }
    close(fd);
    conns_.erase(fd);
    for (Reply &r : queue_)
        if (!r.udp && r.fd == fd)
            r.fd = -1;
}

void Server::flush_due()
{
    int64_t now = now_ms();
    std::vector<Reply> later;
    std::vector<int> to_close;
    std::set<int> held; // connections whose split reply still has its rest to send
    for (Reply &r : queue_) {
        if (r.due > now || (!r.udp && held.count(r.fd) != 0)) {
            if (!r.udp && r.wire)
                held.insert(r.fd);
            later.push_back(std::move(r));
            continue;
        }
        if (r.fd < 0)
            continue;
        std::vector<uint8_t> f = r.wire ? std::move(r.body) : frame(r.body);
        if (r.partial)
            f.resize(f.size() / 2);
        if (r.split) {
            // The rest goes out later as a reply of its own; what is
            // queued behind it for this connection waits for it.
            held.insert(r.fd);
            Reply rest = r;
            rest.split = false;
            rest.wire = true;
            rest.due = now + kSplitPauseMs;
            rest.body.assign(f.begin() + ptrdiff_t(f.size() / 2), f.end());
            f.resize(f.size() / 2);
            later.push_back(std::move(rest));
            r.close_after = false;
        }
        if (r.udp) {
            socklen_t tl = r.to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            sendto(r.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&r.to), tl);
        } else {
            size_t off = 0;
            while (off < f.size()) {
                ssize_t w = write(r.fd, f.data() + off, f.size() - off);
                if (w <= 0)
                    break;
                off += (size_t)w;
            }
            if (r.close_after)
                to_close.push_back(r.fd);
        }
    }
    queue_ = std::move(later);
    for (int fd : to_close)
        close_conn(fd);
}

int Server::run()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!open_listeners())
        return 1;
    printf("ready port=%d\n", port_);
    fflush(stdout);
    while (!stop_flag) {
        std::vector<pollfd> p;
        for (int fd : udp_)
            p.push_back({fd, POLLIN, 0});
        for (int fd : listen_)
            p.push_back({fd, POLLIN, 0});
        int64_t now = now_ms();
        int timeout = 1000;
        for (auto &c : conns_) {
            if (c.second.paused_until > now) {
                timeout = std::min<int64_t>(timeout, c.second.paused_until - now);
                continue;
            }
            p.push_back({c.first, POLLIN, 0});
        }
        for (int fd : relayed_)
            p.push_back({fd, POLLIN, 0});
        for (const Reply &r : queue_)
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(0, r.due - now_ms()));
        int n = poll(p.data(), p.size(), timeout);
        if (n > 0) {
            for (const pollfd &x : p) {
                if (!(x.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                bool is_udp = std::find(udp_.begin(), udp_.end(), x.fd) != udp_.end();
                bool is_listen = std::find(listen_.begin(), listen_.end(), x.fd) != listen_.end();
                auto rel = std::find(relayed_.begin(), relayed_.end(), x.fd);
                if (is_udp) {
                    read_udp(x.fd);
                } else if (is_listen) {
                    Conn c;
                    socklen_t pl = sizeof c.peer;
                    c.fd = accept(x.fd, reinterpret_cast<sockaddr *>(&c.peer), &pl);
                    if (c.fd >= 0)
                        conns_[c.fd] = c;
                } else if (rel != relayed_.end()) {
                    char b[4096];
                    if (read(x.fd, b, sizeof b) <= 0) {
                        close(x.fd);
                        relayed_.erase(rel);
                    }
                } else if (conns_.count(x.fd)) {
                    read_conn(conns_[x.fd]);
                }
            }
        }
        flush_due();
        fflush(stdout);
    }
    return 0;
}

bool parse_u32(const char *s, uint32_t *v)
{
    char *end;
    errno = 0;
    unsigned long x = strtoul(s, &end, 0);
    if (errno || *end || end == s || x > 0xffffffffUL)
        return false;
    *v = (uint32_t)x;
    return true;
}

} // namespace

bool parse_cfgd_options(int argc, char **argv, CfgdOptions *o, std::string *error)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    o->answer.node_name = host;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto need = [&](uint32_t *v) {
            if (i + 1 >= argc || !parse_u32(argv[i + 1], v)) {
                *error = "bad value for " + a;
                return false;
            }
            i++;
            return true;
        };
        auto text = [&](std::string *v) {
            if (i + 1 >= argc) {
                *error = "missing value for " + a;
                return false;
            }
            *v = argv[++i];
            return true;
        };
        uint32_t v = 0;
        std::string t;
        if (a == "--silent-when") {
            if (!text(&o->silent_when))
                return false;
        } else if (a == "--gone-when") {
            if (!text(&o->gone_when))
                return false;
        } else if (a == "--spoof") { // IPV4:PORT
            if (!text(&t))
                return false;
            size_t c = t.rfind(':');
            if (c == std::string::npos || !parse_u32(t.substr(c + 1).c_str(), &v) || v > 65535) {
                *error = "bad --spoof " + t;
                return false;
            }
            o->spoof_addr = t.substr(0, c);
            o->spoof_port = (int)v;
        } else if (a == "--silent") {
            o->silent = true;
        } else if (a == "--silent-udp") {
            o->silent_udp = true;
        } else if (a == "--ipv4-only") {
            o->ipv4_only = true;
        } else if (a == "--token-version-ack") {
            o->token_version_ack = true;
        } else if (a == "--port") {
            if (!need(&v))
                return false;
            o->port = (int)v;
        } else if (a == "--delay-ms") {
            if (!need(&v))
                return false;
            o->delay_ms = (int)v;
        } else if (a == "--delay-op") {
            if (!need(&v))
                return false;
            o->delay_ops.insert(v);
        } else if (a == "--ignore-op") {
            if (!need(&v))
                return false;
            o->ignore_ops.insert(v);
        } else if (a == "--partial-op") {
            if (!need(&v))
                return false;
            o->partial_ops.insert(v);
        } else if (a == "--split-op") {
            if (!need(&v))
                return false;
            o->split_ops.insert(v);
        } else if (a == "--ack-op") {
            if (!need(&v))
                return false;
            o->ack_ops.insert(v);
        } else if (a == "--reply-op") {
            if (!need(&v))
                return false;
            o->reply_ops.insert(v);
        } else if (a == "--dump-op") {
            if (!need(&v))
                return false;
            o->dump_ops.insert(v);
        } else if (a == "--op-error") { // OP:ERRNO
            if (!text(&t))
                return false;
            size_t c = t.find(':');
            uint32_t op, e;
            if (c == std::string::npos || !parse_u32(t.substr(0, c).c_str(), &op) ||
                !parse_u32(t.substr(c + 1).c_str(), &e)) {
                *error = "bad --op-error " + t;
                return false;
            }
            o->op_errors[op] = e;
        } else if (a == "--query-error") {
            if (!need(&o->query_error))
                return false;
        } else if (a == "--version-ack") {
            if (!need(&o->version_ack))
                return false;
        } else if (a == "--token-status") {
            if (!need(&o->token_status))
                return false;
        } else if (a == "--token-generic") {
            if (!need(&o->token_generic))
                return false;
        } else if (a == "--lock-file") {
            if (!text(&o->lock_file))
                return false;
        } else if (a == "--file-root") {
            if (!text(&o->files.root))
                return false;
        } else if (a == "--file-fault") {
            if (!text(&o->files.fault))
                return false;
        } else if (a == "--recv-pace-ms") {
            if (!need(&v))
                return false;
            o->recv_pace_ms = (int)v;
        } else if (a == "--release-reply") { // OS:FLOAT
            if (!text(&t))
                return false;
            size_t c = t.rfind(':');
            if (c == std::string::npos) {
                *error = "bad --release-reply " + t;
                return false;
            }
            o->release_reply = true;
            o->release_os = t.substr(0, c);
            o->release_float = strtof(t.substr(c + 1).c_str(), nullptr);
        } else if (a == "--service") { // NAME:VALUE
            if (!text(&t))
                return false;
            size_t c = t.rfind(':');
            if (c == std::string::npos || !parse_u32(t.substr(c + 1).c_str(), &v)) {
                *error = "bad --service " + t;
                return false;
            }
            o->services.push_back({t.substr(0, c), v});
        } else if (a == "--node") {
            if (!text(&o->answer.node_name))
                return false;
        } else if (a == "--cluster") {
            if (!text(&o->answer.cluster_name))
                return false;
        } else if (a == "--cluster-id") {
            if (!need(&o->answer.cluster_id))
                return false;
        } else if (a == "--config-version") {
            if (!need(&o->answer.config_version))
                return false;
        } else if (a == "--node-id") {
            if (!need(&o->answer.node_id))
                return false;
        } else if (a == "--status") {
            if (!need(&o->answer.status))
                return false;
        } else if (a == "--release") {
            if (!text(&o->answer.release))
                return false;
        } else if (a == "--member") { // NAME:ID:STATUS
            if (!text(&t))
                return false;
            size_t c1 = t.find(':'), c2 = t.rfind(':');
            QueryMember m;
            if (c1 == std::string::npos || c2 == c1 ||
                !parse_u32(t.substr(c1 + 1, c2 - c1 - 1).c_str(), &m.node_id) ||
                !parse_u32(t.substr(c2 + 1).c_str(), &m.status)) {
                *error = "bad --member " + t;
                return false;
            }
            m.name = t.substr(0, c1);
            o->answer.members.push_back(m);
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

int run_cfgd_server(const CfgdOptions &o)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Server s(o);
    return s.run();
}

} // namespace hmtest
