// Pass-through containers: layout of a new container, iteration, and every
// reader refusing a corrupt header with a log line.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/core/hm_alloc.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t word(const void *pt, size_t off)
{
    const unsigned char *p = static_cast<const unsigned char *>(pt) + off;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void set_word(void *pt, size_t off, uint32_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pt) + off;
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}

struct Pt {
    void *p;
    explicit Pt(void *q) : p(q) {}
    ~Pt() { hm_free(p); }
};

TEST(Passthru, LayoutOfANewContainer)
{
    Pt pt(alloc_passthru(8, 2, 16));
    ASSERT_NE(nullptr, pt.p);
    struct {
        size_t off;
        uint32_t value;
    } header[] = {
        {0, 0x7FFFFFFE}, {4, 1}, {8, 1}, {12, 0}, {16, 0}, {20, 96}, {24, 8}, {28, 2},
        {32, 16}, {36, 56}, {40, 48}, {44, 0xFFFFFFFF}, {48, 64}, {52, 80},
    };
    for (auto &h : header)
        EXPECT_EQ(h.value, word(pt.p, h.off)) << "offset " << h.off;
    EXPECT_EQ(96u, pt_get_size(pt.p));
    EXPECT_EQ(8u, pt_get_global_size(pt.p));
    EXPECT_EQ(2u, pt_get_num_items(pt.p));
    EXPECT_EQ(16u, pt_get_item_size(pt.p));
    EXPECT_EQ(0, check_passthru(pt.p));
    EXPECT_EQ(1, pt_good_version(pt.p));
    unsigned char *base = static_cast<unsigned char *>(pt.p);
    EXPECT_EQ(base + 56, pt_get_global(pt.p));
    EXPECT_EQ(base + 64, pt_get_item(pt.p, 0));
    EXPECT_EQ(base + 80, pt_get_item(pt.p, 1));
    for (size_t i = 56; i < 96; i++)
        ASSERT_EQ(0, base[i]);

    // Spacing wider than the recorded item size.
    Pt down(alloc_passthru_down_rev_size(0, 2, 24, 16));
    EXPECT_EQ(48u + 8 + 48, pt_get_size(down.p));
    EXPECT_EQ(16u, pt_get_item_size(down.p));
    EXPECT_EQ(56u, word(down.p, 48));
    EXPECT_EQ(80u, word(down.p, 52));
    EXPECT_EQ(nullptr, pt_get_global(down.p)); // global_size 0
    set_word(down.p, 8, 2);
    EXPECT_EQ(0, pt_good_version(down.p));
}

TEST(Passthru, Iteration)
{
    Pt one(alloc_passthru(0, 1, 4));
    void *item = pt_get_next_item(one.p); // fresh cursor -1: item 0
    EXPECT_EQ(static_cast<unsigned char *>(one.p) + 52, item);
    EXPECT_EQ(nullptr, pt_get_next_item(one.p));
    EXPECT_EQ(item, pt_get_first_item(one.p));
    EXPECT_EQ(nullptr, pt_get_next_item(one.p));

    Pt three(alloc_passthru(4, 3, 8));
    std::vector<void *> seen;
    for (void *i = pt_get_first_item(three.p); i; i = pt_get_next_item(three.p))
        seen.push_back(i);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(pt_get_item(three.p, 2), seen[2]);

    Pt none(alloc_passthru(4, 0, 8));
    EXPECT_EQ(nullptr, pt_get_first_item(none.p));
    EXPECT_EQ(nullptr, pt_get_next_item(none.p));
}

TEST(Passthru, CorruptHeaderRefusedByEveryReader)
{
    struct Case {
        size_t off;
        uint32_t value;
        const char *log;
    } cases[] = {
        {40, 96, "item_offsets too large!!"},
        {36, 200, "global_offset too large!!"},
        {32, 96, "item_size too large!!"},
        {28, 6, "num_items too large!!"},          // 6 × 16 = 96, not below 96
        {28, 0x10000000, "num_items too large!!"}, // product beyond 32 bits
        {32, 0x80000000, "item_size too large!!"},
        {40, 90, "item offset table out of bounds!!"}, // 90 < 96, but 2 words do not fit
        {24, 60, "global part out of bounds!!"},
        {48, 90, "item offset out of bounds!!"},      // only the item read fails
    };
    for (const Case &c : cases) {
        Pt pt(alloc_passthru(8, 2, 16));
        set_word(pt.p, c.off, c.value);
        hmtest::LogCapture log;
        bool item0_only = c.off == 48;
        EXPECT_EQ(nullptr, pt_get_item(pt.p, 0)) << c.log;
        if (!item0_only) {
            EXPECT_EQ(-1, check_passthru(pt.p)) << c.log;
            EXPECT_EQ(nullptr, pt_get_global(pt.p)) << c.log;
            EXPECT_EQ(nullptr, pt_get_first_item(pt.p)) << c.log;
            EXPECT_EQ(nullptr, pt_get_next_item(pt.p)) << c.log;
            EXPECT_EQ(nullptr, pt_get_item(pt.p, 1)) << c.log;
        }
        EXPECT_GE(log.count(c.log), 1) << c.log;
        for (const auto &l : log.lines()) {
            EXPECT_EQ(0x10000, l.category);
            EXPECT_EQ(4, l.level);
            EXPECT_EQ(11, l.module);
        }
    }
}

TEST(Passthru, ReceivedLengthAndItemIndex)
{
    Pt pt(alloc_passthru(8, 2, 16));
    hmtest::LogCapture log;
    EXPECT_EQ(0, pt_check_received(pt.p, 96));
    EXPECT_EQ(0, pt_check_received(pt.p, 100));
    EXPECT_EQ(-1, pt_check_received(pt.p, 95));
    EXPECT_EQ(-1, pt_check_received(pt.p, 47));
    EXPECT_EQ(nullptr, pt_get_item(pt.p, 2));
    EXPECT_EQ(3, log.count("passthru:"));
    EXPECT_NE(nullptr, pt_get_item(pt.p, 1)); // still good afterwards
}

TEST(Passthru, LogShowsHeaderAndOffsets)
{
    Pt pt(alloc_passthru(8, 2, 16));
    hmtest::LogCapture log;
    log_passthru(pt.p, 0x40000, 3, 7);
    auto lines = log.lines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("passthru: version=1, type=2147483646, global_size=8, num_items=2\n", lines[0].text);
    EXPECT_EQ("          item_size=16, global_offset=56, item_offsets=48\n", lines[1].text);
    EXPECT_EQ("          offset[0] = 64\n", lines[2].text);
    EXPECT_EQ("          offset[1] = 80\n", lines[3].text);
    EXPECT_EQ(7, lines[3].module);
}

} // namespace
