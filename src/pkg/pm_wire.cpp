// The codecs of the package manager's request and reply (pm_wire.h).
#include "pkg/pm_wire.h"

#include "utils/core/hm_be.h"

void pm_req_encode(const pm_req *r, uint8_t out[PM_REQ_LEN])
{
    const uint32_t w[PM_REQ_WORDS] = {r->op,           r->version,       r->min_version,   r->word3,
                                      r->incarnation,  r->sub_op,        r->package_id,    r->sender,
                                      r->node_id,      r->attach_length, r->attach_offset, r->status_version,
                                      r->reserved,     r->global_flags,  r->runtime_flags, r->site_id,
                                      r->attach_yo};
    for (int i = 0; i < PM_REQ_WORDS; i++)
        hm_put_be32(out + 4 * i, w[i]);
}

int pm_req_decode(const void *msg, size_t len, pm_req *out)
{
    if (msg == nullptr || len < PM_REQ_LEN)
        return 7;
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    uint32_t *f[PM_REQ_WORDS] = {&out->op,           &out->version,       &out->min_version,   &out->word3,
                                 &out->incarnation,  &out->sub_op,        &out->package_id,    &out->sender,
                                 &out->node_id,      &out->attach_length, &out->attach_offset, &out->status_version,
                                 &out->reserved,     &out->global_flags,  &out->runtime_flags, &out->site_id,
                                 &out->attach_yo};
    for (int i = 0; i < PM_REQ_WORDS; i++)
        *f[i] = hm_get_be32(p + 4 * i);
    return 0;
}

void pm_reply_encode(const pm_reply *r, uint8_t out[PM_REPLY_LEN])
{
    uint32_t w[PM_REPLY_WORDS] = {r->status, r->version, r->min_version, r->word3, r->word4, r->detail, r->node_id};
    for (int i = 0; i < 14; i++)
        w[7 + i] = r->inquiry[i];
    w[21] = r->yo_length;
    w[22] = r->yo_offset;
    for (int i = 0; i < PM_REPLY_WORDS; i++)
        hm_put_be32(out + 4 * i, w[i]);
}

int pm_reply_decode(const void *msg, size_t len, pm_reply *out)
{
    if (msg == nullptr || len < PM_REPLY_LEN)
        return 7;
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    uint32_t w[PM_REPLY_WORDS];
    for (int i = 0; i < PM_REPLY_WORDS; i++)
        w[i] = hm_get_be32(p + 4 * i);
    *out = pm_reply{w[0], w[1], w[2], w[3], w[4], w[5], w[6], {}, w[21], w[22]};
    for (int i = 0; i < 14; i++)
        out->inquiry[i] = w[7 + i];
    return 0;
}
