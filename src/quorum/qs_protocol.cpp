// Quorum-server wire format: framing, reader, messages, numbering.
#include "quorum/qs_protocol.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "quorum/quorum_private.h"

namespace {

const char TERM[] = "|;\n";
const size_t TERM_LEN = 3;

} // namespace

const std::string *qs_msg::get(const char *name) const
{
    for (const auto &p : pairs)
        if (p.first == name)
            return &p.second;
    return nullptr;
}

void qs_msg::set(const char *name, const std::string &value)
{
    for (auto &p : pairs)
        if (p.first == name) {
            p.second = value;
            return;
        }
    pairs.emplace_back(name, value);
}

std::string qs_msg::op() const
{
    const std::string *v = get("op");
    return v ? *v : std::string();
}

int qs_parse_text(const std::string &text, qs_msg *out, std::string *why)
{
    out->pairs.clear();
    size_t pos = 0;
    const size_t n = text.size();
    for (;;) {
        while (pos < n && isspace(static_cast<unsigned char>(text[pos])))
            pos++;
        if (pos >= n)
            return 0;
        size_t eq = text.find('=', pos);
        size_t term = text.find(TERM, pos);
        if (eq == std::string::npos || (term != std::string::npos && term < eq)) {
            *why = "a pair without \"=\"";
            return -1;
        }
        if (eq == pos) {
            *why = "a pair without a name";
            return -1;
        }
        size_t vend = text.find(TERM, eq + 1);
        if (vend == std::string::npos) {
            *why = "a value without its \"|;\\n\"";
            return -1;
        }
        std::string name = text.substr(pos, eq - pos);
        std::string value = text.substr(eq + 1, vend - eq - 1);
        if (name == "op" && out->get("op"))
            name = "op-2";
        out->set(name.c_str(), value);
        pos = vend + TERM_LEN;
    }
}

int qs_format(const qs_msg &msg, std::string *out, cl_clogh *log)
{
    std::string text;
    for (const auto &p : msg.pairs) {
        if (p.first.empty() || p.first.find('=') != std::string::npos || p.first.find(TERM) != std::string::npos ||
            p.first.find('@') != std::string::npos || p.second.find(TERM) != std::string::npos ||
            p.second.find('@') != std::string::npos) {
            QLOG(log, CL_LOG_INTERNAL_ERROR, 0, "Quorum server message pair %s cannot be framed; not sent\n",
                 p.first.c_str());
            return -1;
        }
        text += p.first;
        text += '=';
        text += p.second;
        text += TERM;
    }
    text += '@';
    *out = std::move(text);
    return 0;
}

qs_feed_result qs_reader_feed(qs_reader *r, const char *data, size_t len, size_t *used, qs_msg *out,
                              const char *address, cl_clogh *log)
{
    const char *at = static_cast<const char *>(memchr(data, '@', len));
    size_t take = at ? static_cast<size_t>(at - data) : len;
    *used = at ? take + 1 : len;
    if (r->buf.size() + take > QS_RECV_BUFFER_MAX) {
        QLOG(log, CL_LOG_EVENT, 0,
             "Message from quorum server at %s is longer than %d bytes; ending the connection\n", address,
             QS_RECV_BUFFER_MAX);
        r->buf.clear();
        return QS_FEED_REFUSED;
    }
    r->buf.append(data, take);
    if (!at)
        return QS_FEED_MORE;
    QLOG(log, CL_LOG_ACTION, 3, "!!! received %s from %s \n", r->buf.c_str(), address);
    std::string why;
    int rc = qs_parse_text(r->buf, out, &why);
    r->buf.clear();
    if (rc != 0) {
        QLOG(log, CL_LOG_EVENT, 0, "Broken message from quorum server at %s (%s); ending the connection\n", address,
             why.c_str());
        return QS_FEED_REFUSED;
    }
    for (const auto &p : out->pairs)
        QLOG(log, CL_LOG_EVENT, 5, "  %s=%s\n", p.first.c_str(), p.second.c_str());
    return QS_FEED_MESSAGE;
}

bool qs_msg_number(const qs_msg &msg, const char *name, uint32_t *out)
{
    const std::string *v = msg.get(name);
    return v && quorum_parse_u32(v->c_str(), out);
}

bool get_verify_msg_quorum_sequence(const std::string &vinfo, uint32_t *out)
{
    size_t comma = vinfo.find(',');
    if (comma == std::string::npos)
        return false;
    return quorum_parse_u32(vinfo.substr(0, comma).c_str(), out);
}

