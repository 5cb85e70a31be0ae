// The file-assist link. With a recording supervisor, for what the real
// hxfiled does not do: writes refused until hxfiled is up and from the
// shutdown on, files written directly on a node without hxfiled,
// staged files installed while a write hangs, an install's staged file
// taking the place when hxfiled fails it or is not up, a failed write
// dropped for newer contents, the warnings of a silent hxfiled and the
// shutdown that gives up on what was not confirmed. With the real supervisor
// and hxfiled: an install put in place by hxfiled ahead of queued files, one
// queued entry per path with the newest contents, a file above the frame
// cap written directly, the refusals of an unknown type and of a plain
// directory as target (-1, hxfiled runs on), and the shutdown that
// flushes the queue and then halts hxfiled.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/hxcored.h"
#include "dfa/hxfiled.h"
#include "statdb/support/st_consumer.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utd/support/utd_live_node.h"
#include "utd/support/utd_stand_in.h"
#include "daemon/support/daemon_doubles.h"
#include "dfa/dfa.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

void *copy(const std::string &s)
{
    void *p = hm_alloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void pump()
{
    for (int i = 0; i < 1000 && cl_deliver_events() != 0; i++) {
    }
}

// hxfiled's exchange of f's staged file, done here as the daemon does it.
int hxfiled_exchanges(const std::string &f)
{
    cl_utd_msg *m = cl_utd_request_msg_create(HXFILED_INSTALL_W_REPLY);
    cl_utd_msg_set_str_value(m, "FILE_NAME", f.c_str());
    const int rc = hxfiled_install(m);
    cl_utd_msg_free(&m);
    return rc;
}

// The write timer's pop, injected.
void pop_timer() { dfa_event_handler(cl_create_event(CL_TIMER2_EVENT, nullptr, nullptr)); }

// What the installs' callbacks were told, in order: (result, errno).
std::vector<std::pair<int, int>> installs_done;
void note_install(int result, int error) { installs_done.push_back({result, error}); }

// Pumps the queue until the installer thread's n-th result was delivered
// (within 10 s).
bool pump_until_installs(size_t n)
{
    for (int i = 0; i < 2000 && installs_done.size() < n; i++) {
        pump();
        if (installs_done.size() < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return installs_done.size() >= n;
}

int link_done;
int note_done(cl_chain *chain, void *, int *, uint32_t)
{
    link_done++;
    cl_delete_chain(chain);
    return 0;
}

class Dfa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    static void TearDownTestSuite() { hmtest::daemon_loop_teardown(); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        dfa_reset();
        link_done = 0;
        installs_done.clear();
    }
    void TearDown() override
    {
        dfa_reset();
    }
    // The start link "hxfiled" on a chain of its own.
    void start_link()
    {
        cl_chain *c = cl_create_chain("start");
        cl_chain_add_link(c, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_start(c, note_done, nullptr);
        pump();
    }
    // The link started with hxfiled up.
    void start()
    {
        doubles.accepting.insert("hxfiled");
        dfa_init();
        start_link();
        ASSERT_EQ(1, dfa_is_initialized());
        doubles.calls.clear();
        link_done = 0;
    }
    void shutdown()
    {
        cl_chain *c = cl_create_chain("shutdown");
        cl_chain_add_link(c, "dfa", dfa_shutdown, nullptr, nullptr);
        cl_chain_start(c, note_done, nullptr);
    }
    hmtest::SoftDeadman deadman;
    hmtest::DaemonDoubles doubles;
    hmtest::ScratchRun scratch{"hxdfa."};
    const std::string dir = scratch.dir();
};

// Where hxfiled is started, a write waits for it: refused (-1, the caller
// keeps its data, nothing written or sent) before the start link asked for
// it, until it reports itself up, and from the shutdown on.
TEST_F(Dfa, WritesAreRefusedUntilHxfiledIsUpAndFromTheShutdownOn)
{
    const std::string path = dir + "/env";
    auto refused = [&](const char *when) {
        SCOPED_TRACE(when);
        void *data = copy("contents");
        const int rc = dfa_write(path.c_str(), data, 9, 0100600);
        EXPECT_EQ(-1, rc);
        if (rc != 0)
            hm_free(data); // the caller's still
        pump();
        EXPECT_NE(0, access(path.c_str(), F_OK));
        for (const auto &c : doubles.calls)
            EXPECT_EQ(std::string::npos, c.find("send hxfiled")) << c;
    };
    dfa_init();
    refused("before the start link");
    doubles.auto_up = false;
    doubles.accepting.insert("hxfiled");
    start_link();
    ASSERT_EQ(1, link_done); // the link does not wait for the daemon
    refused("started, not up");
    doubles.post_status("hxfiled", CL_UTD_STATUS_INITIALIZED);
    pump();
    ASSERT_EQ(1, dfa_is_initialized());
    ASSERT_EQ(0, dfa_write(path.c_str(), copy("contents"), 9, 0100600));
    pump();
    EXPECT_EQ("send hxfiled FILE_SAVE_REQUEST_W_REPLY 9", doubles.calls.back());
    doubles.post_reply("hxfiled", "FILE_SAVE_REPLY", 0);
    pump();
    doubles.calls.clear();
    shutdown();
    pump();
    refused("after the shutdown link");
}

// A write posted before the shutdown link ran and taken after it is
// dropped, not written.
TEST_F(Dfa, AWritePostedBeforeTheShutdownIsDroppedAfterIt)
{
    start();
    const std::string path = dir + "/late";
    hmtest::LogCapture log;
    ASSERT_EQ(0, dfa_write(path.c_str(), copy("late"), 5, 0100600));
    shutdown();
    pump();
    EXPECT_EQ(1, log.count("File " + path + " (5 bytes) came after the shutdown began; not written.\n"));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    for (const auto &c : doubles.calls)
        EXPECT_EQ(std::string::npos, c.find("send hxfiled")) << c;
}

// A node without hxfiled: the link writes the file itself, at once.
TEST_F(Dfa, WithoutHxfiledFilesAreWrittenDirectly)
{
    doubles.not_installed.insert("hxfiled");
    dfa_init();
    start_link();
    ASSERT_EQ(1, link_done);
    doubles.calls.clear();
    std::string path = dir + "/cdb";
    EXPECT_EQ(0, dfa_write(path.c_str(), copy("contents"), 9, 0100600));
    EXPECT_EQ(std::string("contents", 8), hmtest::slurp(path).substr(0, 8));
    struct stat st{};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(doubles.calls.empty());
    // A directory that does not exist: refused, the caller keeps its data.
    void *data = copy("x");
    EXPECT_EQ(-1, dfa_write((dir + "/no/such/file").c_str(), data, 2, 0100600));
    hm_free(data);
}

// Staged files are written and installed by the link itself, also with
// hxfiled up; the install drops older contents still queued for the path,
// and a discard removes what was staged.
TEST_F(Dfa, StagedFilesAreInstalledInPlaceOfOlderQueuedContents)
{
    start();
    std::string busy = dir + "/busy", f = dir + "/cdb", staged = f + DFA_STAGED_SUFFIX;
    ASSERT_EQ(0, dfa_write(busy.c_str(), copy("in flight"), 10, 0100600));
    ASSERT_EQ(0, dfa_write(f.c_str(), copy("older"), 6, 0100600));
    pump();
    ASSERT_EQ(1, dfa_queued_count());

    ASSERT_EQ(0, dfa_stage(f.c_str(), "newest", 7, 0100600));
    EXPECT_EQ(std::string("newest", 7), hmtest::slurp(staged));
    EXPECT_EQ("", hmtest::slurp(f)) << "the file waits for the install";
    ASSERT_EQ(0, dfa_install(f.c_str()));
    EXPECT_EQ(std::string("newest", 7), hmtest::slurp(f));
    struct stat st{};
    EXPECT_NE(0, stat(staged.c_str(), &st));
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, dfa_queued_count()) << "the older contents must not land afterwards";
    EXPECT_EQ(std::vector<std::string>({"send hxfiled FILE_SAVE_REQUEST_W_REPLY 10"}), doubles.calls);

    // Nothing staged: the install fails and the file stays; a discard
    // removes a staged copy.
    errno = 0;
    EXPECT_EQ(-1, dfa_install(f.c_str()));
    EXPECT_EQ(ENOENT, errno);
    ASSERT_EQ(0, dfa_stage(f.c_str(), "dropped", 8, 0100600));
    dfa_discard(f.c_str());
    EXPECT_NE(0, stat(staged.c_str(), &st));
    EXPECT_EQ(std::string("newest", 7), hmtest::slurp(f));
    // A directory that does not exist: refused, nothing left behind.
    EXPECT_EQ(-1, dfa_stage((dir + "/no/such/file").c_str(), "x", 2, 0100600));
    EXPECT_EQ(ENOENT, errno);
}

// An install that hxfiled fails, and one whose send the supervisor
// refuses, takes its staged file instead; it ends through its callback
// either way.
TEST_F(Dfa, AFailedInstallTakesItsStagedFile)
{
    start();
    const std::string f = dir + "/cdb", staged = f + DFA_STAGED_SUFFIX;
    ASSERT_EQ(0, dfa_stage(f.c_str(), "one", 4, 0100600));
    ASSERT_EQ(0, dfa_install_start(f.c_str(), copy("one"), 4, 0100600, note_install));
    pump();
    EXPECT_EQ(std::vector<std::string>({"send hxfiled FILE_INSTALL_REQUEST_W_REPLY"}), doubles.calls)
        << "only the name travels: the contents are staged on disk";
    EXPECT_TRUE(installs_done.empty()) << "it waits for hxfiled";
    doubles.post_reply("hxfiled", "FILE_SAVE_REPLY", 5);
    ASSERT_TRUE(pump_until_installs(1));
    EXPECT_EQ((std::pair<int, int>{0, 0}), installs_done[0]);
    EXPECT_EQ(std::string("one", 4), hmtest::slurp(f));

    doubles.accepting.clear();
    ASSERT_EQ(0, dfa_stage(f.c_str(), "two", 4, 0100600));
    ASSERT_EQ(0, dfa_install_start(f.c_str(), copy("two"), 4, 0100600, note_install));
    ASSERT_TRUE(pump_until_installs(2));
    EXPECT_EQ((std::pair<int, int>{0, 0}), installs_done[1]);
    EXPECT_EQ(std::string("two", 4), hmtest::slurp(f));
    EXPECT_EQ(std::string("one", 4), hmtest::slurp(staged)) << "the exchange keeps the previous file there";
    EXPECT_EQ(0, dfa_queued_count());
}

// Without hxfiled the staged file is exchanged on the installer thread and
// the result comes through the callback; a path too long is refused at
// once (the caller keeps its data, no callback).
TEST_F(Dfa, WithoutHxfiledAnInstallTakesItsStagedFile)
{
    dfa_init(); // registered, never reported up
    const std::string f = dir + "/cdb";
    ASSERT_EQ(0, dfa_stage(f.c_str(), "one", 4, 0100600));
    ASSERT_EQ(0, dfa_install_start(f.c_str(), copy("one"), 4, 0100600, note_install));
    ASSERT_TRUE(pump_until_installs(1));
    EXPECT_EQ((std::pair<int, int>{0, 0}), installs_done[0]);
    EXPECT_EQ(std::string("one", 4), hmtest::slurp(f));
    // Nothing staged: the failure comes the same way.
    ASSERT_EQ(0, dfa_install_start((dir + "/none").c_str(), copy("x"), 2, 0100600, note_install));
    ASSERT_TRUE(pump_until_installs(2));
    EXPECT_EQ((std::pair<int, int>{-1, ENOENT}), installs_done[1]);
    void *data = copy("x");
    errno = 0;
    EXPECT_EQ(-1, dfa_install_start(std::string(DFA_PATH_MAX, 'p').c_str(), data, 2, 0100600, note_install));
    EXPECT_EQ(ENAMETOOLONG, errno);
    hm_free(data);
    pump();
    EXPECT_EQ(2u, installs_done.size());
    EXPECT_TRUE(doubles.calls.empty());
}

// An install hxfiled was asked for and never confirmed ends at the
// shutdown, before the link's shutdown completes, with the newest content
// in place whether or not hxfiled had exchanged the files before it went
// silent: exchanged once more, the previous content would come back.
TEST_F(Dfa, AnUnconfirmedInstallEndsWithTheNewContentWhetherOrNotHxfiledPutItInPlace)
{
    for (bool exchanged : {false, true}) {
        SCOPED_TRACE(exchanged ? "hxfiled exchanged, then went silent" : "hxfiled went silent");
        dfa_reset();
        installs_done.clear();
        link_done = 0;
        start();
        const std::string f = dir + "/cdb" + (exchanged ? "1" : "0"), staged = f + DFA_STAGED_SUFFIX;
        // The first commit's file, in place.
        ASSERT_EQ(0, dfa_stage(f.c_str(), "one", 4, 0100600));
        ASSERT_EQ(0, dfa_install(f.c_str()));
        ASSERT_EQ(0, dfa_stage(f.c_str(), "two", 4, 0100600));
        ASSERT_EQ(0, dfa_install_start(f.c_str(), copy("two"), 4, 0100600, note_install));
        pump();
        ASSERT_EQ(std::vector<std::string>({"send hxfiled FILE_INSTALL_REQUEST_W_REPLY"}), doubles.calls);
        if (exchanged) {
            ASSERT_EQ(0, hxfiled_exchanges(f));
        }
        shutdown();
        pump();
        EXPECT_TRUE(installs_done.empty());
        pop_timer();
        ASSERT_TRUE(pump_until_installs(1));
        EXPECT_EQ(1, link_done);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}}), installs_done);
        EXPECT_EQ(std::string("two", 4), hmtest::slurp(f));
        EXPECT_EQ(std::string("one", 4), hmtest::slurp(staged));
    }
}

