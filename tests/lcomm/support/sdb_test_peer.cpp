#include "lcomm/support/sdb_test_peer.h"

#include <string.h>

#include <cstdint>

#include "lcomm/cl_local.h"
#include "lcomm/cl_sdb_1112.h"
#include "utils/core/hm_be.h"

namespace hmtest {

std::string sdb_bytes(const std::vector<uint8_t> &v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size());
}

namespace {

uint32_t word(const std::string &s, size_t off)
{
    return off + 4 <= s.size() ? hm_get_be32(s.data() + off) : 0;
}

std::string part(const std::string &s, uint32_t off_word, uint32_t len_word)
{
    uint32_t off = word(s, off_word), len = word(s, len_word);
    if (len == 0 || off + len > s.size())
        return "";
    return s.substr(off, len);
}

std::string text(const std::string &s, uint32_t off_word, uint32_t len_word)
{
    std::string t = part(s, off_word, len_word);
    return t.empty() ? t : t.substr(0, t.size() - 1);
}

std::string old_ack(uint32_t op, uint32_t status, uint32_t client, const std::string &body)
{
    std::string m(40, '\0');
    auto *p = reinterpret_cast<uint8_t *>(m.data());
    hm_put_be32(p + 4, 1);
    hm_put_be32(p + 8, 1);
    hm_put_be32(p + 12, 1);
    hm_put_be32(p + 16, op);
    hm_put_be32(p + 20, status);
    hm_put_be32(p + 24, client);
    hm_put_be32(p + 28, body.empty() ? 0 : 1);
    hm_put_be32(p + 32, body.empty() ? 0 : 40);
    hm_put_be32(p + 36, static_cast<uint32_t>(body.size()));
    return m + body;
}

} // namespace

SdbTestPeer::SdbTestPeer(LcommTestServer &server) : server_(server)
{
    server_.serve_with(LCOMM_SERVICE_SDB, [this](const std::string &req) { return serve(req); });
}

void SdbTestPeer::set_old_layout(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    old_ = on;
}

void SdbTestPeer::queue_reply(const std::string &bytes)
{
    std::lock_guard<std::mutex> lk(mu_);
    canned_.push_back(bytes);
}

std::vector<std::string> SdbTestPeer::requests()
{
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
}

int SdbTestPeer::count_op(uint32_t op)
{
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto &r : got_)
        n += word(r, word(r, 8) == 1 ? 20 : 0) == op;
    return n;
}

std::map<std::pair<uint32_t, std::string>, SdbTestPeer::Entry> SdbTestPeer::entries()
{
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
}

void SdbTestPeer::put(uint32_t type, const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> lk(mu_);
    entries_[{type, name}].value = value;
}

void SdbTestPeer::send_callback(const sdbapi_cb_fields &f, const std::string &name,
                                const std::string &value)
{
    std::string m = sdb_bytes(sdbapi_encode_cb_msg(f, name.c_str(), value.data(),
                                                   static_cast<uint32_t>(value.size())));
    uint32_t seq;
    {
        std::lock_guard<std::mutex> lk(mu_);
        seq = seq_++;
    }
    server_.send_frame(LCOMM_OP_REQUEST, LCOMM_SERVICE_SDB, seq, m);
}

