#include "commsrv/support/local_clients.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <utility>

#include "commsrv/commsrv.h"
#include "lcomm/cl_local_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"

namespace hmtest {

LocalClients *LocalClients::current;

namespace {

constexpr uint32_t kHeaderLen = 36; // the lcomm header in front of the data

cl_local_msg *make_msg(uint32_t port, uint32_t sequence, uint32_t service, const std::vector<uint8_t> &bytes)
{
    auto *m = new cl_local_msg{};
    m->port = port;
    m->sequence = sequence;
    m->service_id = service;
    m->msg_length = kHeaderLen + uint32_t(bytes.size());
    m->msg = new uint8_t[m->msg_length]();
    if (!bytes.empty())
        memcpy(m->msg + kHeaderLen, bytes.data(), bytes.size());
    m->data = m->msg + kHeaderLen;
    m->data_length = uint32_t(bytes.size());
    strcpy(m->user, "root");
    strcpy(m->host, "localhost");
    return m;
}

void free_msg(cl_local_msg **m)
{
    if (m == nullptr || *m == nullptr)
        return;
    delete[] (*m)->msg;
    delete *m;
    *m = nullptr;
}

void free_msg_event(void *p)
{
    auto *m = static_cast<cl_local_msg *>(p);
    free_msg(&m);
}

void free_reply_event(void *p)
{
    auto *r = static_cast<cl_local_reply *>(p);
    free_msg(&r->reply);
    delete r;
}

void free_comm_event(void *p) { delete static_cast<cl_local_comm *>(p); }

LocalClients &lc() { return *LocalClients::current; }

void record(LocalOut o)
{
    lc().out_.push_back(std::move(o));
    if (lc().on_out)
        lc().on_out(lc().out_.size() - 1);
}

int stub_bind_e(uint32_t service, cl_event_queue *queue, uint32_t flags)
{
    for (auto &b : lc().bindings_)
        if (b.service == service)
            return EEXIST;
    lc().bindings_.push_back({service, flags, queue});
    return 0;
}

int stub_port_bind_e(uint32_t port, void *data, cl_event_queue *queue)
{
    if (lc().fail_port_bind_ != 0)
        return lc().fail_port_bind_;
    lc().watches_.push_back({port, data, queue});
    return 0;
}

int port_failure(uint32_t port)
{
    auto it = lc().fail_.find(port);
    return it == lc().fail_.end() ? 0 : it->second;
}

int stub_send_e(uint32_t port, uint32_t, const void *data, size_t length, uint32_t flags, const timeval *, void *key,
                cl_event_queue *queue)
{
    if (int err = port_failure(port); err != 0)
        return err;
    bool req = (flags & CL_LOCAL_SEND_REQ) != 0;
    if (req)
        lc().pending_.push_back({lc().out_.size(), key, queue, true});
    const auto *d = static_cast<const uint8_t *>(data);
    record({port, false, 0, req, std::vector<uint8_t>(d, d + length)});
    return 0;
}

int stub_reply(cl_local_msg *msg, const void *data, size_t length)
{
    if (msg->sequence == 0)
        return EINVAL; // the client expects no reply
    if (int err = port_failure(msg->port); err != 0)
        return err;
    const auto *d = static_cast<const uint8_t *>(data);
    record({msg->port, true, msg->sequence, false, std::vector<uint8_t>(d, d + length)});
    return 0;
}

void put(std::vector<uint8_t> &v, uint32_t w)
{
    uint8_t b[4];
    hm_put_be32(b, w);
    v.insert(v.end(), b, b + 4);
}

} // namespace

LocalClients::LocalClients()
{
    current = this;
    cl_commsrv_local = {stub_bind_e, stub_port_bind_e, stub_send_e, stub_reply, free_msg};
}

LocalClients::~LocalClients()
{
    current = nullptr;
    cl_commsrv_local = {};
}

bool LocalClients::send(uint32_t port, const std::vector<uint8_t> &bytes, uint32_t sequence, uint32_t service)
{
    for (auto &b : bindings_) {
        if (b.service != service)
            continue;
        cl_local_msg *m = make_msg(port, sequence, service, bytes);
        cl_enqueue_event(b.queue, cl_create_event(CL_LOCAL_MSG_EVENT, m, free_msg_event));
        return true;
    }
    return false;
}

bool LocalClients::answer(size_t i, const std::vector<uint8_t> &bytes)
{
    for (auto &p : pending_) {
        if (p.out_index != i || !p.open)
            continue;
        p.open = false;
        auto *r = new cl_local_reply{p.key, 0, make_msg(out_[i].port, 0, 2, bytes)};
        cl_enqueue_event(p.queue, cl_create_event(CL_LOCAL_REPLY_EVENT, r, free_reply_event));
        return true;
    }
    return false;
}

void LocalClients::close(uint32_t port)
{
    for (auto &p : pending_) {
        if (!p.open || out_[p.out_index].port != port)
            continue;
        p.open = false;
        auto *r = new cl_local_reply{p.key, ECONNABORTED, nullptr};
        cl_enqueue_event(p.queue, cl_create_event(CL_LOCAL_REPLY_EVENT, r, free_reply_event));
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->port == port) {
            auto *c = new cl_local_comm{it->data, port};
            cl_enqueue_event(it->queue, cl_create_event(CL_LOCAL_COMM_EVENT, c, free_comm_event));
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<size_t> LocalClients::received_by(uint32_t port) const
{
    std::vector<size_t> v;
    for (size_t i = 0; i < out_.size(); i++)
        if (out_[i].port == port)
            v.push_back(i);
    return v;
}

std::vector<size_t> LocalClients::owed() const
{
    std::vector<size_t> v;
    for (auto &p : pending_)
        if (p.open)
            v.push_back(p.out_index);
    return v;
}

int LocalClients::port_binds(uint32_t port) const
{
    int n = 0;
    for (auto &w : watches_)
        n += w.port == port;
    return n;
}

uint32_t LocalClients::bound_flags(uint32_t service) const
{
    for (auto &b : bindings_)
        if (b.service == service)
            return b.flags;
    return 0;
}

cl_event_queue *LocalClients::bound_queue(uint32_t service) const
{
    for (auto &b : bindings_)
        if (b.service == service)
            return b.queue;
    return nullptr;
}

std::vector<uint8_t> relay_bind_msg(int32_t relay_id, uint32_t flags)
{
    std::vector<uint8_t> v;
    put(v, CL_COMMSRV_BIND);
    put(v, uint32_t(relay_id));
    put(v, flags);
    return v;
}

std::vector<uint8_t> relay_request_msg(int32_t relay_id, uint32_t flags, uint32_t tag,
                                       const std::vector<uint32_t> &dests, const std::string &payload,
                                       uint32_t timeout)
{
    std::vector<uint8_t> v;
    uint32_t head = (flags & CL_COMMSRV_TIMEOUT) != 0 ? 36 : 32;
    put(v, CL_COMMSRV_REQUEST);
    put(v, uint32_t(relay_id));
    put(v, flags);
    put(v, tag);
    put(v, head);
    put(v, uint32_t(4 * dests.size()));
    put(v, head + uint32_t(4 * dests.size()));
    put(v, uint32_t(payload.size()));
    if ((flags & CL_COMMSRV_TIMEOUT) != 0)
        put(v, timeout);
    for (uint32_t d : dests)
        put(v, d);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

std::vector<uint8_t> relay_reply_msg(uint32_t op, int32_t relay_id, const std::string &payload)
{
    std::vector<uint8_t> v;
    put(v, op);
    put(v, uint32_t(relay_id));
    put(v, 0);
    put(v, CL_COMMSRV_REPLY_HDR_LEN);
    put(v, uint32_t(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

RelayAnswer read_answer(const std::vector<uint8_t> &b)
{
    RelayAnswer a;
    auto word = [&](size_t at) { return hm_get_be32(b.data() + at); };
    if (b.size() < CL_COMMSRV_ANSWER_HDR_LEN || word(0) != CL_COMMSRV_ANSWER)
        return a;
    a.relay_id = int32_t(word(4));
    a.tag = word(8);
    a.status = word(12);
    uint64_t off = word(16), len = word(20);
    if (len % CL_COMMSRV_ENTRY_LEN != 0 || off + len > b.size())
        return a;
    for (uint64_t e = off; e < off + len; e += CL_COMMSRV_ENTRY_LEN) {
        uint64_t poff = word(e + 8), plen = word(e + 12);
        if (poff + plen > b.size())
            return a;
        a.entries.push_back({word(e), word(e + 4),
                             std::string(reinterpret_cast<const char *>(b.data()) + poff, size_t(plen))});
    }
    a.ok = true;
    return a;
}

} // namespace hmtest
