// Node query messages: building the queries of a pass and reading answers
// (cl_com_query.h).
//
// Reading an answer, in order: the header (32 bytes) decides the kind; a
// CL_QUERY_ACK must hold its fixed part up to the release float (168
// bytes) and every field its version promises; texts are taken only when
// their NUL lies inside their field; the member chain is walked strictly
// forward, each entry and name inside the message.
#include "utils/com/cl_com_query.h"

#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "utils/com/cl_com_wire.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"

using namespace clw;

namespace {

constexpr uint32_t QR_FIXED = 64;         // fixed part of the current query
constexpr uint32_t QR_DOWNREV_FIXED = 44; // fixed part of the down-rev query
constexpr uint32_t NAME_ENTRY_LEN = 8;
constexpr uint32_t QR_MAX_LEN = 0xffff;   // name entries use 16-bit offsets

const char *const RELEASE_ONLINE_MIN = "A.10.09";
const char *const RELEASE_INCARNATION_MIN = "A.11.12";
const char *const RELEASE_SWIFTEL_MIN = "A.11.16.00";

// A release text from outside: a letter, then '.'-separated groups of at
// most six digits (at most three), so that comparing it stays in range.
bool release_text_ok(const char *t)
{
    if (*t == '\0')
        return true; // unknown
    if (!((*t >= 'A' && *t <= 'Z') || (*t >= 'a' && *t <= 'z')))
        return false;
    t++;
    int groups = 0;
    while (*t == '.') {
        t++;
        int digits = 0;
        while (*t >= '0' && *t <= '9' && digits <= 6) {
            t++;
            digits++;
        }
        if (digits == 0 || digits > 6 || ++groups > 3)
            return false;
    }
    return *t == '\0';
}

// Release text made from the float of old answers; empty when the float is
// not a plausible release.
void release_from_float(uint32_t bits, char *out)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    out[0] = '\0';
    if (!std::isfinite(f) || f <= 0.0f || f >= 1000.0f)
        return;
    char *text = version_from_float(f);
    copy_field(out, CL_COM_NAME_MAX, text);
    version_free(text);
}