std::string SdbTestPeer::serve(const std::string &req)
{
    std::lock_guard<std::mutex> lk(mu_);
    got_.push_back(req);
    if (!canned_.empty()) {
        std::string r = canned_.front();
        canned_.pop_front();
        return r;
    }
    if (old_)
        return serve_old(req);
    uint32_t op = word(req, 0), client = word(req, 12), type = word(req, 20);
    std::string name = text(req, 24, 28);
    auto key = std::make_pair(type, name);
    auto it = entries_.find(key);
    switch (op) {
    case SDBAPI_CREATE_REQ:
        if (it != entries_.end())
            return sdb_bytes(sdbapi_encode_bare(op + 1, client, CL_SDB_E_EXISTS));
        entries_[key] = Entry{part(req, 36, 40), "", word(req, 16)};
        return sdb_bytes(sdbapi_encode_bare(op + 1, client, 0));
    case SDBAPI_DELETE_REQ:
        if (it == entries_.end())
            return sdb_bytes(sdbapi_encode_bare(op + 1, client, CL_SDB_E_NO_ENTRY));
        if (it->second.token != part(req, 36, 40))
            return sdb_bytes(sdbapi_encode_bare(op + 1, client, CL_SDB_E_TOKEN));
        entries_.erase(it);
        return sdb_bytes(sdbapi_encode_bare(op + 1, client, 0));
    case SDBAPI_SET_REQ:
    case SDBAPI_CREATE_AND_SET_REQ:
        if (it == entries_.end() && op == SDBAPI_SET_REQ)
            return sdb_bytes(sdbapi_encode_bare(op + 1, client, CL_SDB_E_NO_ENTRY));
        if (it != entries_.end() && it->second.token != part(req, 36, 40))
            return sdb_bytes(sdbapi_encode_bare(op + 1, client, CL_SDB_E_TOKEN));
        entries_[key].token = part(req, 36, 40);
        entries_[key].value = part(req, 44, 48);
        return sdb_bytes(sdbapi_encode_bare(op + 1, client, 0));
    case SDBAPI_GET_REQ:
        if (it == entries_.end())
            return sdb_bytes(sdbapi_encode_bare(SDBAPI_GET_ACK, client, CL_SDB_E_NO_ENTRY));
        return sdb_bytes(sdbapi_encode_get_ack(client, 0, type, name.c_str(), it->second.value.data(),
                                               static_cast<uint32_t>(it->second.value.size())));
    case SDBAPI_SET_CB_REQ:
    case SDBAPI_DEL_CB_REQ:
        return sdb_bytes(sdbapi_encode_bare(op + 1, client, 0));
    case SDBAPI_LOOKUP_REQ: {
        cl_list results;
        cl_list_init(&results);
        uint32_t n = word(req, 36), array = word(req, 40);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t e = word(req, array + 4 * i);
            uint32_t etype = word(req, e + 8), eflags = word(req, e + 12);
            std::string ename = text(req, e, e + 4);
            for (auto &[k, v] : entries_) {
                if (v.value.empty() || (!(eflags & 2) && k.first != etype) ||
                    (!(eflags & 1) && k.second != ename))
                    continue;
                cl_sdb_add_result(&results, 0, k.second.c_str(), k.first, 1234, v.value.data(),
                                  static_cast<uint32_t>(v.value.size()));
            }
        }
        std::string r = sdb_bytes(sdbapi_encode_lookup_ack(client, 0, SDBAPI_VERSION, &results));
        cl_sdb_free_lookup_results(&results);
        return r;
    }
    default:
        return sdb_bytes(sdbapi_encode_bare(SDBAPI_GENERIC_ACK, client, CL_SDB_E_OP));
    }
}

std::string SdbTestPeer::serve_old(const std::string &req)
{
    uint32_t op = word(req, 20), client = word(req, 24);
    if (word(req, 0) != SDB1112_REQ_MAGIC || req.size() < 40 + 4104)
        return old_ack(14, CL_SDB_E_VERSION, client, "");
    std::string body = req.substr(40);
    uint32_t type = word(body, 4);
    std::string name(body.c_str() + 8);
    auto key = std::make_pair(type, name);
    switch (op) {
    case SDBAPI_CREATE_REQ:
        entries_[key] = Entry{body.substr(4116, word(body, 4108)), "", word(body, 4104)};
        return old_ack(2, 0, client, "");
    case SDBAPI_SET_REQ: {
        uint32_t vlen = word(body, 4108);
        entries_[key].value = body.substr(4124, vlen);
        return old_ack(8, 0, client, "");
    }
    case SDBAPI_GET_REQ: {
        auto it = entries_.find(key);
        if (it == entries_.end())
            return old_ack(6, CL_SDB_E_NO_ENTRY, client, "");
        std::string b(SDB1112_GET_ACK_BODY, '\0');
        hm_put_be32(b.data(), 1);
        hm_put_be32(b.data() + 4, type);
        memcpy(b.data() + 8, name.c_str(), name.size());
        hm_put_be32(b.data() + 4104, static_cast<uint32_t>(it->second.value.size()));
        b.insert(4116, it->second.value);
        return old_ack(6, 0, client, b);
    }
    case SDBAPI_DELETE_REQ:
        entries_.erase(key);
        return old_ack(4, 0, client, "");
    default:
        return old_ack(14, CL_SDB_E_OP, client, "");
    }
}

} // namespace hmtest
