// Service processes: the start (environment, checks, fork with retries),
// noticing ends (SIGCHLD sweep, non-blocking waits), exit handling with
// the restart limits and the restart-rate window, signalling process
// groups and removing services.
//
// The SIGCHLD handler only writes a byte to a pipe that the select loop
// watches; the sweep then runs as that pipe's read handler, so exit
// handling may open and close descriptors freely. A sweep costs one
// waitpid per service (WNOHANG): about a microsecond each.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "servsen/hxprocd_private.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace hxp_d {

namespace {

const char *kSigchldUser = "hxprocd_sigchld";

// The part of a NAME=value text before its '=' (all of it without one).
std::string env_name(const char *text)
{
    const char *eq = strchr(text, '=');
    return eq != nullptr ? std::string(text, size_t(eq - text)) : std::string(text);
}

const char *own(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

void sigchld_handler(int)
{
    int saved = errno;
    if (!st.child_flag) {
        st.child_flag = 1;
        char c = 1;
        if (write(st.sigchld_pipe[1], &c, 1) < 0) {
            // The pipe is full: a sweep is due anyway.
        }
    }
    errno = saved;
}

void sigchld_readable(int fd, void *)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    hxprocd_sigchld_sweep();
}

void suspend_pop(const char *name, void *)
{
    // The timer's name is the service's name and a suffix.
    std::string n(name);
    std::string suffix = "-Restart-Suspend";
    if (n.size() <= suffix.size())
        return;
    yo *e = hxprocd_find_service(n.substr(0, n.size() - suffix.size()).c_str());
    if (e != nullptr && pid_of(e) == -1)
        handle_exit(-1, e, -1);
}

// The configured restart limit of a modular package's service: the
// "service_restart" of its entry in the package's attribute list
// "service_name" ("unlimited" -1, "none" 0, a number), -2 when unknown.
int configured_restart(pkg *p, const char *service)
{
    yo *list = p->attributes != nullptr && yo_is_map(p->attributes) ? yo_map_get(p->attributes, "service_name")
                                                                     : nullptr;
    if (list == nullptr || !yo_is_list(list))
        return -2;
    for (cl_list2_element *el = yo_get_list(list)->first; el != nullptr; el = el->next) {
        yo *m = static_cast<yo *>(el->data);
        const char *n = text(m, "service_name");
        if (n == nullptr || strcmp(n, service) != 0)
            continue;
        const char *r = text(m, "service_restart");
        if (r == nullptr)
            return -2;
        if (strcmp(r, "unlimited") == 0)
            return -1;
        if (strcmp(r, "none") == 0)
            return 0;
        char *end = nullptr;
        long v = strtol(r, &end, 10);
        return end != r && *end == '\0' && v >= 0 && v < 0x7fffffff ? int(v) : -2;
    }
    return -2;
}

// The restart limit that decides after an exit (the entry keeps its own).
long restart_limit_for(yo *e)
{
    const char *name = name_of(e);
    long limit = num(e, "restart_limit");
    pkg *p = nullptr;
    if (configured_service(name, &p, true) != nullptr) {
        if (!(ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR)) {
            SRV(CL_LOG_ACTION, 3, "SDB legacy: Service restart limit for %s is %d \n", name, int(limit));
        } else {
            int conf = configured_restart(p, name);
            if (conf == -2) {
                SRV(CL_LOG_ACTION, 3, "From SDB: Service restart limit for %s is %d \n", name, int(limit));
            } else {
                limit = conf;
                SRV(CL_LOG_ACTION, 3, "From CDB: Service restart limit for %s is %d \n", name, int(limit));
            }
        }
    } else if (num(e, "sdb_type") == 2) {
        limit = -1;
        SRV(CL_LOG_ACTION, 3, "service %s not in configuration setting restart_limit to -1 \n", name);
    } else {
        SRV(CL_LOG_ACTION, 3, "Service is of type: %d. Service restart limit for %s is %d \n", int(num(e, "sdb_type")),
            name, int(limit));
    }
    return limit;
}

} // namespace

