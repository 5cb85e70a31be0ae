// OSTREL value tests: signed and unsigned numbers, text ordering (the
// reference against the current text), floating point held as text, two
// conditions, no current value, value logging and operator texts.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "res/cl_ostrel.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

// A big-endian current-value record with the value text after the fixed part.
std::vector<uint8_t> current(int32_t i, uint32_t u, const char *text)
{
    std::vector<uint8_t> r(OSTREL_VAL_FIXED + (text ? strlen(text) + 1 : 1), 0);
    hm_put_be32(&r[OSTREL_VAL_TEXT_OFF], OSTREL_VAL_FIXED);
    hm_put_be32(&r[OSTREL_VAL_INT_OFF], static_cast<uint32_t>(i));
    hm_put_be32(&r[OSTREL_VAL_UINT_OFF], u);
    if (text)
        memcpy(&r[OSTREL_VAL_FIXED], text, strlen(text) + 1);
    return r;
}

int state(const std::vector<uint8_t> &cur, uint32_t type, uint32_t op, const void *ref)
{
    int status = 0;
    EXPECT_EQ(cl_ostrel_get_status_state(cur.data(), "r", type, op, ref, 0, &status), 0);
    return status;
}

TEST(Ostrel, SignedAndUnsignedNumbers)
{
    uint8_t five[4];
    hm_put_be32(five, 5);
    EXPECT_EQ(state(current(-1, 0, nullptr), OSTREL_TYPE_INT32, OSTREL_OP_GT, five), 2);
    EXPECT_EQ(state(current(-1, 0, nullptr), OSTREL_TYPE_INT32, OSTREL_OP_LT, five), 1);
    EXPECT_EQ(state(current(0, 0xFFFFFFFFu, nullptr), OSTREL_TYPE_UINT32, OSTREL_OP_GT, five), 1);
    EXPECT_EQ(state(current(5, 5, nullptr), OSTREL_TYPE_INT32, OSTREL_OP_EQ, five), 1);
    EXPECT_EQ(state(current(5, 5, nullptr), OSTREL_TYPE_UINT32, OSTREL_OP_NE, five), 2);
    EXPECT_EQ(state(current(5, 5, nullptr), OSTREL_TYPE_INT32, OSTREL_OP_GE, five), 1);
    EXPECT_EQ(state(current(6, 6, nullptr), OSTREL_TYPE_UINT32, OSTREL_OP_LE, five), 2);
}

TEST(Ostrel, TextAndFloat)
{
    EXPECT_EQ(state(current(0, 0, "b"), OSTREL_TYPE_STRING, OSTREL_OP_GT, "a"), 2);
    EXPECT_EQ(state(current(0, 0, "b"), OSTREL_TYPE_STRING, OSTREL_OP_LT, "a"), 1);
    EXPECT_EQ(state(current(0, 0, "b"), OSTREL_TYPE_STRING2, OSTREL_OP_EQ, "b"), 1);
    uint8_t ref[8];
    double d = 2.5;
    uint64_t bits;
    memcpy(&bits, &d, 8);
    hm_put_be64(ref, bits);
    EXPECT_EQ(state(current(0, 0, "2.50"), OSTREL_TYPE_FLOAT, OSTREL_OP_EQ, ref), 1);
    EXPECT_EQ(state(current(0, 0, "2.49"), OSTREL_TYPE_FLOAT, OSTREL_OP_GE, ref), 2);
}

TEST(Ostrel, UnknownTypeOrOperator)
{
    hmtest::LogCapture cap;
    int status = 0;
    auto cur = current(1, 1, "x");
    uint8_t ref[4] = {};
    EXPECT_EQ(cl_ostrel_get_status_state(cur.data(), "r", 3012, OSTREL_OP_EQ, ref, 4, &status), EINVAL);
    EXPECT_EQ(cap.count("Invalid resource type 3012\n"), 1);
    EXPECT_EQ(cl_ostrel_get_status_state(cur.data(), "r", OSTREL_TYPE_INT32, 3008, ref, 4, &status), EINVAL);
    EXPECT_EQ(cap.count("Invalid resource operator 3008\n"), 1);
}

struct Configured {
    uint8_t res[4];
    uint8_t crit[OSTREL_CRIT_SIZE];
};

Configured configured(uint32_t type, uint32_t op1, uint32_t v1, uint32_t op2, uint32_t v2)
{
    Configured c{};
    hm_put_be32(c.res, type);
    hm_put_be32(c.crit + OSTREL_CRIT_VALUE1, v1);
    hm_put_be32(c.crit + OSTREL_CRIT_OP1, op1);
    hm_put_be32(c.crit + OSTREL_CRIT_VALUE2, v2);
    hm_put_be32(c.crit + OSTREL_CRIT_OP2, op2);
    return c;
}

