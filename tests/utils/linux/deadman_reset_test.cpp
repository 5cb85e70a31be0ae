// What a software reset does beyond ending processes: the machine's side
// (the kernel's watchdog device and the restart) through the device's seam
// with a recording stand-in, never the real calls; and the package
// addresses it takes off, in a network namespace of the test's own.
#include "utils/linux/deadman.h"
#include "utils/linux/deadman_soft.h"
#include "utils/support/soft_deadman.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/platform_vars.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

using hmtest::SoftDeadman;
using namespace std::chrono_literals;

namespace {

uint64_t ticks_in(uint64_t usec) { return usec / kepd_tick_usec(); }

// ------------------------------------------------ the recording machine

// Set before the watchdog is forked: it inherits them.
char rec_path[256];
pid_t rec_owner = 0;
bool rec_has_device = true;
const int kDeviceFd = 999;

void rec_line(const char *text)
{
    int fd = open(rec_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t rc = write(fd, text, strlen(text));
    (void)rc;
    close(fd);
}

// Whether the armed process has ended (gone, or a zombie), read the way
// the watchdog may: system calls only.
bool owner_ended()
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(rec_owner));
    ssize_t n = deadman_soft_read_text(open(path, O_RDONLY | O_CLOEXEC), buf, sizeof buf);
    if (n <= 0)
        return true;
    const char *p = strrchr(buf, ')');
    return !p || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X';
}

int rec_open()
{
    rec_line("open\n");
    if (!rec_has_device) {
        errno = ENOENT;
        return -1;
    }
    return kDeviceFd;
}
int rec_set_timeout(int fd, int seconds)
{
    char t[64];
    snprintf(t, sizeof t, "timeout %d%s\n", seconds, fd == kDeviceFd ? "" : " (wrong descriptor)");
    rec_line(t);
    return 0;
}
int rec_feed(int fd)
{
    rec_line(fd == kDeviceFd ? "feed\n" : "feed (wrong descriptor)\n");
    return 0;
}
void rec_close(int fd) { rec_line(fd == kDeviceFd ? "close\n" : "close (wrong descriptor)\n"); }
void rec_restart(int panic)
{
    char t[64];
    snprintf(t, sizeof t, "restart %d, owner %s\n", panic, owner_ended() ? "ended" : "RUNNING");
    rec_line(t);
}
const deadman_soft_machine recorder = {rec_open, rec_set_timeout, rec_feed, rec_close, rec_restart};

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(hmtest::slurp(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The device in the machine choice with the recorder in place of the
// machine for the life of the object.
struct MachineDevice {
    SoftDeadman dev;
    std::string record = dev.state_path() + ".machine";
    MachineDevice(bool device)
    {
        snprintf(rec_path, sizeof rec_path, "%s", record.c_str());
        rec_has_device = device;
        deadman_soft_set_machine(&recorder);
        deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_MACHINE);
    }
    ~MachineDevice()
    {
        deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_PROCESSES);
        deadman_soft_set_machine(nullptr);
    }
    // What the real calls would have written first.
    size_t real_calls() const
    {
        size_t n = 0;
        for (const std::string &l : dev.watchdog_lines())
            n += l.rfind("deadman: machine: ", 0) == 0;
        return n;
    }
};

// The choice the platform file makes: only the exact word asks for the
// machine, and nothing (the harness's and the demonstration's files)
// keeps the reset to the node's processes.
TEST(DeadmanExpiry, OnlyTheWordMachineAsksForTheMachine)
{
    struct Case {
        const char *file;
        int want;
    } cases[] = {
        {"HMRUN=/tmp\n", DEADMAN_SOFT_EXPIRY_PROCESSES},
        {"HXDEADMAN_ON_EXPIRY=processes\n", DEADMAN_SOFT_EXPIRY_PROCESSES},
        {"HXDEADMAN_ON_EXPIRY=Machine\n", DEADMAN_SOFT_EXPIRY_PROCESSES},
        {"HXDEADMAN_ON_EXPIRY=\n", DEADMAN_SOFT_EXPIRY_PROCESSES},
        {"HXDEADMAN_ON_EXPIRY=machine\n", DEADMAN_SOFT_EXPIRY_MACHINE},
    };
    hmtest::ScratchRun scratch("hm_expiry_");
    ASSERT_TRUE(scratch.ok());
    deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_PLATFORM);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(scratch.platform(c.file));
        EXPECT_EQ(deadman_soft_expiry(), c.want);
    }
    // A process's own choice goes before the file.
    deadman_soft_set_expiry(DEADMAN_SOFT_EXPIRY_PROCESSES);
    EXPECT_EQ(deadman_soft_expiry(), DEADMAN_SOFT_EXPIRY_PROCESSES);
}