cf_p_service *configured_service(const char *name, pkg **owner, bool need_cluster)
{
    *owner = nullptr;
    cl *c = env().current_cluster();
    if (c == nullptr) {
        if (!need_cluster)
            return nullptr;
        SRV(CL_LOG_ACTION, 0, "Cluster Daemon appears to have exited.  Exiting as well.\n");
        env().exit(1);
        return nullptr;
    }
    return cf_find_p_service_by_name(c, name, owner);
}

int start_process(yo *e)
{
    const char *name = name_of(e);
    uint32_t flags = uint32_t(num(e, "service_flags"));
    const char *command = text(e, "command");
    const char *path = text(e, "path");
    const char *directory = text(e, "directory");
    if (has(e, "package_id"))
        SRV(CL_LOG_ACTION, 3, "handle_fork_req:package_id is %u\n", unsigned(num(e, "package_id")));

    // The environment: only what is listed here reaches the service.
    std::vector<std::string> envs;
    if (const char *tz = own("TZ"))
        envs.push_back(std::string("TZ=") + tz);
    envs.push_back(std::string("LANG=") + (own("LANG") ? own("LANG") : "C"));
    envs.push_back(std::string("PATH=") + (own("PATH") ? own("PATH") : "/bin:/usr/bin:/sbin:/usr/sbin"));
    long count = has(e, "restart_count") ? num(e, "restart_count") + 1 : 0;
    envs.push_back("RESTART_COUNT=" + std::to_string(count));
    envs.push_back("HM_RESTART_COUNT=" + std::to_string(count));
    envs.push_back("SHELL=/bin/bash");
    size_t fixed = envs.size();
    yo *vars = yo_is_map(e) ? yo_map_get(e, "env_vars") : nullptr;
    if (vars != nullptr) {
        if (!yo_is_list(vars)) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "The environment of service %s is not a list; not started.\n", name);
            return EINVAL;
        }
        int n = 0;
        for (cl_list2_element *el = yo_get_list(vars)->first; el != nullptr; el = el->next, n++) {
            yo *v = static_cast<yo *>(el->data);
            if (!yo_is_string(v) || yo_string_get(v) == nullptr) {
                SRV(CL_LOG_EXTERNAL_ERROR, 0, "Environment entry #%d of service %s is not a text; not started.\n", n,
                    name);
                return EINVAL;
            }
        }
        if (fixed + size_t(n) + 1 > HXPROCD_ENV_MAX) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0,
                "Service %s asks for %d environment variables; at most %d fit beside the %d of its own. Not "
                "started.\n",
                name, n, int(HXPROCD_ENV_MAX - 1 - fixed), int(fixed));
            return EINVAL;
        }
    }
    if (command == nullptr) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Service %s has no command; not started.\n", name);
        return EINVAL;
    }
    set_num(e, "restart_count", count);
    SRV(CL_LOG_ACTION, 3, "num_envp = %d.\n", int(fixed));
    if (vars != nullptr)
        for (cl_list2_element *el = yo_get_list(vars)->first; el != nullptr; el = el->next) {
            const char *t = yo_string_get(static_cast<yo *>(el->data));
            envs.push_back(t);
            // Values may hold secrets: the name only.
            SRV(CL_LOG_ACTION, 3, "Added %s as env var #%d.\n", env_name(t).c_str(), int(envs.size() - 1));
        }
    SRV(CL_LOG_ACTION, 3, "After yo_list_each, num_envp = %d.\n", int(envs.size()));

    if (path != nullptr) {
        struct stat sb;
        if (stat(path, &sb) != 0) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Error checking file %s (%s)\n", path, strerror(errno));
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start service %s.\n", name);
            return ENODEV;
        }
        if ((sb.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "File '%s' does not have execute permission.\n", path);
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start service %s.\n", name);
            return EACCES;
        }
    }
    std::string line = (flags & HXPROCD_FLAG_RAW) ? std::string(command) : "exec " + std::string(command);
    set_text(e, "poll", "0");
    SRV(CL_LOG_ACTION, 2, "Starting service %s (%s)\n", name, line.c_str());

    std::vector<char *> envp;
    for (auto &s : envs)
        envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    hxprocd_child child = {name, directory, line.c_str(), envp.data()};
    pid_t pid = -1;
    for (int attempt = 1; attempt <= HXPROCD_FORK_TRIES; attempt++) {
        pid = env().fork_child(&child);
        if (pid >= 0 || errno != ENOMEM || attempt == HXPROCD_FORK_TRIES)
            break;
        sleep(1);
    }
    if (pid < 0) {
        int err = errno;
        SRV(CL_LOG_EXTERNAL_ERROR, 1, "Fork failed for service %s (%s)\n", name, strerror(err));
        return err != 0 ? err : EAGAIN;
    }
    set_num(e, "pid", pid);
    SRV(CL_LOG_ACTION, 2, "Service %s was started as process %d, (%s)\n", name, int(pid), line.c_str());
    std::string start;
    if (env().kill(pid, 0) != 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Service:%s with pid:%d does not exist.\n", name, int(pid));
        env().exit(1);
        return ESRCH;
    }
    if (env().start_time(pid, &start) != 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Unable to get start_time for service:%s with pid:%d.\n", name, int(pid));
        env().exit(1);
        return EIO;
    }
    SRV(CL_LOG_ACTION, 5, "The service:%s with pid:%d was started at:%s.\n", name, int(pid), start.c_str());
    set_text(e, "service_start_time", start.c_str());
    return 0;
}

