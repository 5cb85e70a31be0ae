// hxreservd's records, classes and key revocation (see hxreservd.h).
#include "reservation/hxreservd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmdutils/cf_status_value.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_signal.h"
#include "utils/core/cl_thread.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define RSV(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RSV, __VA_ARGS__)

namespace {

int no_load(cl **) { return -1; }
const hxreservd_env kDefault = {no_load, hxreservd_run_script};
const hxreservd_env *env = &kDefault;

cl *current = nullptr;
cl *previous = nullptr;
uint32_t local_id = 0;
// (package id, node id) -> class; absent is none yet.
std::map<std::pair<uint32_t, uint32_t>, hxreservd_class> classes;

uint32_t pkg_id(const pkg *p) { return ntohl(p->pkg.pkg_id); }

bool pr_enabled(const pkg *p)
{
    const char *mode = p->attributes != nullptr ? yo_get_string(p->attributes, "pkg_pr_mode") : nullptr;
    return mode != nullptr && strcmp(mode, "pr_enabled") == 0;
}

uint32_t local_node_of(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (n->flags & CF_NODE_LOCAL)
            return ntohl(n->node.node_id);
    return 0;
}

// Classes of packages or package nodes the current record no longer has
// are forgotten: a package or node configured again starts at none yet.
void forget_unconfigured()
{
    for (auto it = classes.begin(); it != classes.end();) {
        pkg *p = cf_lookup_package(current, it->first.first);
        if (p == nullptr || cf_lookup_p_node(p, it->first.second) == nullptr)
            it = classes.erase(it);
        else
            ++it;
    }
}

struct item {
    uint32_t node;
    uint32_t state;
};

// The entry's flags word and items; false (logged) when the value does not
// hold them.
bool read_entry(const char *name, const void *value, size_t len, uint32_t *flags, std::vector<item> *items)
{
    cf_status_entry e{};
    e.type = HXRESERVD_PKG_STATUS_TYPE;
    e.name = name;
    e.value = value;
    e.value_length = uint32_t(len);
    cf_status_value v(&e);
    if (len > UINT32_MAX || !v.valid()) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Status entry of package %s is not a package status; ignored.\n", name);
        return false;
    }
    *flags = v.gw(HXRESERVD_GLOBAL_FLAGS_OFFSET);
    for (uint32_t i = 0; i < v.num_items(); i++) {
        const uint8_t *it = v.item(i);
        items->push_back({v.iw(it, HXRESERVD_ITEM_NODE_OFFSET), v.iw(it, HXRESERVD_ITEM_STATE_OFFSET)});
    }
    if (v.short_read()) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Status entry of package %s is too short (%zu bytes); ignored.\n", name, len);
        return false;
    }
    return true;
}

// Logs, as the handling of a change ends, what the change held: the
// flags and each node's state ("Status change of package P (0x1080: 1=3
// 2=1) handled.").
struct handled_line {
    const char *name;
    uint32_t flags;
    const std::vector<item> &items;
    ~handled_line()
    {
        std::string states;
        for (const item &it : items)
            states += " " + std::to_string(it.node) + "=" + std::to_string(it.state);
        RSV(CL_LOG_ACTION, 3, "Status change of package %s (0x%x:%s) handled.\n", name, flags, states.c_str());
    }
};

void revoke(const char *pkg_name, std::vector<uint32_t> *keys)
{
    RSV(CL_LOG_ACTION, 2, "revoking keys: %s\n", hxreservd_key_list_text(*keys).c_str());
    hxreservd_run_pr_script(pkg_name, *keys);
    keys->clear();
}

// Milliseconds from a to b.
long ms_between(const timespec &a, const timespec &b)
{
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_nsec - a.tv_nsec) / 1000000L;
}

[[noreturn]] void exec_child(const char *path, const std::vector<std::string> &words)
{
    // Its own group, so that the time limit ends what it started too.
    setpgid(0, 0);
    hm_sched_fns[HM_SCHED_NORMAL]();
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    // Nothing of the daemon (its channel, its connections, its pid file).
    close_range(3, ~0U, 0);
    cl_signal_unblock_all(nullptr);
    for (int sig = 1; sig < 64; sig++)
        signal(sig, SIG_DFL);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
}

} // namespace

