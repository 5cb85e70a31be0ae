// Token exchange messages: sizes and fields of the request and the
// validation, and the bounds of a received token acknowledgement.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/com/cl_com_token.h"
#include "utils/com/cl_com_wire.h"
#include "utils/core/hm_alloc.h"

TEST(TokenCodec, RequestCarriesPidAndProgramWithoutNul)
{
    void *msg;
    uint32_t len;
    cl_com_token_build_req("alpha", "root", 0x12345678, "hxshow", &msg, &len);
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    ASSERT_EQ(len, 44u + 8 + 8 + 6);
    EXPECT_EQ(clw::get32(m, 4), 63u);
    EXPECT_EQ(clw::get32(m, 8), 44u);
    EXPECT_EQ(clw::get16(m, 32), 0x5678);
    EXPECT_EQ(clw::get16(m, 34), 0);
    EXPECT_EQ(clw::get32(m, 36), 60u);
    EXPECT_EQ(clw::get32(m, 40), 6u);
    EXPECT_EQ(memcmp(m + 60, "hxshow", 6), 0);
    hm_free(msg);
}

TEST(TokenCodec, ValidationEchoesTokenOfAnyLength)
{
    for (uint32_t n : {64u, 1u, 100u}) {
        std::string token(n, 'T');
        void *msg;
        uint32_t len;
        cl_com_token_build_validate("alpha", "root", token.data(), n, &msg, &len);
        const uint8_t *m = static_cast<const uint8_t *>(msg);
        ASSERT_EQ(len, 40u + 16 + n) << n; // 104 + names for 64 characters
        EXPECT_EQ(clw::get32(m, 4), 65u);
        EXPECT_EQ(clw::get32(m, 8), 40u);
        EXPECT_EQ(clw::get32(m, 32), 56u);
        EXPECT_EQ(clw::get32(m, 36), n);
        EXPECT_EQ(memcmp(m + 56, token.data(), n), 0);
        hm_free(msg);
    }
}

TEST(TokenCodec, AckTokenMustLieInsideTheMessage)
{
    std::vector<uint8_t> ack(108, 0);
    clw::put_reply_header(ack.data(), 64);
    clw::put32(ack.data(), 36, 44);
    clw::put32(ack.data(), 40, 64);
    memset(ack.data() + 44, 'k', 64);
    uint32_t status = 9, n;
    const void *tok;
    ASSERT_EQ(cl_com_token_parse_ack(ack.data(), 108, &status, &tok, &n), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(tok, ack.data() + 44);

    struct {
        const char *what;
        uint32_t len, off, n;
    } bad[] = {
        {"short message", 40, 44, 64},
        {"token past the end", 108, 44, 65},
        {"offset past the end", 108, 200, 4},
        {"offset inside the fixed part", 108, 8, 64},
        {"empty token", 108, 44, 0},
        {"offset wraps", 108, 0xfffffff0, 0x20},
    };
    for (auto &b : bad) {
        clw::put32(ack.data(), 36, b.off);
        clw::put32(ack.data(), 40, b.n);
        errno = 0;
        EXPECT_EQ(cl_com_token_parse_ack(ack.data(), b.len, &status, &tok, &n), -1) << b.what;
        EXPECT_EQ(errno, EPROTO) << b.what;
    }
    // A non-zero status is reported without looking at the token.
    clw::put32(ack.data(), 32, 1);
    ASSERT_EQ(cl_com_token_parse_ack(ack.data(), 108, &status, &tok, &n), 0);
    EXPECT_EQ(status, 1u);
}
