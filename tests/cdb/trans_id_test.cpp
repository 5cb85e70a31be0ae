// Transaction ids: assignment, collisions and the printed form.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cdb/cdb_trans.h"
#include "cdb/cdb_trans_id.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::CdbTest;

cdb_trans_id make(std::initializer_list<uint32_t> words)
{
    cdb_trans_id id{};
    int i = 0;
    for (uint32_t w : words)
        id.word[i++] = htonl(w);
    return id;
}

TEST_F(CdbTest, IdsCountUpAndLeaveTheSpareWordsZero)
{
    int32_t start = trans_counter;
    cdb_trans_id a, b;
    cdb_assign_trans_id(&a, nullptr);
    cdb_assign_trans_id(&b, nullptr);
    EXPECT_EQ(ntohl(a.word[1]), static_cast<uint32_t>(start));
    EXPECT_EQ(ntohl(b.word[1]), static_cast<uint32_t>(start + 1));
    for (const auto &id : {a, b}) {
        EXPECT_NE(id.word[0], 0u);
        EXPECT_EQ(id.word[2], 0u);
        for (int i = 4; i < CDB_TRANS_ID_WORDS; i++)
            EXPECT_EQ(id.word[i], 0u);
    }
}

TEST_F(CdbTest, ACollidingIdIsAdjustedThroughWordTwoUntilUnique)
{
    // A source that repeats itself and a counter moved back make the next
    // two ids equal to records already in `transactions`.
    cdb_set_id_source([]() -> uint32_t { return 42; });
    int32_t start = trans_counter;
    cdb_trans_id first, second;
    ASSERT_EQ(cdb_create_trans(&first, 0, nullptr), 0);
    trans_counter = start;
    ASSERT_EQ(cdb_create_trans(&second, 0, nullptr), 0);
    EXPECT_EQ(ntohl(second.word[2]), 1u);

    hmtest::LogCapture logs;
    trans_counter = start;
    cdb_trans_id third;
    ASSERT_EQ(cdb_assign_trans_id(&third, nullptr), 0);
    EXPECT_EQ(ntohl(third.word[2]), 2u);
    EXPECT_EQ(logs.count("already exists"), 2);
    EXPECT_EQ(logs.count("Adjusted transaction id is now (42-"), 2);
}

TEST(CdbTransId, TextHasEveryWordOrStopsWhereTheNextMightNotFit)
{
    struct Case {
        cdb_trans_id id;
        int size;
        const char *text;
        bool truncated;
    } cases[] = {
        {make({5, 1}), 134, "(5-1-0-0-0-0-0-0-0-0-0-0)", false},
        {make({5, 1}), 20, "(5-1-0-0)", true},
        {make({5, 1}), 12, ")", true},
        {make({4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
               4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u}),
         134,
         "(4294967295-4294967295-4294967295-4294967295-4294967295-4294967295-4294967295-"
         "4294967295-4294967295-4294967295-4294967295)",
         true},
    };
    for (const auto &c : cases) {
        hmtest::LogCapture logs;
        char buf[200];
        memset(buf, 'x', sizeof(buf));
        cdb_trans_id_string(&c.id, buf, c.size);
        EXPECT_STREQ(buf, c.text) << c.size;
        std::string note = "Truncated transaction ID buffer due to insufficient space (" +
                           std::to_string(c.size) + " too small)";
        EXPECT_EQ(logs.count(note), c.truncated ? 1 : 0) << c.text;
    }
}

} // namespace
