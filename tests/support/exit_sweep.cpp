// The sweeper behind sweep_at_exit (see exit_sweep.h).
#include "support/exit_sweep.h"

#include "support/proc_stat.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

extern char **environ;

namespace hmtest {

namespace {

// Requests, one a line: "+R path" (a tree), "+L path" (loop devices over
// a file, then the file), "-- path" (forget). At the end of its input the
// program prints what is left, one "R path" or "L path" a line. The
// pattern is the only check a path gets: it keeps every command inside one
// entry of /tmp or /dev/shm and free of quoting.
const char collect_program[] = R"(
{ key = substr($0, 4) }
/^\+[RL] \/(tmp|dev\/shm)\/[A-Za-z0-9._+-]+$/ {
    if (key !~ /\/\.\.?$/)
        todo[key] = substr($0, 2, 1)
    next
}
/^-- / { delete todo[key] }
END { for (p in todo) print todo[p], p }
)";

// The sweeper ($1 the program above, $2 the owner's pid, $3 its start
// time). The end of the input alone does not prove the owner gone: code
// under test may close every descriptor it did not open (as a daemon
// does at its start), so the sweep also waits until no process of that
// pid and start time is left, which only the owner's end (and its
// parent's reaping) brings.
const char sweep_script[] = R"sh(
list=$(awk "$1") || exit 0
while [ "$(sed 's/.*) //' /proc/"$2"/stat 2>/dev/null | cut -d' ' -f20)" = "$3" ]; do sleep 0.1; done
printf '%s\n' "$list" | while read -r kind path; do
    [ -n "$path" ] || continue
    if [ "$kind" = L ]; then
        for dev in $(losetup --list -n -O NAME -j "$path" 2>/dev/null); do losetup -d "$dev"; done
    fi
    rm -rf --one-file-system -- "$path"
done
)sh";

// The shell leaves the sweeper running in the background and ends at once:
// the sweeper is then nobody's child here (a test that reaps or counts its
// children never meets it), and setsid keeps it out of the signals sent to
// this process's group or session.
const char start_script[] = "setsid sh -c \"$1\" sh \"$2\" \"$3\" \"$4\" <&3 3<&- &";

std::mutex sweep_mu;
int sweep_fd = -1;
dev_t sweep_dev;
ino_t sweep_ino;
bool sweep_tried = false;

// Whether sweep_fd is still the socket made for the sweeper: code under
// test that closed it may have got the number again for something else.
bool still_ours()
{
    struct stat st;
    return fstat(sweep_fd, &st) == 0 && st.st_dev == sweep_dev && st.st_ino == sweep_ino;
}

// This process's end of the sweeper's socket, -1 when none could be
// started. A child forked without exec shares its parent's sweeper.
int sweeper()
{
    std::lock_guard<std::mutex> lk(sweep_mu);
    if (sweep_fd >= 0 && still_ours())
        return sweep_fd;
    if (sweep_fd >= 0) {
        // Not ours to close. The sweeper it went to has seen its end and
        // sweeps what it holds when this process has gone.
        sweep_fd = -1;
        sweep_tried = false;
    }
    if (sweep_tried)
        return -1;
    sweep_tried = true;
    std::string pid = std::to_string(getpid()), start = process_start_time(getpid());
    if (start.empty())
        return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // The sweeper's end goes to descriptor 3; from a number above it, so
    // the duplication is a real one that drops close-on-exec.
    int theirs = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    close(sv[1]);
    if (theirs < 0) {
        close(sv[0]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs, 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process's: a descriptor left open to it (a
    // death test's pipe to its parent, a test's output to ctest) would
    // keep a reader waiting for an end the sweeper itself waits on.
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    char arg0[] = "sh", arg1[] = "-c";
    char *argv[] = {arg0,
                    arg1,
                    const_cast<char *>(start_script),
                    arg0,
                    const_cast<char *>(sweep_script),
                    const_cast<char *>(collect_program),
                    pid.data(),
                    start.data(),
                    nullptr};
    pid_t child = -1;
    int rc = posix_spawn(&child, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(theirs);
    struct stat st;
    if (rc != 0 || fstat(sv[0], &st) != 0) {
        close(sv[0]);
        return -1;
    }
    // A handler of the code under test may reap it first: then ECHILD.
    while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    sweep_fd = sv[0];
    sweep_dev = st.st_dev;
    sweep_ino = st.st_ino;
    return sweep_fd;
}

void request(const char *op, const std::string &path)
{
    if (path.empty() || path.find('\n') != std::string::npos)
        return;
    int fd = sweeper();
    if (fd < 0)
        return;
    // One short send: whole even when threads or forked children of this
    // process write at the same time. A sweeper gone is no fault of the
    // test's (no SIGPIPE).
    std::string line = std::string(op) + " " + path + "\n";
    while (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

} // namespace

void sweep_at_exit(const std::string &path)
{
    request("+R", path);
}

void sweep_loop_at_exit(const std::string &path)
{
    request("+L", path);
}

void sweep_forget(const std::string &path)
{
    request("--", path);
}

} // namespace hmtest