// At expiry with the machine choice: the kernel's watchdog was armed with
// a time-out that outlasts the deadline (raised when a move puts it
// further off), fed at every move, and the restart came once the armed
// process had ended, reboot or panic as chosen; without a watchdog device
// one line says the node relies on the software reset alone. No real call
// was made.
TEST(DeadmanExpiry, MachineChoiceArmsFeedsAndRestartsAfterTheProcesses)
{
    struct Case {
        const char *what;
        bool device;
        bool panic;
    } cases[] = {{"watchdog device, reboot", true, false}, {"no watchdog device, panic", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MachineDevice m(c.device);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        pid_t armed = fork();
        ASSERT_GE(armed, 0);
        if (armed == 0) {
            setpgid(0, 0);
            rec_owner = getpid();
            if ((c.panic ? cl_kepd_set_node_panic() : cl_kepd_set_node_reboot()) != 0)
                _exit(2);
            tsb t{};
            cl_kepd_query_current_time(&t);
            if (cl_kepd_enable_safety_time(0, t.tsb_low + ticks_in(2000000)) != 0)
                _exit(3);
            // Moves 100 ms apart, five watchdog polls: each is seen. The
            // last one puts the deadline 3.5 s off.
            const uint64_t off[] = {2000000, 2000000, 3500000};
            for (uint64_t usec : off) {
                usleep(100000);
                int ok = 0;
                cl_kepd_query_current_time(&t);
                if (cl_kepd_update_safety_time(0, t.tsb_low + ticks_in(usec), &ok) != 0)
                    _exit(4);
            }
            for (;;)
                pause();
        }
        int status = 0;
        ASSERT_TRUE(hmtest::wait_until(20s, [&] { return waitpid(armed, &status, WNOHANG) == armed; }));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::vector<std::string> rec;
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            rec = lines_of(m.record);
            return !rec.empty() && rec.back().rfind("restart", 0) == 0;
        })) << hmtest::slurp(m.record);
        const std::string restart = std::string("restart ") + (c.panic ? "1" : "0") + ", owner ended";
        if (c.device) {
            // open, the time-out for 2 s (3: whole seconds and one more),
            // a feed for the arm and each move, the raise to 5 s for the
            // last move before its feed, and nothing between the last feed
            // and the restart.
            std::vector<std::string> want = {"open", "timeout 3", "feed", "feed", "feed", "timeout 5", "feed", restart};
            EXPECT_EQ(rec, want) << hmtest::slurp(m.record);
        } else {
            EXPECT_EQ(rec, (std::vector<std::string>{"open", restart}));
        }
        std::vector<std::string> log;
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            log = m.dev.watchdog_lines();
            return m.dev.read().resets == 1;
        }));
        const std::string none = "deadman: no kernel watchdog device (/dev/watchdog): the node relies on the "
                                 "software reset alone";
        EXPECT_EQ(std::count(log.begin(), log.end(), none), c.device ? 0 : 1) << hmtest::slurp(m.record);
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             std::string("deadman: restarting the machine (") + (c.panic ? "panic" : "reboot") + ")"),
                  1);
        EXPECT_EQ(m.real_calls(), 0u);
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

// A disarm closes the kernel's watchdog with the magic character, and the
// machine is left alone.
TEST(DeadmanExpiry, DisarmClosesTheKernelWatchdogCleanly)
{
    MachineDevice m(true);
    tsb t{};
    ASSERT_EQ(cl_kepd_query_current_time(&t), 0);
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + ticks_in(5000000)), 0);
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return lines_of(m.record).size() >= 3; }));
    ASSERT_EQ(cl_kepd_disable_safety_time(), 0);
    std::vector<std::string> rec;
    ASSERT_TRUE(hmtest::wait_until(5s, [&] {
        rec = lines_of(m.record);
        return !rec.empty() && rec.back() == "close";
    })) << hmtest::slurp(m.record);
    EXPECT_EQ(rec, (std::vector<std::string>{"open", "timeout 6", "feed", "close"}));
    EXPECT_EQ(m.dev.read().resets, 0u);
    EXPECT_EQ(m.real_calls(), 0u);
}

// ------------------------------------------------------------ addresses

