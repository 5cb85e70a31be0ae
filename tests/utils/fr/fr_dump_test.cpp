// Dumps of the recorder: an error logged through the daemon log schedules
// one automatic dump that holds the bytes since the last one, the rotation
// over ten files with its limit of five in ten minutes (the clock is the
// test's), the slot found at start, manual dumps of the whole ring and
// their completion, and nothing left behind by an ended recorder.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "utils/fr/support/fr_env.h"
#include "support/text.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/fr/fr.h"
#include "utils/linux/deadman.h"
#include "utils/support/log_capture.h"

namespace {

// The test's clock: 100 ticks a second.
tsb fake_now{0, 5000};
int fake_clock(tsb *now)
{
    *now = fake_now;
    return 0;
}
uint64_t fake_tick() { return 10000; }
void advance_secs(uint64_t s) { fake_now = tsb_add_ticks(fake_now, s * 100); }

struct Completion {
    void *key;
    int result;
};
std::vector<Completion> completions;
void note_completion(void *key, int result) { completions.push_back({key, result}); }

void pump()
{
    for (int i = 0; i < 100 && cl_deliver_events() != 0; i++) {
    }
}
// The dump timer's pop.
void pop_timer() { fr_dump_hxcored_event_handler(cl_create_event(CL_TIMER2_EVENT, nullptr, nullptr)); }

struct Dump {
    bool exists = false;
    int32_t mark = 0, write_offset = 0;
    int64_t dump_time = 0;
    std::string magic, component, node;
    std::string bytes; // after the header
};

Dump read_dump(const std::string &path)
{
    Dump d;
    std::string all = hmtest::slurp(path);
    if (all.size() < FR_HEADER_SIZE)
        return d;
    d.exists = true;
    d.magic = all.substr(0, 12);
    d.component = all.substr(16, 16).c_str();
    d.node = all.substr(32, 44).c_str();
    memcpy(&d.dump_time, all.data() + 80, 8);
    memcpy(&d.mark, all.data() + 88, 4);
    memcpy(&d.write_offset, all.data() + 92, 4);
    d.bytes = all.substr(FR_HEADER_SIZE);
    return d;
}

std::string ring(int from, int to)
{
    return std::string(reinterpret_cast<const char *>(fr_cntl.region->ring) + from, (size_t)(to - from));
}

class Dumps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fr_time_since_boot = fake_clock;
        fr_tick_usec = fake_tick;
        fr_manual_dump_completed = note_completion;
        completions.clear();
    }
    void TearDown() override
    {
        fr_manual_dump_completed = nullptr;
        pump();
    }
    std::string slot(int i) const { return env.dir() + "/frdump.hxcored." + std::to_string(i); }
    // An Internal error through the daemon log, its request handled and the
    // delay passed.
    void error_and_dump(const char *text)
    {
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_PKG, "%s\n", text);
        pump();
        pop_timer();
    }
    hmtest::RecorderEnv env;
};

