// hxprocd_sweep on a harness node (its own /etc and $HMRUN), with real
// processes standing for detached services in a detached-services file
// written as hxprocd writes it: the package's running services are halted
// and taken out, other packages' entries stay as they were, a service that
// already ended makes the sweep fail, a pid now held by another process is
// left alone, and two sweeps of different packages at once lose neither
// one's changes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "servsen/support/svc_client.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

std::string program(const std::string &name) { return hmtest::program_path(name); }

struct Entry {
    std::string service, package;
    pid_t pid;
    std::string start; // "" -> the process's own
};

class HxprocdSweep : public ::testing::Test {
  protected:
    std::string file() { return c.hmrun(0) + "/.hxprocd.detached_services"; }
    // A running process in a group of its own, as a detached service.
    pid_t service_process(const std::string &tag)
    {
        pid_t pid = c.spawn(0, {"sleep", "1000"}, tag);
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::proc_cmdline(pid) == "sleep 1000"; }));
        return pid;
    }
    void write_file(const std::vector<Entry> &entries)
    {
        std::string t = "--- v1\n";
        for (const Entry &e : entries) {
            std::string st = e.start.empty() ? hmtest::process_start_time(e.pid) : e.start;
            t += "- service_name: \"" + e.service + "\"\n  package_name: \"" + e.package + "\"\n  pid: \"" +
                 std::to_string(e.pid) + "\"\n  service_start_time: \"" + st +
                 "\"\n  sdb_type: \"2\"\n  sdb_status: \"5\"\n  restart_limit: \"0\"\n  restart_count: \"0\"\n"
                 "  command: \"sleep 1000\"\n";
        }
        std::ofstream(file(), std::ios::trunc) << t;
        chmod(file().c_str(), 0600);
    }
    // The service names left in the file, in order.
    std::vector<std::string> names_left()
    {
        std::vector<std::string> out;
        std::istringstream in(hmtest::slurp(file()));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("service_name: ");
            if (at != std::string::npos) {
                std::string v = line.substr(at + 14);
                if (v.size() >= 2 && v.front() == '"')
                    v = v.substr(1, v.size() - 2);
                out.push_back(v);
            }
        }
        return out;
    }
    bool ends(pid_t pid) { return hmtest::wait_until(10s, [&] { return !hmtest::proc_alive(pid); }); }

    TestCluster c{1};
};

TEST_F(HxprocdSweep, HaltsThePackagesServicesAndKeepsTheOthers)
{
    pid_t a1 = service_process("a1"), b1 = service_process("b1");
    // A pid that has ended (a process the test ran and reaped) and a pid
    // whose start time is not the stored one (now another process).
    hmtest::CommandResult done = c.run(0, {"sh", "-c", "echo $$"});
    pid_t gone = pid_t(atoi(done.output.c_str()));
    pid_t other = service_process("other");
    write_file({{"a1", "pkgA", a1, ""},
                {"b1", "pkgB", b1, ""},
                {"a2", "pkgA", gone, "12345"},
                {"a3", "pkgA", other, "1"}});
    hmtest::CommandResult r = c.run(0, {program("hxprocd_sweep"), "pkgA"}, 60s);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Halting service a1")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Service a2 exited while detached")) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("Pid " + std::to_string(other) + " has been re-used by a different process"))
        << r.output;
    EXPECT_TRUE(ends(a1));
    EXPECT_TRUE(hmtest::proc_alive(b1));
    EXPECT_TRUE(hmtest::proc_alive(other));
    // pkgB's entry stays, whole; pkgA's are gone.
    EXPECT_EQ((std::vector<std::string>{"b1"}), names_left());
    EXPECT_NE(std::string::npos, hmtest::slurp(file()).find(std::to_string(b1))) << hmtest::slurp(file());

    // Only running services of the package: 0; the last entry gone takes
    // the file with it.
    r = c.run(0, {program("hxprocd_sweep"), "pkgB"}, 60s);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(ends(b1));
    EXPECT_NE(0, access(file().c_str(), F_OK));
    // No file: nothing to do, 0.
    EXPECT_EQ(0, c.run(0, {program("hxprocd_sweep"), "pkgB"}, 60s).status);
    // A file that is no list of services is left as it is: 1.
    const std::string odd = "--- v1\nservice_name: \"a1\"\npackage_name: \"pkgA\"\n";
    std::ofstream(file()) << odd;
    r = c.run(0, {program("hxprocd_sweep"), "pkgA"}, 60s);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ(odd, hmtest::slurp(file()));
    EXPECT_EQ(1, c.run(0, {program("hxprocd_sweep")}, 60s).status);
}

TEST_F(HxprocdSweep, TwoSweepsAtOnceLoseNothing)
{
    // Several rounds: each time two packages are swept at once and the
    // third package's entry must be all that is left.
    for (int round = 0; round < 3; round++) {
        pid_t a = service_process("a" + std::to_string(round)), b = service_process("b" + std::to_string(round)),
              k = service_process("k" + std::to_string(round));
        write_file({{"a", "pkgA", a, ""}, {"b", "pkgB", b, ""}, {"k", "pkgC", k, ""}});
        pid_t sa = c.spawn(0, {program("hxprocd_sweep"), "pkgA"}, "sweepA" + std::to_string(round));
        pid_t sb = c.spawn(0, {program("hxprocd_sweep"), "pkgB"}, "sweepB" + std::to_string(round));
        int st = 0;
        ASSERT_TRUE(hmtest::child_ended_within(sa, 60s));
        ASSERT_EQ(sa, waitpid(sa, &st, 0));
        EXPECT_EQ(0, WEXITSTATUS(st)) << c.output_of(0, "sweepA" + std::to_string(round));
        ASSERT_TRUE(hmtest::child_ended_within(sb, 60s));
        ASSERT_EQ(sb, waitpid(sb, &st, 0));
        EXPECT_EQ(0, WEXITSTATUS(st)) << c.output_of(0, "sweepB" + std::to_string(round));
        EXPECT_TRUE(ends(a));
        EXPECT_TRUE(ends(b));
        EXPECT_TRUE(hmtest::proc_alive(k));
        EXPECT_EQ((std::vector<std::string>{"k"}), names_left()) << "round " << round;
        hmtest::kill_group(k);
    }
}

} // namespace
