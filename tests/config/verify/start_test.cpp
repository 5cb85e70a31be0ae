// Cluster start without nodes: the node-start request byte for byte (and
// as the configuration daemon reads it), the audit text the request cannot
// carry, the waits after a start through the real poll loop with an
// injected clock, the re-attach texts and the progress bar.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdcln/cf_node_wait.h"
#include "config/model/cf_cm2.h"
#include "config/daemon/cfgd.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "support/scratch_run.h"

namespace {

std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
        if (i % 4 == 3 && i + 1 < n)
            s += ' ';
    }
    return s;
}

// The sender identity of the golden request: host "nodeA", user "root".
struct FixedSender {
    FixedSender()
    {
        cf_full_hostname_avail = 0;
        snprintf(cf_local_hostname, sizeof cf_local_hostname, "%s", "nodeA");
        cf_local_hostname_length = 6;
        snprintf(cf_local_username, sizeof cf_local_username, "%s", "root");
        cf_local_username_length = 5;
        cf_local_hdr_length = 16;
    }
    ~FixedSender() { cf_msg_init(nullptr); }
};

TEST(NodeStartRequest, MatchesTheGoldenBytesAndReadsBack)
{
    FixedSender sender;
    const char *nodes[] = {"n1", "n22"};
    const char *part[] = {"p"};
    uint32_t len = 0;
    uint8_t *m = cf_build_node_start_req(7, "n1", 2, "/var/log/hx", nodes, 2, part, 1, "go", &len);
    // 80 fixed, 16 names, then "n1\0" "/var/log/hx\0" "n1,n22\0\0" "p\0\0" "go\0".
    const std::string golden =
        "00000021 00000044 00000050 00000006 00000058 00000005 00000005 00000021 " // header, op 68
        "00000007 00000060 00000003 00000002 00000063 0000000c 0000006f 00000008 "
        "00000077 00000003 0000007a 00000003 "
        "6e6f6465 41000000 726f6f74 00000000 " // "nodeA" "root", padded
        "6e31002f 7661722f 6c6f672f 6878006e 312c6e32 32000070 0000676f 00"; // the texts, unpadded
    EXPECT_EQ(hex(m, len), golden);

    // The configuration daemon's reader takes every field.
    cfgd_node_start_req r;
    ASSERT_EQ(cfgd_node_start_req_read(m, len, &r), 0) << (r.why ? r.why : "");
    EXPECT_EQ(r.version, 7u);
    EXPECT_EQ(r.latest, "n1");
    EXPECT_EQ(r.trace, 2u);
    EXPECT_EQ(r.log_file, "/var/log/hx");
    EXPECT_TRUE(r.manual);
    EXPECT_EQ(r.manual_names, (std::vector<std::string>{"n1", "n22"}));
    EXPECT_EQ(r.partition_names, (std::vector<std::string>{"p"}));
    EXPECT_EQ(r.audit, "go");
    hm_free(m);

    // Joining, no source, no log, no audit: every text word is zero.
    m = cf_build_node_start_req(3, "", 0, nullptr, nullptr, 0, nullptr, 0, nullptr, &len);
    EXPECT_EQ(len, 96u);
    for (uint32_t w = 36; w < 80; w += 4) {
        if (w != 44) {
            EXPECT_EQ(hm_get_be32(m + w), 0u) << w;
        }
    }
    ASSERT_EQ(cfgd_node_start_req_read(m, len, &r), 0);
    EXPECT_FALSE(r.manual);
    hm_free(m);
}

TEST(ClusterStart, AuditTextTheRequestCannotCarryIsRefusedBeforeAnything)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    int lock_state = -7;
    cl_config_handle *h = nullptr;
    std::string audit(1023, 'a'); // 1024 with its NUL
    hmtest::LogCapture log;
    errno = 0;
    EXPECT_EQ(cf_start_cluster(nullptr, c, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 1, &lock_state, &h,
                               audit.c_str(), nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lock_state, -7) << "the lock was touched";
    EXPECT_EQ(log.count("The audit text of 1023 characters is too long"), 1);
    fx::free_cluster(c);
}

// The injected clock of the wait: pauses add up, nothing sleeps; the poll
// says "not yet" until its answer changes.
int slept = 0, polls = 0, stable_at = -1, unverified_at = -1;
void pause_fake(int s) { slept += s; }
int poll_fake(cl *, const char *const *, int, int, int *unverified, cl_clogh *)
{
    if (polls == unverified_at)
        *unverified = 1;
    return polls++ == stable_at ? 1 : 0;
}

