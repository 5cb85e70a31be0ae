// The daemon log: masks, the line prefix and cut, direct files and their
// switch, datagrams to a stand-in logging daemon, the syslog copy, the
// flight-recorder hook, error texts and the stops.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "utils/core/cl_dlog.h"
#include "support/scratch_run.h"

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

namespace {

struct Seen {
    int category, level, module;
    std::string text;
};
std::vector<Seen> hook_seen;
int hook_result = 0;
int dumps = 0;

int record_hook(int category, int level, int module, const char *format, va_list ap)
{
    char text[16384];
    vsnprintf(text, sizeof text, format, ap);
    hook_seen.push_back({category, level, module, text});
    return hook_result;
}

int record_dump()
{
    dumps++;
    return 0;
}

struct SyslogLine {
    std::string tag;
    int priority;
    std::string text;
};
std::vector<SyslogLine> syslog_seen;

void record_syslog(const char *tag, int priority, const char *text)
{
    syslog_seen.push_back({tag, priority, text});
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

uint32_t word(const std::string &buf, size_t off)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf.data()) + off;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The process-wide daemon log is started once, threaded (for the per-thread
// error texts), with the hook and syslog replacement recording everything.
// Each test gets a fresh directory, clear masks, and its standard error back.
class DaemonLog : public ::testing::Test {
  protected:
    // A death test's child makes its own and never tears down.
    hmtest::ScratchRun scratch{"cl_dlog_test.", hmtest::ScratchRun::swept};
    const std::string dir = scratch.dir();
    int saved_stderr = -1;

    static void SetUpTestSuite()
    {
        hm_thread_set_threaded(1);
        cl_log_mutex_init();
        cl_log_init("/usr/lib/hexmoor/hxcored");
        clog_global_max_level = INT_MAX; // as the daemon does: the masks decide
        ASSERT_EQ(0, cl_log_set_fr_func(record_hook, record_dump));
        cl_set_syslog_func(record_syslog);
    }

    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        saved_stderr = dup(STDERR_FILENO);
        cl_set_local_log_flag(1);
        memset(cl_log_modules, 0, sizeof cl_log_modules);
        hook_seen.clear();
        syslog_seen.clear();
        hook_result = 0;
        dumps = 0;
    }

    void TearDown() override
    {
        cl_log_set_fr_keeps(nullptr);
        memset(cl_log_modules, 0, sizeof cl_log_modules);
        cl_set_log_file(nullptr);
        fflush(stderr);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
    }

    std::string use_file(const char *name)
    {
        std::string path = dir + "/" + name;
        cl_set_log_file(path.c_str());
        return path;
    }
};

TEST_F(DaemonLog, MasksDecideWhatIsWritten)
{
    std::string file = use_file("masks.log");
    hook_seen.clear();
    cl_log(CL_LOG_EVENT | 0, CL_MOD_PKG, "nothing set\n");
    EXPECT_EQ("", read_file(file));
    ASSERT_EQ(1u, hook_seen.size()); // the hook sees it all the same
    EXPECT_EQ("nothing set\n", hook_seen[0].text);

    EXPECT_EQ(0, cl_set_log((0x5f << 16) | 7, CL_MOD_PKG));
    for (int i = 0; i < CL_LOG_CATEGORY_COUNT; i++)
        EXPECT_EQ(i == 5 ? 0 : 7, cl_log_modules[CL_MOD_PKG][i]) << i;
    for (int level = 0; level <= 3; level++)
        cl_log(CL_LOG_ACTION | level, CL_MOD_PKG, "action %d\n", level);
    cl_log(CL_LOG_FREQUENT_ACTION | 0, CL_MOD_PKG, "frequent\n");
    cl_log(CL_LOG_ACTION | 0, CL_MOD_NET, "other module\n");
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(3u, lines.size());
    for (int level = 0; level < 3; level++)
        EXPECT_THAT(lines[level], ContainsRegex(":" + std::to_string(level) +
                                                ":PKG:[0-9a-f]+: Action - action " +
                                                std::to_string(level) + "$"));

    hook_seen.clear();
    EXPECT_EQ(0, cl_set_log(1 << 16, 0)); // Internal error, no levels, every module
    for (int m = 0; m < CL_LOG_MASK_ROWS; m++) {
        EXPECT_EQ(1, cl_log_modules[m][0]) << m;
        EXPECT_EQ(m == CL_MOD_PKG ? 7 : 0, cl_log_modules[m][1]) << m;
    }
    int mask_lines = 0;
    for (const Seen &s : hook_seen)
        mask_lines += s.text.rfind("Setting log mask for module ", 0) == 0;
    EXPECT_EQ(38, mask_lines);
    EXPECT_EQ("cl_set_log: mask=0x10000, module=0\n", hook_seen[0].text);
    EXPECT_EQ("Setting log mask for module PKG, category ERR to 0x1\n", hook_seen[3].text);
    EXPECT_EQ("Setting log mask for module 35, category ERR to 0x1\n", hook_seen[36].text);
    EXPECT_EQ(EINVAL, cl_set_log(0x10001, 38));
    EXPECT_EQ(EINVAL, cl_set_log(0x10001, -1));
}

// What the recorder of WantedIsWhatTheMasksOrTheRecorderKeep keeps.
bool recorder_keeps(int category, int level, int)
{
    return category == CL_LOG_EVENT && level <= 4;
}

// cl_clog_wanted says yes exactly when the message would leave a trace:
// a line in the file (the masks) or a record the flight recorder keeps.
// Values the write path itself reports or stops on count as kept.
TEST_F(DaemonLog, WantedIsWhatTheMasksOrTheRecorderKeep)
{
    std::string file = use_file("wanted.log");
    ASSERT_EQ(0, cl_set_log((1 << (16 + CL_LOG_CATEGORY_INDEX(CL_LOG_ACTION))) | 7, CL_MOD_PKG)); // levels 0-2
    cl_log_set_fr_keeps(recorder_keeps);
    const struct {
        int category, level, module;
        bool in_file, recorded;
    } cases[] = {
        {CL_LOG_ACTION, 2, CL_MOD_PKG, true, false},
        {CL_LOG_ACTION, 3, CL_MOD_PKG, false, false},
        {CL_LOG_ACTION, 0, CL_MOD_NET, false, false},
        {CL_LOG_EVENT, 4, CL_MOD_NET, false, true},
        {CL_LOG_EVENT, 5, CL_MOD_NET, false, false},
        {CL_LOG_FREQUENT_ACTION, 0, CL_MOD_PKG, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("category " + std::to_string(c.category >> 16) + " level " + std::to_string(c.level) +
                     " module " + std::to_string(c.module));
        EXPECT_EQ(c.in_file || c.recorded, cl_clog_wanted(nullptr, c.category, c.level, c.module));
        EXPECT_EQ(c.in_file || c.recorded, cl_log_keeps(c.category, c.level, c.module));
        const std::string before = read_file(file);
        cl_clog(nullptr, c.category, c.level, c.module, "probe\n");
        EXPECT_EQ(c.in_file, read_file(file).size() > before.size());
    }
    // The write path's own reports and stops stay reachable.
    EXPECT_TRUE(cl_log_keeps(CL_LOG_ACTION, 8, CL_MOD_PKG));
    EXPECT_TRUE(cl_log_keeps(CL_LOG_ACTION, 0, CL_LOG_MODULE_MAX + 1));
    EXPECT_TRUE(cl_log_keeps(CL_LOG_USER_MSG, 0, CL_MOD_CNF));
    // The front end's own filters come first; an own output counts always.
    clog_global_max_level = 1;
    EXPECT_FALSE(cl_clog_wanted(nullptr, CL_LOG_ACTION, 2, CL_MOD_PKG));
    cl_clogh own{};
    own.write = +[](void *, int, int, int, const char *, va_list) {};
    EXPECT_TRUE(cl_clog_wanted(&own, CL_LOG_ACTION, 2, CL_MOD_PKG));
    clog_global_max_level = INT_MAX;
    // A hook that tells nothing of what it keeps keeps everything.
    cl_log_set_fr_keeps(nullptr);
    EXPECT_TRUE(cl_clog_wanted(nullptr, CL_LOG_FREQUENT_ACTION, 6, CL_MOD_NET));
}

TEST_F(DaemonLog, LinePrefixAndCut)
{
    std::string file = use_file("prefix.log");
    cl_set_log((0x7f << 16) | 0x7f, 0);
    size_t start = read_file(file).size(); // past the mask lines
    cl_log(CL_LOG_EVENT | 4, CL_MOD_CDB, "hello %s\n", "world");
    cl_log(CL_LOG_INTERNAL_ERROR | 6, 35, "no mnemonic\n");
    cl_clog(nullptr, CL_LOG_TRACE, 2, CL_MOD_MSG, "through the front end\n");
    cl_log(0 | 3, CL_MOD_UTL, "category 0 is Action\n");
    std::string big(10000, 'x');
    cl_log(CL_LOG_ACTION | 1, CL_MOD_UTL, "%s\n", big.c_str());
    auto lines = lines_of(read_file(file).substr(start));
    ASSERT_EQ(4u, lines.size()); // the long line lost its newline in the cut
    const std::string time = "[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]";
    // The suite runs threaded: the thread field is the handle's low 32 bits.
    EXPECT_THAT(lines[0], MatchesRegex(time + ":4:CDB:[0-9a-f][0-9a-f]+: Event - hello world"));
    EXPECT_THAT(lines[1], MatchesRegex(time + ":6: 35:[0-9a-f]+: Internal error - no mnemonic"));
    EXPECT_THAT(lines[2], MatchesRegex(time + ":2:MSG:[0-9a-f]+: \\^T\\*R\\*A\\*C\\*E\\^ - through the front end"));
    std::string all = read_file(file);
    size_t last = all.find("category 0 is Action");
    ASSERT_NE(std::string::npos, last);
    EXPECT_THAT(all.substr(all.rfind('\n', last) + 1, 60), ContainsRegex(":3:UTL:[0-9a-f]+: Action - "));
    std::string tail = all.substr(all.find('\n', last) + 1);
    EXPECT_EQ(8191u, tail.size());
    EXPECT_EQ('x', tail.back());
}

TEST_F(DaemonLog, FileSwitchAndTooLongName)
{
    std::string a = use_file("a.log");
    cl_set_log((1 << 16) | 1, CL_MOD_PKG);
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "to a\n");
    std::string b = use_file("b.log");
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "to b\n");
    EXPECT_THAT(read_file(a), ContainsRegex("to a\n$"));
    EXPECT_THAT(read_file(b), ContainsRegex("^[^\n]*to b\n$"));

