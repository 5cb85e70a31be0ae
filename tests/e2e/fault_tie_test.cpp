// A tie on four harness nodes (real hxcfgd and hxcored) with the test
// quorum server on a fifth host: the nodes split two and two on the
// heartbeat network while the quorum server stays reachable from both
// halves over a second network. Exactly one half forms a cluster; the
// other half's daemons end and their nodes are reset by the safety timer
// before the winners form. The server's grant and denial decide it, and
// every status read of a node whose daemon still serves succeeds.
//
// Timings: member timeout 2 s; the waits allow several reformation times.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/yo.h"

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
    hmtest::Ready up = f.c.spawn_ready(qs,
                                       {"/bin/sh", "-c", "sleep 900 | exec \"$0\" --addr \"$1\"",
                                        std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/qs_test_server",
                                        f.c.addr4(qs, 1)},
                                       "qs", "READY", 10s);
    ASSERT_TRUE(up.ok) << up.why;
    f.c.set_platform_var_all("HXCORED_QRM_LOG_LEVEL", "2");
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
    const std::string lock = "quorum server lock /hm/" + std::string(hmtest::HxcoredNodes::kClusterName) + " at " + qs_addr;

    std::vector<size_t> marks = f.log_marks();
    f.c.cut_set({2, 3});
    const std::vector<std::vector<int>> halves = {{0, 1}, {2, 3}};
    // A node whose daemon has given up (quorum lost, suspended for its
    // reset, or gone) or whose safety timer acted is known to be reset: a
    // status read there may fail. Anywhere else a failed read is a failure.
    auto known_reset = [&](int i) {
        deadman_soft_state st{};
        std::string t = f.h.log(i).substr(marks[size_t(i)]);
        return hmtest::HxcoredNodes::gone(pids[i]) || (f.safety(i, &st) && st.resets > before[i].resets) ||
               t.find("Deamon suspended as it lost the quorum.") != std::string::npos ||
               t.find("Quorum lost. Exiting now.") != std::string::npos;
    };
    // Every status entry read on a node after the split: a half that
    // formed shows there with an incarnation above the first. A node known
    // reset may not answer: its read waits a few seconds only, so that a
    // suspended daemon does not hold up the others' reads. Anywhere else a
    // read that is refused, or not answered within kStatusReadBound, fails.
    //
    // The bound is for this machine's load, not for the daemon: the answer
    // comes from the daemon's event thread, which nothing in the
    // re-formation holds for long (its own work there, the database's and
    // the package manager's reformation and the flight recorder's dumps,
    // takes milliseconds), and a read here is answered in well under a
    // second, in both trees, also with two runs on two processors; the
    // slowest seen, 3.3 s, came on a loaded machine. Ten seconds leave three
    // times that, and a daemon that stops answering for longer fails the
    // test.
    const auto kStatusReadBound = 10s;
    std::vector<ClusterStatus> seen[4];
    std::string failed_reads[4]; // one line for each failed read
    const auto split_at = std::chrono::steady_clock::now();
    auto sample = [&](int i) {
        ClusterStatus s;
        bool late = false;
        const auto at = std::chrono::steady_clock::now() - split_at;
        const bool reset = known_reset(i);
        bool read = hmtest::read_cluster_status(f.c, i, &s, reset ? 5s : kStatusReadBound, &late);
        if (read)
            seen[i].push_back(s);
        else if (!known_reset(i))
            failed_reads[i] += "\n  " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) +
                               " ms after the split: " +
                               (late ? "no answer in " + std::to_string(kStatusReadBound.count()) + " s" : "refused");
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
    const auto &winners = halves[winner];
    const auto &losers = halves[1 - winner];
    std::vector<uint32_t> winner_ids = {uint32_t(winners[0] + 1), uint32_t(winners[1] + 1)};
    ClusterStatus formed;
    ASSERT_TRUE(f.wait_status(winners, first.incarnation + 1, winner_ids, kChange, &formed)) << f.h.log(winners[0]);
    EXPECT_NE(winner_ids.end(), std::find(winner_ids.begin(), winner_ids.end(), formed.coordinator))
        << hmtest::to_string(formed);
    // The quorum server decided: the winners' coordinator got the lock,
    // the losers' was denied it, and the server sent both answers.
    int wc = int(formed.coordinator) - 1;
    EXPECT_NE(0u, f.h.count_log(wc, "Attempt to get " + lock + " succeeded")) << f.h.log(wc);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i : losers)
            if (f.h.log(i).find("Attempt to get " + lock + " failed. Lock denied", marks[size_t(i)]) !=
                std::string::npos)
                return true;
        return false;
    })) << f.h.log(losers[0]) << f.h.log(losers[1]);
    // The server notes an answer once it has sent it: its line may come
    // after the daemon's.
    std::string qs_out;
    EXPECT_TRUE(hmtest::wait_until(10s, [&] {
        qs_out = f.c.output_of(qs, "qs");
        return qs_out.find("stat=lock_denied") != std::string::npos && qs_out.find("stat=granted") != std::string::npos;
    })) << qs_out;

    for (int i : losers) {
        EXPECT_TRUE(hmtest::wait_until(kChange, [&] {
            sample(i);
            return hmtest::HxcoredNodes::gone(pids[i]);
        }))
            << "node " << i << "\n"
            << f.h.log(i);
        EXPECT_EQ(0u, f.h.count_log(i, hmtest::formed_any(2))) << f.h.log(i);
        std::vector<uint32_t> own = {uint32_t(losers[0] + 1), uint32_t(losers[1] + 1)};
        for (const ClusterStatus &s : seen[i]) {
            EXPECT_EQ(first.incarnation, s.incarnation) << "node " << i << ": " << hmtest::to_string(s);
            EXPECT_NE(own, s.members) << "node " << i << ": " << hmtest::to_string(s);
        }
        std::printf("node %d: %zu status reads after the split\n", i, seen[i].size());
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ("", failed_reads[i]) << "node " << i << ": status reads failed while its daemon served";
    // The losers were reset before the winners formed, and did not act
    // as members after.
    EXPECT_TRUE(f.safe_change(losers, {before[losers[0]].resets, before[losers[1]].resets}, winners, marks));
    // The winners stay: several member timeouts on, they run with the
    // same membership (a wait that ends early only on a failure).
    EXPECT_FALSE(hmtest::wait_until(6s, [&] {
        for (int i : winners)
            if (hmtest::HxcoredNodes::gone(pids[i]) || f.h.count_log(i, hmtest::formed_any(1)) != 0)
                return true;
        return false;
    })) << f.h.log(winners[0]) << f.h.log(winners[1]);
    ClusterStatus later;
    EXPECT_TRUE(f.wait_status(winners, formed.incarnation, winner_ids, kChange, &later)) << f.h.log(winners[0]);
    EXPECT_EQ(formed, later) << hmtest::to_string(later);
}

} // namespace
