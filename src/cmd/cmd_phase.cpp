// Phase marks: see cmd_phase.h.
#include "cmd/cmd_phase.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include "cmd/cmd_init.h"
#include "utils/core/platform_vars.h"

void cmd_phase_mark(const char *phase)
{
    const char *path = get_platform_var("COMMAND_PHASE_LOG");
    if (path == nullptr || *path == '\0')
        return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char line[256];
    const int n = snprintf(line, sizeof line, "%s %ld %s %ld.%06ld\n", Cmd_Name != nullptr ? Cmd_Name : "?",
                           long(getpid()), phase, long(tv.tv_sec), long(tv.tv_usec));
    if (n <= 0 || size_t(n) >= sizeof line)
        return;
    // Not the terminal, never through a link someone planted at the name.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // One write of a short line: marks of processes sharing the file do
    // not interleave. A short write is passed over.
    const ssize_t wrote = write(fd, line, size_t(n));
    (void)wrote;
    close(fd);
}