    hook_seen.clear();
    std::string too_long(4096, 'n');
    EXPECT_EQ(1, cl_set_log_file(too_long.c_str()));
    EXPECT_STREQ(b.c_str(), cl_log_local_file);
    ASSERT_EQ(1u, hook_seen.size());
    EXPECT_EQ(CL_LOG_EXTERNAL_ERROR, hook_seen[0].category);
    EXPECT_THAT(hook_seen[0].text, ContainsRegex("^Could not set local log file: n+ is too long\n$"));

    // An unopenable file: the line is dropped with a message on stderr, and
    // the next good name works again.
    use_file("missing-dir/c.log");
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "lost\n");
    std::string d = use_file("d.log");
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "to d\n");
    EXPECT_THAT(read_file(d), ContainsRegex("to d\n$"));
}

// The cluster daemon's own lines go to its log through standard error,
// kept open. A rotation that copies the log and cuts it in place must not
// leave the next line behind a gap of zero bytes.
TEST_F(DaemonLog, AFileCutInPlaceIsWrittenFromItsStart)
{
    std::string a = use_file("a.log");
    cl_set_log((1 << 16) | 1, CL_MOD_PKG);
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "before the cut\n");
    ASSERT_EQ(0, truncate(a.c_str(), 0));
    cl_log(CL_LOG_INTERNAL_ERROR, CL_MOD_PKG, "after the cut\n");
    const std::string text = read_file(a);
    EXPECT_THAT(text, ContainsRegex("^[^\n]*after the cut\n$"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(DaemonLog, SyslogCopyForLevelsZeroAndOne)
{
    use_file("syslog.log");
    cl_set_log((0x7f << 16) | 0x7f, CL_MOD_PKG);
    struct Case {
        int category, level;
        int priority; // -1: no syslog line
    } cases[] = {
        {CL_LOG_EVENT, 1, LOG_NOTICE},
        {CL_LOG_FREQUENT_ACTION, 1, -1},
        {CL_LOG_FREQUENT_ACTION, 0, -1},
        {CL_LOG_ACTION, 2, -1},
        {CL_LOG_INTERNAL_ERROR, 0, LOG_ERR},
        {CL_LOG_EXTERNAL_ERROR, 1, LOG_ERR},
        {CL_LOG_FATAL_ERROR, 0, LOG_EMERG},
        {CL_LOG_ACTION, 0, LOG_INFO},
        {CL_LOG_TRACE, 1, LOG_INFO},
    };
    for (const Case &c : cases) {
        syslog_seen.clear();
        cl_log(c.category | c.level, CL_MOD_PKG, "msg %d\n", c.level);
        if (c.priority < 0) {
            EXPECT_TRUE(syslog_seen.empty()) << c.category << "/" << c.level;
            continue;
        }
        ASSERT_EQ(1u, syslog_seen.size()) << c.category << "/" << c.level;
        EXPECT_EQ(c.priority | LOG_DAEMON, syslog_seen[0].priority);
        EXPECT_EQ("hxcored[" + std::to_string(getpid()) + "]", syslog_seen[0].tag);
        EXPECT_EQ("msg " + std::to_string(c.level) + "\n", syslog_seen[0].text);
    }
    // The syslog copy is cut to its buffer, which can grow.
    std::string long_text(1500, 'y');
    syslog_seen.clear();
    cl_log(CL_LOG_EVENT | 0, CL_MOD_PKG, "%s", long_text.c_str());
    EXPECT_EQ(1023u, syslog_seen.at(0).text.size());
    EXPECT_EQ(EINVAL, cl_log_setsize(-1));
    EXPECT_EQ(0, cl_log_setsize(100)); // below 1024: no change
    EXPECT_EQ(0, cl_log_setsize(2048));
    syslog_seen.clear();
    cl_log(CL_LOG_EVENT | 0, CL_MOD_PKG, "%s", long_text.c_str());
    EXPECT_EQ(long_text, syslog_seen.at(0).text);
}

TEST_F(DaemonLog, DatagramsToTheLoggingDaemon)
{
    struct Family {
        int family;
        const char *name;
    } families[] = {{AF_INET, "v4"}, {AF_INET6, "v6"}};
    for (const Family &f : families) {
        // A listener standing in for the logging daemon.
        int listener = socket(f.family, SOCK_DGRAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_storage addr{};
        socklen_t alen;
        if (f.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            alen = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            alen = sizeof *a;
        }
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr), alen)) << f.name;
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen));
        int port = ntohs(f.family == AF_INET ? reinterpret_cast<sockaddr_in *>(&addr)->sin_port
                                             : reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
        int sender = socket(f.family, SOCK_DGRAM, 0);
        hxjournald_state.sock = sender;
        hxjournald_state.port = port;
        hxjournald_state.family = f.family;
        auto receive = [&]() -> std::string {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return "<nothing>";
            char buf[20000];
            ssize_t n = recv(listener, buf, sizeof buf, 0);
            return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        };

        std::string old_file = use_file((std::string(f.name) + "-old.log").c_str());
        cl_set_local_log_flag(0);
        cl_set_log((1 << 16) | 3, CL_MOD_PKG);
        cl_log(CL_LOG_INTERNAL_ERROR | 1, CL_MOD_PKG, "by datagram\n");
        std::string d = receive();
        ASSERT_GE(d.size(), 36u) << f.name;
        uint32_t flen = old_file.size() + 1;
        uint32_t llen = word(d, 32);
        EXPECT_EQ(36u + flen + llen, d.size());
        std::vector<uint32_t> head = {7, 1, 1, 0, 0, 36, flen, 36 + flen};
        for (size_t i = 0; i < head.size(); i++)
            EXPECT_EQ(head[i], word(d, 4 * i)) << f.name << " word " << i;
        EXPECT_EQ(old_file, std::string(d.c_str() + 36));
        std::string line(d.c_str() + 36 + flen);
        EXPECT_EQ(llen, line.size() + 1);
        EXPECT_THAT(line, MatchesRegex(".*:1:PKG:[0-9a-f]+: Internal error - by datagram\n"));
        EXPECT_EQ("", read_file(old_file)); // nothing written by this process

        // An error or event of level 0 is written here all the same, and
        // not sent: a reset right after it would take it with the logging
        // daemon.
        cl_set_log((1 << 16) | (1 << 20) | 3, CL_MOD_PKG);
        cl_log(CL_LOG_INTERNAL_ERROR | 0, CL_MOD_PKG, "written here\n");
        cl_log(CL_LOG_EVENT | 0, CL_MOD_PKG, "event here\n");
        const std::string here = read_file(old_file);
        EXPECT_THAT(here, MatchesRegex(".*:0:PKG:[0-9a-f]+: Internal error - written here\n.*Event - event here\n"))
            << f.name;
        pollfd quiet{listener, POLLIN, 0};
        EXPECT_EQ(0, poll(&quiet, 1, 200)) << f.name << ": sent as well";

        // A file switch first asks the logging daemon to close the old file.
        use_file("new.log");
        std::string c = receive();
        ASSERT_EQ(28u + flen, c.size()) << f.name;
        std::vector<uint32_t> close_head = {8, 1, 1, 0, 0, 28, flen};
        for (size_t i = 0; i < close_head.size(); i++)
            EXPECT_EQ(close_head[i], word(c, 4 * i)) << f.name << " word " << i;
        EXPECT_EQ(old_file, std::string(c.c_str() + 28));

        cl_set_local_log_flag(1);
        close(sender);
        close(listener);
        hxjournald_state.sock = -1;
        hxjournald_state.port = 0;
        hxjournald_state.family = AF_INET;
    }
}