// An install hxfiled never confirms ends at the shutdown with its staged
// file, before the link's shutdown completes.
TEST_F(Dfa, ShutdownEndsAnUnconfirmedInstallWithItsStagedFile)
{
    start();
    const std::string f = dir + "/cdb";
    ASSERT_EQ(0, dfa_stage(f.c_str(), "one", 4, 0100600));
    ASSERT_EQ(0, dfa_install_start(f.c_str(), copy("one"), 4, 0100600, note_install));
    pump();
    shutdown();
    pump();
    EXPECT_TRUE(installs_done.empty());
    pop_timer();
    EXPECT_EQ(1, link_done);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}}), installs_done);
    EXPECT_EQ(std::string("one", 4), hmtest::slurp(f));
}

TEST_F(Dfa, FailedWriteGivesWayToNewerContents)
{
    start();
    std::string a = dir + "/a";
    ASSERT_EQ(0, dfa_write(a.c_str(), copy("old"), 4, 0100600));
    pump();
    doubles.post_reply("hxfiled", "FILE_SAVE_REPLY", 5);
    ASSERT_EQ(0, dfa_write(a.c_str(), copy("newer"), 6, 0100600));
    pump();
    hmtest::LogCapture log;
    pop_timer();
    EXPECT_EQ(1, log.count("Failed to write file " + a + " (4 bytes), but there is a new one already.\n"));
    EXPECT_EQ("send hxfiled FILE_SAVE_REQUEST_W_REPLY 6", doubles.calls.back());
}

