// Bit masks over node ids: sizes, text form, comparisons against a plain
// reference set, and misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "utils/core/cl_bitmask.h"
#include "utils/core/cl_var_buf.h"
#include "utils/support/log_capture.h"

namespace {

std::string text_of(const cl_bitmask &m)
{
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    EXPECT_EQ(0, cl_bitmask_serialize(&m, &vb));
    std::string s = cl_get_var_buf_str(&vb) ? cl_get_var_buf_str(&vb) : "";
    cl_free_var_buf(&vb);
    return s;
}

TEST(Bitmask, SizesAndTextForm)
{
    EXPECT_EQ(1u, cl_bitmask_size_for_largest_id(0));
    EXPECT_EQ(1u, cl_bitmask_size_for_largest_id(7));
    EXPECT_EQ(2u, cl_bitmask_size_for_largest_id(8));
    EXPECT_EQ(8u, cl_bitmask_size_for_largest_id(63));

    unsigned char bytes[2] = {};
    cl_bitmask m{bytes, 2};
    EXPECT_EQ(16u, cl_bitmask_largest_id_supported(&m));
    for (uint32_t id : {0u, 2u, 15u})
        cl_bitmask_set_id(&m, id);
    EXPECT_EQ("10100000:00000001", text_of(m));
    EXPECT_EQ(0x05, bytes[0]);
    EXPECT_EQ(0x80, bytes[1]);
    cl_bitmask_clear_id(&m, 2);
    EXPECT_EQ("10000000:00000001", text_of(m));
    cl_bitmask_clear(&m);
    EXPECT_EQ("00000000:00000000", text_of(m));
}

// Random sets of ids against std::set, for membership and the two
// comparisons.
TEST(Bitmask, AgreesWithReferenceSet)
{
    unsigned seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 200; round++) {
        unsigned char a_bytes[8] = {}, b_bytes[8] = {};
        cl_bitmask a{a_bytes, 8}, b{b_bytes, 8};
        std::set<uint32_t> ra, rb;
        for (int i = 0; i < 10; i++) {
            uint32_t x = (next() >> 8) % 64, y = (next() >> 8) % 64;
            cl_bitmask_set_id(&a, x);
            ra.insert(x);
            if (round % 3) { // some rounds make b a subset of a
                cl_bitmask_set_id(&b, y);
                rb.insert(y);
            } else if (ra.count(y)) {
                cl_bitmask_set_id(&b, y);
                rb.insert(y);
            }
        }
        for (uint32_t id = 0; id < 64; id++)
            ASSERT_EQ(ra.count(id) ? 1 : 0, cl_bitmask_is_id_set(&a, id));
        bool subset = std::includes(ra.begin(), ra.end(), rb.begin(), rb.end());
        EXPECT_EQ(subset ? 1 : 0, cl_bitmask_has_all_set(&a, &b));
        EXPECT_EQ(ra == rb ? 1 : 0, cl_bitmask_does_all_match(&a, &b));
    }
}

TEST(Bitmask, UnequalLengths)
{
    unsigned char a_bytes[1] = {0x01}, b_bytes[2] = {0x01, 0x00};
    cl_bitmask a{a_bytes, 1}, b{b_bytes, 2};
    EXPECT_EQ(1, cl_bitmask_has_all_set(&a, &b)); // b's extra byte is zero
    EXPECT_EQ(0, cl_bitmask_does_all_match(&a, &b));
    b_bytes[1] = 0x80; // a bit of b beyond a's length
    EXPECT_EQ(0, cl_bitmask_has_all_set(&a, &b));

    unsigned char four[4] = {1, 2, 3, 4}, two[2] = {9, 9}, two_more[2] = {7, 7};
    cl_bitmask src{four, 4}, dst{two, 2};
    cl_bitmask_copy(&src, &dst);
    EXPECT_EQ(1, two[0]);
    EXPECT_EQ(2, two[1]);
    cl_bitmask small{two_more, 2};
    cl_bitmask_copy(&small, &src); // copies only two bytes into the larger
    EXPECT_EQ((std::vector<int>{7, 7, 3, 4}), (std::vector<int>{four[0], four[1], four[2], four[3]}));
}

TEST(BitmaskDeathTest, IdBeyondMaskStops)
{
    unsigned char bytes[2] = {};
    cl_bitmask m{bytes, 2};
    EXPECT_DEATH((hmtest::death_log_to_stderr(), cl_bitmask_set_id(&m, 16)),
                 "Assertion failed: byte_index < mask->length, file: utils/core/cl_bitmask");
}

} // namespace