TEST_F(DaemonLog, FlightRecorderHookAndDump)
{
    hook_result = 1;
    cl_log(CL_LOG_EVENT | 6, CL_MOD_PKG, "value %d\n", 42);
    ASSERT_EQ(1u, hook_seen.size());
    EXPECT_EQ(CL_LOG_EVENT, hook_seen[0].category);
    EXPECT_EQ(6, hook_seen[0].level);
    EXPECT_EQ(CL_MOD_PKG, hook_seen[0].module);
    EXPECT_EQ("value 42\n", hook_seen[0].text);
    EXPECT_EQ(1, dumps);
    hook_result = 0;
    cl_log(CL_LOG_EVENT | 6, CL_MOD_PKG, "no dump\n");
    EXPECT_EQ(1, dumps);

    EXPECT_EQ(-1, cl_log_set_fr_func(nullptr, record_dump));
    EXPECT_EQ("Flight Recorder functions cannot be reset to NULL.", hook_seen.back().text);
    EXPECT_EQ(CL_LOG_INTERNAL_ERROR, hook_seen.back().category);
    EXPECT_EQ(-1, cl_log_set_fr_func(record_hook, nullptr));
    size_t before = hook_seen.size();
    cl_log(CL_LOG_EVENT | 6, CL_MOD_PKG, "old hook kept\n");
    EXPECT_EQ(before + 1, hook_seen.size());
    EXPECT_EQ(0, cl_log_set_fr_func(record_hook, record_dump));

    // A category without a mask row is reported and not written.
    std::string file = use_file("odd.log");
    cl_set_log((0x7f << 16) | 0x7f, 0);
    hook_seen.clear();
    cl_clog(nullptr, 6, 0, CL_MOD_CNF, "Halt operation complete.\n");
    EXPECT_EQ(1, static_cast<int>(std::count_if(hook_seen.begin(), hook_seen.end(), [](const Seen &s) {
                  return s.text == "Invalid log category of 6 specified from module 16 \n";
              })));
    EXPECT_EQ(std::string::npos, read_file(file).find("Halt operation"));
}

