// The polling-target probe (IP_MON_PROBE_REQ, op 75, reply op 76):
// whether each polling target of a subnet answers ICMP echo requests sent
// from this node's own address on that subnet.
//
//   request 0 msg_hdr (version 24 or later) | 32/36 IPv4 records | 40/44
//           IPv6 records (offset, signed count; 0 or less: none)
//   IPv4 record (16) 0 subnet | 4 source | 8 target | 12 result
//   IPv6 record (52) 0 prefix | 16 source | 32 target | 48 result
//
// Each target gets up to IP_MON_ATTEMPTS attempts of one echo request and
// a one-second wait for one packet; the result word ends at 2 (answered),
// 1 (an attempt failed or read another packet) or the request's value
// when every wait timed out. The reply is the request with op 76. The
// daemon serves nothing else meanwhile: a silent target costs 15 seconds,
// so a request carries at most IP_MON_TARGETS_MAX targets in all.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_net.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_icmp.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"

#define MLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

const char payload[] = IP_MON_PAYLOAD; // 13 bytes with the NUL

struct icmp_socket {
    int fd = -1;
    ~icmp_socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Waits at most a second for the socket: 1 readable, 0 timed out, -1
// failed.
int wait_readable(int fd)
{
    if (fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    timeval tv = {1, 0};
    return hm_select(fd + 1, &r, nullptr, nullptr, &tv);
}

// One attempt from source to target (texts) of family ipv6; the result
// word at result. See ip_mon_target_probe_private.
int attempt(int ipv6, const std::string &src, const std::string &tgt, uint8_t *result)
{
    icmp_socket s;
    s.fd = cl_icmp_setup(ipv6, src.c_str(), nullptr);
    if (s.fd < 0) {
        MLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to create socket for pinging %s, bound to %s: %s\n",
             tgt.c_str(), src.c_str(), strerror(errno));
        hm_put_be32(result, IP_MON_RESULT_FAILED);
        return -1;
    }
    MLOG(CL_LOG_ACTION, 3, "Validating ICMP communication from %s to %s\n", src.c_str(),
         tgt.c_str());
    MLOG(CL_LOG_ACTION, ipv6 ? 0 : 4, "Sending ICMP ECHO from %s to %s\n", src.c_str(),
         tgt.c_str());
    if (cl_icmp_send(s.fd, ipv6, tgt.c_str(), payload, sizeof payload, nullptr) <= 0) {
        MLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send ICMP ECHO to %s from %s: %s\n", tgt.c_str(),
             src.c_str(), strerror(errno));
        hm_put_be32(result, IP_MON_RESULT_FAILED);
        return -1;
    }
    int w = wait_readable(s.fd);
    if (w < 0)
        MLOG(CL_LOG_EXTERNAL_ERROR, 0,
             ipv6 ? "select failed to wait for polling target probe messages: %s\n"
                  : "Failed to wait for polling target probe messages: %s\n",
             strerror(errno));
    if (w <= 0)
        return -1;
    char from[CL_ICMP_ADDR_TEXT] = {};
    char data[sizeof payload + 1] = {};
    int reply = 0;
    int n = cl_icmp_recv(s.fd, ipv6, from, &reply, data, sizeof payload, nullptr);
    if (n < 0) {
        MLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error receiving ICMP packet on %s: %s\n", src.c_str(),
             strerror(errno));
        hm_put_be32(result, IP_MON_RESULT_FAILED);
        return -1;
    }
    if (n > 0 && reply)
        MLOG(CL_LOG_ACTION, 5, "Received ICMP message: data %s (%s), from %s (%s), reply %d\n",
             data, payload, from, tgt.c_str(), reply);
    if (n > 0 && reply && memcmp(data, payload, sizeof payload) == 0 && tgt == from) {
        MLOG(CL_LOG_ACTION, ipv6 ? 4 : 3, "Received response from %s on %s\n", tgt.c_str(),
             src.c_str());
        hm_put_be32(result, IP_MON_RESULT_REACHED);
        return 0;
    }
    MLOG(CL_LOG_ACTION, ipv6 ? 0 : 3, "No response from %s on %s\n", tgt.c_str(), src.c_str());
    hm_put_be32(result, IP_MON_RESULT_FAILED);
    return -1;
}

