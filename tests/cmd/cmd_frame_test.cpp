// The command frame: the option scan over argument tables, and the whole
// frame in a child process started under each command's name (the frame
// tool, tests/cmd/cmd_frame_tool.cpp): its refusals and exit statuses, the
// root check, the IP-mode query against a loopback stand-in that answers
// or stays silent, and the syslog lines, caught on a /dev/log of the
// child's own mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_be.h"
#include "utils/support/cl_com_table.h"
#include "support/dev_log.h"
#include "support/scratch_run.h"

namespace {

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &w : v)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(CmdScan, FrameOptionsAreTakenOrKeptPerCommand)
{
    struct Row {
        int id;
        std::vector<const char *> argv;
        int level_default;
        const char *file_default;
        std::string want_argv;
        int want_level;
        std::string want_file; // "-" for none
        char want_error;
    } rows[] = {
        {HX_CMD_PKGSTART, {"hxpkgstart", "-T", "5", "p"}, 0, nullptr, "hxpkgstart p", 5, "-", 0},
        {HX_CMD_CLUSTERUP, {"hxclusterup", "-T", "5"}, 0, nullptr, "hxclusterup -T 5", 0, "-", 0},
        {HX_CMD_NODEUP, {"hxnodeup", "-T", "2", "-D", "4", "n1"}, 0, nullptr, "hxnodeup -T 2 n1", 4, "-", 0},
        {HX_CMD_PKGSTOP, {"/x/hxpkgstop", "-D"}, 0, nullptr, "/x/hxpkgstop", 0, "-", 'D'},
        {HX_CMD_PKGSTOP, {"hxpkgstop", "p", "-O"}, 0, nullptr, "hxpkgstop p", 0, "-", 'O'},
        {HX_CMD_SHOW, {"hxshow", "-T"}, 0, nullptr, "hxshow", 0, "-", 'T'},
        // -v lifts an unset level to 1 for five commands only; 0 counts as unset.
        {HX_CMD_VERIFY, {"hxverify", "-v"}, 0, nullptr, "hxverify -v", 1, "-", 0},
        {HX_CMD_VERIFY, {"hxverify", "-v", "-D", "0"}, 0, nullptr, "hxverify -v", 1, "-", 0},
        {HX_CMD_VERIFY, {"hxverify", "-D", "2", "-v"}, 0, nullptr, "hxverify -v", 2, "-", 0},
        {HX_CMD_SHOW, {"hxshow", "-D", "3", "-O", "f", "-v"}, 0, nullptr, "hxshow -v", 3, "f", 0},
        {HX_CMD_PKGSET, {"hxpkgset", "-v", "-e", "p"}, 0, nullptr, "hxpkgset -v -e p", 0, "-", 0},
        // The storage scan always logs at 1.
        {HX_CMD_STORSCAN, {"hxstorscan", "-D", "6"}, 0, nullptr, "hxstorscan", 1, "-", 0},
        // Glued forms are not the frame's; later options win; defaults stay
        // until overridden.
        {HX_CMD_PKGSTART, {"hxpkgstart", "-D3", "-Tx", "p"}, 0, nullptr, "hxpkgstart -D3 -Tx p", 0, "-", 0},
        {HX_CMD_PKGSTART, {"hxpkgstart", "-D", "3", "-D", "1", "-O", "a", "-O", "b"}, 0, nullptr, "hxpkgstart", 1,
         "b", 0},
        {HX_CMD_PKGSTART, {"hxpkgstart", "p"}, 4, "/var/log/cmds", "hxpkgstart p", 4, "/var/log/cmds", 0},
        // The scan does not know the commands' own options: a frame word as
        // another option's value is still the frame's.
        {HX_CMD_PKGSTART, {"hxpkgstart", "-n", "-D", "7", "p"}, 0, nullptr, "hxpkgstart -n p", 7, "-", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(join(std::vector<std::string>(r.argv.begin(), r.argv.end())));
        cmd_scan_result s = cmd_scan_args(r.id, int(r.argv.size()), r.argv.data(), r.level_default, r.file_default);
        EXPECT_EQ(s.error_option, r.want_error);
        if (r.want_error != 0)
            continue;
        EXPECT_EQ(join(s.argv), r.want_argv);
        EXPECT_EQ(s.level, r.want_level);
        EXPECT_EQ(s.has_file ? s.file : "-", r.want_file);
    }
}

TEST(CmdScan, TableLookupsTakeTheFirstMatch)
{
    int rows = 0;
    for (const hx_cmd *c = hx_cmds; c->name != nullptr; c++)
        rows++;
    ASSERT_EQ(rows, 28);
    EXPECT_STREQ(get_cmd_from_op(HX_CMD_PKGSTOP)->name, "hxpkgstop");
    EXPECT_STREQ(get_cmd_from_op(33)->name, "hxdefdump");
    for (int missing : {0, 20, 21, 23, 27, 28, 34})
        EXPECT_EQ(get_cmd_from_op(missing), nullptr) << missing;
    EXPECT_STREQ(get_cmd_from_path("/opt/x/hxnodedown")->name, "hxnodedown");
    EXPECT_EQ(Cmd, HX_CMD_NODEDOWN);
    EXPECT_STREQ(Cmd_Name, "hxnodedown");
    char *line = construct_cmd_line(3, std::vector<const char *>{"a", "%s%n", "c"}.data());
    EXPECT_STREQ(line, "a %s%n c ");
    free(line);
    EXPECT_EQ(cmd_cut_audit(std::string(255, 'a')), std::string(255, 'a'));
    EXPECT_EQ(cmd_cut_audit(std::string(256, 'a')), std::string(251, 'a') + "....");
}

// The configuration daemon's IP-mode answer on a loopback port, for every
// request until stopped (or silence).
struct IpModeStandIn {
    int sock = -1;
    in_port_t port = 0;
    bool answer;
    std::atomic<bool> stop{false};
    std::thread th;
    explicit IpModeStandIn(bool answer_) : answer(answer_)
    {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        th = std::thread([this] {
            while (!stop) {
                pollfd p = {sock, POLLIN, 0};
                if (poll(&p, 1, 100) != 1)
                    continue;
                uint8_t buf[512];
                sockaddr_in from = {};
                socklen_t flen = sizeof from;
                if (recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen) <= 0 || !answer)
                    continue;
                std::vector<uint8_t> b(36, 0);
                msg_hdr h = {33, IP_MODE_ACK, 0, 0, 0, 0, 5, 33};
                cf_msg_hdr_encode(&h, b.data());
                hm_put_be32(&b[32], 1);
                std::vector<uint8_t> r = hmtest::com_frame(b.data(), b.size());
                sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
            }
        });
    }
    ~IpModeStandIn()
    {
        stop = true;
        th.join();
        close(sock);
    }
};

