// The select loop (see cl_select_loop.h).
//
// Readiness comes from one epoll instance that holds every registered
// descriptor, so a turn costs what its ready descriptors cost, not what
// the idle ones do: a daemon with hundreds of idle sessions waits and
// dispatches as fast as one with none. The records (who owns a descriptor,
// its data, its place in the service order) live in two maps, read and
// write, keyed by descriptor; the interest of a descriptor in epoll is
// always the union of its records.
//
// select_lock guards the users, the records, the epoll interest list and
// the pre-select functions; the loop holds it except while it delivers
// events, runs the timer check, waits in epoll and runs a handler, so
// handlers and other threads may change the records at any time. Every
// change sets fd_lists_modified, which ends the handler calls of the
// current turn: records are never touched after a handler changed them,
// and still-ready descriptors are reported again by the next wait
// (level-triggered).
//
// An owner that read ahead of what it handled (cl_select_mark_read_ready)
// marks its descriptor: the kernel no longer reports it readable for what
// the owner holds, so the loop counts it ready itself and does not wait
// while any mark is set. A mark is taken off just before the handler call
// it asked for, so a turn that ends its handler calls early leaves the
// marks it did not reach for the next turn.
//
// A descriptor closed behind the loop's back leaves epoll silently, so it
// is looked for instead of reported: an interest change that fails with
// EBADF (or ENOENT, the number reused by a file that is not ours) marks it
// dead, and once a second the loop re-arms every registered descriptor
// to find such descriptors (one system call each, a cost that does not
// grow per turn). A dead descriptor's owner hears of it through its error
// function, one per turn, as select's EBADF used to tell it. A descriptor
// epoll cannot watch (a regular file) is always ready, as select had it.
// After fork() the child starts an epoll instance of its own on first use,
// so that its changes never reach the parent's interest list.
//
// wakeup_lock is always the innermost lock. Wake-ups are coalesced: a byte
// is written only when none is pending since the loop last drained the pipe,
// so a burst of enqueues costs one write; the pipe's ends are non-blocking,
// so a writer never waits on a full pipe while it holds other locks.
#include "utils/core/cl_select_loop.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_signal.h"
#include "utils/core/cl_thread.h"
#include "utils/core/rt_common.h"

struct cl_select_pre_select_record {
    cl_select_void_func func;
};