TEST_F(Dfa, SilentHxfiledIsWarnedAboutAndShutdownGivesUpOnTheFile)
{
    start();
    std::string f = dir + "/env";
    ASSERT_EQ(0, dfa_write(f.c_str(), copy("pkg env"), 8, 0100755));
    pump();
    {
        hmtest::LogCapture log;
        for (int i = 0; i < 3; i++)
            pop_timer();
        std::vector<std::pair<int, int>> warnings; // (seconds, level)
        for (const auto &l : log.lines())
            for (int s : {30, 60, 90})
                if (l.text.find("has not confirmed write to file " + f + " (8 bytes) after " + std::to_string(s) +
                                " seconds.\n") != std::string::npos)
                    warnings.push_back({s, l.level});
        EXPECT_EQ((std::vector<std::pair<int, int>>{{30, 0}, {60, 1}, {90, 1}}), warnings);
    }
    // Shutdown with the file still unconfirmed and another queued behind
    // it: hxfiled is not halted, the next pop gives up on both, reported,
    // and neither is written.
    const std::string g = dir + "/queued";
    ASSERT_EQ(0, dfa_write(g.c_str(), copy("queued"), 7, 0100600));
    pump();
    hmtest::LogCapture log;
    shutdown();
    pump();
    EXPECT_EQ(0, link_done);
    pop_timer();
    EXPECT_EQ(1, log.count("Aborting write due to shutdown.\n"));
    EXPECT_EQ(1, log.count("WARNING: File " + g + " (7 bytes) has not been flushed to disk.\n"));
    EXPECT_EQ(1, log.count("DFA Shutdown: file " + g + " is still queued.\n"));
    EXPECT_EQ(1, link_done);
    EXPECT_NE(0, access(f.c_str(), F_OK));
    EXPECT_NE(0, access(g.c_str(), F_OK));
    for (const auto &c : doubles.calls)
        EXPECT_EQ(std::string::npos, c.find("shutdown hxfiled")) << c;
}