float float_of(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

struct reader {
    const void *msg;
    uint32_t len;
    const char *reason = nullptr;

    bool fail(const char *why)
    {
        reason = why;
        return false;
    }

    // A fixed text field of size bytes at off.
    bool fixed_text(uint32_t off, uint32_t size, char *out, size_t out_size, const char *why)
    {
        const char *t;
        if (!text_at(msg, len, off, size, &t))
            return fail(why);
        copy_field(out, out_size, t);
        return true;
    }

    // A text named by an (offset, size) pair at pair_off.
    bool pair_text(uint32_t pair_off, char *out, size_t out_size, const char *why)
    {
        uint32_t off = get32(msg, pair_off), size = get32(msg, pair_off + 4);
        if (off == 0 && size == 0) {
            out[0] = '\0';
            return true;
        }
        const char *t;
        if (!text_at(msg, len, off, size, &t))
            return fail(why);
        copy_field(out, out_size, t);
        return true;
    }
};

struct member {
    std::string name;
    uint32_t node_id;
    uint32_t status;
};

void fill_address(const struct sockaddr *from, struct cqi *r)
{
    if (from && from->sa_family == AF_INET) {
        memcpy(r->addr, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, 4);
        r->addr_af = PROTO_IPV4;
        return;
    }
    if (from && from->sa_family == AF_INET6)
        memcpy(r->addr, &reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, 16);
    r->addr_af = PROTO_IPV6; // a TCP answer: the zero address, unset
}

uint32_t vm_kind_flag(uint32_t status)
{
    if (status & QS_VM_VMWARE)
        return CQI_VM_VMWARE;
    if (status & QS_VM_KVM)
        return CQI_VM_KVM;
    if (status & QS_VM_RHEV)
        return CQI_VM_RHEV;
    if (status & QS_VM_HYPERV)
        return CQI_VM_HYPERV;
    return 0;
}

bool decode_ack(reader &rd, const struct sockaddr *from, cl_com_query_answer *a)
{
    const void *m = rd.msg;
    uint32_t len = rd.len, v = a->version;
    if (len < QA_MIN_LEN)
        return rd.fail("answer shorter than its fixed part");
    // Every field the version promises must be there.
    if (v >= 23 && len < QA_FIXED_LEN)
        return rd.fail("answer too short for its version");
    if (v >= 19 && len < QA_BOOT_TIME + 4)
        return rd.fail("answer too short for its version");
    if (v >= 16 && len < QA_BOOT_TIME)
        return rd.fail("answer too short for its version");
    if (v >= 10 && len < QA_ARCH)
        return rd.fail("answer too short for its version");
    if (len > QA_MIN_LEN && len < QA_FULL_HOSTNAME)
        return rd.fail("answer cut inside its member list offset");

    cqi *r = &a->self;
    r->cluster_id = get32(m, QA_CLUSTER_ID);
    r->config_version = get32(m, QA_CONFIG_VERSION);
    r->cfg_msg_version = v;
    uint32_t status = get32(m, QA_STATUS);
    if (!rd.fixed_text(QA_CLUSTER_NAME, CL_COM_NAME_MAX, r->cluster_name, CL_COM_NAME_MAX,
                       "cluster name not terminated") ||
        !rd.fixed_text(QA_NODE_NAME, CL_COM_NAME_MAX, r->node_name, CL_COM_NAME_MAX,
                       "node name not terminated") ||
        !rd.fixed_text(QA_OS_RELEASE, CL_COM_NAME_MAX, r->os_release, CL_COM_NAME_MAX,
                       "OS release not terminated"))
        return false;
    if (r->node_name[0] == '\0')
        return rd.fail("empty node name");
    memcpy(r->reporter_name, r->node_name, CL_COM_NAME_MAX);

    uint32_t release_bits = get32(m, QA_RELEASE_FLOAT);
    if (v >= 10) {
        if (!rd.pair_text(QA_RELEASE_TEXT, r->release_version, CL_COM_NAME_MAX, "bad release text"))
            return false;
    } else {
        release_from_float(release_bits, r->release_version);
    }
    if (!release_text_ok(r->release_version))
        return rd.fail("bad release text");
    if (v >= 23 && !rd.pair_text(QA_PATCH, r->patch, CL_COM_NAME_MAX, "bad patch text"))
        return false;
    if (v >= 16) {
        if (!rd.pair_text(QA_ARCH, r->machine, CL_COM_NAME_MAX, "bad architecture text") ||
            !rd.pair_text(QA_ARCH + 8, r->os_distro, CL_COM_NAME_MAX, "bad distribution text") ||
            !rd.pair_text(QA_ARCH + 16, r->distro_release, CL_COM_NAME_MAX,
                          "bad distribution release text") ||
            !rd.pair_text(QA_ARCH + 24, r->distro_desc, CL_COM_DESC_MAX,
                          "bad distribution description text"))
            return false;
    } else {
        strcpy(r->machine, "unknown");
        strcpy(r->os_distro, "unknown");
        strcpy(r->distro_release, "unknown");
        strcpy(r->distro_desc, "unknown");
    }
    if (v >= 19)
        r->boot_time = get32(m, QA_BOOT_TIME);
    if (len > QA_MIN_LEN)
        r->node_id = get32(m, QA_NODE_ID);

    // Member list.
    bool unused = strcmp(r->cluster_name, "UNUSED") == 0;
    std::vector<member> members;
    if (len > QA_MIN_LEN) {
        uint32_t off = get32(m, QA_MEMBERS);
        if (off != 0) {
            if (!fits(len, off, QA_MEMBER_ENTRY_LEN))
                return rd.fail("member entry outside the answer");
            if (get32(m, off + 4) > off) {
                while (off != 0) {
                    if (!fits(len, off, QA_MEMBER_ENTRY_LEN))
                        return rd.fail("member entry outside the answer");
                    if (members.size() >= CL_COM_QUERY_MEMBERS_MAX)
                        return rd.fail("too many members");
                    uint32_t next = get32(m, off), name_off = get32(m, off + 4);
                    uint32_t name_len = get32(m, off + 8);
                    const char *name;
                    if (!text_at(m, len, name_off, name_len, &name) || name[0] == '\0')
                        return rd.fail("bad member name");
                    if (strlen(name) >= CL_COM_NAME_MAX)
                        return rd.fail("member name too long");
                    members.push_back({name, get32(m, off + 12), get32(m, off + 16)});
                    if (next != 0 && next <= off)
                        return rd.fail("member chain does not move forward");
                    off = next;
                }
                a->member_list = 1;
            }
        }
    }
    if (a->member_list && !unused) {
        std::string text;
        bool found = false;
        for (const member &mb : members) {
            if (mb.name == r->node_name) {
                found = true;
                break;
            }
            text += mb.name + " ";
        }
        a->not_member = found ? 0 : 1;
        a->member_text = hm_strdup(text.c_str());
    }
    uint32_t extra = a->not_member ? CQI_NOT_A_MEMBER : 0;

    r->checked_targets = CQI_TARGET_OFFLINE | CQI_TARGET_ONLINE;
    r->valid_targets = CQI_TARGET_OFFLINE;
    r->flags = convert_flags(status) | extra;
    if ((r->flags & CQI_RUNNING) && !(r->flags & CQI_BUSY)) {
        bool online_ok;
        if (v >= 33 && version_initialized(r->release_version))
            online_ok = version_compare(r->release_version, RELEASE_ONLINE_MIN) >= 0;
        else
            online_ok = float_of(release_bits) >= version_to_float(RELEASE_ONLINE_MIN);
        if (online_ok)
            r->valid_targets |= CQI_TARGET_ONLINE;
    }
    fill_address(from, r);
    if (version_compare(r->release_version, RELEASE_INCARNATION_MIN) >= 0) {
        if (len >= QA_INCARNATION + 4)
            r->incarnation = get32(m, QA_INCARNATION);
        if (status & QS_HM_OPS)
            r->flags |= CQI_HM_OPS;
    }
    if (version_compare(r->release_version, RELEASE_SWIFTEL_MIN) >= 0 && (status & QS_SWIFTEL))
        r->flags |= CQI_SWIFTEL;
    if (status & QS_ALLOW_DUP_ROLES)
        r->flags |= CQI_DUP_ROLES;
    if (status & QS_IS_VM)
        r->flags |= CQI_VM | vm_kind_flag(status);

    // Second-hand records.
    std::vector<cqi> others;
    for (const member &mb : members) {
        if (mb.name == r->node_name)
            continue;
        cqi o;
        memset(&o, 0, sizeof o);
        o.cluster_id = r->cluster_id;
        memcpy(o.cluster_name, r->cluster_name, CL_COM_NAME_MAX);
        copy_field(o.node_name, CL_COM_NAME_MAX, mb.name.c_str());
        memcpy(o.reporter_name, r->node_name, CL_COM_NAME_MAX);
        o.node_id = mb.node_id;
        o.flags = convert_flags(mb.status) | extra;
        others.push_back(o);
    }
    if (!others.empty()) {
        a->members = static_cast<cqi *>(hm_alloc(others.size() * sizeof(cqi)));
        memcpy(a->members, others.data(), others.size() * sizeof(cqi));
        a->member_count = (int)others.size();
    }
    return true;
}

} // namespace

