// Quorum test fixture: a fresh module per test (init, shutdown), a
// recording lock device, a log capture, and builders of cluster maps as
// the configuration binding hands them to the module.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quorum/support/recording_device.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace qtest {

struct Member {
    uint32_t id;
    std::string site = "";  // "siteid" text, none when empty
    std::string votes = ""; // "quorum_votes" text, none when empty
};

// A cluster map: "name", "quorum_method" and "members" (names "n<id>");
// extra top-level strings after them ("quorum_ip_addresses" becomes a
// list of its comma-separated texts).
yo *cluster_map(const std::string &method, const std::vector<Member> &members,
                const std::vector<std::pair<std::string, std::string>> &extra = {});
// Four nodes 1..4, one vote each.
yo *four_nodes(const std::string &method);

class QuorumTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Configures `map` (taken over) for local node 1, starts with `basis`,
    // forms the first membership from all of it and becomes ACTIVE.
    void activate(yo *map, std::initializer_list<uint32_t> basis);
    // Configures `map` (taken over) for local node 1.
    int configure(yo *map);
    // A resolution of `members` by coordinator 1 with the next sequence.
    uint32_t resolve(std::initializer_list<uint32_t> members, int halt = 0, const char *site = nullptr,
                     uint32_t coordinator = 1);
    // A resolution that forms a stable membership (succeeded, done).
    uint32_t form(std::initializer_list<uint32_t> members);

    hmtest::LogCapture logs;
    RecordingDevice device;
    uint32_t sequence = 0;
};

} // namespace qtest