TEST_F(Dumps, AnErrorIsDumpedOnceWithTheBytesSinceTheLastDump)
{
    env.run([&] {
        hmtest::LogCapture log;
        cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "before the error\n");
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_PKG, "first error\n");
        cl_log(CL_LOG_EXTERNAL_ERROR | 0, CL_MOD_PKG, "second error, same second\n");
        EXPECT_EQ(1, log.count("Automatic dump is already scheduled: discard this request."));
        pump();
        EXPECT_EQ(1, log.count("Automatic dump is scheduled after 1000000 usec."));
        EXPECT_FALSE(read_dump(slot(0)).exists);
        int w = fr_cntl.region->write_offset;
        std::string expect = ring(0, w);
        pop_timer();
        Dump d = read_dump(slot(0));
        ASSERT_TRUE(d.exists);
        EXPECT_EQ(std::string("H!MF@RB#uf:\0", 12), d.magic);
        EXPECT_EQ("hxcored", d.component);
        EXPECT_EQ("node1", d.node);
        EXPECT_EQ(0, d.mark);
        EXPECT_EQ(w, d.write_offset);
        EXPECT_GT(d.dump_time, 0);
        EXPECT_EQ(expect, d.bytes);
        EXPECT_NE(std::string::npos, d.bytes.find("first error"));
        EXPECT_NE(std::string::npos, d.bytes.find("second error"));
        EXPECT_EQ(w, fr_cntl.region->mark);
        struct stat st{};
        EXPECT_EQ(0, stat(slot(0).c_str(), &st));
        EXPECT_EQ(0100644u, st.st_mode);
        EXPECT_TRUE(completions.empty());

        // The next dump holds what came after the first one only.
        advance_secs(60);
        error_and_dump("third error");
        Dump d1 = read_dump(slot(1));
        ASSERT_TRUE(d1.exists);
        EXPECT_EQ(w, d1.mark);
        EXPECT_EQ(ring(w, d1.write_offset), d1.bytes);
        EXPECT_EQ(std::string::npos, d1.bytes.find("first error"));
        EXPECT_NE(std::string::npos, d1.bytes.find("third error"));

        // Past the ring's end after the mark: the whole ring, oldest first.
        advance_secs(60);
        fr_cntl.region->write_offset = FR_RING_SIZE - 10;
        cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "%s\n", std::string(2000, 'w').c_str());
        EXPECT_EQ(-1, fr_cntl.region->mark);
        error_and_dump("fourth error");
        Dump d2 = read_dump(slot(2));
        ASSERT_TRUE(d2.exists);
        EXPECT_EQ(-1, d2.mark);
        EXPECT_EQ((size_t)FR_RING_SIZE, d2.bytes.size());
        EXPECT_EQ(ring(d2.write_offset, FR_RING_SIZE) + ring(0, d2.write_offset), d2.bytes);
    });
}

TEST_F(Dumps, TheAutomaticDumpWaitsOneSecondOnItsTimer)
{
    env.run([&] {
        hmtest::LogCapture log;
        // Measured from before the log line that starts the timer; timers
        // run on 10 ms ticks, so it may pop a tick early against this clock.
        auto start = std::chrono::steady_clock::now();
        cl_log(CL_LOG_FATAL_ERROR | 0, CL_MOD_PKG, "fatal\n");
        pump();
        bool written = false;
        for (int i = 0; i < 1000 && !written; i++) {
            struct timeval tv{};
            cl_timer2_check(&tv);
            pump();
            written = read_dump(slot(0)).exists;
            if (!written)
                usleep(10000);
        }
        ASSERT_TRUE(written);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(980));
        EXPECT_NE(std::string::npos, read_dump(slot(0)).bytes.find("fatal"));
    });
}

TEST_F(Dumps, FiveAutomaticDumpsInTenMinutesThenTheLimit)
{
    env.run([&] {
        hmtest::LogCapture log;
        tsb first = fake_now;
        for (int i = 0; i < 6; i++) {
            error_and_dump(("error " + std::to_string(i)).c_str());
            advance_secs(60);
        }
        for (int i = 0; i < 5; i++)
            EXPECT_NE(std::string::npos, read_dump(slot(i)).bytes.find("error " + std::to_string(i))) << i;
        EXPECT_FALSE(read_dump(slot(5)).exists);
        EXPECT_EQ(1, log.count("The number of automatic dump exceeds limit."));

        // One tick short of ten minutes after the first: still refused.
        fake_now = tsb_add_ticks(first, 600 * 100 - 1);
        error_and_dump("too early");
        EXPECT_FALSE(read_dump(slot(5)).exists);
        fake_now = tsb_add_ticks(first, 600 * 100);
        error_and_dump("ten minutes on");
        EXPECT_NE(std::string::npos, read_dump(slot(5)).bytes.find("ten minutes on"));
        EXPECT_EQ(2, log.count("The number of automatic dump exceeds limit."));
    });
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string header(int64_t dump_time, uint32_t version = 1, const char *magic = "H!MF@RB#uf:")
{
    std::string h(FR_HEADER_SIZE, '\0');
    memcpy(&h[0], magic, strlen(magic));
    memcpy(&h[12], &version, 4);
    memcpy(&h[80], &dump_time, 8);
    return h;
}

TEST_F(Dumps, TheNextSlotAtStartFollowsTheNewestValidFile)
{
    struct Case {
        const char *what;
        std::vector<std::pair<int, std::string>> files;
        int next;
        const char *logged;
    };
    const Case cases[] = {
        {"none", {}, 0, nullptr},
        {"ten files, .3 newest",
         {{0, header(100)}, {1, header(101)}, {2, header(102)}, {3, header(900)}, {4, header(104)},
          {5, header(105)}, {6, header(106)}, {7, header(107)}, {8, header(108)}, {9, header(109)}},
         4, nullptr},
        {"a corrupted .0 only", {{0, header(5, 1, "garbage!!!")}}, 0, "frdump.hxcored.0: corrupted"},
        {"a short .9 and .2", {{9, "H!MF"}, {2, header(7)}}, 3, "frdump.hxcored.9: too short"},
        {"newest .9 wraps to .0", {{9, header(50)}, {4, header(40)}}, 0, nullptr},
        {"a tie goes to the higher slot", {{1, header(50)}, {6, header(50)}}, 7, nullptr},
        {"another version", {{5, header(70, 2)}, {1, header(3)}}, 2, "frdump.hxcored.5 has incompatible version"},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < FR_DUMP_SLOTS; i++)
            unlink(slot(i).c_str());
        for (const auto &f : c.files)
            write_file(slot(f.first), f.second);
        hmtest::LogCapture log;
        env.run([&] {
            EXPECT_EQ(c.next, fr_dump_cntl.next_slot) << c.what;
        });
        if (c.logged != nullptr) {
            EXPECT_EQ(1, log.count(c.logged)) << c.what;
        }
    }
}

