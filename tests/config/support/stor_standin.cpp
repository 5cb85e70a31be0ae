// The storage stand-in (stor_standin.h).
#include "config/support/stor_standin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"

namespace hmtest {

namespace {

const uint8_t kFrameHdr[8] = {0x9A, 0x72, 0x36, 1, 0xCB, 0x61, 0, 12};

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void write_all(int fd, const uint8_t *p, size_t n)
{
    size_t off = 0;
    while (off < n) {
        ssize_t w = send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                poll(&pf, 1, 1000);
                continue;
            }
            return;
        }
        off += size_t(w);
    }
}

} // namespace

struct StorStandin::Conn {
    int fd = -1;
    StorNode *node = nullptr;
    std::vector<uint8_t> in;
    std::vector<uint8_t> reply;
    int64_t due = -1; // when the held reply goes out
    bool closed = false;
};

StorStandin::StorStandin()
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    transport_ = {this, open_primary, open_extra, close_extra, close_primary};
    thread_ = std::thread([this] { serve(); });
}

StorStandin::~StorStandin()
{
    if (installed_)
        cf_set_storage_transport_for_test(nullptr);
    stop_ = true;
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (auto &c : conns_)
        if (c->fd >= 0)
            close(c->fd);
    close(wake_[0]);
    close(wake_[1]);
}

StorNode &StorStandin::node(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    auto &p = nodes_[name];
    if (!p)
        p = std::make_unique<StorNode>();
    return *p;
}

cf_diskd StorStandin::disk(const char *dev, const char *ssn, const char *id, uint32_t flags)
{
    cf_diskd d{};
    strncpy(d.dev_file, dev, sizeof d.dev_file - 1);
    strncpy(d.ssn, ssn, sizeof d.ssn - 1);
    strncpy(d.id, id, sizeof d.id - 1);
    strcpy(d.intf_type, "scsi");
    strcpy(d.hw_path, "0/0/1");
    d.flags = htonl(flags);
    return d;
}

void StorStandin::install()
{
    cf_set_storage_transport_for_test(&transport_);
    installed_ = true;
}

int StorStandin::open(const cf_node *n, bool primary, int *fd)
{
    StorNode *sn;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = nodes_.find(n->node.node_name);
        if (it == nodes_.end())
            return ECONNREFUSED;
        sn = it->second.get();
    }
    if (!primary && sn->refuse_extra)
        return ECONNREFUSED;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return errno;
    if (cl_msg_tcp_post_accept(sv[0], nullptr) != 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        return e != 0 ? e : EIO;
    }
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    auto c = std::make_unique<Conn>();
    c->fd = sv[1];
    c->node = sn;
    int now = ++sn->conns;
    int seen = sn->max_conns.load();
    while (now > seen && !sn->max_conns.compare_exchange_weak(seen, now)) {
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(std::move(c));
    }
    (void)!write(wake_[1], "x", 1);
    *fd = sv[0];
    return 0;
}

int StorStandin::open_primary(void *ctx, cl_com_handle *, const cf_node *n, cl_com_handle **nh, int *fd, cl_clogh *)
{
    *nh = nullptr;
    return static_cast<StorStandin *>(ctx)->open(n, true, fd);
}

int StorStandin::open_extra(void *ctx, cl_com_handle *, const cf_node *n, int *fd, cl_clogh *)
{
    return static_cast<StorStandin *>(ctx)->open(n, false, fd);
}

void StorStandin::close_extra(void *, cl_com_handle *, int fd, cl_clogh *)
{
    cl_msg_close(fd);
}

void StorStandin::close_primary(void *, cl_com_handle *, int fd, int, cl_clogh *)
{
    cl_msg_close(fd);
}