namespace {

enum { LOW_PRIORITY = 0, HIGH_PRIORITY = 1 };

// How often the loop looks for descriptors closed behind its back.
constexpr int64_t DEAD_SWEEP_INTERVAL_US = 1000000;
// Most events taken from one wait; more stay ready for the next.
constexpr size_t EVENTS_MAX = 4096;

struct cl_select_user {
    const char *name;
    int priority;
    cl_select_fd_func handle_read_func;
    cl_select_fd_func handle_write_func;
    cl_select_fd_func handle_error_func;
    cl_select_void_func run_end_func;
};

struct fd_record {
    cl_select_user *user;
    int fd;
    void *data;
    // Service order within a turn: high-priority records take ever lower
    // numbers (the last added first), low-priority ever higher ones.
    int64_t order;
};

typedef std::unordered_map<int, fd_record> fd_list;

std::vector<cl_select_user *> cl_select_users;
fd_list fd_read_list, fd_write_list;
int64_t front_order, back_order;
bool fd_lists_modified;
std::vector<cl_select_pre_select_record *> pre_select_functions;
bool in_pre_select;
bool pre_select_clear_pending;

// The epoll instance and what it holds for each descriptor (events given
// to it; absent: not in its interest list).
int epoll_fd = -1;
std::atomic<bool> epoll_forked;
std::unordered_map<int, uint32_t> interest;
// Descriptors epoll refuses (regular files): ready at every turn.
std::unordered_set<int> always_ready;
// Read descriptors whose owners hold input already taken out of them.
std::unordered_set<int> marked_ready;
// Descriptors found closed behind the loop's back, owners not told yet.
std::vector<int> dead_fds;
int64_t last_sweep_us;

hm_thread_mutex select_lock, wakeup_lock;
hm_thread_once_t mutexes_once = HM_THREAD_ONCE_INIT;

std::atomic<bool> keep_running;
std::atomic<bool> loop_thread_known;
std::atomic<hm_thread_handle> cl_select_thread;
hm_thread_id cl_select_thread_id;

int reselect_rdfd = -1;
int reselect_wrfd = -1;
std::atomic<bool> wakeup_pending;
bool sigsafe;
bool manage_event_delivery = true;
volatile sig_atomic_t sighup_received;
cl_select_void_func installed_sighup_handler;
std::atomic<cl_select_timer_check_func> timer_check_func;
struct timeval cl_select_timeout;

const char *const WAKEUP_USER = "select wakeup";

void make_mutexes() {
    hm_thread_mutex_init(&select_lock, 0);
    hm_thread_mutex_init(&wakeup_lock, 0);
}

void ensure_mutexes() { hm_thread_once(&mutexes_once, make_mutexes); }

struct select_locked {
    select_locked()
    {
        ensure_mutexes();
        cl_select_wakeup();
        hm_thread_mutex_lock(&select_lock);
    }
    // Woken again once the change is made: the loop may have released the
    // lock for its wait while this thread waited for it.
    ~select_locked()
    {
        hm_thread_mutex_unlock(&select_lock);
        cl_select_wakeup();
    }
};

bool on_loop_thread()
{
    if (!loop_thread_known)
        return false;
    return hm_thread_is_current(cl_select_thread.load(), cl_select_thread_id);
}

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

cl_select_user *cl_select_find_user(const char *name)
{
    for (cl_select_user *clu : cl_select_users) {
        UTL_ASSERT(NULL != clu->name);
        if (strcmp(clu->name, name) == 0)
            return clu;
    }
    return NULL;
}

bool cl_select_list_has_fd(const fd_list &list, int fd) { return list.count(fd) != 0; }

void mark_modified()
{
    UTL_LOG(CL_LOG_ACTION, 4, "Setting fd_lists_modified to TRUE\n");
    fd_lists_modified = true;
}

// ---- the epoll interest list (select_lock held)

void mark_dead(int fd)
{
    if (std::find(dead_fds.begin(), dead_fds.end(), fd) == dead_fds.end())
        dead_fds.push_back(fd);
}

// What the records of fd ask for: reading when it has a read record,
// writing when its write record's user can write.
uint32_t wanted_events(int fd)
{
    uint32_t ev = 0;
    if (fd_read_list.count(fd))
        ev |= EPOLLIN;
    auto w = fd_write_list.find(fd);
    if (w != fd_write_list.end() && w->second.user->handle_write_func)
        ev |= EPOLLOUT;
    return ev;
}

void ensure_epoll();

// Brings epoll's interest in fd in line with its records.
void sync_interest(int fd)
{
    ensure_epoll();
    uint32_t want = wanted_events(fd);
    if (!fd_read_list.count(fd))
        marked_ready.erase(fd);
    auto have = interest.find(fd);
    bool watched = have != interest.end();
    if (!fd_read_list.count(fd) && !fd_write_list.count(fd)) {
        // Gone from the records: no longer ours to report, dead or not.
        always_ready.erase(fd);
        dead_fds.erase(std::remove(dead_fds.begin(), dead_fds.end(), fd), dead_fds.end());
    }
    if (always_ready.count(fd))
        return;
    if (want == 0) {
        if (watched) {
            // Fails only for a descriptor already closed, which left epoll.
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            interest.erase(have);
        }
        return;
    }
    if (watched && have->second == want)
        return;
    struct epoll_event ev = {};
    ev.events = want;
    ev.data.fd = fd;
    int rc = epoll_ctl(epoll_fd, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && watched && errno == ENOENT)
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev); // closed and opened anew
    if (rc != 0 && !watched && errno == EEXIST)
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev); // an old twin still open
    if (rc == 0) {
        interest[fd] = want;
        return;
    }
    int err = errno;
    if (watched)
        interest.erase(fd);
    if (err == EPERM) {
        // A regular file or the like: select called it ready, always.
        always_ready.insert(fd);
        return;
    }
    UTL_LOG(CL_LOG_ACTION, 2, "Descriptor %d cannot be watched: %s\n", fd, strerror(err));
    mark_dead(fd);
}

void note_fork() { epoll_forked = true; }

