// The descriptor chain walker shared by the disk and volume-group readers
// of both sides: what a sound chain gives back, and each way a chain can
// leave the message or fail to move forward.
#include <gtest/gtest.h>

#include <stdint.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "config/model/cf_desc_chain.h"
#include "utils/core/hm_be.h"

namespace {

// A 64-byte message with chain words written at the given offsets.
std::vector<uint8_t> message(std::initializer_list<std::pair<uint32_t, uint32_t>> links)
{
    std::vector<uint8_t> m(64, 0);
    for (auto [at, next] : links)
        hm_put_be32(&m[at], next);
    return m;
}

TEST(DescChain, WalksOnlyChainsInsideTheMessageThatMoveForward)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> msg;
        uint32_t off, count, size, min_off;
        cf_desc_chain_fault want;
        std::vector<uint32_t> offs;
    } rows[] = {
        {"three linked", message({{8, 24}, {24, 40}}), 8, 3, 16, 8, CF_CHAIN_OK, {8, 24, 40}},
        {"last ends at the message's end", message({{16, 48}}), 16, 2, 16, 0, CF_CHAIN_OK, {16, 48}},
        {"last's chain word not read", message({{8, 24}, {24, 0}}), 8, 2, 16, 0, CF_CHAIN_OK, {8, 24}},
        {"gaps between descriptors", message({{0, 30}}), 0, 2, 4, 0, CF_CHAIN_OK, {0, 30}},
        {"a one-byte last descriptor at the end", message({{40, 63}}), 40, 2, 1, 0, CF_CHAIN_OK, {40, 63}},
        {"nothing asked", message({}), 8, 0, 16, 0, CF_CHAIN_OK, {}},
        {"before the fixed part", message({}), 4, 1, 16, 8, CF_CHAIN_OUTSIDE, {}},
        {"first past the end", message({}), 60, 1, 16, 0, CF_CHAIN_OUTSIDE, {}},
        {"first offset far outside", message({}), 0xfffffff0u, 1, 16, 0, CF_CHAIN_OUTSIDE, {}},
        {"second leaves the message", message({{8, 56}}), 8, 2, 16, 0, CF_CHAIN_OUTSIDE, {}},
        {"a short descriptor without its whole chain word", message({{8, 62}}), 8, 3, 2, 0, CF_CHAIN_OUTSIDE, {}},
        {"points at itself", message({{8, 8}}), 8, 2, 16, 0, CF_CHAIN_BACKWARD, {}},
        {"points back", message({{8, 24}, {24, 8}}), 8, 3, 16, 0, CF_CHAIN_BACKWARD, {}},
        {"more than the message could hold", message({}), 0, 65, 1, 0, CF_CHAIN_OUTSIDE, {}},
        {"size zero", message({}), 8, 1, 0, 0, CF_CHAIN_OUTSIDE, {}},
    };
    for (auto &r : rows) {
        std::vector<uint32_t> offs{99};
        EXPECT_EQ(cf_desc_chain_walk(r.msg.data(), uint32_t(r.msg.size()), r.off, r.count, r.size, r.min_off, &offs),
                  r.want)
            << r.what;
        EXPECT_EQ(offs, r.offs) << r.what;
    }
}

} // namespace
