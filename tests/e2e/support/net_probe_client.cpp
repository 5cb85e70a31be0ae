#include "e2e/support/net_probe_client.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "config/daemon/cfgd_net.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

namespace hmtest {

namespace {

uint32_t ip4(const std::string &t)
{
    in_addr a{};
    inet_pton(AF_INET, t.c_str(), &a);
    return ntohl(a.s_addr);
}

} // namespace

std::vector<uint8_t> probe_request(uint32_t op, const std::string &host, uint32_t node_id,
                                   const std::vector<ProbeEntry> &entries, const ProbeRun &run)
{
    auto b = cfgd_request(op, NET_PROBE_FIXED, host, "root");
    hm_put_be32(&b[0], run.version);
    hm_put_be32(&b[32], node_id);
    hm_put_be32(&b[56], 1);
    hm_put_be32(&b[60], run.duration_s);
    hm_put_be32(&b[64], run.batch);
    hm_put_be32(&b[68], run.batch_wait_s);
    hm_put_be32(&b[72], run.probe_id);
    hm_put_be32(&b[40], uint32_t(b.size()));
    hm_put_be32(&b[44], uint32_t(entries.size()));
    for (const ProbeEntry &e : entries) {
        size_t at = b.size();
        b.resize(at + NET_PROBE_DEST_LEN, 0);
        hm_put_be32(&b[at], e.node);
        hm_put_be32(&b[at + 4], e.net);
        hm_put_be32(&b[at + 48], ip4(e.ip));
        hm_put_be32(&b[at + 52], ip4("255.255.255.0"));
        hm_put_be32(&b[at + 56], e.port);
    }
    hm_put_be32(&b[48], uint32_t(b.size()));
    hm_put_be32(&b[52], uint32_t(entries.size()));
    for (const ProbeEntry &e : entries) {
        size_t at = b.size();
        b.resize(at + NET_PROBE_SRC_LEN, 0);
        hm_put_be32(&b[at], e.node);
        hm_put_be32(&b[at + 4], e.net);
        hm_put_be32(&b[at + 12], ip4(e.ip));
        hm_put_be32(&b[at + 16], ip4("255.255.255.0"));
    }
    return b;
}

std::vector<ProbeAnswer> ask_all(TestCluster &c, int from, const std::vector<std::string> &addrs,
                                 const std::vector<std::vector<uint8_t>> &reqs, int ms)
{
    namespace cc = cfgd_client;
    const std::string path = c.node_dir(from) + "/probe_answers";
    const std::string host = c.hostname(from);
    int rc = c.run_in_node(
        from,
        [&] {
            std::vector<int> fds;
            for (const std::string &a : addrs) {
                int fd = cc::tcp_connect(a);
                if (fd < 0 || cc::authenticate(fd, host, "root") != 0)
                    return 1;
                fds.push_back(fd);
            }
            timespec t0, t1;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            for (size_t i = 0; i < fds.size(); i++)
                if (!cc::send_body(fds[i], reqs[i].data(), reqs[i].size()))
                    return 2;
            std::ofstream out(path, std::ios::binary);
            for (int fd : fds) {
                std::vector<uint8_t> r;
                cc::recv_body(fd, &r, ms);
                clock_gettime(CLOCK_MONOTONIC, &t1);
                uint32_t head[2] = {uint32_t((t1.tv_sec - t0.tv_sec) * 1000 +
                                             (t1.tv_nsec - t0.tv_nsec) / 1000000),
                                    uint32_t(r.size())};
                out.write(reinterpret_cast<const char *>(head), sizeof head);
                out.write(reinterpret_cast<const char *>(r.data()), std::streamsize(r.size()));
                close(fd);
            }
            return 0;
        },
        std::chrono::milliseconds(ms * 2) + std::chrono::seconds(30));
    std::vector<ProbeAnswer> out(addrs.size());
    if (rc != 0)
        return out;
    std::string b = slurp(path);
    unlink(path.c_str());
    size_t at = 0;
    for (ProbeAnswer &a : out) {
        if (at + 8 > b.size())
            break;
        uint32_t head[2];
        memcpy(head, b.data() + at, 8);
        if (at + 8 + head[1] > b.size())
            break;
        a.ms = head[0];
        a.reply.assign(b.begin() + long(at + 8), b.begin() + long(at + 8 + head[1]));
        at += 8 + head[1];
    }
    return out;
}

bool set_up_probing(TestCluster &c, int from, const std::vector<int> &nodes,
                    const std::vector<std::string> &control, const ProbeRun &run,
                    std::vector<ProbeEntry> *entries)
{
    for (size_t i = 0; i < nodes.size(); i++) {
        const uint32_t id = uint32_t(nodes[i] + 1);
        auto req = probe_request(NET_PROBE_SETUP_REQ, c.hostname(from), id, *entries, run);
        auto r = cfgd_client::ask_from(c, from, control[i], req);
        if (r.size() != req.size() || reply_word(r, 4) != NET_PROBE_SETUP_ACK)
            return false;
        const uint32_t dests = reply_word(r, 40);
        for (size_t e = 0; e < entries->size(); e++)
            if ((*entries)[e].node == id)
                (*entries)[e].port = reply_word(r, dests + e * NET_PROBE_DEST_LEN + 56);
    }
    return true;
}

std::vector<ProbeAnswer> probe_all(TestCluster &c, int from, const std::vector<int> &nodes,
                                   const std::vector<std::string> &control, const ProbeRun &run,
                                   const std::vector<ProbeEntry> &entries)
{
    std::vector<std::vector<uint8_t>> reqs;
    for (int n : nodes)
        reqs.push_back(probe_request(NET_PROBE_REQ, c.hostname(from), uint32_t(n + 1), entries, run));
    return ask_all(c, from, control, reqs, int(run.duration_s) * 1000 + 30000);
}

std::set<ProbePair> probe_pairs(const std::vector<uint8_t> &npa)
{
    std::set<ProbePair> p;
    if (npa.size() < NET_PROBE_NPA_FIXED || reply_word(npa, 4) != NET_PROBE_ACK)
        return p;
    const uint32_t n = reply_word(npa, 36);
    for (uint32_t i = 0; i < n && NET_PROBE_NPA_FIXED + NET_PROBE_MSG_LEN * (i + 1) <= npa.size(); i++) {
        size_t at = NET_PROBE_NPA_FIXED + NET_PROBE_MSG_LEN * i;
        p.insert({reply_word(npa, at + 8), reply_word(npa, at + 12), reply_word(npa, at + 24),
                  reply_word(npa, at + 28)});
    }
    return p;
}

} // namespace hmtest