// The epoll instance of this process: made on first use, and made anew in
// a child after fork(), holding every registered descriptor.
void ensure_epoll()
{
    static bool atfork_set = false;
    if (epoll_fd >= 0 && !epoll_forked)
        return;
    if (!atfork_set) {
        pthread_atfork(nullptr, nullptr, note_fork);
        atfork_set = true;
    }
    if (epoll_fd >= 0)
        close(epoll_fd); // the parent's instance lives on in the parent
    epoll_forked = false;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "epoll_create1 failed, %s\n", strerror(errno));
        UTL_FATAL("epoll is broken");
    }
    interest.clear();
    always_ready.clear();
    std::vector<int> fds;
    for (const auto &r : fd_read_list)
        fds.push_back(r.first);
    for (const auto &r : fd_write_list)
        if (!fd_read_list.count(r.first))
            fds.push_back(r.first);
    for (int fd : fds)
        sync_interest(fd);
}

// Once a second: every watched descriptor re-armed, so that one closed
// behind the loop's back (EBADF) or closed and its number reused (ENOENT)
// is found; the others are only checked for being open.
void sweep_dead()
{
    int64_t now = now_us();
    if (now - last_sweep_us < DEAD_SWEEP_INTERVAL_US)
        return;
    last_sweep_us = now;
    for (const auto &w : interest) {
        if (w.first == reselect_rdfd)
            continue;
        struct epoll_event ev = {};
        ev.events = w.second;
        ev.data.fd = w.first;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, w.first, &ev) != 0 &&
            (errno == EBADF || errno == ENOENT))
            mark_dead(w.first);
    }
    for (const fd_list *list : {&fd_read_list, &fd_write_list})
        for (const auto &r : *list)
            if (!interest.count(r.first) && fcntl(r.first, F_GETFD) == -1 && errno == EBADF)
                mark_dead(r.first);
}

// Whether records other than the wake-up pipe's are registered: only then
// does the loop wake up for the sweep.
bool has_user_fds()
{
    size_t own = reselect_rdfd >= 0 ? 1 : 0;
    return fd_read_list.size() + fd_write_list.size() > own;
}

int add_user(const char *name, int priority, cl_select_fd_func rd, cl_select_fd_func wr, cl_select_fd_func er)
{
    UTL_ASSERT(NULL != name);
    select_locked g;
    UTL_ASSERT(NULL == cl_select_find_user(name));
    cl_select_users.push_back(new cl_select_user{name, priority, rd, wr, er, nullptr});
    return 0;
}

int add_fd(fd_list &list, const char *kind, const char *user_name, int fd, void *data)
{
    UTL_ASSERT(NULL != user_name);
    UTL_LOG(CL_LOG_ACTION, 3, "Adding %s fd %d for user %s\n", kind, fd, user_name);
    if (fd < 0) {
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Refusing %s fd %d for user %s: not a descriptor\n", kind, fd,
                user_name);
        errno = EBADF;
        return -1;
    }
    select_locked g;
    UTL_ASSERT(false == cl_select_list_has_fd(list, fd));
    cl_select_user *user = cl_select_find_user(user_name);
    UTL_ASSERT(NULL != user);
    fd_record rec{user, fd, data, 0};
    if (user->priority == HIGH_PRIORITY) {
        UTL_LOG(CL_LOG_ACTION, 4, "Adding new fd to front of list.\n");
        rec.order = --front_order;
    } else {
        UTL_LOG(CL_LOG_ACTION, 4, "Adding new fd to back of list.\n");
        UTL_ASSERT(LOW_PRIORITY == user->priority);
        rec.order = ++back_order;
    }
    list.emplace(fd, rec);
    sync_interest(fd);
    mark_modified();
    return 0;
}

void drop_fd(fd_list &list, const char *kind, const char *user_name, int fd)
{
    UTL_ASSERT(NULL != user_name);
    UTL_LOG(CL_LOG_ACTION, 3, "Dropping %s fd %d for user %s\n", kind, fd, user_name);
    select_locked g;
    auto it = list.find(fd);
    if (it != list.end() && strcmp(it->second.user->name, user_name) != 0) {
        UTL_LOG(CL_LOG_ACTION, 2, "FD Element owned by %s not %s\n", it->second.user->name, user_name);
        it = list.end();
    }
    if (it == list.end())
        UTL_FATAL("Failed to find and remove the file descriptor");
    list.erase(it);
    sync_interest(fd);
    mark_modified();
}

// Removes every record of user from a list (select_lock held).
void drop_user_fds(fd_list &list, const cl_select_user *user)
{
    std::vector<int> gone;
    for (const auto &r : list)
        if (r.second.user == user)
            gone.push_back(r.first);
    for (int fd : gone) {
        list.erase(fd);
        sync_interest(fd);
        mark_modified();
    }
}