uint32_t convert_flags(uint32_t status)
{
    uint32_t f = status & (QS_DAEMON_DOWN | QS_DAEMON_UP);
    f |= (status & (QS_DAEMON_BUSY | QS_DAEMON_STARTING | QS_CLUSTER_REFORMING | QS_CLUSTER_FAILED))
         << 1;
    if (f == 0)
        f = CQI_NO_STATE;
    if (status & QS_CLUSTER_DISABLED) {
        if (f == CQI_NO_STATE)
            f = 0;
        f |= CQI_DISABLED;
    }
    return f;
}

void cl_com_query_build(const struct cl_com_query_spec *spec, const char *const *nodes, int node_count,
                        const char *const *clusters, int cluster_count, struct probe_msgs *m)
{
    uint32_t names = names_room(spec->host, spec->user);
    uint32_t path_len = (uint32_t)strlen(spec->config_file) + 1;
    uint32_t id_len = (uint32_t)strlen(spec->probe_id) + 1;

    uint32_t len = QR_FIXED + names + pad4(path_len) + pad4(id_len);
    for (int i = 0; i < node_count; i++)
        len += NAME_ENTRY_LEN + pad4((uint32_t)strlen(nodes[i]) + 1);
    for (int i = 0; i < cluster_count; i++)
        len += NAME_ENTRY_LEN + pad4((uint32_t)strlen(clusters[i]) + 1);
    CL_CASSERT(nullptr, CL_MOD_CNF, len <= QR_MAX_LEN);

    char *q = static_cast<char *>(hm_alloc(len));
    uint32_t off = put_request_header(q, OP_QUERY_REQ, QR_FIXED, spec->host, spec->user);
    put32(q, 32, off);
    put32(q, 36, path_len);
    memcpy(q + off, spec->config_file, path_len);
    off += pad4(path_len);
    memcpy(q + 44, &spec->probe_flags, 4); // native order, as it always was
    put16(q, 48, (uint16_t)off);
    put16(q, 50, (uint16_t)id_len);
    memcpy(q + off, spec->probe_id, id_len);
    off += pad4(id_len);
    put32(q, 56, spec->timeout_s);
    put32(q, 60, spec->send_time);
    uint32_t prev = 0;
    auto add_entry = [&](const char *text, uint16_t kind) {
        uint32_t tl = (uint32_t)strlen(text) + 1;
        if (prev == 0)
            put16(q, 52, (uint16_t)off);
        else
            put16(q, prev, (uint16_t)off);
        prev = off;
        put16(q, off + 2, kind);
        put16(q, off + 4, (uint16_t)(off + NAME_ENTRY_LEN));
        put16(q, off + 6, (uint16_t)tl);
        memcpy(q + off + NAME_ENTRY_LEN, text, tl);
        off += NAME_ENTRY_LEN + pad4(tl);
    };
    for (int i = 0; i < node_count; i++)
        add_entry(nodes[i], CL_COM_QUERY_NODE_NAME);
    for (int i = 0; i < cluster_count; i++)
        add_entry(clusters[i], CL_COM_QUERY_CLUSTER_NAME);
    m->msg = q;
    m->msg_len = len;

    uint32_t dlen = QR_DOWNREV_FIXED + names + pad4(path_len);
    char *d = static_cast<char *>(hm_alloc(dlen));
    off = put_request_header(d, OP_QUERY_REQ, QR_DOWNREV_FIXED, spec->host, spec->user);
    put32(d, 32, off);
    put32(d, 36, path_len);
    memcpy(d + off, spec->config_file, path_len);
    m->downrev_msg = d;
    m->downrev_len = dlen;
}

