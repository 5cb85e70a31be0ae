// One node's membership module in process: a recording environment with a
// fake clock (the safety-timer device boundary: clock, deadline, disarm),
// captured sends, a timer table that the test fires, scripted quorum
// answers, and peer heartbeats built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm2/cm2.h"
#include "utils/support/log_capture.h"

namespace cm2test {

// A peer heartbeat, field by field; encode() writes the wire bytes.
struct PeerHb {
    uint32_t version = 1;
    uint32_t sender = 2;
    uint32_t state = CM2_ALIGNING;
    uint32_t coordinator = 1;
    uint32_t state_sequence = 0;
    uint32_t lock_sequence = 0;
    uint32_t incarnation = 0;
    uint32_t initial_incarnation = 0;
    uint32_t safety_sequence = 0;
    uint32_t reform_request = 0;
    uint32_t hbi = 1000000, mt = 10000000, st = 0, qt = 0, amt = 1000000, ahbi = 250000;
    std::vector<uint32_t> active = {1, 2};
    std::vector<uint32_t> health = {1, 2};
    uint32_t mask_len = 1;
    uint32_t site = 0;
    std::vector<uint8_t> encode() const;
};

struct TimerRun {
    uint64_t due_usec; // fake-clock time of the pop
    uint32_t period;
};

struct Sent {
    std::vector<uint32_t> to;
    std::vector<uint8_t> data;
};

// The recording environment of the module (one per process at a time).
struct Env {
    uint64_t now_usec = 1000000000ull; // fake clock
    std::map<std::pair<std::string, int32_t>, TimerRun> timers;
    std::vector<std::pair<std::string, uint32_t>> starts; // every start (name, period)
    std::vector<Sent> sent;
    std::vector<tsb> deadlines;
    int disarms = 0;
    std::vector<int> halts;
    bool real_halt = false; // halts go to hm_exit (reset paths, in a child)
    std::vector<int> exits;
    std::vector<uint32_t> resolves; // lock sequences asked
    std::vector<std::string> resolve_sites; // the site value text of each
    uint32_t site_controller = CM2_SITE_UNKNOWN; // the local resource's value
    uint32_t quorum_answer = 6;     // in_progress: the test answers
    std::vector<std::string> quorum_calls;
};
extern Env *env;

class Cm2Node : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  public:
    // Configures ids (names n<id>) for the local id, member timeout in seconds.
    int configure(std::vector<uint32_t> ids, uint32_t local, const std::string &mt = "10",
                  const std::vector<std::pair<std::string, std::string>> &extra = {});
    void start() { cl_cm2_start(nullptr); }
    // Delivers bytes as a group-messaging request from `from`.
    void deliver(const std::vector<uint8_t> &bytes, uint32_t from);
    void deliver(const PeerHb &h) { deliver(h.encode(), h.sender); }
    // Fires a running timer now (it must run).
    void fire(const std::string &name, int32_t index = 0);
    bool running(const std::string &name, int32_t index = 0) const;
    uint32_t period(const std::string &name, int32_t index = 0) const;
    // Moves the clock and fires every timer due, earliest first.
    void advance(uint64_t usec);
    // Field of the local heartbeat.
    uint32_t local(uint32_t word) const;
    bool local_active(uint32_t id) const;
    bool local_healthy(uint32_t id) const;
    // A peer heartbeat that echoes the local one (coordinator, sequences, timing).
    PeerHb echo(uint32_t sender, uint32_t state, std::vector<uint32_t> active) const;
    // Subscriber queue's membership texts.
    std::vector<std::string> events();

    hmtest::LogCapture logs;
    Env rec;
    cl_event_queue *sub = nullptr;
};

} // namespace cm2test
