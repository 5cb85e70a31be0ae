// The daemon's other users of the service monitor: the logging daemon's
// link (through cld_hooks) and the utility-daemon supervisor.
#include <errno.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "servsen/cld_servsen.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

namespace {

// path with its platform variables expanded; false (logged) when it
// cannot be.
bool expand(const char *path, char (&out)[PLATFORM_VAR_BUF_SIZE])
{
    if (path == nullptr) {
        out[0] = '\0';
        return true;
    }
    if (expand_platform_vars(path, out, sizeof out) == 0)
        return true;
    cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_SRV, "Unable to expand %s\n", path);
    return false;
}

} // namespace

int cld_ss_service_start(const char *name, const char *path, const char *dir, const std::vector<std::string> &env,
                         cl_event_queue *queue)
{
    char p[PLATFORM_VAR_BUF_SIZE], d[PLATFORM_VAR_BUF_SIZE];
    if (!expand(path, p) || !expand(dir, d))
        return ENOENT;
    std::vector<char *> vars;
    for (const auto &e : env)
        vars.push_back(const_cast<char *>(e.c_str()));
    vars.push_back(nullptr);
    return ss_service_start_e(name, 0, 0, p, p, d, vars.data(), -1, 2, SS_SDB_LOG_DAEMON, nullptr, queue, nullptr,
                              nullptr);
}

int cld_ss_service_halt(const char *name, cl_event_queue *queue) { return ss_service_halt_e(name, nullptr, queue); }

int cld_ss_utd_service_start(const char *name, const char *command, const char *directory, char *const env[],
                             void *user_data, cl_event_queue *queue)
{
    return ss_service_start_e(name, 0, 0, command, command, directory, env, 0, 2, SS_SDB_UTD, user_data, queue,
                              nullptr, nullptr);
}