struct FakeClock {
    FakeClock(int stable = -1, int unverified = -1)
    {
        slept = polls = 0;
        stable_at = stable;
        unverified_at = unverified;
        cf_wait_seam s = {pause_fake, poll_fake};
        cf_set_wait_seam_for_test(&s);
    }
    ~FakeClock() { cf_set_wait_seam_for_test(nullptr); }
};

cl *joining_cluster(int nodes, uint32_t reformation_s)
{
    cl *c = fx::new_cluster(3, "c");
    for (int i = 1; i <= nodes; i++)
        fx::add_node(c, uint32_t(i), ("n" + std::to_string(i)).c_str());
    c->cluster.membership_version = htonl(4);
    c->cluster_config = yo_map_create();
    // The member timeout whose reformation time is reformation_s.
    for (int tenths = 10; tenths < 600; tenths++) {
        char text[32];
        snprintf(text, sizeof text, "%d.%d", tenths / 10, tenths % 10);
        yo_set_string(c->cluster_config, "member_timeout", text);
        if (cf_compute_cm_reformation_time(c, nullptr) >= int32_t(reformation_s))
            break;
    }
    return c;
}

TEST(ClusterStart, WaitsAfterTheStart)
{
    struct Row {
        const char *what;
        int nodes;
        bool down;
        uint32_t auto_start_us;
        int seconds, mode;
    } rows[] = {
        {"four joining nodes at 20 s each", 4, false, 0, 80, CF_WAIT_FOR_START_NODE},
        {"one joining node: at least 60 s", 1, false, 0, 60, CF_WAIT_FOR_START_NODE},
        {"a cluster down forms within its auto-start time", 2, true, 600000000, 600, CF_WAIT_FOR_START_CLUSTER},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        cl *c = joining_cluster(r.nodes, 20);
        EXPECT_EQ(cf_compute_cm_reformation_time(c, nullptr), 20);
        if (r.down) {
            c->flags |= CF_CL_DOWN;
            c->cluster.auto_start_timeout = htonl(r.auto_start_us);
        }
        int mode = 0;
        int seconds = cf_start_wait_seconds(c, r.nodes, &mode, nullptr);
        EXPECT_EQ(seconds, r.seconds);
        EXPECT_EQ(mode, r.mode);
        // The wait itself, on the injected clock: polls every 3 s from the
        // limit down to 0, then gives up.
        FakeClock clock;
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, mode, seconds, 0, nullptr), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(polls, seconds / 3 + 1);
        EXPECT_GE(slept, seconds);
        EXPECT_LE(slept, seconds + 3);
        EXPECT_EQ(log.count(" timed out\n"), 1);
        fx::free_cluster(c);
    }
}

TEST(NodeWait, PollsWithinItsLimitAndReportsWhatItCouldNotCheck)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    struct Row {
        const char *what;
        int direction, seconds, stable_at, unverified_at;
        int rc, polls, err;
        const char *first, *last;
    } rows[] = {
        {"0 s polls once", CF_WAIT_FOR_START_NODE, 0, -1, -1, -1, 1, ETIMEDOUT, "Waiting for nodes to join ...",
         " timed out\n"},
        {"5 s polls at most twice", CF_WAIT_FOR_START_CLUSTER, 5, -1, -1, -1, 2, ETIMEDOUT,
         "Waiting for cluster to form ...", " timed out\n"},
        {"stable at the second poll", CF_WAIT_FOR_START_NODE, 60, 1, -1, 0, 2, 0, "Waiting for nodes to join ...",
         " done\n"},
        {"a halt that timed out leaves errno", CF_WAIT_FOR_HALT, 3, -1, -1, -1, 2, 0,
         "Waiting for nodes to halt ...", " timed out\n"},
        {"halted, but a node could not be checked", CF_WAIT_FOR_HALT, 60, 1, 0, -1, 2, 0,
         "Waiting for nodes to halt ...", "."},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        FakeClock clock(r.stable_at, r.unverified_at);
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, r.direction, r.seconds, 0, nullptr), r.rc);
        EXPECT_EQ(polls, r.polls);
        EXPECT_EQ(errno, r.err);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().text, r.first);
        EXPECT_EQ(lines.back().text, r.last);
        EXPECT_EQ(log.count(" done"), r.rc == 0 ? 1 : 0);
    }
    fx::free_cluster(c);
}