std::vector<uint8_t> StorStandin::answer(StorNode &sn, const std::vector<uint8_t> &req, int *delay_ms)
{
    std::vector<uint8_t> r;
    *delay_ms = 0;
    if (req.size() < 44)
        return r;
    uint32_t op = hm_get_be32(req.data() + 4), off = hm_get_be32(req.data() + 32), n = hm_get_be32(req.data() + 36);
    std::lock_guard<std::mutex> g(sn.m);
    if (op == DISK_QUERY_REQ) {
        std::vector<cf_diskd> out;
        if (n == 0) {
            sn.scans++;
            if (sn.silent_scan)
                return r;
            out = sn.disks;
        } else {
            sn.disk_requests++;
            sn.batches.push_back(int(n));
            if (off + CF_DISKD_SIZE <= req.size())
                sn.batch_firsts.emplace_back(reinterpret_cast<const char *>(req.data() + off + 44),
                                             strnlen(reinterpret_cast<const char *>(req.data() + off + 44), 128));
            if (sn.ignore_disk_queries > 0) {
                sn.ignore_disk_queries--;
                return r;
            }
            if (int(n) > sn.max_batch)
                sn.max_batch = int(n);
            // One lookup per descriptor: the stand-in answers every node in
            // one thread, and a reply's delay starts only when it is made.
            if (sn.by_name.size() != sn.disks.size()) {
                sn.by_name.clear();
                for (size_t k = 0; k < sn.disks.size(); k++)
                    sn.by_name[std::string(sn.disks[k].dev_file, strnlen(sn.disks[k].dev_file, 128))] = k;
            }
            for (uint32_t i = 0; i < n && off + (i + 1) * CF_DISKD_SIZE <= req.size(); i++) {
                cf_diskd d;
                memcpy(&d, req.data() + off + i * CF_DISKD_SIZE, sizeof d);
                auto k = sn.by_name.find(std::string(d.dev_file, strnlen(d.dev_file, 128)));
                if (k != sn.by_name.end())
                    d = sn.disks[k->second];
                out.push_back(d);
            }
            for (int i = 0; i < sn.extra; i++)
                out.push_back(out.empty() ? cf_diskd{} : out.back());
            for (int i = 0; i < sn.fewer && !out.empty(); i++)
                out.pop_back();
        }
        *delay_ms = sn.delay_ms_per_disk * int(out.size());
        uint32_t size = sn.diskd_size;
        r.resize(44 + out.size() * size);
        hm_put_be32(r.data(), sn.version);
        hm_put_be32(r.data() + 4, DISK_QUERY_ACK);
        hm_put_be32(r.data() + 32, 44);
        hm_put_be32(r.data() + 36, uint32_t(out.size()));
        for (size_t i = 0; i < out.size(); i++) {
            uint32_t at = 44 + uint32_t(i) * size;
            memcpy(r.data() + at, &out[i], size);
            hm_put_be32(r.data() + at, i + 1 < out.size() ? at + size : 0);
            if (sn.malformed)
                hm_put_be32(r.data() + at, 0x7ffffff0);
        }
        if (sn.malformed && out.size() == 1)
            hm_put_be32(r.data() + 32, 0x7ffffff0);
        return r;
    }
    if (op == LVM_QUERY_REQ) {
        sn.vg_requests++;
        r.resize(44);
        hm_put_be32(r.data(), sn.version);
        hm_put_be32(r.data() + 4, LVM_QUERY_ACK);
        hm_put_be32(r.data() + 32, 44);
        std::vector<const StorVg *> vs;
        for (auto &v : sn.vgs) {
            bool asked = n == 0;
            for (uint32_t i = 0; i < n && off + (i + 1) * CF_VGD_SIZE <= req.size(); i++) {
                const uint8_t *q = req.data() + off + i * CF_VGD_SIZE;
                if (strncmp(reinterpret_cast<const char *>(q) + 4, v.vgd.name, 40) == 0 ||
                    (q[80] != 0 && strncmp(reinterpret_cast<const char *>(q) + 80, v.vgd.id, 128) == 0))
                    asked = true;
            }
            if (asked)
                vs.push_back(&v);
        }
        hm_put_be32(r.data() + 36, uint32_t(vs.size()));
        std::vector<uint32_t> at_vg;
        for (const StorVg *v : vs) {
            uint32_t at = uint32_t(r.size());
            at_vg.push_back(at);
            cf_vgd d = v->vgd;
            uint32_t pv_at = at + CF_VGD_SIZE, lv_at = pv_at + uint32_t(v->pvs.size()) * CF_PVD_SIZE;
            d.pv_off = htonl(v->pvs.empty() ? 0 : pv_at);
            d.pv_count = htonl(uint32_t(v->pvs.size()));
            d.lv_off = htonl(v->lvs.empty() ? 0 : lv_at);
            d.lv_count = htonl(uint32_t(v->lvs.size()));
            d.next = 0;
            r.resize(lv_at + v->lvs.size() * CF_LVD_SIZE);
            memcpy(r.data() + at, &d, sizeof d);
            for (size_t k = 0; k < v->pvs.size(); k++) {
                cf_pvd p = v->pvs[k];
                uint32_t pa = pv_at + uint32_t(k) * CF_PVD_SIZE;
                p.next = htonl(k + 1 < v->pvs.size() ? pa + CF_PVD_SIZE : 0);
                memcpy(r.data() + pa, &p, sizeof p);
            }
            for (size_t k = 0; k < v->lvs.size(); k++) {
                cf_lvd l = v->lvs[k];
                uint32_t la = lv_at + uint32_t(k) * CF_LVD_SIZE;
                l.next = htonl(k + 1 < v->lvs.size() ? la + CF_LVD_SIZE : 0);
                memcpy(r.data() + la, &l, sizeof l);
            }
        }
        for (size_t i = 0; i + 1 < at_vg.size(); i++)
            hm_put_be32(r.data() + at_vg[i], at_vg[i + 1]);
        return r;
    }
    return r;
}