hxreservd_class hxreservd_class_of(uint32_t state)
{
    if (state <= 12 && (HXRESERVD_UP_STATES & (1u << state)))
        return HXRESERVD_UP;
    if (state <= 1)
        return HXRESERVD_DOWN;
    return HXRESERVD_OTHER;
}

void hxreservd_set_env(const hxreservd_env *e) { env = e != nullptr ? e : &kDefault; }

int hxreservd_load_first(void)
{
    hxreservd_reset();
    if (env->load(&current) != 0 || current == nullptr) {
        current = nullptr;
        return -1;
    }
    if (cf_duplicate_cluster(current, &previous, nullptr) != 0) {
        cf_destroy_cluster(&current);
        return -1;
    }
    local_id = local_node_of(current);
    return 0;
}

void hxreservd_reset(void)
{
    if (current != nullptr)
        cf_destroy_cluster(&current);
    if (previous != nullptr)
        cf_destroy_cluster(&previous);
    classes.clear();
    local_id = 0;
}

uint32_t hxreservd_local_node_id(void) { return local_id; }
cl *hxreservd_current(void) { return current; }
cl *hxreservd_previous(void) { return previous; }

hxreservd_class hxreservd_node_class(uint32_t pkg, uint32_t node)
{
    auto it = classes.find({pkg, node});
    return it == classes.end() ? HXRESERVD_NONE_YET : it->second;
}

void hxreservd_increment_cl(void)
{
    if (current != nullptr) {
        cl *copy = nullptr;
        if (cf_duplicate_cluster(current, &copy, nullptr) != 0) {
            // The previous record stays as it was: this change is compared
            // with an older configuration, which only misses what changed
            // in between.
            RSV(CL_LOG_INTERNAL_ERROR, 0, "Unable to copy the cluster configuration.\n");
        } else {
            if (previous != nullptr)
                cf_destroy_cluster(&previous);
            previous = copy;
        }
        cf_destroy_cluster(&current);
    }
    // After a failed load the previous record is the last good one; it is
    // kept until a load succeeds again.
    if (env->load(&current) != 0 || current == nullptr) {
        current = nullptr;
        RSV(CL_LOG_ACTION, 3, "Failed to get cluster configuration\n");
        return;
    }
    if (uint32_t id = local_node_of(current))
        local_id = id;
    forget_unconfigured();
}

void hxreservd_config_changed(void)
{
    RSV(CL_LOG_ACTION, 1, "Received cdb callback :\n");
    hxreservd_increment_cl();
}

void hxreservd_pkg_status_handler(const char *name, const void *value, size_t len)
{
    if (name == nullptr || name[0] == '\0')
        return;
    uint32_t flags = 0;
    std::vector<item> items;
    if (!read_entry(name, value, len, &flags, &items))
        return;
    handled_line done{name, flags, items};
    if (!(flags & HXRESERVD_PKG_MULTI_NODE) || !(flags & HXRESERVD_PKG_MODULAR)) {
        RSV(CL_LOG_ACTION, 3, "Received callback from a failover pkg: %s\n", name);
        return;
    }
    RSV(CL_LOG_ACTION, 1, "Received callback from a multinode pkg: %s\n", name);
    if (pkg *p = current != nullptr ? cf_lookup_package_by_name(current, name) : nullptr) {
        if (!pr_enabled(p)) {
            RSV(CL_LOG_ACTION, 3, "Received callback from a multinode pkg: %s which is not using iSCSI \n", name);
            return;
        }
    }
    hxreservd_increment_cl();
    pkg *old_pkg = previous != nullptr ? cf_lookup_package_by_name(previous, name) : nullptr;
    pkg *new_pkg = current != nullptr ? cf_lookup_package_by_name(current, name) : nullptr;
    if (new_pkg == nullptr) {
        RSV(CL_LOG_ACTION, 2, "new pkg is null \n");
        return;
    }
    if (cf_lookup_p_node(new_pkg, local_id) == nullptr)
        return;
    if (old_pkg == nullptr) {
        RSV(CL_LOG_ACTION, 2, "newly added package %s \n", name);
        return;
    }
    if (!pr_enabled(new_pkg)) {
        RSV(CL_LOG_ACTION, 2, "pkg_pr_mode is not set or non_iscsi pkg: %s\n", name);
        return;
    }
    bool up_here = false;
    for (const item &it : items)
        if (it.node == local_id)
            up_here = hxreservd_class_of(it.state) == HXRESERVD_UP;
    if (!up_here) {
        RSV(CL_LOG_ACTION, 2, "package %s is down on this node: %d\n", name, int(local_id));
        return;
    }
    const uint32_t cluster_id = ntohl(current->cluster.cluster_id);
    const uint32_t id = pkg_id(new_pkg);
    std::vector<uint32_t> keys;
    std::set<uint32_t> seen;
    for (const item &it : items) {
        // One key per node and change, however often the entry names it.
        if (it.node == local_id || !seen.insert(it.node).second)
            continue;
        if (cf_lookup_p_node(old_pkg, it.node) == nullptr || cf_lookup_p_node(new_pkg, it.node) == nullptr)
            continue;
        hxreservd_class was = hxreservd_node_class(pkg_id(old_pkg), it.node);
        hxreservd_class now = hxreservd_class_of(it.state);
        classes[{id, it.node}] = now;
        if ((was == HXRESERVD_UP || was == HXRESERVD_NONE_YET) && now == HXRESERVD_DOWN) {
            keys.push_back(cf_construct_node_pr_key(cluster_id, it.node));
            if (keys.size() == HXRESERVD_MAX_KEYS)
                revoke(name, &keys);
        }
    }
    if (!keys.empty())
        revoke(name, &keys);
}