bool wait_nohang(pid_t pid, int *status)
{
    int s = 0;
    pid_t r = env().waitpid(pid, &s, WNOHANG);
    if (r == pid) {
        SRV(CL_LOG_ACTION, 2, "Pid %d exited\n", int(pid));
        *status = s;
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        SRV(CL_LOG_ACTION, 2, "Pid %d did not exist\n", int(pid));
        *status = 0;
        return true;
    }
    return false;
}

int signal_group(pid_t pid, int sig) { return hxprocd_signal_group(pid, sig, nullptr, false, env().kill); }

void remove_service(yo *e)
{
    const char *name = name_of(e);
    cl_timer2_stop(halt_timer(name).c_str());
    cl_timer2_stop(suspend_timer(name).c_str());
    unpublish(e);
    if (listed(e))
        yo_list_remove(st.services, e);
    yo_delete(&e);
}

void handle_exit(pid_t pid, yo *e, int status)
{
    const char *pkg_name = text(e, "pkg_name");
    const char *subject = pkg_name != nullptr ? "Package Script for" : "Service";
    const char *who = pkg_name != nullptr ? pkg_name : name_of(e);
    std::string name = name_of(e);
    if (pid == -1)
        SRV(CL_LOG_ACTION, 0, "Resuming retries of service %s\n", name.c_str());
    else if (WIFSIGNALED(status))
        SRV(CL_LOG_ACTION, 0, "%s %s terminated due to a signal(%d).\n", subject, who, WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        SRV(CL_LOG_ACTION, 0, "%s %s completed successfully with an exit(%d).\n", subject, who, 0);
    else if (WIFEXITED(status))
        SRV(CL_LOG_ACTION, 0, "%s %s failed with an exit(%d).\n", subject, who, WEXITSTATUS(status));
    else if (WIFSTOPPED(status))
        SRV(CL_LOG_ACTION, 0, "%s %s stopped by a signal(%d).\n", subject, who, WSTOPSIG(status));
    else
        SRV(CL_LOG_ACTION, 0, "%s %s (pid %d) terminated due to an unknown failure.\n", subject, who, int(pid));

    bool maintenance = num(e, "maintenance") == 1;
    bool was_down = num(e, "sdb_status") == HXPROCD_DOWN;
    bool halting = has(e, "halt_reply_fd");
    int reply_fd = int(num(e, "halt_reply_fd"));
    if (!halting) {
        long limit = restart_limit_for(e);
        long c = num(e, "restart_count");
        long fp = num(e, "first_pass"), rf = num(e, "restart_flag");
        uint32_t ft = uint32_t(num(e, "first_pass_time")), lt = uint32_t(num(e, "last_pass_time"));
        if (c < limit || limit < 0) {
            if (fp == 0) {
                uint32_t now = 0;
                if (env().seconds_since_boot(&now) != 0) {
                    SRV(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time since boot: %s\n", strerror(errno));
                } else {
                    ft = now;
                    fp = c;
                }
            } else if (c - fp > HXPROCD_RESTART_BURST) {
                rf = 1;
            }
            if (rf == 1) {
                bool read = env().seconds_since_boot(&lt) == 0;
                if (!read)
                    SRV(CL_LOG_EXTERNAL_ERROR, 0, "Could not get time since boot: %s\n", strerror(errno));
                if (read && lt - ft <= HXPROCD_RESTART_WINDOW_S) {
                    set_num(e, "restart_flag", 0);
                    set_num(e, "first_pass", 0);
                    set_unsigned(e, "first_pass_time", ft);
                    set_unsigned(e, "last_pass_time", lt);
                    set_num(e, "pid", -1);
                    publish(e, false);
                    cl_timer2_start_secs(suspend_timer(name.c_str()).c_str(), st.suspend_s, suspend_pop, nullptr);
                    SRV(CL_LOG_ACTION, 0,
                        "Service %s has failed more then 30 times in the last %d seconds, so retries have been "
                        "suspended for %d seconds.\n",
                        name.c_str(), int(st.suspend_s), int(st.suspend_s));
                    return;
                }
                rf = 0;
                fp = 0;
            }
            set_num(e, "first_pass", fp);
            set_unsigned(e, "first_pass_time", ft);
            set_num(e, "restart_flag", rf);
            set_unsigned(e, "last_pass_time", lt);
            if (maintenance) {
                SRV(CL_LOG_ACTION, 0,
                    "Not restarting the service %s as the package this service belongs to is in maintenance "
                    "mode.\n",
                    name.c_str());
            } else {
                int rc = start_process(e);
                if (rc == 0) {
                    SRV(CL_LOG_ACTION, 0, "Automatically restarted service %s for the %d%s time after failure.\n",
                        name.c_str(), int(c + 1), hxprocd_ordinal(int(c + 1)));
                    set_num(e, "sdb_status", HXPROCD_UP);
                    set_num(e, "exit_value", 0);
                    publish(e, false);
                    return;
                }
                SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to restart service %s (%s).\n", name.c_str(), strerror(rc));
            }
        }
    }

    // The service is finished (or stays down in maintenance).
    set_num(e, "sdb_status", HXPROCD_DOWN);
    set_num(e, "exit_value", status);
    publish(e, false);
    if (pkg_name != nullptr) {
        if (halting)
            reply(reply_fd, 0, "halt", name.c_str());
        remove_service(e);
        return;
    }
    // What is left of its process group goes too (not for an entry that
    // was down already: its pid may be another process's by now).
    int rc = was_down ? ESRCH : signal_group(pid_of(e), SIGTERM);
    if (rc != 0 && rc != ESRCH)
        signal_group(pid_of(e), SIGKILL);
    if (halting)
        reply(reply_fd, 0, "halt", name.c_str());
    if (maintenance && !halting)
        return; // kept, down, for "stop_maintenance"
    remove_service(e);
}

} // namespace hxp_d

const char *hxprocd_ordinal(int n)
{
    int last2 = n % 100, last = n % 10;
    if (last == 1 && last2 != 11)
        return "st";
    if (last == 2 && last2 != 12)
        return "nd";
    if (last == 3 && last2 != 13)
        return "rd";
    return "th";
}

void hxprocd_sigchld_sweep(void)
{
    using namespace hxp_d;
    if (!st.child_flag)
        return;
    st.child_flag = 0;
    SRV(CL_LOG_ACTION, 2, "Received SIGCHLD\n");
    // The walk works on a copy: exit handling may remove entries.
    std::vector<yo *> entries;
    if (st.services != nullptr)
        for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next)
            entries.push_back(static_cast<yo *>(el->data));
    for (yo *e : entries) {
        if (!listed(e))
            continue;
        SRV(CL_LOG_ACTION, 4, "Checking if service exited: name %s, pid %s, poll %d\n", name_of(e),
            text(e, "pid") != nullptr ? text(e, "pid") : "none", int(num(e, "poll")));
        // Entries kept down in maintenance have no process any more.
        if (!has(e, "pid") || num(e, "poll") == 1 || pid_of(e) <= 0 || num(e, "sdb_status") == HXPROCD_DOWN)
            continue;
        int status = 0;
        if (wait_nohang(pid_of(e), &status))
            handle_exit(pid_of(e), e, status);
    }
    // Processes of services that were given up on are collected too.
    for (auto it = st.orphans.begin(); it != st.orphans.end();) {
        int s;
        pid_t r = env().waitpid(*it, &s, WNOHANG);
        it = r == *it || (r < 0 && errno == ECHILD) ? st.orphans.erase(it) : std::next(it);
    }
}