// The last line of text with its newline ("" for none).
std::string last_line(const std::string &text)
{
    if (text.empty())
        return "";
    size_t at = text.rfind('\n', text.size() - 2);
    return at == std::string::npos ? text : text.substr(at + 1);
}

struct Outcome {
    int rc = -1;
    std::string out, err;
};

std::string tool_path()
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cmd_frame";
}

// The frame tool started as argv0 with args; stdout and stderr apart,
// bounded to 20 s.
Outcome run_frame(const std::string &argv0, const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &devlog_dir = "", const std::string &devlog_sock = "")
{
    Outcome r;
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]);
        close(e[0]);
        if (!devlog_dir.empty() && !hmtest::private_dev_log(devlog_dir, devlog_sock))
            _exit(98);
        for (const std::string &kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> av;
        av.push_back(const_cast<char *>(argv0.c_str()));
        for (const std::string &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(tool_path().c_str(), av.data());
        _exit(97);
    }
    close(o[1]);
    close(e[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(p, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    for (pollfd &x : p)
        if (x.fd >= 0)
            close(x.fd);
    int status = 0;
    if (open_fds > 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CmdFrame : public ::testing::Test {
  protected:
    // The programs read the platform file (they run as nobody too).
    hmtest::ScratchRun scratch{"cmd_frame_"};
    const std::string dir = scratch.dir();
    const std::string conf = scratch.conf();
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        chmod(dir.c_str(), 0755);
        ASSERT_TRUE(scratch.write_platform_file("HMCONF=" + dir + "\nHMRUN=" + dir + "\nHMLOG=" + dir + "\n"));
        chmod(conf.c_str(), 0644);
    }
    std::vector<std::string> env(in_port_t port, bool nobody = false) const
    {
        std::vector<std::string> v = {"HM_TEST_PLATFORM_FILE=" + conf, "HM_TEST_IPMODE_PORT=" + std::to_string(port)};
        if (nobody)
            v.push_back("HM_TEST_AS_NOBODY=1");
        return v;
    }
};

TEST_F(CmdFrame, RefusalsExitStatusesAndWhatTheCommandSees)
{
    IpModeStandIn answering(true);
    IpModeStandIn silent(false);
    struct Row {
        std::string argv0;
        std::vector<std::string> args;
        bool nobody;
        bool answered;
        int rc;
        std::string out; // exact standard output
        std::string err; // exact standard error
    } rows[] = {
        {"hxpkgstart", {"-T", "5", "p"}, false, true, 0, "cmd=14 level=5 file=- argv=[hxpkgstart p]\n", ""},
        {"hxclusterup", {"-T", "5"}, false, true, 0, "cmd=10 level=0 file=- argv=[hxclusterup -T 5]\n", ""},
        {"hxverify", {"-v", "-D", "0"}, false, true, 0, "cmd=4 level=1 file=- argv=[hxverify -v]\n", ""},
        {"/x/hxpkgstop", {"-D"}, false, true, 1, "", "/x/hxpkgstop: option requires an argument -- D\n"},
        {"hxpkgstart2", {"p"}, false, true, 1, "", "hxpkgstart2: Unable to determine which command to run.\n"},
        {"hxdeploy", {}, true, true, 1, "", "hxdeploy: Must be super-user to run this command.\n"},
        // The root check is not hxshow's: it goes on to the IP-mode query.
        {"hxshow", {"-v"}, true, true, 0, "cmd=9 level=0 file=- argv=[hxshow -v]\n", ""},
        {"hxshow", {}, false, false, 255, "", "Unable to initialize HOSTNAME_ADDRESS_FAMILY. \n"},
        // Commands outside the IP-mode set do not ask.
        {"hxgresget", {}, false, false, 0, "cmd=26 level=0 file=- argv=[hxgresget]\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.argv0 + " " + join(r.args));
        Outcome got = run_frame(r.argv0, r.args, env(r.answered ? answering.port : silent.port, r.nobody));
        EXPECT_EQ(got.rc, r.rc);
        // The command log (standard output, standard error for hxshow)
        // may precede the tool's line and the frame's text.
        EXPECT_EQ(last_line(got.out), r.out) << got.out;
        EXPECT_EQ(got.err.substr(got.err.size() - std::min(got.err.size(), r.err.size())), r.err) << got.err;
        if (r.rc != 0) {
            EXPECT_EQ(got.out.find("cmd="), std::string::npos);
        }
    }
    // Without a readable platform-variable file nothing else happens.
    std::vector<std::string> missing = {"HM_TEST_PLATFORM_FILE=" + dir + "/none"};
    Outcome got = run_frame("hxpkgset", {"-e", "p"}, missing);
    EXPECT_EQ(got.rc, 1);
    EXPECT_EQ(got.err, "hxpkgset: Unable to open " + dir +
                           "/none, please check to make sure\nit exists and that it's read permissions are properly set\n");
}

TEST_F(CmdFrame, OnlyTheTwelveChangingCommandsWriteTheirLineToSyslog)
{
    IpModeStandIn answering(true);
    hmtest::SyslogSocket s(dir + "/log.sock");
    ASSERT_TRUE(s.ok());
    std::set<std::string> ran;
    std::multiset<std::string> logged;
    // Drained after each command: the socket queues only a few datagrams.
    auto drain = [&] {
        for (const std::string &line : s.drain()) {
            // "<pri>time ident: text": the text is the command line with the
            // frame's words gone, each word followed by a blank.
            size_t at = line.find(": ");
            ASSERT_NE(at, std::string::npos) << line;
            std::string text = line.substr(at + 2);
            size_t blank = text.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            EXPECT_EQ(text.substr(blank), " %s%n x ") << line;
            logged.insert(text.substr(0, blank));
        }
    };
    for (const hx_cmd *c = hx_cmds; c->name != nullptr; c++) {
        SCOPED_TRACE(c->name);
        // As an ordinary user but for the three root-only commands: a root
        // hxsvcstart, hxsvcstop or hxnetset would wait for the local
        // cluster daemon, which does not run here.
        const bool root_only = c->id == HX_CMD_VERIFY || c->id == HX_CMD_DEPLOY || c->id == HX_CMD_PURGE;
        Outcome got = run_frame(c->name, {"-D", "2", "%s%n", "x"}, env(answering.port, !root_only), dir, s.path());
        EXPECT_EQ(got.rc, 0) << got.err;
        ran.insert(c->name);
        drain();
    }
    std::multiset<std::string> want = {"hxdeploy",  "hxpurge",  "hxclusterup", "hxclusterdown", "hxnodeup",
                                       "hxnodedown", "hxpkgstart", "hxpkgstop",  "hxpkgset",      "hxsvcstart",
                                       "hxsvcstop",  "hxnetset"};
    EXPECT_EQ(logged, want);
    EXPECT_EQ(ran.size(), 28u);
}

} // namespace
