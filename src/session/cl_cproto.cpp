// Checks of every received message, the short acknowledgements, the
// sender names of the request header, and the hints of a status query.
//
// The configuration protocol's checks read only the 28 bytes they
// guarantee; everything past them goes through the request reader
// (cl_req.h). The hint chain of a status query is walked strictly forward
// and inside the message, so a chain that loops or leaves the message is a
// corrupted hint, never a spin or an overread.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "session/cl_req.h"
#include "session/cl_session.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"

#define SES_LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_SES, __VA_ARGS__)

namespace {

constexpr uint32_t HINT_FIRST_OFF = 52; // 16-bit offset of the first hint
// A hint: next, flags, text offset and text length, 16 bits each.
struct hint {
    uint16_t next, flags, text_off, text_len;
};

bool read_hint(const cl_req *r, uint32_t off, hint *h)
{
    return cl_req_u16(r, off, &h->next) && cl_req_u16(r, off + 2, &h->flags) &&
           cl_req_u16(r, off + 4, &h->text_off) && cl_req_u16(r, off + 6, &h->text_len);
}

// Calls fn on each hint of the chain; false when the chain is corrupted
// (a hint or next offset outside the message, or not moving forward).
template <typename Fn> bool walk_hints(const cl_req *r, uint16_t first, Fn fn)
{
    uint32_t off = first;
    while (off != 0) {
        hint h;
        if (!read_hint(r, off, &h))
            return false;
        if (fn(h))
            return true;
        if (h.next != 0 && h.next <= off)
            return false;
        off = h.next;
    }
    return true;
}

} // namespace

int cl_cproto_validate(cl_session *s, const void *msg, uint32_t len)
{
    CL_CASSERT(nullptr, CL_MOD_SES, cl_auth_get_local_hostname()[0] != '\0');
    if (len < CL_CPROTO_MIN_LEN) {
        SES_LOG(CL_LOG_ACTION, 2, "Message header from %s only %d bytes. %d is the minimum.\n",
                s->remote_addr_str, (int)len, CL_CPROTO_MIN_LEN);
        return -1;
    }
    cl_req r = cl_req_of(msg, len);
    uint32_t version = 0, op = 0, mcv = 0;
    cl_req_u32(&r, 0, &version);
    cl_req_u32(&r, 4, &op);
    cl_req_u32(&r, 24, &mcv);
    if (version < CL_CPROTO_OLDEST) {
        SES_LOG(CL_LOG_ACTION, 0,
                "TCP message version to low: %d > %d, (length %d) received from %s \n",
                CL_CPROTO_OLDEST, (int)version, (int)len, s->remote_addr_str);
        return -1;
    }
    if (mcv > CL_CPROTO_VERSION) {
        SES_LOG(CL_LOG_ACTION, 0,
                "Wrong TCP message version: %d > %d, (length %d) received from %s \n", (int)mcv,
                CL_CPROTO_VERSION, (int)len, s->remote_addr_str);
        uint8_t ack[CF_VERSION_ACK_LEN];
        cf_version_ack_encode(msg, ack);
        cl_session_send(s, ack, sizeof ack);
        return -1;
    }
    if (s->listener->kind == CL_SESSION_IP_DGRAM && op == CL_QUERY_REQ && version >= 8 &&
        drop_due_to_hints(msg, cl_auth_get_local_hostname(), nullptr, len)) {
        SES_LOG(CL_LOG_ACTION, 3, "Dropping query from %s since %s didn't match a hint\n",
                s->remote_addr_str, cl_auth_get_local_hostname());
        return -1;
    }
    return 0;
}

int cl_mproto_validate(cl_session *, const void *, uint32_t) { return 0; }

int cl_cproto_generic_ack(cl_session *s, uint32_t op, uint32_t error)
{
    uint8_t ack[CF_GENERIC_ACK_LEN];
    cf_generic_ack_encode(op, error, ack);
    return cl_session_send(s, ack, sizeof ack);
}

int cl_mproto_send_map(cl_session *s, cl_map *m)
{
    size_t n = 0;
    char *text = m ? cl_map_serialize(m, &n) : nullptr;
    cl_map_delete(&m);
    if (text == nullptr)
        return -1;
    int rc = cl_session_send(s, text, (uint32_t)n);
    explicit_bzero(text, n); // a map may carry a token
    free(text);
    return rc;
}

int cl_mproto_generic_ack(cl_session *s, uint32_t op, uint32_t result)
{
    cl_map *m = cl_map_create();
    if (m) {
        cl_map_set_uint_value(m, "result", result);
        cl_map_set_uint_value(m, "op", op);
    }
    return cl_mproto_send_map(s, m);
}