// One harness node for the suite (utd_live_node.h); the real supervisor
// and local IPC server in this process start hxfiled there, and its
// replies come when the supervisor is pumped.
utdtest::LiveNode *node;
// The safety timer's device for the whole suite: the select loop pets it
// from its own thread.
hmtest::SoftDeadman *live_deadman;

class DfaLive : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        live_deadman = new hmtest::SoftDeadman;
        node = new utdtest::LiveNode;
    }
    static void TearDownTestSuite()
    {
        delete node;
        node = nullptr;
        delete live_deadman;
        live_deadman = nullptr;
    }
    void SetUp() override
    {
        dir = node->scratch();
        dfa_reset();
        link_done = 0;
        installs_done.clear();
        utd_srv_install_hooks();
        // The status database's platform file names the node's $HMLBIN too.
        char conf[PLATFORM_VAR_BUF_SIZE];
        ASSERT_EQ(0, check_conf_file_access(conf));
        std::ofstream(conf, std::ios::app) << "HMLBIN=" << node->lbin() << "\n";
        platform_vars_set_file_for_test(conf);
    }
    void TearDown() override
    {
        dfa_reset();
        cld_hooks = cld_hooks_t{};
        if (HasFailure())
            fprintf(stderr, "%s\n", hmtest::slurp(node->hxfiled_log()).c_str());
    }
    // The link started, hxfiled up.
    void start()
    {
        dfa_init();
        cl_chain *c = cl_create_chain("start");
        cl_chain_add_link(c, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_start(c, note_done, nullptr);
        ASSERT_TRUE(sup.pump_until([] { return dfa_is_initialized() == 1; }));
        link_done = 0;
    }
    void shutdown()
    {
        cl_chain *c = cl_create_chain("shutdown");
        cl_chain_add_link(c, "dfa", dfa_shutdown, nullptr, nullptr);
        cl_chain_start(c, note_done, nullptr);
    }
    // The files sent to hxfiled, in order.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const auto &w : sup.written)
            if (w.type == HXFILED_SAVE_W_REPLY || w.type == HXFILED_INSTALL_W_REPLY)
                out.push_back(w.pairs.at("FILE_NAME"));
        return out;
    }
    sttest::StatusDb db;
    utdtest::UtdStandIn sup{uint32_t(getpid()), node->launcher()};
    std::string dir;
};

