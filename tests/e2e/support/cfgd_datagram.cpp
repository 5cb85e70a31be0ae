#include "e2e/support/cfgd_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "e2e/support/harness.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

namespace hmtest {

namespace {

// A text's room in a request: its terminator, rounded to words.
size_t room(const std::string &t) { return (t.size() + 4) & ~size_t(3); }

} // namespace

uint32_t reply_word(const std::vector<uint8_t> &r, size_t off) { return hm_get_be32(r.data() + off); }

std::string reply_text_at(const std::vector<uint8_t> &r, size_t off)
{
    if (off >= r.size())
        return "<outside>";
    const char *t = reinterpret_cast<const char *>(r.data() + off);
    return std::string(t, strnlen(t, r.size() - off));
}

std::string reply_text_of(const std::vector<uint8_t> &r, size_t off_word)
{
    if (off_word + 4 > r.size())
        return "<outside>";
    return reply_text_at(r, reply_word(r, off_word));
}

std::vector<uint8_t> cfgd_request(uint32_t op, uint32_t fixed, const std::string &host,
                                  const std::string &user)
{
    const uint32_t uo = fixed + uint32_t(room(host));
    std::vector<uint8_t> b(uo + room(user), 0);
    hm_put_be32(b.data(), 33);
    hm_put_be32(b.data() + 4, op);
    hm_put_be32(b.data() + 8, fixed);
    hm_put_be32(b.data() + 12, uint32_t(host.size() + 1));
    memcpy(b.data() + fixed, host.c_str(), host.size() + 1);
    hm_put_be32(b.data() + 16, uo);
    hm_put_be32(b.data() + 20, uint32_t(user.size() + 1));
    memcpy(b.data() + uo, user.c_str(), user.size() + 1);
    hm_put_be32(b.data() + 24, 5);
    hm_put_be32(b.data() + 28, 33);
    return b;
}

std::vector<uint8_t> cfgd_query(const std::string &host, const std::string &hint, const std::string &probe)
{
    std::vector<uint8_t> q = cfgd_request(CL_QUERY_REQ, 56, host, "root");
    if (!hint.empty()) {
        uint16_t at = uint16_t(q.size());
        hm_put_be16(q.data() + 52, at);
        q.resize(at + 8 + room(hint), 0);
        hm_put_be16(q.data() + at, 0);
        hm_put_be16(q.data() + at + 2, 1);
        hm_put_be16(q.data() + at + 4, uint16_t(at + 8));
        hm_put_be16(q.data() + at + 6, uint16_t(hint.size() + 1));
        memcpy(q.data() + at + 8, hint.c_str(), hint.size() + 1);
    }
    if (!probe.empty()) {
        uint16_t at = uint16_t(q.size());
        q.resize(at + room(probe), 0);
        memcpy(q.data() + at, probe.c_str(), probe.size() + 1);
        hm_put_be16(q.data() + 48, at);
    }
    return q;
}

std::vector<uint8_t> cfgd_frame(const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> f(12 + body.size());
    const uint8_t hdr[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};
    memcpy(f.data(), hdr, 8);
    hm_put_be32(f.data() + 8, uint32_t(body.size()));
    memcpy(f.data() + 12, body.data(), body.size());
    return f;
}

std::vector<uint8_t> cfgd_datagram(const std::string &addr, const std::vector<uint8_t> &body, int ms)
{
    std::vector<uint8_t> f = cfgd_frame(body), out;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(TestCluster::kCfgPort);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return out;
    sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n > 12)
            out.assign(buf.begin() + 12, buf.begin() + n);
    }
    close(s);
    return out;
}

} // namespace hmtest