namespace {

bool vinfo_is_decimal_list(const std::string &vinfo)
{
    if (vinfo.find(',') == std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t comma = vinfo.find(',', start);
        std::string part = vinfo.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t v;
        if (!quorum_parse_u32(part.c_str(), &v))
            return false;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

int qs_check_message(const qs_msg &msg, qs_phase phase, uint32_t version, std::string *why)
{
    const std::string op = msg.op();
    if (!msg.get("op")) {
        *why = "no \"op\"";
        return -1;
    }
    if (phase != QS_PHASE_READY && op != "rply") {
        *why = "\"op\" " + op + " during the " + (phase == QS_PHASE_VERSION ? "version" : "identify") + " exchange";
        return -1;
    }
    if (op != "rply" && op != "vrfy") {
        *why = "unknown \"op\" " + op;
        return -1;
    }
    for (const char *name : {"reqN", "repN", "lkMsgSeq"}) {
        uint32_t v;
        if (msg.get(name) && !qs_msg_number(msg, name, &v)) {
            *why = std::string("\"") + name + "\" is not a decimal number";
            return -1;
        }
    }
    const std::string *vinfo = msg.get("vinfo");
    if (vinfo && !vinfo_is_decimal_list(*vinfo)) {
        *why = "\"vinfo\" is not a list of decimal numbers";
        return -1;
    }
    if (op == "vrfy") {
        if (!vinfo) {
            *why = "verify without \"vinfo\"";
            return -1;
        }
        if (!msg.get("reqN")) {
            *why = "verify without \"reqN\"";
            return -1;
        }
        if (!msg.get("lid")) {
            *why = "verify without \"lid\"";
            return -1;
        }
        if (version >= QSM_PROTOCOL_PARALLEL_IP && !msg.get("lkMsgSeq")) {
            *why = "verify without \"lkMsgSeq\"";
            return -1;
        }
    }
    return 0;
}

uint32_t qs_msg_version(size_t address_count) { return address_count >= 2 ? QSM_PROTOCOL_PARALLEL_IP : 2; }

std::string qs_lock_id(const char *cluster_name) { return std::string("/hm/") + (cluster_name ? cluster_name : ""); }

std::string qs_appls(std::vector<qs_member_ref> members)
{
    std::stable_sort(members.begin(), members.end(),
                     [](const qs_member_ref &a, const qs_member_ref &b) { return a.id < b.id; });
    std::string out;
    for (size_t i = 0; i < members.size(); i++) {
        if (i)
            out += '|';
        out += members[i].name;
    }
    return out;
}

std::string qs_verify_info(uint32_t sequence, uint32_t coordinator, std::vector<uint32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    std::string out = std::to_string(sequence) + "," + std::to_string(coordinator);
    for (uint32_t id : ids)
        out += "," + std::to_string(id);
    return out;
}

qs_msg qs_version_msg(uint32_t version, bool smart)
{
    qs_msg m;
    m.set("op", "versn");
    m.set("reqN", "0");
    m.set("versn", std::to_string(version));
    if (smart)
        m.set("qs_smart_logic", "ok");
    return m;
}

qs_msg qs_identify_msg(uint32_t version, const char *member_name, uint32_t member_id, const std::string &lock_id,
                       long long client_id)
{
    qs_msg m;
    m.set("op", "appID");
    m.set("reqN", "0");
    m.set("appID", member_name ? member_name : "");
    m.set("oldID", std::to_string(member_id));
    m.set("lid", lock_id);
    m.set("lkTyp", "immdLk");
    if (version > 3)
        m.set("clientID", std::to_string(client_id));
    return m;
}

qs_msg qs_ping_msg()
{
    qs_msg m;
    m.set("op", "ping");
    m.set("reqN", "0");
    return m;
}

qs_msg qs_lock_request_msg(const char *op, const std::string &lock_id, const char *from, const std::string &appls,
                           const std::string &vinfo)
{
    qs_msg m;
    m.set("op", op);
    m.set("reqN", "0");
    m.set("lid", lock_id);
    m.set("devNam", "");
    m.set("from", from ? from : "");
    m.set("appls", appls);
    m.set("vinfo", vinfo);
    return m;
}

qs_msg qs_verify_reply_msg(const qs_msg &request, const char *stat)
{
    qs_msg m;
    const std::string *reqn = request.get("reqN");
    const std::string *lid = request.get("lid");
    m.set("op", "vrfyR");
    m.set("repN", reqn ? *reqn : "");
    m.set("lid", lid ? *lid : "");
    m.set("stat", stat);
    return m;
}

void qs_numbering_configure(qs_numbering *n)
{
    n->lk_msg_seq = 1;
    n->highest_lk_msg_seq = 0;
    n->qsid_known = false;
    n->qsid.clear();
}

uint32_t qs_take_request_number(qs_numbering *n, qs_msg *msg)
{
    uint32_t num = n->request_sequence++;
    if (msg->get("reqN"))
        msg->set("reqN", std::to_string(num));
    return num;
}

uint32_t qs_prepare_for_all(qs_numbering *n, qs_msg *msg, const char *site_info, uint64_t arb_timeout_us)
{
    msg->set("lkMsgSeq", std::to_string(n->lk_msg_seq++));
    if (site_info && msg->op() != "vrfyR") {
        char buf[64];
        snprintf(buf, sizeof buf, "%" PRIu64 ".000000000", arb_timeout_us);
        msg->set("site_info", site_info);
        msg->set("qs_arb_timeout", buf);
    }
    return qs_take_request_number(n, msg);
}

bool qs_accept_lk_msg_seq(qs_numbering *n, uint32_t seq)
{
    if (seq > n->highest_lk_msg_seq) {
        n->highest_lk_msg_seq = seq;
        return true;
    }
    return false;
}

int qs_note_qsid(qs_numbering *n, const std::string &qsid, cl_clogh *log)
{
    if (!n->qsid_known) {
        n->qsid_known = true;
        n->qsid = qsid;
        n->highest_lk_msg_seq = 0;
        return 0;
    }
    if (n->qsid == qsid)
        return 0;
    QLOG(log, CL_LOG_EVENT, 3, "Quorum server may have restarted\n");
    n->qsid = qsid;
    n->highest_lk_msg_seq = 0;
    return 1;
}