TEST(ClusterStart, ReattachTextsOfDetachedPackagesOnChosenNodes)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    fx::add_node(c, 2, "n2");
    pkg *fo = fx::add_pkg(c, 1, "fo");
    fx::add_pkg_node(fo, 1, 1, CF_P_NODE_DETACHED);
    pkg *mn = fx::add_pkg(c, 2, "mn", BCONFIG_PKG_MULTI_NODE);
    fx::add_pkg_node(mn, 1, 1, CF_P_NODE_DETACHED);
    fx::add_pkg_node(mn, 2, 2, CF_P_NODE_DETACHED);
    pkg *attached = fx::add_pkg(c, 3, "at");
    fx::add_pkg_node(attached, 2, 1);
    const char *only_n2[] = {"n2"};
    hmtest::LogCapture log;
    std::vector<std::string> saved;
    display_reattach_messages(c, only_n2, 1, &saved, nullptr);
    EXPECT_EQ(log.count("Re-attaching package mn on node n2. \n"), 1);
    EXPECT_EQ(log.count("Re-attaching package"), 1);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "Successfully re-attached package mn on node n2.\n");
    saved.clear();
    display_reattach_messages(c, nullptr, 0, &saved, nullptr);
    EXPECT_EQ(saved, (std::vector<std::string>{"Successfully re-attached package fo.\n",
                                               "Successfully re-attached package mn on node n1.\n",
                                               "Successfully re-attached package mn on node n2.\n"}));
    fx::free_cluster(c);
}

TEST(CalloutScript, TheVariableOrTheDefaultNeverACutOrEmptyScript)
{
    hmtest::ScratchRun scratch("callout.");
    ASSERT_TRUE(scratch.ok());
    struct Row {
        const char *what;
        std::string value;
        const char *file; // the platform file's text
        int rc;
        std::string script;
        const char *line;
    } rows[] = {
        {"820 characters run as they are", std::string(820, 'a'), "HMSBIN=/sbin/hx\n", 0, std::string(820, 'a'),
         nullptr},
        {"821 characters are refused", std::string(821, 'a'), "HMSBIN=/sbin/hx\n", -1, "",
         "The configuration change callout is not run: HXCONFIG_CHANGE_CALLOUT is longer than 820 characters.\n"},
        {"empty: the default script", "", "HMSBIN=/sbin/hx\n", 0, "/sbin/hx/hxconfig_change_callout", nullptr},
        {"empty, and no default path", "", "HMCONF=/etc/hx\n", -1, "",
         "Unable to  determine master script location for configuration change callout.\n"},
        {"a default path past 820 characters", "", nullptr, -1, "",
         "Unable to  determine master script location for configuration change callout.\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string text = r.file != nullptr ? r.file : "HMSBIN=/" + std::string(800, 's') + "\n";
        ASSERT_TRUE(scratch.platform(text));
        hmtest::LogCapture log;
        std::string script;
        EXPECT_EQ(cf_choose_callout_script(r.value.c_str(), &script, nullptr), r.rc);
        EXPECT_EQ(script, r.script);
        if (r.line != nullptr) {
            EXPECT_EQ(log.count(r.line), 1);
        }
    }
}

// Standard output of fn.
template <class F>
std::string stdout_of(F fn)
{
    fflush(stdout);
    char path[] = "/tmp/bar.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out(size_t(lseek(fd, 0, SEEK_END)), '\0');
    pread(fd, out.data(), out.size(), 0);
    close(fd);
    unlink(path);
    return out;
}

TEST(ProgressBar, DrawsUpToTheEndThenStartsANewBar)
{
    const std::string whole = "0%----10%----20%----30%----40%----50%----60%----70%----80%----90%----100%\n";
    std::string out = stdout_of([] {
        cf_private_print_progress_bar(1, 4);
        cf_private_print_progress_bar(4, 4);
    });
    EXPECT_EQ(out, whole);
    // The next call starts anew; a call that adds no step prints nothing.
    out = stdout_of([] {
        cf_private_print_progress_bar(0, 10);
        cf_private_print_progress_bar(0, 10);
        cf_private_print_progress_bar(10, 10);
    });
    EXPECT_EQ(out, whole);
    out = stdout_of([] { cf_private_print_progress_bar(1, 10); });
    EXPECT_EQ(out, "0%----10%");
    out = stdout_of([] { cf_private_print_progress_bar(10, 10); });
    EXPECT_EQ(out, "----20%----30%----40%----50%----60%----70%----80%----90%----100%\n");
}

} // namespace
