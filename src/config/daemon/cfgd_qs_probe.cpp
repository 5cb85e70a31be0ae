// The quorum-server probe (QS_PROBE_REQ, op 62): can this node reach the
// quorum server, and do both of its addresses lead to the same server?
//
// For each address (one or two, numeric IPv4 or IPv6) the daemon connects
// to TCP port 1238, sends a version request in the server's text protocol
// and reads the reply up to its "@":
//
//   request  one element a line: "op=", "versn", "|;", "reqN=", <n>,
//            "|;", "versn=", <QM version>, "|;", "qs_smart_logic=", "ok",
//            "|;", then "@"
//   reply    tokens split at "=", "|" and newlines: op rply ; repN <n> ;
//            stat <status> ; [qsid <id> ;] [qs_smart_logic <value> ;]
//
// QM version 4 with two addresses (the reply must carry the server's
// identity), 2 with one. The request number is process-wide and grows by
// one per request. Each address gets the total time-out divided by the
// number of addresses; the connection is closed on every path. The
// answer is one GENERIC_ACK: 0, 126 (no smart logic), or the first
// failure (22 for an address that does not resolve, 95 for two servers).
// The daemon's loop waits meanwhile: the total time-out is at most
// QS_PROBE_TIMEOUT_MAX_S.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman.h"

#define QSLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

uint32_t cf_qs_req_num = 1;

namespace {

constexpr int QS_PORT = 1238;

// One connection of a probe.
struct qs_conn {
    std::string addr_text;
    int fd = -1;
    std::string buf; // what arrived before "@"
    ~qs_conn() { qs_close_conn(); }
    void qs_close_conn()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The reply reader: tokens of the text, walked forward.
struct qc_reader {
    std::vector<std::string> tokens;
    size_t at = 0;

    explicit qc_reader(const char *text)
    {
        std::string t;
        for (const char *p = text; *p != '\0'; p++) {
            if (*p == '=' || *p == '|' || *p == '\n') {
                if (!t.empty())
                    tokens.push_back(t);
                t.clear();
            } else {
                t += *p;
            }
        }
        if (!t.empty())
            tokens.push_back(t);
    }
    bool qc_get_token(std::string *out)
    {
        if (at >= tokens.size()) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 1,
                  "Error parsing message from quorum server: missing line terminator\n");
            return false;
        }
        *out = tokens[at++];
        QSLOG(CL_LOG_ACTION, 4, "qc_get_token: token:%s\n", out->c_str());
        return true;
    }
    bool qc_skip_past_line_terminator()
    {
        while (at < tokens.size())
            if (tokens[at++] == ";")
                return true;
        QSLOG(CL_LOG_EXTERNAL_ERROR, 1,
              "Error parsing message from quorum server: missing line terminator\n");
        return false;
    }
    // The value of keyword, which must be the next token: true with *value.
    bool qc_get_keyword_value(const char *keyword, std::string *value)
    {
        std::string k;
        if (!qc_get_token(&k))
            return false;
        if (k != keyword) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 1,
                  "Error parsing message from quorum server: unexpected keyword: %s, expected: "
                  "%s\n",
                  k.c_str(), keyword);
            return false;
        }
        if (at >= tokens.size()) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 1,
                  "Error parsing message from quorum server: no value for %s\n", keyword);
            return false;
        }
        *value = tokens[at++];
        return qc_skip_past_line_terminator();
    }
    bool qc_get_qsid_value(std::string *qsid)
    {
        if (!qc_get_keyword_value("qsid", qsid))
            return false;
        QSLOG(CL_LOG_ACTION, 3, "Received QSID : %s.\n", qsid->c_str());
        return true;
    }
};

int elapsed_us(const tsb &start, uint64_t *us)
{
    tsb now;
    int rc = cl_kepd_query_current_time(&now);
    if (rc != 0)
        return rc;
    *us = (now.tsb_low - start.tsb_low) * 1000000ULL / uint64_t(get_hz());
    return 0;
}

int socket_setup(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        int e = errno;
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to set non-blocking on fd %d: %s\n", fd,
              strerror(e));
        return e;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        int e = errno;
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to set close-on-exec on fd %d: %s\n", fd,
              strerror(e));
        return e;
    }
    return 0;
}