void reselect_read(int fd, void *)
{
    if (fd != reselect_rdfd)
        UTL_FATAL("Reselect read handler called for fd we didn't ask for.");
    UTL_LOG(CL_LOG_ACTION, 6, "Reselect notification received for cl_select\n");
    char buf[256];
    ssize_t n = read(reselect_rdfd, buf, sizeof buf);
    int err = errno;
    // Cleared after draining, so the pipe never stays empty while the flag
    // says a byte is pending.  A wake-up skipped meanwhile needs no byte:
    // the loop is between its wait and its next turn, which looks at the
    // events, timers, records and stop flag anew before it waits again.
    wakeup_pending = false;
    if (n < 1 && !(n < 0 && (err == EAGAIN || err == EINTR)))
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Reselect read for cl_select failed with  %d\n", err);
}

void reselect_error(int fd, void *)
{
    if (fd == reselect_rdfd)
        UTL_FATAL("pipe failed");
    UTL_FATAL("Reselect error called for fd we didn't ask for.");
}

void make_wakeup_pipe()
{
    if (reselect_rdfd >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Pipe failed, %s\n", strerror(errno));
        UTL_FATAL("pipe failed");
    }
    cl_select_add_fd_user(WAKEUP_USER, reselect_read, NULL, reselect_error);
    cl_select_add_read_fd(WAKEUP_USER, fds[0], NULL);
    // Published last: a wake-up before this point has no pipe to write to.
    reselect_rdfd = fds[0];
    reselect_wrfd = fds[1];
}

// Calls the handlers of the ready records in their service order,
// select_lock held. Stops as soon as a handler changed the records. The
// end of each run of one user's calls is told to that user.
void notify(std::vector<fd_record> &ready, bool write)
{
    std::sort(ready.begin(), ready.end(),
              [](const fd_record &a, const fd_record &b) { return a.order < b.order; });
    // Kept by value: a handler may drop its user.
    const cl_select_user *run_user = nullptr;
    cl_select_void_func run_end = nullptr;
    auto end_run = [&] {
        if (run_end) {
            cl_select_void_func f = run_end;
            run_end = nullptr;
            hm_thread_mutex_unlock(&select_lock);
            f();
            hm_thread_mutex_lock(&select_lock);
        }
        run_user = nullptr;
    };
    for (const fd_record &fdr : ready) {
        UTL_LOG(CL_LOG_ACTION, 4, write ? "Select popped with write fd %d\n" : "Select popped with read fd %d\n",
                fdr.fd);
        UTL_ASSERT(NULL != fdr.user);
        cl_select_fd_func func = write ? fdr.user->handle_write_func : fdr.user->handle_read_func;
        if (write && !func)
            continue;
        UTL_ASSERT(NULL != func);
        if (fdr.user != run_user) {
            end_run();
            run_user = fdr.user;
            run_end = fdr.user->run_end_func;
        }
        UTL_LOG(CL_LOG_ACTION, write ? 5 : 4,
                write ? "Calling handle write function\n" : "Calling handle read function\n");
        if (!write)
            marked_ready.erase(fdr.fd);
        hm_thread_mutex_unlock(&select_lock);
        func(fdr.fd, fdr.data);
        hm_thread_mutex_lock(&select_lock);
        if (fd_lists_modified) {
            UTL_LOG(CL_LOG_ACTION, 4, "fd lists were modified while in a handler, exiting early\n");
            end_run();
            return;
        }
    }
    end_run();
}

// Tells the owner of one dead descriptor (select_lock held); descriptors
// dropped since they were found are forgotten.
void notify_error()
{
    while (!dead_fds.empty()) {
        int fd = dead_fds.front();
        dead_fds.erase(dead_fds.begin());
        const fd_record *bad = nullptr;
        for (const fd_list *list : {&fd_read_list, &fd_write_list}) {
            auto it = list->find(fd);
            if (it != list->end()) {
                bad = &it->second;
                break;
            }
        }
        if (!bad)
            continue;
        fd_record r = *bad;
        UTL_LOG(CL_LOG_ACTION, 2, "Descriptor %d of user %s was closed behind the loop's back\n", fd,
                r.user->name);
        if (!r.user->handle_error_func) {
            UTL_LOG(CL_LOG_ACTION, 0, "No error function specified by owner of fd %d that had an error.\n", fd);
            return;
        }
        UTL_LOG(CL_LOG_ACTION, 4, "Calling handle_error function\n");
        hm_thread_mutex_unlock(&select_lock);
        r.user->handle_error_func(r.fd, r.data);
        hm_thread_mutex_lock(&select_lock);
        if (fd_lists_modified)
            UTL_LOG(CL_LOG_ACTION, 4, "fd lists were modified, we should restart select loop\n");
        return;
    }
}