std::string addr_text(int af, const uint8_t *addr)
{
    char buf[INET6_ADDRSTRLEN] = {};
    return hm_inet_ntop(af, addr, buf, sizeof buf) ? buf : "";
}

// The table at word off_word (offset) and off_word + 4 (signed count) of
// records of size rec_len: false when it leaves the message.
bool read_table(const cl_req *r, uint32_t off_word, uint32_t rec_len, std::vector<uint32_t> *out)
{
    uint32_t off = 0, count = 0;
    cl_req_u32(r, off_word, &off);
    cl_req_u32(r, off_word + 4, &count);
    if (int32_t(count) <= 0)
        return true;
    if (count > IP_MON_TARGETS_MAX || off < IP_MON_FIXED || !cl_req_fits(r, off, uint64_t(count) * rec_len))
        return false;
    for (uint32_t i = 0; i < count; i++)
        out->push_back(off + i * rec_len);
    return true;
}

} // namespace

int cfgd_ip_mon_req_read(const void *msg, uint32_t len, cfgd_ip_mon_req *out)
{
    *out = cfgd_ip_mon_req{};
    cl_req r = cl_req_of(msg, len);
    uint32_t version = 0;
    if (!cl_req_u32(&r, 0, &version) || !cl_req_fits(&r, 0, IP_MON_FIXED)) {
        out->why = "the fixed part is missing";
        return EINVAL;
    }
    if (version < IP_MONITOR_CONFIG_VERSION) {
        out->why = "a message version below 24";
        return EINVAL;
    }
    if (!read_table(&r, 32, IP_MON_TARGET_LEN, &out->targets4) ||
        !read_table(&r, 40, IP_MON_TARGET6_LEN, &out->targets6)) {
        out->targets4.clear();
        out->targets6.clear();
        out->why = "a target table leaves the message or holds more than 64 targets";
        return EINVAL;
    }
    if (out->targets4.size() + out->targets6.size() > IP_MON_TARGETS_MAX) {
        out->targets4.clear();
        out->targets6.clear();
        out->why = "more than 64 targets";
        return EINVAL;
    }
    return 0;
}

int ip_mon_target_probe_private(uint8_t *rec)
{
    return attempt(0, addr_text(AF_INET, rec + 4), addr_text(AF_INET, rec + 8), rec + 12);
}

int ip_mon_target6_probe_private(uint8_t *rec)
{
    return attempt(1, addr_text(AF_INET6, rec + 16), addr_text(AF_INET6, rec + 32), rec + 48);
}

void ip_mon_probe(cl_session *s, void *msg, uint32_t len)
{
    MLOG(CL_LOG_ACTION, 1, "Received a polling target probe request from node %s\n", s->hostname);
    cfgd_ip_mon_req req;
    if (cfgd_ip_mon_req_read(msg, len, &req) != 0) {
        MLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed polling target probe from %s (%u bytes): %s.\n",
             s->hostname, len, req.why);
        if (cl_cproto_generic_ack(s, IP_MON_PROBE_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_msg_tcp_send");
        return;
    }
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    std::vector<uint8_t> reply(m, m + len);
    if (!req.targets4.empty()) {
        MLOG(CL_LOG_ACTION, 2, "Probing IPv4 polling targets\n");
        for (uint32_t off : req.targets4)
            for (int i = 0; i < IP_MON_ATTEMPTS; i++)
                if (ip_mon_target_probe_private(reply.data() + off) == 0)
                    break;
    }
    if (!req.targets6.empty()) {
        MLOG(CL_LOG_ACTION, 2, "Probing IPv6 polling targets\n");
        for (uint32_t off : req.targets6)
            for (int i = 0; i < IP_MON_ATTEMPTS; i++)
                if (ip_mon_target6_probe_private(reply.data() + off) == 0)
                    break;
    }
    MLOG(CL_LOG_ACTION, 1, "Sending polling target probe response to node %s\n", s->hostname);
    hm_put_be32(reply.data() + 4, IP_MON_PROBE_ACK);
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0) {
        MLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send polling target probe reply message: %s",
             strerror(errno));
        cfgd_reply_failed(s, "cl_msg_tcp_send");
    }
}
