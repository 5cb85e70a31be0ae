// Platform texts of the cluster status query: the processor architecture
// from uname, and the distribution name, release and description from the
// distribution's release file (the release through the package manager,
// run without a shell).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "config/daemon/cfgd.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

#define PLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

void put_text(char *buf, size_t size, const char *text)
{
    if (size == 0)
        return;
    snprintf(buf, size, "%s", text);
}

// Runs argv (no shell, empty environment) with its standard output into a
// pipe: the output (at most cap bytes) and the exit status, or -1.
int run_capture(const char *const argv[], std::string *out, size_t cap)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 2);
        }
        dup2(p[1], 1);
        char *const envp[] = {nullptr};
        execve(argv[0], const_cast<char *const *>(argv), envp);
        _exit(127);
    }
    close(p[1]);
    char buf[512];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out->size() < cap)
            out->append(buf, std::min(static_cast<size_t>(n), cap - out->size()));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

} // namespace

void remove_trailing_newline(char *text)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
}

void get_node_architecture(char *buf, size_t size)
{
    utsname u;
    if (uname(&u) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to find node's architecture: %s", strerror(errno));
        put_text(buf, size, "unknown");
        return;
    }
    const char *arch = "unknown";
    if (strncmp(u.machine, "ia64", 4) == 0)
        arch = "IA64";
    else if (strncmp(u.sysname, "Linux", 5) == 0)
        arch = strncmp(u.machine, "x86_64", 6) == 0 ? "x86_64" : "IA32";
    // At most size bytes; no NUL when the name fills the buffer.
    size_t n = std::min(strlen(arch) + 1, size);
    memcpy(buf, arch, n);
}

void get_distro_release(const char *release_file, char *buf, size_t size)
{
    put_text(buf, size, "unknown");
    const char *argv[] = {"/bin/rpm", "--whatprovides", "-q", release_file, nullptr};
    std::string out;
    int st = run_capture(argv, &out, 1023);
    if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read Linux distribution release : %s",
             st < 0 ? strerror(errno) : "command failed");
        return;
    }
    if (out.empty()) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to determine Linux distribution release.");
        return;
    }
    out = out.substr(0, out.find('\n'));
    put_text(buf, size, out.c_str());
}

void get_distro_description(const char *release_file, char *buf, size_t size)
{
    FILE *f = fopen(release_file, "re");
    if (f == nullptr) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read Linux distribution file : %s\n",
             strerror(errno));
        put_text(buf, size, "unknown");
        return;
    }
    std::string desc;
    char line[1024];
    for (int i = 0; i < 3 && fgets(line, sizeof line, f) != nullptr; i++) {
        remove_trailing_newline(line);
        if (i > 0)
            desc += "; ";
        desc += line;
    }
    fclose(f);
    put_text(buf, size, desc.c_str());
}

const char *cfgd_release_file_root = "";

void get_os_distribution(char *name, size_t name_size, char *release, size_t release_size,
                         char *desc, size_t desc_size)
{
    put_text(release, release_size, "change-me-the-release");
    put_text(desc, desc_size, "change-me-the-description");
    utsname u;
    if (uname(&u) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to find node's architecture: %s", strerror(errno));
        put_text(name, name_size, "unknown");
        return;
    }
    static const struct {
        const char *file, *name;
    } files[] = {{"/etc/redhat-release", "RedHat"},
                 {"/etc/UnitedLinux-release", "SuSE"},
                 {"/etc/SuSE-release", "SuSE"}};
    for (const auto &f : files) {
        std::string path = std::string(cfgd_release_file_root) + f.file;
        if (access(path.c_str(), F_OK) != 0)
            continue;
        put_text(name, name_size, f.name);
        get_distro_release(path.c_str(), release, release_size);
        get_distro_description(path.c_str(), desc, desc_size);
        return;
    }
    put_text(name, name_size, "unknown");
    put_text(release, release_size, "unknown");
    put_text(desc, desc_size, "unknown");
}
