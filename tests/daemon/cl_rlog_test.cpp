// The nack record: fields, the refused message's first bytes (cut at 20,
// zero-filled when shorter), the attached data, and the misuse that stops.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon/cl_rlog.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

TEST(Nack, RecordCopiesAtMostTwentyBytesOfTheRefusedMessage)
{
    struct {
        std::string refused;
        int reason;
        uint32_t expected;
        std::string attached;
        std::string copied; // bytes 32-51
    } rows[] = {
        {"abcdefghijklmnopqrstuvwxyz", 1, 0, "", "abcdefghijklmnopqrst"},
        {"abc", 1, 0, "", std::string("abc") + std::string(17, '\0')},
        {"", 2, 7, "extra", std::string(20, '\0')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.refused);
        std::string refused = r.refused;
        cl_comm_msg_t m{};
        m.data = refused.empty() ? nullptr : refused.data();
        m.data_length = uint32_t(refused.size());
        std::vector<uint8_t> n = cl_build_nack(&m, r.reason, r.expected, r.attached.empty() ? nullptr : r.attached.data(),
                                               uint32_t(r.attached.size()));
        ASSERT_EQ(55 + r.attached.size(), n.size());
        EXPECT_EQ(0x7FFFFFFFu, hm_get_be32(n.data()));
        EXPECT_EQ(1u, hm_get_be32(n.data() + 4));
        EXPECT_EQ(1u, hm_get_be32(n.data() + 8));
        EXPECT_EQ(0u, hm_get_be32(n.data() + 12));
        EXPECT_EQ(uint32_t(r.reason), hm_get_be32(n.data() + 20));
        EXPECT_EQ(r.expected, hm_get_be32(n.data() + 24));
        uint32_t len;
        memcpy(&len, n.data() + 28, 4);
        EXPECT_EQ(r.attached.size(), len);
        EXPECT_EQ(r.copied, std::string(reinterpret_cast<char *>(n.data() + 32), 20));
        EXPECT_EQ(r.attached, std::string(reinterpret_cast<char *>(n.data() + 52), r.attached.size()));
        EXPECT_EQ(std::string(3, '\0'), std::string(reinterpret_cast<char *>(n.data() + 52 + len), 3));
    }
}

TEST(NackDeathTest, WrongVersionWithoutAnExpectedVersionIsMisuse)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    cl_comm_msg_t m{};
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_build_nack(&m, CL_NACK_WRONG_VERSION, 0, nullptr, 0);
        },
        "Assertion failed: reason != CL_NACK_WRONG_VERSION \\|\\| expected_version > 0");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_build_nack(&m, 3, 0, nullptr, 0);
        },
        "Assertion failed: reason > 0 && reason <= CL_NACK_MAX_REASON");
}

} // namespace