TEST_F(DaemonLog, ErrorTexts)
{
    EXPECT_STREQ("Device has lost power", cl_strerror(126));
    EXPECT_STREQ(strerror(EINVAL), cl_strerror(EINVAL));
    EXPECT_STREQ("-1", cl_strerror(-1));
    EXPECT_STREQ("100000", cl_strerror(100000));
    const char *mine = cl_strerror(-5);
    const char *theirs = nullptr;
    std::string theirs_text;
    std::thread t([&] {
        theirs = cl_strerror(-7);
        theirs_text = theirs;
        cl_delete_strerror();
    });
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ("-5", mine); // not overwritten by the other thread
    EXPECT_EQ("-7", theirs_text);
    cl_delete_strerror();
}

std::vector<std::string> dlog_tapped;

void dlog_tap(int category, int level, int, const char *format, va_list ap)
{
    char text[128];
    vsnprintf(text, sizeof text, format, ap);
    dlog_tapped.push_back(std::to_string(category >> 16) + " " + std::to_string(level) + " " + text);
}

// The daemon log's own entry hands the test tap (cl_clog_set_tap) its
// levels 0 to 2 whatever its masks let through, the category of 0 read as
// "Action".
TEST_F(DaemonLog, TapSeesLevelsZeroToTwoWhateverTheMasks)
{
    cl_clog_tap_fn before = cl_clog_set_tap(dlog_tap);
    dlog_tapped.clear();
    cl_log(CL_LOG_EXTERNAL_ERROR | 0, CL_MOD_UTL, "lost %s\n", "hxgresd");
    cl_log(1, CL_MOD_UTL, "daemon log %d\n", 1);
    cl_log(CL_LOG_TRACE | 3, CL_MOD_UTL, "daemon log 3\n");
    cl_clog_set_tap(before);
    EXPECT_EQ((std::vector<std::string>{std::to_string(CL_LOG_EXTERNAL_ERROR >> 16) + " 0 lost hxgresd\n",
                                        std::to_string(CL_LOG_ACTION >> 16) + " 1 daemon log 1\n"}),
              dlog_tapped);
}