TEST_F(Dumps, AManualDumpHoldsTheWholeRingOldestFirst)
{
    env.run([&] {
        hmtest::LogCapture log; // the recorder's own lines stay out of the ring
        int key1 = 0, key2 = 0, key3 = 0;
        cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "one record\n");
        std::string manual = env.dir() + "/manual";
        EXPECT_EQ(0, fr_manual_dump(manual.c_str(), &key1));
        ASSERT_EQ(1u, completions.size());
        EXPECT_EQ(&key1, completions[0].key);
        EXPECT_EQ(0, completions[0].result);
        Dump d = read_dump(manual);
        int w = d.write_offset;
        ASSERT_GT(w, 0);
        EXPECT_EQ((size_t)FR_RING_SIZE, d.bytes.size());
        // Before the first wrap the part after the write offset is zeros.
        EXPECT_EQ(std::string((size_t)(FR_RING_SIZE - w), '\0') + ring(0, w), d.bytes);
        EXPECT_EQ(0, fr_cntl.region->mark); // a manual dump moves no mark

        fr_cntl.region->write_offset = FR_RING_SIZE - 7;
        cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "around the end\n");
        EXPECT_EQ(0, fr_manual_dump(manual.c_str(), &key2));
        Dump d2 = read_dump(manual);
        EXPECT_EQ(ring(d2.write_offset, FR_RING_SIZE) + ring(0, d2.write_offset), d2.bytes);
        EXPECT_EQ(std::string("around the end\n"), d2.bytes.substr(FR_RING_SIZE - 16, 15));

        // A file that cannot be written: failure, reported once.
        EXPECT_EQ(0, fr_manual_dump((env.dir() + "/no/such/dir/dump").c_str(), &key3));
        ASSERT_EQ(3u, completions.size());
        EXPECT_EQ(&key3, completions[2].key);
        EXPECT_EQ(5, completions[2].result);
        EXPECT_EQ(1, log.count("FR: Failed to send file to hxfiled."));
    });
    EXPECT_EQ(13, fr_manual_dump((env.dir() + "/late").c_str(), nullptr));
    EXPECT_EQ(3u, completions.size());
}

TEST_F(Dumps, AnEndedRecorderDropsItsWaitingDump)
{
    env.run([&] {
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_PKG, "error before the end\n");
        pump();
        EXPECT_EQ(1, fr_dump_cntl.scheduled);
        fr_terminate();
        EXPECT_EQ(0, fr_dump_cntl.scheduled);
        EXPECT_EQ(13, fr_manual_dump((env.dir() + "/after").c_str(), nullptr));
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_PKG, "error after the end\n");
        pump();
    });
    EXPECT_FALSE(read_dump(slot(0)).exists);
    EXPECT_FALSE(read_dump(env.dir() + "/after").exists);
}

} // namespace