void clear_pre_select_functions()
{
    for (cl_select_pre_select_record *r : pre_select_functions)
        delete r;
    pre_select_functions.clear();
}

// Waits for readiness at most *timeout (NULL: without end), to the
// microsecond where the kernel can.
int wait_ready(struct epoll_event *events, int max, const struct timeval *timeout)
{
    static bool no_pwait2 = false;
    if (!no_pwait2) {
        struct timespec ts;
        if (timeout) {
            ts.tv_sec = timeout->tv_sec;
            ts.tv_nsec = long(timeout->tv_usec) * 1000;
        }
        int n = epoll_pwait2(epoll_fd, events, max, timeout ? &ts : nullptr, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        no_pwait2 = true;
    }
    int ms = -1;
    if (timeout) // rounded up: a timer is never woken for before it is due
        ms = int(std::min<int64_t>(int64_t(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000,
                                   INT32_MAX));
    return epoll_wait(epoll_fd, events, max, ms);
}

void *loop_thread_main(void *)
{
    cl_select_loop();
    return NULL;
}

} // namespace

int cl_select_add_fd_user(const char *name, cl_select_fd_func read_func, cl_select_fd_func write_func,
                          cl_select_fd_func error_func)
{
    return add_user(name, LOW_PRIORITY, read_func, write_func, error_func);
}

int cl_select_add_high_priority_fd_user(const char *name, cl_select_fd_func read_func,
                                        cl_select_fd_func write_func, cl_select_fd_func error_func)
{
    return add_user(name, HIGH_PRIORITY, read_func, write_func, error_func);
}

void cl_select_drop_fd_user(const char *name)
{
    UTL_ASSERT(NULL != name);
    select_locked g;
    cl_select_user *slu = cl_select_find_user(name);
    UTL_ASSERT(NULL != slu);
    // Records left behind would point at the freed user.
    drop_user_fds(fd_read_list, slu);
    drop_user_fds(fd_write_list, slu);
    cl_select_users.erase(std::find(cl_select_users.begin(), cl_select_users.end(), slu));
    delete slu;
}

void cl_select_set_fd_user_run_end_func(const char *name, cl_select_void_func func)
{
    UTL_ASSERT(NULL != name);
    select_locked g;
    cl_select_user *slu = cl_select_find_user(name);
    UTL_ASSERT(NULL != slu);
    slu->run_end_func = func;
}

int cl_select_add_read_fd(const char *user, int fd, void *data)
{
    return add_fd(fd_read_list, "read", user, fd, data);
}

int cl_select_add_write_fd(const char *user, int fd, void *data)
{
    return add_fd(fd_write_list, "write", user, fd, data);
}

void cl_select_drop_read_fd(const char *user, int fd) { drop_fd(fd_read_list, "read", user, fd); }
void cl_select_drop_write_fd(const char *user, int fd) { drop_fd(fd_write_list, "write", user, fd); }

void cl_select_drop_all_fds_for_user(const char *user)
{
    UTL_ASSERT(NULL != user);
    UTL_LOG(CL_LOG_ACTION, 3, "Dropping all fds for user %s\n", user);
    select_locked g;
    cl_select_user *slu = cl_select_find_user(user);
    if (!slu)
        return;
    drop_user_fds(fd_read_list, slu);
    drop_user_fds(fd_write_list, slu);
}

void cl_select_mark_read_ready(const char *user, int fd)
{
    UTL_ASSERT(NULL != user);
    select_locked g;
    auto r = fd_read_list.find(fd);
    if (r == fd_read_list.end() || strcmp(r->second.user->name, user) != 0)
        return;
    marked_ready.insert(fd);
}

void cl_select_wakeup(void)
{
    if (!hm_thread_is_threaded() || on_loop_thread()) {
        UTL_LOG(CL_LOG_ACTION, 5, "select_wakeup: no action (called from select thread)\n");
        return;
    }
    if (reselect_wrfd < 0 || wakeup_pending.exchange(true))
        return;
    ensure_mutexes();
    hm_thread_mutex_lock(&wakeup_lock);
    UTL_LOG(CL_LOG_ACTION, 4, "Waking up select loop\n");
    char zero = 0;
    // A full pipe (EAGAIN) already holds a wake-up.
    if (write(reselect_wrfd, &zero, 1) < 1 && errno != EAGAIN)
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Reselect write failed with %d (%s)\n", errno, strerror(errno));
    hm_thread_mutex_unlock(&wakeup_lock);
}

void cl_select_signal_wakeup(void)
{
    char zero = 0;
    ssize_t n = write(reselect_wrfd, &zero, 1);
    (void)n;
}

void cl_select_signal_init(void)
{
    ensure_mutexes();
    make_wakeup_pipe();
}

void cl_select_init_threadedness(void)
{
    UTL_LOG(CL_LOG_ACTION, 2, "Initalizing threaded-ness of select loop\n");
    sigsafe = true;
    ensure_mutexes();
    make_wakeup_pipe();
}

void cl_select_create_thread(void)
{
    hm_thread_handle handle;
    hm_thread_id id;
    hm_thread_create(&handle, HM_THREAD_MAX_PRIO, loop_thread_main, NULL, &id);
}

void cl_select_loop(void)
{
    ensure_mutexes();
    UTL_LOG(CL_LOG_ACTION, 4, "Entering select loop\n");
    hm_thread_mutex_lock(&select_lock);
    hm_thread_handle self;
    hm_thread_self(&self, &cl_select_thread_id);
    cl_select_thread = self;
    loop_thread_known = true;
    keep_running = true;
    std::vector<struct epoll_event> ready_events;
    std::vector<fd_record> ready_rd, ready_wr;

    while (keep_running) {
        if (sighup_received) {
            sighup_received = 0;
            if (installed_sighup_handler)
                installed_sighup_handler();
        }
        bool events = false;
        if (manage_event_delivery) {
            hm_thread_mutex_unlock(&select_lock);
            events = cl_deliver_events() != 0;
            hm_thread_mutex_lock(&select_lock);
        }
        bool timer_pending = false;
        if (cl_select_timer_check_func check = timer_check_func.load()) {
            hm_thread_mutex_unlock(&select_lock);
            timer_pending = check(&cl_select_timeout) != 0;
            if (manage_event_delivery)
                events = cl_event_queued() != 0; // a popped timer may have queued one
            hm_thread_mutex_lock(&select_lock);
        }
        in_pre_select = true;
        for (cl_select_pre_select_record *r : pre_select_functions)
            r->func();
        in_pre_select = false;
        if (pre_select_clear_pending) {
            pre_select_clear_pending = false;
            clear_pre_select_functions();
        }

        struct timeval zero = {0, 0};
        struct timeval wait = cl_select_timeout;
        struct timeval *timeout = NULL;
        if (events || !keep_running || !always_ready.empty() || !dead_fds.empty() || !marked_ready.empty())
            timeout = &zero;
        else if (timer_pending)
            timeout = &wait;
        ensure_epoll();
        if (has_user_fds()) {
            // Awake at least once a sweep interval to look for dead ones.
            const struct timeval sweep = {DEAD_SWEEP_INTERVAL_US / 1000000, DEAD_SWEEP_INTERVAL_US % 1000000};
            if (!timeout || timercmp(timeout, &sweep, >)) {
                wait = sweep;
                timeout = &wait;
            }
        }

        size_t room = std::min(EVENTS_MAX, std::max<size_t>(interest.size(), 1));
        if (ready_events.size() < room)
            ready_events.resize(room);
        fd_lists_modified = false;
        UTL_LOG(CL_LOG_ACTION, 5, "Entering select with timer_pending %d & timeout %ld : %ld\n", timer_pending ? 1 : 0,
                (long)cl_select_timeout.tv_sec, (long)cl_select_timeout.tv_usec);

        cl_select_pre_select();
        errno = 0;
        int n = wait_ready(ready_events.data(), int(room), timeout);
        int err = errno;
        cl_select_post_select();
        UTL_LOG(CL_LOG_ACTION, 5, "Select returned\n");

        if (n == -1 && err != EINTR) {
            UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Call to select failed with errno %d (%s).\n", err, strerror(err));
            UTL_FATAL("select is broken");
        }
        if (n == -1)
            UTL_LOG(CL_LOG_ACTION, 5, "Select returned error (EINTR)\n");
        sweep_dead();
        if (!fd_lists_modified && !dead_fds.empty())
            notify_error();
        if (fd_lists_modified)
            continue;
        ready_rd.clear();
        ready_wr.clear();
        for (int i = 0; i < n; i++) {
            int fd = ready_events[i].data.fd;
            uint32_t ev = ready_events[i].events;
            // As select had it: a hang-up or error makes a descriptor
            // readable, an error also writable; a hang-up goes to the
            // write function too when the descriptor is watched only for
            // writing, so that it is not reported for ever unserved.
            auto r = fd_read_list.find(fd);
            bool readable = r != fd_read_list.end() && (ev & (EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLERR));
            if (readable)
                ready_rd.push_back(r->second);
            auto w = fd_write_list.find(fd);
            if (w != fd_write_list.end() &&
                (ev & (EPOLLOUT | EPOLLERR | (r == fd_read_list.end() ? uint32_t(EPOLLHUP) : 0u))))
                ready_wr.push_back(w->second);
        }
        if (!marked_ready.empty()) {
            // Once each: a marked descriptor may be readable as well.
            std::unordered_set<int> reported;
            for (const fd_record &r : ready_rd)
                reported.insert(r.fd);
            for (int fd : marked_ready) {
                auto r = fd_read_list.find(fd);
                if (r != fd_read_list.end() && !reported.count(fd))
                    ready_rd.push_back(r->second);
            }
        }
        for (int fd : always_ready) {
            auto r = fd_read_list.find(fd);
            if (r != fd_read_list.end())
                ready_rd.push_back(r->second);
            auto w = fd_write_list.find(fd);
            if (w != fd_write_list.end())
                ready_wr.push_back(w->second);
        }
        notify(ready_rd, false);
        if (!fd_lists_modified)
            notify(ready_wr, true);
    }
    loop_thread_known = false;
    hm_thread_mutex_unlock(&select_lock);
    UTL_LOG(CL_LOG_ACTION, 4, "Leaving select loop\n");
}

void cl_select_stop(cl_chain *, cl_chain_link *)
{
    UTL_LOG(CL_LOG_ACTION, 3, "Stopping select loop\n");
    keep_running = false;
    ensure_mutexes();
    if (on_loop_thread() && in_pre_select) {
        // Called from a pre-select function: the loop frees them after the
        // last one has run.
        pre_select_clear_pending = true;
        return;
    }
    select_locked g; // also wakes the loop
    clear_pre_select_functions();
}

void cl_select_shutdown(cl_chain *chain, cl_chain_link *link)
{
    cl_select_stop(chain, link);
    cl_chain_link_done(chain, link);
}

void cl_select_set_timer_check_func(cl_select_timer_check_func func) { timer_check_func = func; }

void cl_select_set_timeout(long seconds, long microseconds)
{
    cl_select_timeout.tv_sec = seconds;
    cl_select_timeout.tv_usec = microseconds;
}

void cl_select_set_manage_events(int flag) { manage_event_delivery = flag != 0; }
void cl_select_set_sighup_received(void) { sighup_received = 1; }
void cl_select_install_sighup_handler(cl_select_void_func func) { installed_sighup_handler = func; }

cl_select_pre_select_record *cl_select_add_pre_select_function(cl_select_void_func func)
{
    UTL_ASSERT(func != NULL);
    ensure_mutexes();
    hm_thread_mutex_lock(&select_lock);
    cl_select_pre_select_record *r = new cl_select_pre_select_record{func};
    pre_select_functions.push_back(r);
    hm_thread_mutex_unlock(&select_lock);
    return r;
}

void cl_select_assert_loop_thread(void)
{
    UTL_ASSERT((false == keep_running) || on_loop_thread());
}

bool cl_select_on_loop_thread(void) { return on_loop_thread(); }

void cl_select_pre_select(void)
{
    hm_thread_mutex_unlock(&select_lock);
    if (!sigsafe)
        cl_signal_unblock_all(NULL);
}

void cl_select_post_select(void)
{
    hm_thread_mutex_lock(&select_lock);
    if (!sigsafe)
        cl_signal_block_all(NULL);
}