// An install is hxfiled's, sent ahead of the files queued before it once
// the file in flight is answered: its "Installed file" line, the staged
// file in place with its mode before the callback is told, and the
// previous content under the staged name, where the next stage rewrites
// only what changed (the first install of a path is a rename).
TEST_F(DfaLive, AnInstallIsHxfiledsExchangeAheadOfQueuedFiles)
{
    start();
    const std::string busy = dir + "/busy", later = dir + "/later", f = dir + "/cdb", v(100000, 'c');
    std::string w = v;
    w[50000] = 'w';
    const size_t big = 4u << 20;
    void *b = hm_alloc(big);
    memset(b, 'b', big);
    ASSERT_EQ(0, dfa_write(busy.c_str(), b, int(big), 0100600));
    ASSERT_EQ(0, dfa_write(later.c_str(), copy("later"), 6, 0100600));
    for (const std::string *content : {&v, static_cast<const std::string *>(&w)}) {
        ASSERT_EQ(0, dfa_stage(f.c_str(), content->data(), content->size(), 0100600));
        void *data = hm_alloc(content->size());
        memcpy(data, content->data(), content->size());
        const size_t before = installs_done.size();
        ASSERT_EQ(0, dfa_install_start(f.c_str(), data, content->size(), 0100600, note_install));
        ASSERT_TRUE(sup.pump_until([&] { return installs_done.size() > before; }));
        EXPECT_EQ((std::pair<int, int>{0, 0}), installs_done.back());
        EXPECT_EQ(*content, hmtest::slurp(f));
    }
    EXPECT_EQ(v, hmtest::slurp(f + DFA_STAGED_SUFFIX));
    struct stat st{};
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string flog = hmtest::slurp(node->hxfiled_log());
    EXPECT_EQ(2u, hmtest::count_of(flog, "Installed file " + f + ".\n")) << flog;
    EXPECT_EQ(std::string::npos, flog.find("Updated file " + f + " ")) << flog;
    ASSERT_TRUE(sup.pump_until([] { return dfa_queued_count() == 0 && dfa_in_flight() == 0; }));
    // The second install came after the first had ended, and later with it.
    EXPECT_EQ(std::vector<std::string>({busy, f, later, f}), sent());
}

