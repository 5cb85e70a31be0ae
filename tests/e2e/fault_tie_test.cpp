// A tie on four harness nodes (real hxcfgd and hxcored) with the test
// quorum server on a fifth host: the nodes split two and two on the
// heartbeat network while the quorum server stays reachable from both
// halves over a second network. Exactly one half forms a cluster; the
// other half's daemons end and their nodes are reset by the safety timer.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/yo.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::FaultCluster;

const auto kForm = 150s;
const auto kChange = 90s;

TEST(FaultTie, TwoAgainstTwoWithAQuorumServerLeavesOneHalf)
{
    FaultCluster f(5, 4, 2, {{"quorum_method", "server"}, {"quorum_server", "qs"}}, 2);
    const int qs = 4;
    const std::string qs_addr = f.c.addr4(qs, 1);
    f.h.set_map_editor([&](yo *map, int) {
        yo *list = yo_list_create();
        yo_list_append(list, yo_string_create(qs_addr.c_str()));
        yo_map_set(map, "quorum_ip_addresses", list);
    });
    // The server ends when its standard input does: a pipe held open by a
    // sleep of its process group (ended with it at tear-down).
    f.c.spawn(qs,
              {"/bin/sh", "-c",
               "sleep 900 | exec \"$0\" --addr \"$1\"", std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/qs_test_server",
               f.c.addr4(qs, 1)},
              "qs");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return f.c.output_of(qs, "qs").find("READY") != std::string::npos; }))
        << f.c.output_of(qs, "qs");
    f.start_all(4);
    ASSERT_TRUE(f.wait_formed({0, 1, 2, 3}, 4, 1, kForm)) << f.h.log(0);
    ClusterStatus first;
    ASSERT_TRUE(f.wait_status({0, 1, 2, 3}, 1, {1, 2, 3, 4}, kForm, &first)) << f.h.log(0);
    deadman_soft_state before[4];
    pid_t pids[4];
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(f.safety(i, &before[i]));
        pids[i] = f.h.pid(i);
    }

    f.c.cut_set({2, 3});
    const std::vector<std::vector<int>> halves = {{0, 1}, {2, 3}};
    // Every status entry read on a node after the split: a half that
    // formed shows there with an incarnation above the first.
    std::vector<ClusterStatus> seen[4];
    auto sample = [&](int i) {
        ClusterStatus s;
        if (f.status(i, &s))
            seen[i].push_back(s);
    };
    int winner = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 4; i++)
            sample(i);
        for (int k = 0; k < 2; k++)
            if (f.h.count_log(halves[k][0], hmtest::formed_line(2, 2)) &&
                f.h.count_log(halves[k][1], hmtest::formed_line(2, 2)))
                winner = k;
        return winner >= 0;
    })) << f.h.log(0) << f.h.log(2);
    const auto &losers = halves[1 - winner];
    std::vector<uint32_t> winner_ids = {uint32_t(halves[winner][0] + 1), uint32_t(halves[winner][1] + 1)};
    ClusterStatus formed;
    ASSERT_TRUE(f.wait_status(halves[winner], first.incarnation + 1, winner_ids, kChange, &formed))
        << f.h.log(halves[winner][0]);
    EXPECT_NE(winner_ids.end(), std::find(winner_ids.begin(), winner_ids.end(), formed.coordinator))
        << hmtest::to_string(formed);
    for (int i : losers) {
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            sample(i);
            return hmtest::HxcoredNodes::gone(pids[i]);
        }))
            << "node " << i << "\n"
            << f.h.log(i);
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            deadman_soft_state st{};
            return f.safety(i, &st) && st.resets == before[i].resets + 1;
        })) << "node " << i << "\n"
            << f.safety_log(i);
        EXPECT_EQ(0u, f.h.count_log(i, hmtest::formed_any(2))) << f.h.log(i);
        std::vector<uint32_t> own = {uint32_t(losers[0] + 1), uint32_t(losers[1] + 1)};
        for (const ClusterStatus &s : seen[i]) {
            EXPECT_EQ(first.incarnation, s.incarnation) << "node " << i << ": " << hmtest::to_string(s);
            EXPECT_NE(own, s.members) << "node " << i << ": " << hmtest::to_string(s);
        }
    }
    // The winners stay: several member timeouts later they still run
    // with the same membership.
    std::this_thread::sleep_for(6s);
    for (int i : halves[winner]) {
        EXPECT_FALSE(hmtest::HxcoredNodes::gone(pids[i])) << f.h.log(i);
        EXPECT_EQ(0u, f.h.count_log(i, hmtest::formed_any(1))) << f.h.log(i);
    }
    ClusterStatus later;
    EXPECT_TRUE(f.wait_status(halves[winner], formed.incarnation, winner_ids, kChange, &later))
        << f.h.log(halves[winner][0]);
    EXPECT_EQ(formed, later) << hmtest::to_string(later);
}

} // namespace
