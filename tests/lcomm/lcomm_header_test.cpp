// The local-communication header codec and the checks of a received body.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "lcomm/lcomm_header.h"

TEST(LcommHeader, EncodesBigEndianFieldByFieldAndDecodesBack)
{
    struct lcomm_header h = {1, 1, LCOMM_OP_REQUEST, 0, 0x01020304, 0x05060708, 11,
                             0x0A0B0C0D, 36, 5, 4242};
    uint8_t wire[LCOMM_HDR_LEN];
    lcomm_header_encode(&h, wire);
    const uint8_t expect[LCOMM_HDR_LEN] = {
        0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,   // version, min, op, reserved
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,   // cluster id, node id
        0x00, 0x00, 0x00, 0x0B, 0x0A, 0x0B, 0x0C, 0x0D,   // service id, sequence
        0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x05,   // data offset, data length
        0x00, 0x00, 0x10, 0x92};                          // pid
    EXPECT_EQ(0, memcmp(wire, expect, sizeof(expect)));
    struct lcomm_header back;
    lcomm_header_decode(wire, &back);
    EXPECT_EQ(0, memcmp(&back, &h, sizeof(h)));
}

TEST(LcommHeader, BodyChecks)
{
    struct row {
        const char *what;
        uint16_t min_version, op;
        uint32_t service, offset, length;
        uint32_t body_len;
        lcomm_verdict want;
    } rows[] = {
        {"good", 1, 2, 11, 36, 4, 40, LCOMM_OK},
        {"empty data", 1, 2, 11, 36, 0, 36, LCOMM_OK},
        {"client ping form (offset 0)", 1, 5, 0, 0, 0, 36, LCOMM_OK},
        {"truncated", 1, 2, 11, 36, 0, 35, LCOMM_TRUNCATED},
        {"minimum version 2", 2, 2, 11, 36, 0, 36, LCOMM_MIN_VERSION},
        {"service 1000", 1, 2, 1000, 36, 0, 36, LCOMM_OK},
        {"service 1001", 1, 2, 1001, 36, 0, 36, LCOMM_BAD_SERVICE},
        {"error ack 1001 is an error number", 1, 6, 1001, 36, 0, 36, LCOMM_OK},
        {"length past the body", 1, 2, 11, 36, 5, 40, LCOMM_BAD_DATA},
        {"offset past the body", 1, 2, 11, 41, 0, 40, LCOMM_BAD_DATA},
        {"offset + length wraps", 1, 2, 11, 36, 0xFFFFFFF0u, 40, LCOMM_BAD_DATA},
    };
    for (const row &r : rows) {
        struct lcomm_header h = {1, r.min_version, r.op, 0, 0, 0, r.service, 1, r.offset,
                                 r.length, 1};
        std::vector<uint8_t> body(r.body_len < LCOMM_HDR_LEN ? LCOMM_HDR_LEN : r.body_len);
        lcomm_header_encode(&h, body.data());
        struct lcomm_header out;
        EXPECT_EQ(lcomm_check_body(body.data(), r.body_len, &out), r.want) << r.what;
    }
}