void StorStandin::serve()
{
    while (!stop_) {
        std::vector<pollfd> pfds;
        std::vector<Conn *> order;
        int64_t now = now_ms(), wait = 200;
        pfds.push_back({wake_[0], POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto &c : conns_) {
                if (c->closed)
                    continue;
                if (c->due >= 0 && c->due - now < wait)
                    wait = std::max<int64_t>(0, c->due - now);
                pfds.push_back({c->fd, POLLIN, 0});
                order.push_back(c.get());
            }
        }
        poll(pfds.data(), pfds.size(), int(wait));
        if (pfds[0].revents & POLLIN) {
            char b[64];
            while (read(wake_[0], b, sizeof b) > 0) {
            }
        }
        now = now_ms();
        for (size_t i = 0; i < order.size(); i++) {
            Conn *c = order[i];
            if (c->due >= 0 && c->due <= now) {
                std::vector<uint8_t> f(12 + c->reply.size());
                memcpy(f.data(), kFrameHdr, 8);
                hm_put_be32(f.data() + 8, uint32_t(c->reply.size()));
                memcpy(f.data() + 12, c->reply.data(), c->reply.size());
                write_all(c->fd, f.data(), c->node->half_reply ? f.size() / 2 : f.size());
                c->due = -1;
                c->reply.clear();
            }
            if (!(pfds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buf[65536];
            ssize_t k;
            while ((k = read(c->fd, buf, sizeof buf)) > 0)
                c->in.insert(c->in.end(), buf, buf + k);
            if (k == 0) {
                c->closed = true;
                c->node->conns--;
                close(c->fd);
                c->fd = -1;
                continue;
            }
            while (c->in.size() >= 12) {
                uint32_t len = hm_get_be32(c->in.data() + 8);
                if (c->in.size() < 12 + size_t(len))
                    break;
                std::vector<uint8_t> req(c->in.begin() + 12, c->in.begin() + 12 + len);
                c->in.erase(c->in.begin(), c->in.begin() + 12 + len);
                if (c->node->silent)
                    continue;
                int delay = 0;
                std::vector<uint8_t> r = answer(*c->node, req, &delay);
                if (r.empty())
                    continue;
                c->reply = std::move(r);
                c->due = now_ms() + delay;
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](auto &c) { return c->closed; }), conns_.end());
    }
}

} // namespace hmtest
