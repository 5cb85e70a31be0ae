// Test helpers for the node access layer: a started layer with an empty
// probed-node table per test, and answer records (cqi) built in one line.
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "utils/com/cl_com_probed.h"

namespace hmtest {

// Starts the layer once per process (program "cl_com_test"), allows both
// targets, disables the default search, and empties the table before and
// after each test.
class ComTable : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The local host's name as the layer sees it.
    static std::string local();
};

// Removes every pnode (links first), whatever its state.
void com_clear_table();

// A first-hand record of node `name` about itself (cluster daemon running
// unless flags say otherwise), both targets checked and valid, release
// A.12.20.00, OS "Linux".
cqi com_self(const std::string &name, const char *cluster, uint32_t cluster_id = 7,
             uint32_t config_version = 1, uint32_t flags = CQI_RUNNING);
// A second-hand record: reporter mentions node as a member.
cqi com_mention(const std::string &reporter, const std::string &node, uint32_t flags = CQI_RUNNING,
                uint32_t node_id = 0);
// Applies records in order; fails the test on an error.
void com_apply(std::initializer_list<cqi> recs);

// One framed message (12-byte frame header, then body) as it travels on
// a socket, for stand-in peers that speak raw sockets.
std::vector<uint8_t> com_frame(const uint8_t *body, size_t len);

} // namespace hmtest
