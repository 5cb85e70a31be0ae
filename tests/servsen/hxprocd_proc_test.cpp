// Recognising a service's process by its start time when the process has
// renamed itself: a name with blanks and ')' must not move the fields the
// daemons read, or the process stops being recognised (and a later one
// given the same pid could be taken for it).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pkg/pm_owner.h"
#include "servsen/hxprocd.h"
#include "support/text.h"

namespace {

// A child that renames itself when told to and then waits to be killed.
struct RenamingChild {
    pid_t pid = -1;
    int go[2] = {-1, -1}, named[2] = {-1, -1};

    explicit RenamingChild(const char *name)
    {
        if (pipe(go) != 0 || pipe(named) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            char c;
            close(go[1]);
            close(named[0]);
            if (read(go[0], &c, 1) == 1 && prctl(PR_SET_NAME, name, 0, 0, 0) == 0)
                (void)!write(named[1], "n", 1);
            (void)!read(go[0], &c, 1); // until killed, or the parent's end closes go
            _exit(0);
        }
        close(go[0]);
        close(named[1]);
    }
    bool rename()
    {
        char c = 'g';
        return write(go[1], &c, 1) == 1 && read(named[0], &c, 1) == 1;
    }
    ~RenamingChild()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(go[1]);
        close(named[0]);
    }
};

TEST(HxprocdProc, AServiceThatRenamesItselfIsStillRecognised)
{
    for (const char *name : {"svc a b", "a) b c d e", "x) Z 1 2"}) {
        SCOPED_TRACE(name);
        RenamingChild child(name);
        ASSERT_GT(child.pid, 0);
        std::string stored;
        ASSERT_EQ(hxprocd_read_start_time(child.pid, &stored, nullptr), 0);
        unsigned long long pm_before = 0;
        ASSERT_EQ(pm_proc_start_time(child.pid, &pm_before), 0);
        EXPECT_EQ(std::to_string(pm_before), stored);

        ASSERT_TRUE(child.rename());
        const std::string stat = hmtest::slurp("/proc/" + std::to_string(child.pid) + "/stat");
        ASSERT_NE(stat.find(std::string("(") + name + ")"), std::string::npos) << stat;

        std::string now;
        ASSERT_EQ(hxprocd_read_start_time(child.pid, &now, nullptr), 0);
        EXPECT_EQ(now, stored);
        EXPECT_EQ(hxprocd_same_process(child.pid, stored.c_str(), "svc", nullptr), 1);
        EXPECT_FALSE(hxprocd_process_gone(child.pid)) << "a name holding \") Z\" is not a zombie";
        unsigned long long pm_after = 0;
        ASSERT_EQ(pm_proc_start_time(child.pid, &pm_after), 0);
        EXPECT_EQ(pm_after, pm_before);
    }
}

} // namespace