std::string hxreservd_key_list_text(const std::vector<uint32_t> &keys)
{
    std::string out;
    char piece[32];
    for (uint32_t k : keys) {
        snprintf(piece, sizeof piece, " -k 0x%x ", k);
        out += piece;
    }
    return out;
}

int hxreservd_run_pr_script(const char *pkg_name, const std::vector<uint32_t> &keys)
{
    std::vector<std::string> words = {"failed", "-p", pkg_name};
    char key[16];
    for (uint32_t k : keys) {
        snprintf(key, sizeof key, "0x%x", k);
        words.push_back("-k");
        words.push_back(key);
    }
    int status = env->run(words);
    if (status != 0)
        RSV(CL_LOG_INTERNAL_ERROR, 2, "Failed to revoke the keys from disk. Return value = %d, error: %s\n", status,
            status < 0 ? "the script did not complete" : "the script failed");
    return status;
}

int hxreservd_script_timeout_secs(void)
{
    const char *v = get_platform_var(HXRESERVD_TIMEOUT_VAR);
    if (v == nullptr || *v == '\0')
        return HXRESERVD_DEFAULT_TIMEOUT_SECS;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n <= 0 || n > 86400) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Ignoring %s=%s: not a number of seconds.\n", HXRESERVD_TIMEOUT_VAR, v);
        return HXRESERVD_DEFAULT_TIMEOUT_SECS;
    }
    return int(n);
}

int hxreservd_run_script(const std::vector<std::string> &words)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(HXRESERVD_SCRIPT, path, sizeof path) != 0) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to expand %s\n", HXRESERVD_SCRIPT);
        return -1;
    }
    std::string line = path;
    for (const auto &w : words)
        line += " " + w;
    RSV(CL_LOG_ACTION, 2, "Calling %s\n", line.c_str());
    const int limit_ms = hxreservd_script_timeout_secs() * 1000;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        RSV(CL_LOG_INTERNAL_ERROR, 0, "Unable to start %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (pid == 0)
        exec_child(path, words);
    // The group exists before any kill below is sent to it.
    setpgid(pid, pid);
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    bool over = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            RSV(CL_LOG_INTERNAL_ERROR, 0, "Unable to wait for %s: %s\n", path, strerror(errno));
            if (pidfd >= 0)
                close(pidfd);
            return -1;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = limit_ms - ms_between(start, now);
        if (left <= 0) {
            over = true;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, int(left));
        } else {
            // Without a pidfd (an old kernel) the child is looked at every
            // 50 ms.
            usleep(useconds_t(left < 50 ? left : 50) * 1000);
        }
    }
    if (over) {
        RSV(CL_LOG_EXTERNAL_ERROR, 0, "%s ran longer than %d seconds; killed.\n", path, limit_ms / 1000);
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            close(pidfd);
        return -1;
    }
    if (pidfd >= 0)
        close(pidfd);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    RSV(CL_LOG_EXTERNAL_ERROR, 0, "%s ended by signal %d.\n", path, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}