int cl_cproto_process_hostname(cl_session *s, const void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t off = 0, n = 0;
    if (!cl_req_u32(&r, 8, &off) || !cl_req_u32(&r, 12, &n))
        return -1;
    char name[CL_SESSION_USERNAME_MAX + 1];
    if (n > CL_SESSION_USERNAME_MAX) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid hostname length from TCP client %s: %d vs %d\n",
                s->remote_addr_str, (int)n, CL_SESSION_USERNAME_MAX + 1);
        return -1;
    }
    if (!cl_req_field(&r, off, n, name, sizeof name)) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Host name of %u bytes at %u lies outside the %u-byte message from %s\n", n, off,
                len, s->remote_addr_str);
        return -1;
    }
    if (strcmp(name, "localhost") == 0) {
        char local[CL_SESSION_USERNAME_MAX + 1];
        CL_CASSERT(nullptr, CL_MOD_SES, hm_gethostname(local, sizeof local) == 0);
        snprintf(name, sizeof name, "%s", local);
    }
    if (strchr(name, '.') != nullptr && cl_auth_host_in_domain(name)) {
        SES_LOG(CL_LOG_ACTION, 3, "Host %s is in our domain. Trim off domain\n", name);
        cl_auth_trim_hostname(name);
        SES_LOG(CL_LOG_ACTION, 3, "Remote hostname is now %s\n", name);
    }
    size_t nl = strlen(name);
    if (nl >= CL_SESSION_HOSTNAME_MAX) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid hostname length from TCP client %s: %d vs %d\n",
                name, (int)nl, CL_SESSION_HOSTNAME_MAX);
        return -1;
    }
    memcpy(s->hostname, name, nl + 1);
    SES_LOG(CL_LOG_ACTION, 4, "session->hostname is %s\n", s->hostname);
    return 0;
}

int cl_cproto_process_username(cl_session *s, const void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t off = 0, n = 0;
    if (!cl_req_u32(&r, 16, &off) || !cl_req_u32(&r, 20, &n))
        return -1;
    if (n > CL_SESSION_USERNAME_MAX) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid username length from TCP client: %d vs %d\n",
                (int)n, CL_SESSION_USERNAME_MAX);
        return -1;
    }
    if (!cl_req_field(&r, off, n, s->username, sizeof s->username)) {
        SES_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "User name of %u bytes at %u lies outside the %u-byte message from %s\n", n, off,
                len, s->remote_addr_str);
        return -1;
    }
    SES_LOG(CL_LOG_ACTION, 4, "session->username is %s\n", s->username);
    return 0;
}

int has_hints(const void *msg, uint32_t len, uint16_t flag)
{
    cl_req r = cl_req_of(msg, len);
    uint16_t first = 0;
    if (!cl_req_u16(&r, HINT_FIRST_OFF, &first) || first == 0)
        return 0;
    bool found = false;
    walk_hints(&r, first, [&](const hint &h) { return found = (h.flags & flag) != 0; });
    return found ? 1 : 0;
}

int hints_match(const void *msg, uint32_t len, uint16_t flag, const char *text,
                uint32_t max_length)
{
    cl_req r = cl_req_of(msg, len);
    uint16_t first = 0;
    if (!cl_req_u16(&r, HINT_FIRST_OFF, &first) || first >= len) {
        SES_LOG(CL_LOG_ACTION, 3, "Hint is corrupted.\n");
        return 0;
    }
    if (first == 0) {
        SES_LOG(CL_LOG_ACTION, 3, "No hints were provided\n");
        return 0;
    }
    bool matched = false, corrupt = false;
    bool whole = walk_hints(&r, first, [&](const hint &h) {
        if ((h.flags & flag) == 0)
            return false;
        const uint8_t *p = nullptr;
        if (h.text_len == 0 || h.text_off < first || !cl_req_bytes(&r, h.text_off, h.text_len, &p)) {
            corrupt = true;
            return true;
        }
        std::string hint_text(reinterpret_cast<const char *>(p),
                              strnlen(reinterpret_cast<const char *>(p), h.text_len));
        if (h.text_len <= max_length && h.text_len == hint_text.size() + 1 && hint_text == text) {
            SES_LOG(CL_LOG_ACTION, 3, "Hint %s did match %s\n", hint_text.c_str(), text);
            matched = true;
            return true;
        }
        SES_LOG(CL_LOG_ACTION, 3, "Hint %s did not match %s\n", hint_text.c_str(), text);
        return false;
    });
    if (!whole || corrupt) {
        SES_LOG(CL_LOG_ACTION, 3, "Hint is corrupted.\n");
        return 0;
    }
    return matched ? 1 : 0;
}

int drop_due_to_hints(const void *msg, const char *node_name, const char *cluster_name,
                      uint32_t len)
{
    int drop = 0;
    if (has_hints(msg, len, CL_HINT_CLUSTER)) {
        SES_LOG(CL_LOG_ACTION, 3, "Request has cluster hints\n");
        if (cluster_name == nullptr ||
            hints_match(msg, len, CL_HINT_CLUSTER, cluster_name, CL_CPROTO_HINT_TEXT_MAX))
            return 0;
        drop = 1;
    }
    if (!has_hints(msg, len, CL_HINT_NODE))
        return drop;
    SES_LOG(CL_LOG_ACTION, 3, "Request has node hints\n");
    if (node_name != nullptr &&
        !hints_match(msg, len, CL_HINT_NODE, node_name, CL_CPROTO_HINT_TEXT_MAX))
        return 1;
    return drop;
}