TEST_F(DfaLive, OneQueuedEntryPerPathWithTheNewestContents)
{
    start();
    std::string x = dir + "/x", y = dir + "/y";
    ASSERT_EQ(0, dfa_write(x.c_str(), copy("xx"), 3, 0100600));
    for (std::string v : {"1", "22", "333"})
        ASSERT_EQ(0, dfa_write(y.c_str(), copy(v), (int)v.size() + 1, 0100644));
    pump();
    EXPECT_EQ(std::vector<std::string>({x}), sent());
    ASSERT_EQ(1, dfa_queued_count());
    int len = 0;
    const void *d = dfa_queued_data(0, &len);
    EXPECT_EQ(y, dfa_queued_path(0));
    EXPECT_EQ(4, len);
    EXPECT_STREQ("333", static_cast<const char *>(d));
    // x confirmed: y goes next.
    ASSERT_TRUE(sup.pump_until([&] { return sent().size() == 2; }));
    EXPECT_EQ(std::vector<std::string>({x, y}), sent());
    EXPECT_EQ(0, dfa_queued_count());
    EXPECT_EQ(1, dfa_in_flight());
    ASSERT_TRUE(sup.pump_until([] { return dfa_in_flight() == 0; }));
    EXPECT_EQ(std::string("xx", 3), hmtest::slurp(x));
    EXPECT_EQ(std::string("333", 4), hmtest::slurp(y));
    struct stat st{};
    ASSERT_EQ(0, stat(y.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

// Refused by the real hxfiled, each answered -1 while it runs on: a request
// of an unknown type (a file sent afterwards is written), and a plain
// directory as target ("File mode 0x%x is unsupported" in its log).
TEST_F(DfaLive, UnknownTypeAndPlainDirectoryTargetAreAnsweredMinusOne)
{
    start();
    hmtest::LogCapture log;
    cl_utd_msg *odd = cl_utd_request_msg_create("FILE_BURN_REQUEST");
    cl_utd_msg_set_str_value(odd, "FILE_NAME", (dir + "/burnt").c_str());
    cl_utd_srv_send_e("hxfiled", odd, CL_UTD_REPLY, nullptr);
    const std::string refused = "Received Message type FILE_SAVE_REPLY status 4294967295 from Utility Daemon hxfiled";
    ASSERT_TRUE(sup.pump_until([&] { return log.count(refused) == 1; })) << hmtest::slurp(node->hxfiled_log());
    EXPECT_NE(0, access((dir + "/burnt").c_str(), F_OK));
    // hxfiled runs on: the next file is written and confirmed.
    std::string after = dir + "/after";
    ASSERT_EQ(0, dfa_write(after.c_str(), copy("ok"), 3, 0100600));
    ASSERT_TRUE(sup.pump_until([] { return dfa_queued_count() == 0 && dfa_in_flight() == 0; }));
    EXPECT_EQ(std::string("ok", 3), hmtest::slurp(after));
    EXPECT_EQ(1, log.count("Received Message type FILE_SAVE_REPLY status 0 from Utility Daemon hxfiled"));

    std::string plain = dir + "/plain";
    ASSERT_EQ(0, mkdir(plain.c_str(), 0755));
    ASSERT_EQ(0, dfa_write(plain.c_str(), copy("x"), 2, 0100644));
    ASSERT_TRUE(sup.pump_until([&] { return log.count(refused) == 2; })) << hmtest::slurp(node->hxfiled_log());
    EXPECT_EQ(1, log.count("File Assistant Daemon failed to write file " + plain + " (2 bytes) to disk (-1)."));
    std::string flog = hmtest::slurp(node->hxfiled_log());
    EXPECT_NE(std::string::npos, flog.find("File mode 0x")) << flog;
    EXPECT_NE(std::string::npos, flog.find("is unsupported")) << flog;
    struct stat st{};
    ASSERT_EQ(0, stat(plain.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A file too large for one message on hxfiled's connection is written by
// the link itself (hxfiled would lose the connection, and hxcored with it);
// smaller ones go on to hxfiled.
TEST_F(DfaLive, FileAboveTheFrameCapIsWrittenDirectly)
{
    start();
    std::string big = dir + "/big", small = dir + "/small";
    const size_t n = 16u * 1024u * 1024u;
    void *data = hm_alloc(n);
    memset(data, 'b', n);
    ASSERT_EQ(0, dfa_write(big.c_str(), data, int(n), 0100600));
    ASSERT_EQ(0, dfa_write(small.c_str(), copy("s"), 2, 0100600));
    pump();
    EXPECT_EQ(std::vector<std::string>({small}), sent());
    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st));
    EXPECT_EQ(off_t(n), st.st_size);
    ASSERT_TRUE(sup.pump_until([] { return dfa_in_flight() == 0; }));
    EXPECT_EQ(std::string("s", 2), hmtest::slurp(small));
}

TEST_F(DfaLive, ShutdownFlushesTheQueueThenHaltsHxfiled)
{
    start();
    std::string p = dir + "/p", q = dir + "/q";
    ASSERT_EQ(0, dfa_write(p.c_str(), copy("1"), 2, 0100600));
    ASSERT_EQ(0, dfa_write(q.c_str(), copy("22"), 3, 0100600));
    pump();
    shutdown();
    pump();
    EXPECT_EQ(0, link_done);
    // A write that arrives once the shutdown began is refused.
    std::string late = dir + "/late";
    void *data = copy("late");
    const int rc = dfa_write(late.c_str(), data, 5, 0100600);
    EXPECT_EQ(-1, rc);
    if (rc != 0)
        hm_free(data);
    // hxfiled confirms both, is asked to end, and ends.
    ASSERT_TRUE(sup.pump_until([] { return link_done == 1; }));
    EXPECT_EQ(std::vector<std::string>({p, q}), sent());
    EXPECT_EQ(CL_UTD_DAEMON_SHUTDOWN_REQ, sup.written.back().type);
    EXPECT_EQ((std::pair<std::string, uint32_t>(UTD_SHUTDOWN_TIMER, 30)), sup.timer_starts.back());
    EXPECT_TRUE(WIFEXITED(sup.exit_status("hxfiled")) && WEXITSTATUS(sup.exit_status("hxfiled")) == 0);
    EXPECT_EQ(std::string("1", 2), hmtest::slurp(p));
    EXPECT_EQ(std::string("22", 3), hmtest::slurp(q));
    EXPECT_NE(0, access(late.c_str(), F_OK));
}

} // namespace