TEST_F(DaemonLog, Stops)
{
    auto child = [](void (*stop)()) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        cl_log_local_to_stderr = 1;
        snprintf(cl_log_local_file, sizeof cl_log_local_file, "stderr");
        cl_set_log((0x7f << 16) | 0x7f, 0);
        stop();
    };
    EXPECT_DEATH(child([] { cl_assfail(CL_MOD_PKG, "x > 0", "pkg/pm", 12); }),
                 "Fatal internal error - Assertion failed: x > 0, file: pkg/pm, line: 12\n"
                 ".*:2:PKG:[0-9a-f]+: \\^T\\*R\\*A\\*C\\*E\\^ - Assertion failed: x > 0");
    EXPECT_DEATH(child([] { cl_nomem_exit(CL_MOD_CDB, "cdb/tree", 7); }),
                 "Aborting! Daemon out of memory. \\(file: cdb/tree, line: 7\\)\n"
                 ".*Fatal internal error - Aborting! Daemon out of memory.");
    EXPECT_DEATH(child([] { cl_log(CL_LOG_ACTION, 40, "bad module\n"); }),
                 "Assertion failed: module <= CL_LOG_MODULE_MAX, file: utils/core/cl_log");
    EXPECT_DEATH(child([] { cl_log(CL_LOG_ACTION | 0x7f, 1, "bad level\n"); }),
                 "Assertion failed: level");
}

} // namespace