void free_msgs(struct probe_msgs *m)
{
    hm_free(m->msg);
    hm_free(m->downrev_msg);
    m->msg = nullptr;
    m->downrev_msg = nullptr;
    m->msg_len = m->downrev_len = 0;
}

int cl_com_query_decode(const void *msg, uint32_t len, const struct sockaddr *from,
                        struct cl_com_query_answer *a, const char **reason)
{
    memset(a, 0, sizeof *a);
    *reason = nullptr;
    if (msg == nullptr || len < HDR_LEN) {
        *reason = "answer shorter than its header";
        errno = EBADMSG;
        return -1;
    }
    a->version = get32(msg, HDR_VERSION);
    a->op = get32(msg, HDR_OP);
    a->min_version = get32(msg, HDR_MCV);
    reader rd{msg, len};
    if (a->op == OP_QUERY_ACK && (a->version == CFG_VERSION || a->min_version <= CFG_VERSION)) {
        a->kind = CL_COM_ANSWER_QUERY_ACK;
        if (!decode_ack(rd, from, a)) {
            cl_com_query_answer_free(a);
            *reason = rd.reason;
            errno = EBADMSG;
            return -1;
        }
        return 0;
    }
    if (a->op == OP_VERSION_ACK || a->min_version > CFG_VERSION) {
        a->kind = CL_COM_ANSWER_VERSION;
        if (len >= HDR_LEN + 4)
            a->reported_version = get32(msg, HDR_LEN);
        return 0;
    }
    if (a->op == OP_GENERIC_ACK) {
        if (len < GENERIC_ACK_LEN) {
            *reason = "generic acknowledgement shorter than 44 bytes";
            errno = EBADMSG;
            return -1;
        }
        a->kind = CL_COM_ANSWER_GENERIC;
        a->error = get32(msg, 40);
        return 0;
    }
    a->kind = CL_COM_ANSWER_OTHER;
    return 0;
}

void cl_com_query_answer_free(struct cl_com_query_answer *a)
{
    if (a == nullptr)
        return;
    hm_free(a->members);
    hm_free(a->member_text);
    a->members = nullptr;
    a->member_text = nullptr;
    a->member_count = 0;
}
