// Replication messages: field-by-field codec with checked decoders.
#include "cdb/cld_repl_msg.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/core/hm_be.h"

namespace {

// Where the last refusal of this thread came from (for cdb_msg_check).
thread_local const char *refusal = nullptr;

int refuse(const char *why)
{
    refusal = why;
    return EBADMSG;
}

class writer {
public:
    explicit writer(size_t len) : out_(len, 0) {}
    void u32(size_t off, uint32_t v) { hm_put_be32(&out_[off], v); }
    void bytes(size_t off, const void *p, size_t n)
    {
        if (n)
            memcpy(&out_[off], p, n);
    }
    void header(const cdb_msg_hdr &h)
    {
        u32(0, h.msgtype);
        u32(4, h.version);
        u32(8, h.mcv);
        u32(12, h.reserved);
        u32(16, h.incarnation);
    }
    void nodes(size_t off, const std::vector<uint32_t> &ids)
    {
        for (size_t i = 0; i < ids.size(); i++)
            u32(off + 4 * i, ids[i]);
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

// Reads only inside the len bytes it was given; callers check sizes first.
class reader {
public:
    reader(const void *buf, size_t len) : p_(static_cast<const uint8_t *>(buf)), len_(len) {}
    size_t len() const { return len_; }
    uint32_t u32(size_t off) const { return hm_get_be32(p_ + off); }
    const uint8_t *at(size_t off) const { return p_ + off; }
    void header(cdb_msg_hdr *h) const
    {
        h->msgtype = u32(0);
        h->version = u32(4);
        h->mcv = u32(8);
        h->reserved = u32(12);
        h->incarnation = u32(16);
    }
    void id(size_t off, cdb_trans_id *id) const { memcpy(id, p_ + off, CDB_TRANS_ID_SIZE); }
    // A region of `length` bytes at `offset` lies after the fixed part and
    // inside the message.
    bool region(uint64_t offset, uint64_t length, size_t fixed) const
    {
        return offset >= fixed && offset + length <= len_;
    }
    bool bytes(uint32_t offset, uint32_t length, size_t fixed, std::vector<uint8_t> *out) const
    {
        if (!region(offset, length, fixed))
            return false;
        out->assign(p_ + offset, p_ + offset + length);
        return true;
    }
    bool node_list(uint32_t offset, uint32_t count, size_t fixed, std::vector<uint32_t> *out) const
    {
        if (!region(offset, uint64_t{count} * 4, fixed))
            return false;
        out->resize(count);
        for (uint32_t i = 0; i < count; i++)
            (*out)[i] = u32(offset + 4 * size_t{i});
        return true;
    }

private:
    const uint8_t *p_;
    size_t len_;
};

// The header and the fixed part of a layout are inside the message.
int fixed(const void *buf, size_t len, size_t need, cdb_msg_hdr *h)
{
    if (len < CDB_MSG_HDR_LEN)
        return refuse("shorter than the header");
    if (len < need)
        return refuse("shorter than its type's fixed part");
    reader(buf, len).header(h);
    return 0;
}

} // namespace

cdb_msg_hdr cdb_msg_header(uint32_t msgtype, uint32_t incarnation)
{
    return cdb_msg_hdr{msgtype, CDB_MSG_VERSION, CDB_MSG_MCV, 0, incarnation};
}

float cdb_release_number(const char *release)
{
    const char *dot = strchr(release, '.');
    return dot ? strtof(dot + 1, nullptr) : 0.0f;
}

const char *cdb_msg_type_name(uint32_t msgtype)
{
    switch (msgtype) {
    case CDB_BAD_MSG_TYPE_REP: return "CDB_BAD_MSG_TYPE_REP";
    case CDB_BAD_VERSION_REP: return "CDB_BAD_VERSION_REP";
    case CDB_OLD_INCARNATION_REP: return "CDB_OLD_INCARNATION_REP";
    case CDB_RECONFIG_REP: return "CDB_RECONFIG_REP";
    case CONF_COMMIT_REQ: return "CONF_COMMIT_REQ";
    case CONF_COMMIT_REP: return "CONF_COMMIT_REP";
    case CONF_BEGIN_REQ: return "CONF_BEGIN_REQ";
    case CONF_BEGIN_REP: return "CONF_BEGIN_REP";
    case CONF_ABORT_REQ: return "CONF_ABORT_REQ";
    case CONF_ABORT_REP: return "CONF_ABORT_REP";
    case CONF_COMPLETION_IND: return "CONF_COMPLETION_IND";
    case CDB_PREPARE_REQ: return "CDB_PREPARE_REQ";
    case CDB_PREPARE_REP: return "CDB_PREPARE_REP";
    case CDB_COMMIT_REQ: return "CDB_COMMIT_REQ";
    case CDB_COMMIT_REP: return "CDB_COMMIT_REP";
    case CDB_ROLLBACK_REQ: return "CDB_ROLLBACK_REQ";
    case CDB_ROLLBACK_REP: return "CDB_ROLLBACK_REP";
    case CDB_CLEAR_REQ: return "CDB_CLEAR_REQ";
    case CDB_CLEAR_REP: return "CDB_CLEAR_REP";
    case CDB_BEGIN_REQ: return "CDB_BEGIN_REQ";
    case CDB_BEGIN_REP: return "CDB_BEGIN_REP";
    case CDB_INFLIGHT_REQ: return "CDB_INFLIGHT_REQ";
    case CDB_INFLIGHT_REP: return "CDB_INFLIGHT_REP";
    case CDB_CURRENT_VERSION_REQ: return "CDB_CURRENT_VERSION_REQ";
    case CDB_CURRENT_VERSION_REP: return "CDB_CURRENT_VERSION_REP";
    default: return "UNKNOWN";
    }
}

// --- encoders ----------------------------------------------------------------

std::vector<uint8_t> cdb_encode_header_only(const cdb_msg_hdr &h)
{
    writer w(CDB_MSG_HDR_LEN);
    w.header(h);
    return w.take();
}

std::vector<uint8_t> cdb_encode_id_msg(const cdb_id_msg &m)
{
    writer w(CDB_ID_MSG_LEN);
    w.header(m.hdr);
    w.bytes(20, &m.id, CDB_TRANS_ID_SIZE);
    return w.take();
}

std::vector<uint8_t> cdb_encode_commit_req(const cdb_commit_req_msg &m)
{
    writer w(CDB_COMMIT_REQ_LEN + m.descriptor.size());
    w.header(m.hdr);
    w.u32(20, CDB_COMMIT_REQ_LEN);
    w.u32(24, uint32_t(m.descriptor.size()));
    w.bytes(CDB_COMMIT_REQ_LEN, m.descriptor.data(), m.descriptor.size());
    return w.take();
}

std::vector<uint8_t> cdb_encode_begin_req(const cdb_begin_req_msg &m)
{
    writer w(CDB_BEGIN_REQ_LEN + 4 * m.nodes.size());
    w.header(m.hdr);
    w.bytes(20, &m.id, CDB_TRANS_ID_SIZE);
    w.u32(68, m.originating_node);
    w.u32(72, CDB_BEGIN_REQ_LEN);
    w.u32(76, uint32_t(m.nodes.size()));
    w.u32(80, m.flags);
    w.nodes(CDB_BEGIN_REQ_LEN, m.nodes);
    return w.take();
}

std::vector<uint8_t> cdb_encode_prepare_req(const cdb_prepare_req_msg &m)
{
    size_t l = m.descriptor.size();
    writer w(CDB_PREPARE_REQ_LEN + l + 4 * m.nodes.size());
    w.header(m.hdr);
    w.u32(20, CDB_PREPARE_REQ_LEN);
    w.u32(24, uint32_t(l));
    w.u32(28, uint32_t(CDB_PREPARE_REQ_LEN + l));
    w.u32(32, uint32_t(m.nodes.size()));
    w.u32(40, m.flags);
    w.bytes(CDB_PREPARE_REQ_LEN, m.descriptor.data(), l);
    w.nodes(CDB_PREPARE_REQ_LEN + l, m.nodes);
    return w.take();
}

std::vector<uint8_t> cdb_encode_trans_reply(const cdb_trans_reply_msg &m)
{
    size_t t = m.has_text ? m.text.size() + 1 : 0;
    writer w(CDB_TRANS_REPLY_LEN + t);
    w.header(m.hdr);
    w.bytes(20, &m.id, CDB_TRANS_ID_SIZE);
    w.u32(68, m.status);
    w.u32(72, t ? CDB_TRANS_REPLY_LEN : 0);
    w.u32(76, uint32_t(t));
    w.u32(80, m.cdb_data_version);
    w.bytes(CDB_TRANS_REPLY_LEN, m.text.data(), m.has_text ? m.text.size() : 0);
    return w.take();
}

std::vector<uint8_t> cdb_encode_simple_reply(const cdb_simple_reply_msg &m)
{
    writer w(CDB_SIMPLE_REPLY_LEN);
    w.header(m.hdr);
    w.u32(68, m.status);
    return w.take();
}

std::vector<uint8_t> cdb_encode_version_reply(const cdb_version_reply_msg &m)
{
    writer w(CDB_VERSION_REPLY_LEN);
    w.header(m.hdr);
    w.u32(20, m.status);
    uint32_t bits;
    static_assert(sizeof bits == sizeof m.release_number);
    memcpy(&bits, &m.release_number, sizeof bits);
    w.u32(24, bits);
    // At most 39 characters, so the zero byte always fits.
    w.bytes(28, m.release.data(), std::min(m.release.size(), size_t{CDB_RELEASE_LEN - 1}));
    return w.take();
}

std::vector<uint8_t> cdb_encode_inflight_reply(const cdb_inflight_reply_msg &m)
{
    size_t l = m.descriptor.size();
    bool kept = l > 0 || !m.nodes.empty();
    writer w(CDB_INFLIGHT_REPLY_LEN + l + 4 * m.nodes.size());
    w.header(m.hdr);
    w.bytes(20, &m.id, CDB_TRANS_ID_SIZE);
    w.u32(68, m.trans_state);
    w.u32(72, l ? CDB_INFLIGHT_REPLY_LEN : 0);
    w.u32(76, uint32_t(l));
    w.u32(80, kept ? uint32_t(CDB_INFLIGHT_REPLY_LEN + l) : 0);
    w.u32(84, uint32_t(m.nodes.size()));
    w.u32(88, m.cdb_data_version);
    w.u32(92, m.flags);
    w.u32(96, m.originating_node);
    w.u32(100, m.last_status);
    w.u32(104, m.previous_msg_state);
    w.bytes(CDB_INFLIGHT_REPLY_LEN, m.descriptor.data(), l);
    w.nodes(CDB_INFLIGHT_REPLY_LEN + l, m.nodes);
    return w.take();
}

// --- decoders ----------------------------------------------------------------

int cdb_decode_header(const void *buf, size_t len, cdb_msg_hdr *h)
{
    return fixed(buf, len, CDB_MSG_HDR_LEN, h);
}

int cdb_decode_id_msg(const void *buf, size_t len, cdb_id_msg *m)
{
    if (int rc = fixed(buf, len, CDB_ID_MSG_LEN, &m->hdr))
        return rc;
    reader(buf, len).id(20, &m->id);
    return 0;
}

int cdb_decode_commit_req(const void *buf, size_t len, cdb_commit_req_msg *m)
{
    if (int rc = fixed(buf, len, CDB_COMMIT_REQ_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    if (!r.bytes(r.u32(20), r.u32(24), CDB_COMMIT_REQ_LEN, &m->descriptor))
        return refuse("descriptor outside the message");
    return 0;
}

int cdb_decode_begin_req(const void *buf, size_t len, cdb_begin_req_msg *m)
{
    if (int rc = fixed(buf, len, CDB_BEGIN_REQ_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    r.id(20, &m->id);
    m->originating_node = r.u32(68);
    m->flags = r.u32(80);
    if (!r.node_list(r.u32(72), r.u32(76), CDB_BEGIN_REQ_LEN, &m->nodes))
        return refuse("node list outside the message");
    return 0;
}

int cdb_decode_prepare_req(const void *buf, size_t len, cdb_prepare_req_msg *m)
{
    if (int rc = fixed(buf, len, CDB_PREPARE_REQ_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    m->flags = r.u32(40);
    if (!r.bytes(r.u32(20), r.u32(24), CDB_PREPARE_REQ_LEN, &m->descriptor))
        return refuse("descriptor outside the message");
    if (!r.node_list(r.u32(28), r.u32(32), CDB_PREPARE_REQ_LEN, &m->nodes))
        return refuse("node list outside the message");
    return 0;
}

int cdb_decode_trans_reply(const void *buf, size_t len, cdb_trans_reply_msg *m)
{
    if (int rc = fixed(buf, len, CDB_TRANS_REPLY_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    r.id(20, &m->id);
    m->status = r.u32(68);
    m->cdb_data_version = m->hdr.version >= 2 ? r.u32(80) : 0;
    uint32_t off = r.u32(72), tlen = r.u32(76);
    m->has_text = tlen > 0;
    m->text.clear();
    if (tlen == 0)
        return off == 0 ? 0 : refuse("text offset without a text");
    if (!r.region(off, tlen, CDB_TRANS_REPLY_LEN))
        return refuse("text outside the message");
    if (*r.at(off + tlen - 1) != 0)
        return refuse("text without its terminating zero byte");
    m->text.assign(reinterpret_cast<const char *>(r.at(off)));
    return 0;
}

int cdb_decode_simple_reply(const void *buf, size_t len, cdb_simple_reply_msg *m)
{
    if (int rc = fixed(buf, len, CDB_SIMPLE_REPLY_LEN, &m->hdr))
        return rc;
    m->status = reader(buf, len).u32(68);
    return 0;
}

int cdb_decode_version_reply(const void *buf, size_t len, cdb_version_reply_msg *m)
{
    if (int rc = fixed(buf, len, CDB_VERSION_REPLY_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    m->status = r.u32(20);
    uint32_t bits = r.u32(24);
    memcpy(&m->release_number, &bits, sizeof bits);
    const char *rel = reinterpret_cast<const char *>(r.at(28));
    const void *nul = memchr(rel, 0, CDB_RELEASE_LEN);
    if (!nul)
        return refuse("release text without its terminating zero byte");
    m->release.assign(rel, static_cast<const char *>(nul));
    return 0;
}

int cdb_decode_inflight_reply(const void *buf, size_t len, cdb_inflight_reply_msg *m)
{
    if (int rc = fixed(buf, len, CDB_INFLIGHT_REPLY_LEN, &m->hdr))
        return rc;
    reader r(buf, len);
    r.id(20, &m->id);
    m->trans_state = r.u32(68);
    m->cdb_data_version = m->hdr.version >= 2 ? r.u32(88) : 0;
    m->flags = m->hdr.version >= 3 ? r.u32(92) : 0;
    m->originating_node = r.u32(96);
    m->last_status = m->hdr.version >= 3 ? r.u32(100) : 0;
    m->previous_msg_state = r.u32(104);
    uint32_t doff = r.u32(72), dlen = r.u32(76), noff = r.u32(80), count = r.u32(84);
    m->descriptor.clear();
    m->nodes.clear();
    if (doff == 0) {
        if (dlen != 0)
            return refuse("descriptor length without a descriptor");
    } else if (!r.bytes(doff, dlen, CDB_INFLIGHT_REPLY_LEN, &m->descriptor)) {
        return refuse("descriptor outside the message");
    }
    if (noff == 0) {
        if (count != 0)
            return refuse("node count without a node list");
    } else if (!r.node_list(noff, count, CDB_INFLIGHT_REPLY_LEN, &m->nodes)) {
        return refuse("node list outside the message");
    }
    return 0;
}

int cdb_msg_check(const void *buf, size_t len, const char **why)
{
    refusal = nullptr;
    cdb_msg_hdr h{};
    int rc = cdb_decode_header(buf, len, &h);
    if (rc == 0) {
        switch (h.msgtype) {
        case CONF_BEGIN_REQ:
        case CONF_ABORT_REQ:
        case CONF_COMPLETION_IND:
        case CDB_COMMIT_REQ:
        case CDB_ROLLBACK_REQ:
        case CDB_CLEAR_REQ: {
            cdb_id_msg m;
            rc = cdb_decode_id_msg(buf, len, &m);
            break;
        }
        case CONF_COMMIT_REQ: {
            cdb_commit_req_msg m;
            rc = cdb_decode_commit_req(buf, len, &m);
            break;
        }
        case CDB_BEGIN_REQ: {
            cdb_begin_req_msg m;
            rc = cdb_decode_begin_req(buf, len, &m);
            break;
        }
        case CDB_PREPARE_REQ: {
            cdb_prepare_req_msg m;
            rc = cdb_decode_prepare_req(buf, len, &m);
            break;
        }
        case CONF_COMMIT_REP:
        case CONF_BEGIN_REP:
        case CONF_ABORT_REP:
        case CDB_PREPARE_REP:
        case CDB_COMMIT_REP:
        case CDB_ROLLBACK_REP:
        case CDB_CLEAR_REP:
        case CDB_BEGIN_REP: {
            cdb_trans_reply_msg m;
            rc = cdb_decode_trans_reply(buf, len, &m);
            break;
        }
        case CDB_BAD_MSG_TYPE_REP:
        case CDB_OLD_INCARNATION_REP:
        case CDB_RECONFIG_REP: {
            cdb_simple_reply_msg m;
            rc = cdb_decode_simple_reply(buf, len, &m);
            break;
        }
        case CDB_BAD_VERSION_REP: {
            // A simple reply, or a version reply when it refuses a type 150:
            // both are at least the shorter version reply.
            cdb_version_reply_msg m;
            rc = len >= CDB_SIMPLE_REPLY_LEN ? 0 : cdb_decode_version_reply(buf, len, &m);
            break;
        }
        case CDB_CURRENT_VERSION_REP: {
            cdb_version_reply_msg m;
            rc = cdb_decode_version_reply(buf, len, &m);
            break;
        }
        case CDB_INFLIGHT_REP: {
            cdb_inflight_reply_msg m;
            rc = cdb_decode_inflight_reply(buf, len, &m);
            break;
        }
        default: // 140, 150 and unknown types: the header is all there is
            break;
        }
    }
    if (why)
        *why = rc ? refusal : nullptr;
    return rc;
}
