// Codec of the local-communication header; see lcomm_header.h.
#include "lcomm/lcomm_header.h"

namespace {

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t get16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

void lcomm_header_encode(const struct lcomm_header *h, uint8_t out[LCOMM_HDR_LEN])
{
    put16(out, h->version);
    put16(out + 2, h->min_version);
    put16(out + 4, h->op);
    put16(out + 6, h->reserved);
    put32(out + 8, h->cluster_id);
    put32(out + 12, h->node_id);
    put32(out + 16, h->service_id);
    put32(out + 20, h->sequence);
    put32(out + 24, h->data_offset);
    put32(out + 28, h->data_length);
    put32(out + 32, h->pid);
}

void lcomm_header_decode(const uint8_t in[LCOMM_HDR_LEN], struct lcomm_header *h)
{
    h->version = get16(in);
    h->min_version = get16(in + 2);
    h->op = get16(in + 4);
    h->reserved = get16(in + 6);
    h->cluster_id = get32(in + 8);
    h->node_id = get32(in + 12);
    h->service_id = get32(in + 16);
    h->sequence = get32(in + 20);
    h->data_offset = get32(in + 24);
    h->data_length = get32(in + 28);
    h->pid = get32(in + 32);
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