int qs_connect(qs_conn *c, const sockaddr *addr, socklen_t len, uint32_t timeout_s)
{
    QSLOG(CL_LOG_ACTION, 4, "qs_connect: request to connect to: ipaddr=%s port=%d\n",
          c->addr_text.c_str(), QS_PORT);
    int fd = socket(addr->sa_family, SOCK_STREAM, 0);
    if (fd < 0) {
        int e = errno;
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to allocate a socket: %s (1)\n", strerror(e));
        return e;
    }
    int e = socket_setup(fd);
    if (e != 0) {
        close(fd);
        return e;
    }
    int stage = 0;
    if (connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            e = errno;
            stage = 5;
        } else {
            pollfd p = {fd, POLLOUT, 0};
            int n;
            do {
                n = poll(&p, 1, int(timeout_s) * 1000);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                e = errno;
                stage = 2;
            } else if (n == 0) {
                e = ETIMEDOUT;
                stage = 3;
            } else if (connect(fd, addr, len) != 0 && errno != EISCONN) {
                e = errno;
                stage = 4;
            }
        }
    }
    if (stage != 0) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 2,
              "Unable to connect to quorum server at IP address %s and port %d. %s. (%d)\n",
              c->addr_text.c_str(), QS_PORT, strerror(e), stage);
        close(fd);
        return e;
    }
    c->fd = fd;
    QSLOG(CL_LOG_ACTION, 2, "connected to quorum server %s at port %d fd %d\n",
          c->addr_text.c_str(), QS_PORT, fd);
    return 0;
}

// Writes the whole text within the time-out: 0 or an errno value.
int send_client_version(qs_conn *c, uint32_t reqn, int qm, uint32_t timeout_s)
{
    QSLOG(CL_LOG_ACTION, 5, "QM version being used is %d\n", qm);
    QSLOG(CL_LOG_ACTION, 5, "QM smart logic feature test %s%s\n", "qs_smart_logic", "=");
    QSLOG(CL_LOG_ACTION, 5, "QM smart logic feature value set to: %s\n", "ok");
    const std::string text = qs_version_request(reqn, qm);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(c->fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {c->fd, POLLOUT, 0};
            if (poll(&p, 1, int(timeout_s) * 1000) > 0)
                continue;
            return ETIMEDOUT;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

// Reads what has arrived: 0 with the text before "@" in c->buf, EAGAIN
// when more is needed, or the result of the table.
int qs_recv(qs_conn *c)
{
    for (;;) {
        if (c->buf.size() >= QS_RECV_BUF - 1) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 1, "qs_recv: receive buffer too small\n");
            return ENOBUFS;
        }
        char chunk[QS_RECV_BUF];
        size_t room = QS_RECV_BUF - 1 - c->buf.size();
        ssize_t n = recv(c->fd, chunk, room, 0);
        if (n > 0) {
            const char *at = static_cast<const char *>(memchr(chunk, '@', size_t(n)));
            if (at != nullptr) {
                c->buf.append(chunk, size_t(at - chunk));
                QSLOG(CL_LOG_ACTION, 4, "qs_recv: Received the entire message\n");
                return 0;
            }
            c->buf.append(chunk, size_t(n));
            continue;
        }
        if (n == 0) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 1,
                  "Failed to receive quorum server message. Closing down connection to %s for "
                  "port %d.\n",
                  c->addr_text.c_str(), QS_PORT);
            return ECONNRESET;
        }
        if (errno == EINTR)
            continue;
        int e = errno;
        QSLOG(CL_LOG_ACTION, e == EAGAIN ? 5 : 1, "qs_recv: read error: ferror rtn = %d errno = %d\n",
              1, e);
        return e;
    }
}

} // namespace

std::string qs_version_request(uint32_t reqn, int qm)
{
    const std::string lines[] = {"op=",    "versn", "|;", "reqN=",           std::to_string(reqn),
                                 "|;",     "versn=", std::to_string(qm), "|;", "qs_smart_logic=",
                                 "ok",     "|;"};
    std::string t;
    for (const std::string &l : lines)
        t += l + "\n";
    return t + "@";
}

