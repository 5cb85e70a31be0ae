// hxprocd_sweep [-D log_level] [-O log_file] package_name
//
// While hxcored is down after a detach, halts the services of one package
// that hxprocd left running and takes them out of hxprocd's detach file
// ($HMRUN/.hxprocd.detached_services), so that the next hxprocd does not
// take them back. Talks to no daemon.
//
// The file is read and written under the detach file's lock (two sweeps,
// or a sweep and a starting hxprocd, never lose each other's changes) and
// rewritten by rename; it is removed only when no entry remains.
//
// Exit status: 0 when every service of the package was halted (or there
// is no detach file); 1 for usage errors, a service that could not be
// recognised or halted or had already exited, or a file that could not
// be read or written back.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "servsen/hxprocd.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"
#include "utils/core/sweep_args.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define SWEEP(level, ...) cl_clog(&logh, CL_LOG_ACTION, (level), CL_MOD_SRV, __VA_ARGS__)

namespace {

cl_clogh logh;
flogh logrec;

const char *text_of(yo *e, const char *key)
{
    yo *n = yo_is_map(e) ? yo_map_get(e, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

// Halts one service of the package: true when it was halted.
bool halt_one(yo *e)
{
    const char *name = text_of(e, "service_name") != nullptr ? text_of(e, "service_name") : "";
    const char *p = text_of(e, "pid");
    pid_t pid = p != nullptr ? pid_t(strtol(p, nullptr, 10)) : 0;
    if (hxprocd_process_gone(pid)) {
        SWEEP(0, "Service %s exited while detached\n", name);
        return false;
    }
    if (!hxprocd_same_process(pid, text_of(e, "service_start_time"), name, &logh)) {
        SWEEP(0, "Pid %d has been re-used by a different process and will not be monitored.\n", int(pid));
        return false;
    }
    SWEEP(0, "Halting service %s\n", name);
    int rc = hxprocd_signal_group(pid, SIGTERM, &logh, true);
    if (rc != 0 && rc != ESRCH)
        rc = hxprocd_signal_group(pid, SIGKILL, &logh, true);
    if (rc != 0) {
        SWEEP(0, "ERROR: Failed to halt detached service %s\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    sweep_args args;
    if (int rc = sweep_parse_args(argc, argv, "hxprocd_sweep", "package name", &args))
        return rc;
    const std::string package = args.name;
    sweep_log_setup(args, &logh, &logrec);

    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(HXPROCD_DETACH_FILE, path, sizeof path) != 0) {
        SWEEP(0, "ERROR: Unable to find the detached services file (is HMRUN set?).\n");
        return 1;
    }
    int lock = hxprocd_lock_detach_file(&logh);
    if (lock < 0)
        return 1;
    yo *list = nullptr;
    if (yo_read_file(HXPROCD_DETACH_FILE, &list) != 0 || (list != nullptr && !yo_is_list(list))) {
        SWEEP(0, "ERROR: Unable to read the detached services file %s; it is left as it is.\n", path);
        yo_delete(&list);
        close(lock);
        return 1;
    }
    if (list == nullptr) {
        close(lock);
        return 0;
    }
    int failures = 0;
    std::vector<yo *> entries;
    for (cl_list2_element *el = yo_get_list(list)->first; el != nullptr; el = el->next)
        entries.push_back(static_cast<yo *>(el->data));
    for (yo *e : entries) {
        const char *p = text_of(e, "package_name");
        if (p == nullptr || package != p)
            continue;
        if (!halt_one(e))
            failures++;
        yo_delete(&e);
    }
    int rc = 0;
    int left = yo_list_size(list);
    if (left > 0) {
        SWEEP(3, "num detached services = %d\n", left);
        rc = yo_write_to_file(HXPROCD_DETACH_FILE, list);
    } else if (unlink(path) != 0 && errno != ENOENT) {
        SWEEP(0, "ERROR: Unable to remove %s: %s\n", path, strerror(errno));
        rc = -1;
    }
    yo_delete(&list);
    close(lock);
    return failures > 0 || rc != 0 ? 1 : 0;
}