// The record: what is written reads back, a set that cannot be one is
// refused with the record unchanged, and lines that do not read are
// skipped.
TEST(DeadmanAddresses, RecordRoundTripAndRefusals)
{
    SoftDeadman dev;
    const std::string path = dev.state_path() + DEADMAN_SOFT_ADDRS_SUFFIX;
    deadman_soft_addr a[2] = {};
    snprintf(a[0].ifname, sizeof a[0].ifname, "eth1");
    a[0].family = AF_INET;
    inet_pton(AF_INET, "10.1.0.50", a[0].addr);
    a[0].prefix_len = 24;
    snprintf(a[1].ifname, sizeof a[1].ifname, "eth0");
    a[1].family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::10", a[1].addr);
    a[1].prefix_len = 64;
    ASSERT_EQ(deadman_soft_write_addresses(path.c_str(), a, 2), 0);
    EXPECT_EQ(hmtest::slurp(path), "eth1 4 0a010032 24\neth0 6 20010db8000000000000000000000010 64\n");
    deadman_soft_addr back[4] = {};
    ASSERT_EQ(deadman_soft_read_addresses(path.c_str(), back, 4), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(back[i].ifname, a[i].ifname);
        EXPECT_EQ(back[i].family, a[i].family);
        EXPECT_EQ(back[i].prefix_len, a[i].prefix_len);
        EXPECT_EQ(memcmp(back[i].addr, a[i].addr, 16), 0);
    }
    struct Bad {
        const char *what;
        void (*spoil)(deadman_soft_addr *);
        int count;
    } bad[] = {
        {"family", [](deadman_soft_addr *x) { x->family = AF_UNIX; }, 1},
        {"prefix", [](deadman_soft_addr *x) { x->prefix_len = 33; }, 1},
        {"name with a blank", [](deadman_soft_addr *x) { snprintf(x->ifname, sizeof x->ifname, "e 1"); }, 1},
        {"no name", [](deadman_soft_addr *x) { x->ifname[0] = 0; }, 1},
        {"too many", [](deadman_soft_addr *) {}, DEADMAN_SOFT_ADDRS_MAX + 1},
    };
    std::vector<deadman_soft_addr> many(DEADMAN_SOFT_ADDRS_MAX + 1, a[0]);
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<deadman_soft_addr> set = many;
        b.spoil(&set[0]);
        errno = 0;
        EXPECT_EQ(deadman_soft_write_addresses(path.c_str(), set.data(), b.count), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(deadman_soft_read_addresses(path.c_str(), back, 4), 2);
    }
    // Lines that do not read (short, a bad digit, a prefix too long) are
    // skipped; the good one after them is kept.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("eth1 4 0a01\neth1 4 0a01003g 24\neth1 4 0a010032 40\neth9 4 0a010033 24\n", f);
    fclose(f);
    ASSERT_EQ(deadman_soft_read_addresses(path.c_str(), back, 4), 1);
    EXPECT_STREQ(back[0].ifname, "eth9");
    EXPECT_EQ(deadman_soft_read_addresses((path + ".none").c_str(), back, 4), 0);
}

// The removal in a network namespace of its own: the recorded addresses
// (IPv4 and IPv6) and every IPv4 address on an alias label go, the
// interface's own addresses stay, and so does the loopback's; the record
// goes too.
TEST(DeadmanAddresses, RemovalTakesTheRecordAndEveryAliasOff)
{
    SoftDeadman dev;
    const std::string path = dev.state_path() + DEADMAN_SOFT_ADDRS_SUFFIX;
    const std::string out = dev.state_path() + ".out";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(2);
        const char *setup = "ip link set lo up && ip addr add 10.77.0.1/24 dev lo && "
                            "ip addr add 10.77.0.50/24 dev lo label lo:1 && "
                            "ip addr add 10.78.0.9/24 dev lo label lo:7 && "
                            "ip -6 addr add fd00:77::50/64 dev lo nodad && ip -6 addr add fd00:77::1/64 dev lo nodad";
        if (system(setup) != 0)
            _exit(3);
        deadman_soft_addr a[3] = {};
        const char *texts[3] = {"10.77.0.50", "fd00:77::50", "10.99.0.1"};
        for (int i = 0; i < 3; i++) {
            snprintf(a[i].ifname, sizeof a[i].ifname, i == 0 ? "lo:1" : "lo");
            a[i].family = strchr(texts[i], ':') ? AF_INET6 : AF_INET;
            inet_pton(a[i].family, texts[i], a[i].addr);
            a[i].prefix_len = a[i].family == AF_INET6 ? 64 : 24;
        }
        if (deadman_soft_write_addresses(path.c_str(), a, 3) != 0)
            _exit(4);
        int n = deadman_soft_remove_addresses(path.c_str());
        std::string cmd = "echo removed " + std::to_string(n) + " > " + out + " && ip -o addr show dev lo >> " + out;
        _exit(system(cmd.c_str()) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = hmtest::slurp(out);
    // The recorded alias, the other alias, the recorded IPv6 address; the
    // recorded address that was not there counts for nothing.
    EXPECT_EQ(text.rfind("removed 3\n", 0), 0u) << text;
    for (const char *gone : {"10.77.0.50", "10.78.0.9", "fd00:77::50/"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    for (const char *kept : {"127.0.0.1", "10.77.0.1/24", "fd00:77::1/64", "::1/128"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