int qs_parse_version_reply(const char *text, const char *server, uint32_t reqn, int qm,
                           std::string *qsid)
{
    qsid->clear();
    const bool smart = strstr(text, "qs_smart_logic") != nullptr;
    qc_reader r(text);
    std::string v;
    if (!r.qc_get_keyword_value("op", &v)) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid message from quorum server at %s, unknown %s.\n",
              server, "op");
        return EBADMSG;
    }
    if (v != "rply") {
        QSLOG(CL_LOG_INTERNAL_ERROR, 0, "Un-supported message: %s,  from quorum server at %s\n",
              v.c_str(), server);
        return EBADMSG;
    }
    if (!r.qc_get_keyword_value("repN", &v)) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid reply message from quorum server at %s, unknown %s\n",
              server, "repN");
        return EBADMSG;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long got = strtoul(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || got != reqn) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "qc_parse_msg_reply: reply(%d) without request(%d).\n",
              (int)got, (int)reqn);
        return EBADMSG;
    }
    if (!r.qc_get_keyword_value("stat", &v)) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid reply message from quorum server at %s, unknown %s\n",
              server, "stat");
        return EBADMSG;
    }
    int result;
    if (v == "ok") {
        result = 0;
        if (qm >= 3 && !r.qc_get_qsid_value(qsid)) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0,
                  "Invalid reply message from quorum server at %s, unknown %s\n", server, "qsid");
            return EBADMSG;
        }
    } else if (v == "access_denied") {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Version reply error from quorum server at %s: %s.\n",
              server, v.c_str());
        result = EACCES;
    } else if (v == "unsupported_version" || v == "unsupported_version2") {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0,
              qm == 2 ? "Configured quorum server version is not supported\n"
                      : "Cluster is configured with quorum server multiple IP addresses. Verify "
                        "that quourm server version supports multiple IP addresses.\n");
        result = ENOTTY;
    } else {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0,
              "Version reply error from quorum server at %s: %s. Client version: %d\n", server,
              v.c_str(), 4);
        return EBADMSG;
    }
    if (smart) {
        if (!r.qc_get_keyword_value("qs_smart_logic", &v)) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0,
                  "Invalid reply message from quorum server at %s, unknown %s \n", server,
                  "qs_smart_logic");
            return EBADMSG;
        }
        if (v == "true")
            QSLOG(CL_LOG_ACTION, 2, "Quorum server %s supports smart logic and its value is %s\n",
                  server, v.c_str());
        return result;
    }
    return result == 0 ? CF_ACK_NOTE_ERRNO : result;
}

int qs_probe_private(const sockaddr *addr, socklen_t addr_len, uint32_t timeout_s,
                     std::string *qsid, int qm)
{
    qs_conn c;
    char text[HM_ADDR_TEXT_MIN] = {};
    hm_addr_ntop(addr, addr_len, text, sizeof text);
    c.addr_text = text;
    int rc = qs_connect(&c, addr, addr_len, timeout_s);
    if (rc != 0) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 2, "Unable to connect to quorum server %s. %s.\n", text,
              strerror(rc));
        return rc;
    }
    const uint32_t reqn = cf_qs_req_num++;
    rc = send_client_version(&c, reqn, qm, timeout_s);
    if (rc != 0)
        return rc;
    tsb start;
    rc = cl_kepd_query_current_time(&start);
    if (rc != 0) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time since boot: %s\n", strerror(rc));
        return rc;
    }
    const uint64_t limit_us = uint64_t(timeout_s) * 1000000ULL;
    for (;;) {
        uint64_t spent = 0;
        rc = elapsed_us(start, &spent);
        if (rc != 0) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time since boot: %s\n", strerror(rc));
            return rc;
        }
        const uint64_t left = spent < limit_us ? limit_us - spent : 0;
        pollfd p = {c.fd, POLLIN, 0};
        timespec ts = {time_t(left / 1000000ULL), long(left % 1000000ULL) * 1000};
        int n = ppoll(&p, 1, &ts, nullptr);
        if (n < 0 && errno == EINTR) {
            QSLOG(CL_LOG_ACTION, 3, "Interrupted during select. Retrying.\n");
            continue;
        }
        if (n < 0) {
            int e = errno;
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to select: %s\n", strerror(e));
            return e;
        }
        if (n == 0) {
            QSLOG(CL_LOG_ACTION, 3, "Ran out of time\n");
            return ETIMEDOUT;
        }
        rc = qs_recv(&c);
        if (rc == EAGAIN)
            continue;
        if (rc != 0)
            return rc;
        return qs_parse_version_reply(c.buf.c_str(), text, reqn, qm, qsid);
    }
}

