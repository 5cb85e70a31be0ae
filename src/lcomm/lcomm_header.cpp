// Codec of the local-communication header; see lcomm_header.h.
#include "lcomm/lcomm_header.h"
#include "utils/core/hm_be.h"

void lcomm_header_encode(const struct lcomm_header *h, uint8_t out[LCOMM_HDR_LEN])
{
    hm_put_be16(out, h->version);
    hm_put_be16(out + 2, h->min_version);
    hm_put_be16(out + 4, h->op);
    hm_put_be16(out + 6, h->reserved);
    hm_put_be32(out + 8, h->cluster_id);
    hm_put_be32(out + 12, h->node_id);
    hm_put_be32(out + 16, h->service_id);
    hm_put_be32(out + 20, h->sequence);
    hm_put_be32(out + 24, h->data_offset);
    hm_put_be32(out + 28, h->data_length);
    hm_put_be32(out + 32, h->pid);
}

void lcomm_header_decode(const uint8_t in[LCOMM_HDR_LEN], struct lcomm_header *h)
{
    h->version = hm_get_be16(in);
    h->min_version = hm_get_be16(in + 2);
    h->op = hm_get_be16(in + 4);
    h->reserved = hm_get_be16(in + 6);
    h->cluster_id = hm_get_be32(in + 8);
    h->node_id = hm_get_be32(in + 12);
    h->service_id = hm_get_be32(in + 16);
    h->sequence = hm_get_be32(in + 20);
    h->data_offset = hm_get_be32(in + 24);
    h->data_length = hm_get_be32(in + 28);
    h->pid = hm_get_be32(in + 32);
}

enum lcomm_verdict lcomm_check_body(const uint8_t *body, uint32_t len, struct lcomm_header *h)
{
    if (len < LCOMM_HDR_LEN || body == nullptr)
        return LCOMM_TRUNCATED;
    lcomm_header_decode(body, h);
    if (h->min_version > LCOMM_VERSION)
        return LCOMM_MIN_VERSION;
    if (h->op != LCOMM_OP_ERROR_ACK && h->service_id > LCOMM_SERVICE_MAX)
        return LCOMM_BAD_SERVICE;
    // Subtraction, not addition: offset + length may wrap in 32 bits.
    if (h->data_offset > len || h->data_length > len - h->data_offset)
        return LCOMM_BAD_DATA;
    return LCOMM_OK;
}