TEST(Ostrel, TwoConditionsAndNoValue)
{
    int status = 0;
    auto cur = current(7, 7, nullptr);
    // 7 > 5 and 7 < 10: up; 7 > 5 and 7 < 6: down; second operator 0: first alone.
    Configured both = configured(OSTREL_TYPE_INT32, OSTREL_OP_GT, 5, OSTREL_OP_LT, 10);
    EXPECT_EQ(cl_ostrel_get_bconfig_status_state(cur.data(), both.res, both.crit, &status), 0);
    EXPECT_EQ(status, 1);
    Configured fails = configured(OSTREL_TYPE_INT32, OSTREL_OP_GT, 5, OSTREL_OP_LT, 6);
    EXPECT_EQ(cl_ostrel_get_bconfig_status_state(cur.data(), fails.res, fails.crit, &status), 0);
    EXPECT_EQ(status, 2);
    Configured one = configured(OSTREL_TYPE_UINT32, OSTREL_OP_GT, 5, 0, 0);
    EXPECT_EQ(cl_ostrel_get_bconfig_status_state(cur.data(), one.res, one.crit, &status), 0);
    EXPECT_EQ(status, 1);
    // The second condition is not tested once the first fails.
    Configured bad2 = configured(OSTREL_TYPE_INT32, OSTREL_OP_LT, 5, 3999, 0);
    EXPECT_EQ(cl_ostrel_get_bconfig_status_state(cur.data(), bad2.res, bad2.crit, &status), 0);
    EXPECT_EQ(status, 2);
    status = 0;
    EXPECT_EQ(cl_ostrel_get_bconfig_status_state(nullptr, both.res, both.crit, &status), 0);
    EXPECT_EQ(status, 2);

    EXPECT_EQ(cl_ostrel_get_bconfig_value_length(both.res, both.crit, 0), 4u);
    Configured f = configured(OSTREL_TYPE_FLOAT, OSTREL_OP_EQ, 0, 0, 0);
    EXPECT_EQ(cl_ostrel_get_bconfig_value_length(f.res, f.crit, 1), 8u);
    Configured t = configured(OSTREL_TYPE_STRING, OSTREL_OP_EQ, 0, 0, 0);
    memcpy(t.crit + OSTREL_CRIT_VALUE2, "abc", 4);
    EXPECT_EQ(cl_ostrel_get_bconfig_value_length(t.res, t.crit, 1), 4u);
    EXPECT_STREQ(static_cast<const char *>(cl_ostrel_get_bconfig_value(t.res, t.crit, 1)), "abc");
    hmtest::LogCapture cap;
    Configured u = configured(42, OSTREL_OP_EQ, 0, 0, 0);
    EXPECT_EQ(cl_ostrel_get_bconfig_value(u.res, u.crit, 0), nullptr);
    EXPECT_EQ(cl_ostrel_get_bconfig_value_length(u.res, u.crit, 0), 0u);
    EXPECT_EQ(cap.count("Unknown resource type\n"), 2);
}

// Host-order record for logging.
std::vector<uint8_t> host_record(uint16_t type, int32_t i, uint32_t u, const char *text)
{
    std::vector<uint8_t> r(OSTREL_VAL_FIXED + strlen(text) + 1, 0);
    uint32_t off = OSTREL_VAL_FIXED;
    memcpy(&r[OSTREL_VAL_TYPE_OFF], &type, 2);
    memcpy(&r[OSTREL_VAL_TEXT_OFF], &off, 4);
    memcpy(&r[OSTREL_VAL_INT_OFF], &i, 4);
    memcpy(&r[OSTREL_VAL_UINT_OFF], &u, 4);
    memcpy(&r[OSTREL_VAL_FIXED], text, strlen(text) + 1);
    return r;
}

TEST(Ostrel, LogValueAndOperators)
{
    hmtest::LogCapture cap;
    cl_ostrel_log_res_value("/r/s", host_record(3009, 0, 0, "on").data(), nullptr);
    cl_ostrel_log_res_value("/r/i", host_record(3010, -3, 0, "").data(), nullptr);
    cl_ostrel_log_res_value("/r/u", host_record(3011, 0, 0xABCD, "").data(), nullptr);
    cl_ostrel_log_res_value("/r/f", host_record(3014, 0, 0, "2.50").data(), nullptr);
    cl_ostrel_log_res_value("/r/x", host_record(3012, 0, 0, "").data(), nullptr);
    EXPECT_EQ(cap.count("Resource /r/s set to \"on\".\n"), 1);
    EXPECT_EQ(cap.count("Resource /r/i set to -3.\n"), 1);
    EXPECT_EQ(cap.count("Resource /r/u set to 0x0000abcd.\n"), 1);
    EXPECT_EQ(cap.count("Resource /r/f set to 2.50.\n"), 1);
    EXPECT_EQ(cap.count("Unknown Resource data type 3012.\n"), 1);
    EXPECT_EQ(cap.count("Resource /r/x is assumed to be unavailable.\n"), 1);

    const char *texts[] = {">", ">=", "<", "<=", "=", "!="};
    for (uint32_t op = 3002; op <= 3007; op++) {
        EXPECT_STREQ(cl_ostrel_operator_to_string(op), texts[op - 3002]);
        EXPECT_EQ(cl_ostrel_operator_from_string(texts[op - 3002]), op);
    }
    EXPECT_STREQ(cl_ostrel_operator_to_string(3008), "unknown");
    EXPECT_EQ(cl_ostrel_operator_from_string("=="), 0u);
}

} // namespace
