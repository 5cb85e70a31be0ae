// Stand-in for the agent daemons on a test node's $HMLBIN (a symbolic link
// under the agent's name); it appends "<pid> <op>\n" for every op it
// receives on descriptor 3 to "<its path>.ops". It plays only the faults
// the real hxgresd, hxdrilld and hxreservd never show: it answers "init"
// (late, when asked), may send an op hxcored does not know, may start a
// service that detaches (as hxdrilld in the node reset test), and answers
// nothing else, so the ordinary start, restart, stop, detach and
// repopulate are left to the real daemons.
//
// AGENT_INIT_DELAY_MS delays the answer to "init" (to lose the channel
// while a start waits for it); AGENT_EXTRA_OP names an op it sends after
// its answer to "init" (one the daemon does not know). AGENT_SERVICE_PIDFILE
// makes it start, when it starts, a service that detaches at once (its own
// session, its parent gone, as a daemon that forks twice) and lives until
// it is killed (at most 600 s); the service's pid goes to the named file.
// AGENT_EXIT_IF names a file: while it exists, the agent ends the moment it
// starts (status 1), after appending "<pid> exit\n" to its ops file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "utd/cl_utd2.h"
#include "utils/core/yo.h"

namespace {

void start_service(const std::string &pidfile)
{
    pid_t mid = fork();
    if (mid != 0) {
        if (mid > 0)
            waitpid(mid, nullptr, 0);
        return;
    }
    setsid();
    if (fork() != 0)
        _exit(0);
    // Nothing of the agent's channel stays open here.
    close(cl_utd2_agent_fd());
    std::string tmp = pidfile + ".new";
    if (FILE *f = fopen(tmp.c_str(), "w")) {
        fprintf(f, "%d\n", (int)getpid());
        fclose(f);
        rename(tmp.c_str(), pidfile.c_str());
    }
    for (int i = 0; i < 600; i++)
        sleep(1);
    _exit(0);
}

} // namespace

int main(int, char **argv)
{
    std::string self = argv[0];
    std::string ops = self + ".ops";
    const char *delay = getenv("AGENT_INIT_DELAY_MS");
    const char *extra = getenv("AGENT_EXTRA_OP");
    if (const char *exit_if = getenv("AGENT_EXIT_IF"); exit_if != nullptr && access(exit_if, F_OK) == 0) {
        if (FILE *f = fopen(ops.c_str(), "a")) {
            fprintf(f, "%d exit\n", (int)getpid());
            fclose(f);
        }
        return 1;
    }
    if (const char *service = getenv("AGENT_SERVICE_PIDFILE"))
        start_service(service);
    for (;;) {
        yo *m = cl_utd2_receive(cl_utd2_agent_fd(), nullptr);
        if (m == nullptr)
            return 0; // hxcored is gone
        const char *op = yo_get_string(m, "op");
        std::string o = op != nullptr ? op : "";
        yo_delete(&m);
        if (FILE *f = fopen(ops.c_str(), "a")) {
            fprintf(f, "%d %s\n", (int)getpid(), o.c_str());
            fclose(f);
        }
        if (o != "init")
            continue;
        if (delay != nullptr)
            usleep((useconds_t)atoi(delay) * 1000);
        yo *r = yo_map_create();
        yo_set_string(r, "op", "init_ack");
        cl_utd2_send(cl_utd2_agent_fd(), r, nullptr);
        yo_delete(&r);
        if (extra != nullptr) {
            yo *x = yo_map_create();
            yo_set_string(x, "op", extra);
            cl_utd2_send(cl_utd2_agent_fd(), x, nullptr);
            yo_delete(&x);
        }
    }
}
