// Growable text buffer and checksum: growth steps, lengths, long pieces.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/crc.h"

namespace {

TEST(VarBuf, GrowthFollowsTheStepRule)
{
    struct Case {
        size_t prefill; // characters appended first (0 = none)
        size_t piece;   // characters appended second
        size_t size_after;
    } cases[] = {
        {0, 1500, 1501},    // first piece above the step: exactly its size
        {0, 10, 1024},      // first small piece: one step
        {0, 1023, 1024},    // fits with its NUL
        {0, 1024, 1025},    // one byte too many for a step: its own size
        {1020, 10, 2048},   // 1,020 in 1,024, ten more: grows by one step
        {1020, 3, 1024},    // still fits with the NUL
        {1020, 4, 2048},    // not smaller than the free room: grows
        {1020, 3000, 4025}, // large piece: grows by the piece + 1
    };
    for (const Case &c : cases) {
        cl_var_buf vb;
        ASSERT_EQ(0, cl_init_var_buf(&vb, nullptr));
        std::string want;
        if (c.prefill) {
            want.assign(c.prefill, 'p');
            ASSERT_EQ(0, cl_append_to_var_buf(&vb, "%s", want.c_str()));
        }
        std::string piece(c.piece, 'x');
        ASSERT_EQ(0, cl_append_to_var_buf(&vb, "%s", piece.c_str()));
        want += piece;
        EXPECT_EQ(c.size_after, vb.size) << c.prefill << "+" << c.piece;
        EXPECT_EQ(want, cl_get_var_buf_str(&vb));
        EXPECT_EQ(want.size() + 1, cl_get_var_buf_length(&vb));
        cl_free_var_buf(&vb);
    }
}

TEST(VarBuf, InitialTextEmptyStateAndReuse)
{
    cl_var_buf vb;
    ASSERT_EQ(0, cl_init_var_buf(&vb, nullptr));
    EXPECT_EQ(nullptr, cl_get_var_buf_str(&vb));
    EXPECT_EQ(0u, cl_get_var_buf_length(&vb));

    ASSERT_EQ(0, cl_init_var_buf(&vb, "abc"));
    EXPECT_EQ(4u, cl_get_var_buf_length(&vb));
    EXPECT_EQ(4u, vb.size);
    ASSERT_EQ(0, cl_append_to_var_buf(&vb, "-%d-%s", 42, "%s"));
    EXPECT_STREQ("abc-42-%s", cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
    EXPECT_EQ(nullptr, cl_get_var_buf_str(&vb));
    ASSERT_EQ(0, cl_append_to_var_buf(&vb, "again"));
    EXPECT_STREQ("again", cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
}

TEST(VarBuf, PieceBeyondScratchAreaIsKeptWhole)
{
    cl_var_buf vb;
    cl_init_var_buf(&vb, "<");
    std::string big(20000, 'z');
    ASSERT_EQ(0, cl_append_to_var_buf(&vb, "%s>", big.c_str()));
    EXPECT_EQ("<" + big + ">", cl_get_var_buf_str(&vb));
    EXPECT_EQ(big.size() + 3, cl_get_var_buf_length(&vb));
    cl_free_var_buf(&vb);
}

TEST(Crc, KnownValues)
{
    EXPECT_EQ(0xBE3Du, crc_mem(3, "abc"));
    EXPECT_EQ(0xFFFFu, crc_mem(0, ""));
    // CRC-32 of "123456789" is 0xCBF43926; without the final inversion
    // the register holds 0x340BC6D9.
    EXPECT_EQ(0xC6D9u, crc_mem(9, "123456789"));
    EXPECT_EQ(0x340BC6D9u, crc_register(0xFFFFFFFFu, 9, "123456789"));
}

// The register kept up to date from the bytes that change is the register
// of the changed data, for changes anywhere (the last byte, the first,
// long runs) in messages of many lengths.
TEST(Crc, RegisterFollowsAChangeOfSomeBytes)
{
    uint32_t r = 3;
    auto next = [&r](uint32_t n) {
        r = r * 1103515245u + 12345u;
        return (r >> 16) % n;
    };
    for (size_t n : {size_t(1), size_t(7), size_t(64), size_t(4099), size_t(100000)}) {
        std::vector<unsigned char> m(n);
        for (auto &c : m)
            c = (unsigned char)next(256);
        uint32_t reg = crc_register(0xFFFFFFFFu, n, m.data());
        for (int k = 0; k < 20; k++) {
            size_t at = k == 0 ? n - 1 : k == 1 ? 0 : next(uint32_t(n));
            size_t len = std::min<size_t>(n - at, 1 + next(k % 3 == 0 ? 5000 : 8));
            std::vector<unsigned char> d(len);
            for (size_t i = 0; i < len; i++) {
                d[i] = (unsigned char)next(256);
                m[at + i] ^= d[i];
            }
            reg ^= crc_register_zeros(crc_register(0, len, d.data()), n - at - len);
            ASSERT_EQ(reg, crc_register(0xFFFFFFFFu, n, m.data())) << n << " " << at << " " << len;
        }
    }
    EXPECT_EQ(0x12345678u, crc_register_zeros(0x12345678u, 0));
}

// Against the plain byte-by-byte register, at every length up to 64 and
// every start offset within eight bytes, and over a large buffer.
TEST(Crc, EqualsTheByteByByteRegister)
{
    auto reference = [](size_t n, const unsigned char *p) {
        uint32_t reg = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; i++) {
            reg ^= p[i];
            for (int k = 0; k < 8; k++)
                reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
        }
        return reg & 0xFFFF;
    };
    std::vector<unsigned char> data(1 << 16);
    uint32_t x = 12345;
    for (unsigned char &c : data)
        c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
    for (size_t off = 0; off < 8; off++)
        for (size_t n = 0; n <= 64; n++)
            ASSERT_EQ(reference(n, data.data() + off), crc_mem(n, data.data() + off)) << off << " " << n;
    EXPECT_EQ(reference(data.size() - 3, data.data() + 3), crc_mem(data.size() - 3, data.data() + 3));
}

} // namespace

namespace {

TEST(VarBuf, ListSerialisation)
{
    cl_list2 *l = cl_list2_create();
    char a[] = "a,", b[] = "%d";
    cl_list2_element_create(l, a);
    cl_list2_element_create(l, nullptr); // adds nothing
    cl_list2_element_create(l, b);       // appended as it is, not as a format
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    EXPECT_EQ(0, cl_list2_serialize(l, &vb, nullptr, nullptr));
    EXPECT_STREQ("a,%d", cl_get_var_buf_str(&vb));

    // With a function: the last non-zero status is returned.
    int calls = 0;
    auto fn = [](void *data, cl_var_buf *out, void *arg) {
        ++*static_cast<int *>(arg);
        if (data == nullptr)
            return 3;
        return cl_append_to_var_buf(out, "[%s]", static_cast<char *>(data)) == 0 ? 0 : 9;
    };
    cl_free_var_buf(&vb);
    EXPECT_EQ(3, cl_list2_serialize(l, &vb, fn, &calls));
    EXPECT_EQ(3, calls);
    EXPECT_STREQ("[a,][%d]", cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
    cl_list2_delete(&l);
}

} // namespace