void hxprocd_sigchld_install(void)
{
    using namespace hxp_d;
    struct sigaction sa = {};
    sa.sa_handler = sigchld_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Error registering signal handler\n");
        env().exit(1);
        return;
    }
    // The daemon set-up blocks SIGCHLD except while the loop waits; a
    // child that ended before now is found by the first sweep.
    st.child_flag = 1;
    char c = 1;
    if (write(st.sigchld_pipe[1], &c, 1) < 0) {
    }
}

void hxprocd_services_init(void)
{
    using namespace hxp_d;
    st.services = yo_list_create();
    st.done = false;
    st.polling = false;
    st.child_flag = 0;
    st.suspend_s = HXPROCD_SUSPEND_S;
    st.orphans.clear();
    if (pipe2(st.sigchld_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Unable to create the SIGCHLD pipe: %s\n", strerror(errno));
        env().exit(1);
        return;
    }
    cl_select_add_fd_user(kSigchldUser, sigchld_readable, nullptr, nullptr);
    cl_select_add_read_fd(kSigchldUser, st.sigchld_pipe[0], nullptr);
    if (const char *v = get_platform_var("HXPROCD_TEST_SUSPEND_SECONDS")) {
        long s = strtol(v, nullptr, 10);
        if (s > 0 && s <= HXPROCD_SUSPEND_S)
            st.suspend_s = uint32_t(s);
    }
}

void hxprocd_services_shutdown(void)
{
    using namespace hxp_d;
    if (st.services != nullptr) {
        for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next) {
            const char *n = name_of(static_cast<yo *>(el->data));
            cl_timer2_stop(halt_timer(n).c_str());
            cl_timer2_stop(suspend_timer(n).c_str());
        }
        yo_delete(&st.services);
    }
    cl_timer2_stop("service_polling_timer");
    cl_timer2_stop("reattached_service_polling");
    if (st.sigchld_pipe[0] >= 0) {
        signal(SIGCHLD, SIG_DFL);
        cl_select_drop_fd_user(kSigchldUser);
        close(st.sigchld_pipe[0]);
        close(st.sigchld_pipe[1]);
        st.sigchld_pipe[0] = st.sigchld_pipe[1] = -1;
    }
}

yo *hxprocd_services(void) { return hxp_d::st.services; }

yo *hxprocd_find_service(const char *name)
{
    using namespace hxp_d;
    if (st.services == nullptr || name == nullptr)
        return nullptr;
    for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next) {
        const char *n = text(static_cast<yo *>(el->data), "service_name");
        if (n != nullptr && strcmp(n, name) == 0)
            return static_cast<yo *>(el->data);
    }
    return nullptr;
}