int cfgd_qs_probe_req_read(const void *msg, uint32_t len, cfgd_qs_probe_req *out)
{
    *out = cfgd_qs_probe_req{};
    cl_req r = cl_req_of(msg, len);
    uint32_t version = 0, word36 = 0;
    if (!cl_req_u32(&r, 0, &version) || !cl_req_u32(&r, 32, &out->timeout_s) ||
        !cl_req_u32(&r, 36, &word36)) {
        out->why = "the fixed part is missing";
        return EINVAL;
    }
    if (out->timeout_s < 1 || out->timeout_s > QS_PROBE_TIMEOUT_MAX_S) {
        out->why = "a time-out outside 1 to 300 seconds";
        return EINVAL;
    }
    if (version < QS_PROBE_TEXT_VERSION) {
        in_addr a;
        a.s_addr = htonl(word36);
        char text[INET_ADDRSTRLEN];
        hm_inet_ntop(AF_INET, &a, text, sizeof text);
        out->addrs.push_back(text);
        return 0;
    }
    const char *text = nullptr;
    uint32_t n = 0;
    if (!cl_req_cstr(&r, word36, &text, &n)) {
        out->why = "the address text does not end inside the message";
        return EINVAL;
    }
    if (n > QS_PROBE_TEXT_MAX) {
        out->why = "an address text over 91 characters";
        return EINVAL;
    }
    std::string t(text, n), a;
    for (size_t i = 0; i <= t.size(); i++) {
        if (i == t.size() || t[i] == '|') {
            if (!a.empty())
                out->addrs.push_back(a);
            a.clear();
        } else {
            a += t[i];
        }
    }
    const char *why = nullptr;
    if (out->addrs.empty())
        why = "no quorum server address";
    else if (out->addrs.size() > QS_PROBE_ADDRS_MAX)
        why = "more than two quorum server addresses";
    for (const std::string &x : out->addrs)
        if (x.size() > QS_PROBE_ADDR_MAX)
            why = "a quorum server address over 45 characters";
    if (why != nullptr) {
        out->addrs.clear();
        out->why = why;
        return EINVAL;
    }
    return 0;
}

void qs_probe(cl_session *s, void *msg, uint32_t len)
{
    QSLOG(CL_LOG_ACTION, 2, "Received a quorum server probe request from node %s \n", s->hostname);
    cfgd_qs_probe_req req;
    uint32_t result = 0;
    if (cfgd_qs_probe_req_read(msg, len, &req) != 0) {
        QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed quorum server probe from %s (%u bytes): %s.\n",
              s->hostname, len, req.why);
        result = EINVAL;
    } else {
        for (const std::string &a : req.addrs)
            QSLOG(CL_LOG_ACTION, 3, "QS IP %s is received for probing\n", a.c_str());
        const uint32_t per = req.timeout_s / uint32_t(req.addrs.size());
        const int qm = req.addrs.size() == 2 ? 4 : 2;
        bool last_note = false;
        std::vector<std::string> qsids(req.addrs.size());
        for (size_t i = 0; i < req.addrs.size(); i++) {
            addrinfo *res = nullptr;
            int g = hm_getaddrinfo(req.addrs[i].c_str(), QS_PROBE_PORT, AF_UNSPEC, AI_NUMERICHOST,
                                   SOCK_STREAM, &res);
            if (g != 0 || res == nullptr) {
                QSLOG(CL_LOG_ACTION, 0,
                      "Unable to resolve the Quorum Server IP address %s.Error: %s .\n",
                      req.addrs[i].c_str(), g == EAI_SYSTEM ? strerror(errno) : gai_strerror(g));
                result = EINVAL;
                continue;
            }
            int r = qs_probe_private(res->ai_addr, res->ai_addrlen, per, &qsids[i], qm);
            freeaddrinfo(res);
            last_note = r == CF_ACK_NOTE_ERRNO;
            if (r != 0 && r != CF_ACK_NOTE_ERRNO && result == 0)
                result = uint32_t(r);
        }
        if (result == 0 && req.addrs.size() == 2 && qsids[0] != qsids[1]) {
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "The quorum server IP addresses %s and ",
                  req.addrs[0].c_str());
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "%s must connect to same quorum server.\n",
                  req.addrs[1].c_str());
            QSLOG(CL_LOG_EXTERNAL_ERROR, 0, "But, they are connecting to different quorum servers.");
            result = EOPNOTSUPP;
        }
        if (result != 0)
            QSLOG(CL_LOG_ACTION, 0, "Quorum server probe is unsuccessful.\n");
        else if (last_note)
            result = CF_ACK_NOTE_ERRNO;
    }
    QSLOG(CL_LOG_EXTERNAL_ERROR, 3, "Quorum server probe status : %d is sent\n", (int)result);
    if (cl_cproto_generic_ack(s, QS_PROBE_REQ, result) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}
