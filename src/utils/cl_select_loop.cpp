// The select loop (see cl_select_loop.h).
//
// select_lock guards the users, the descriptor lists and the pre-select
// functions; the loop holds it except while it delivers events, runs the
// timer check, waits in select and runs a handler, so handlers and other
// threads may change the lists at any time.  Every change sets
// fd_lists_modified, which ends the handler calls of the current turn:
// records are never touched after a handler changed the lists.
//
// wakeup_lock is always the innermost lock.  Wake-ups are coalesced: a byte
// is written only when none is pending since the loop last drained the pipe,
// so a burst of enqueues costs one write; the pipe's ends are non-blocking,
// so a writer never waits on a full pipe while it holds other locks.
#include "utils/cl_select_loop.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "utils/cl_chain.h"
#include "utils/cl_event.h"
#include "utils/cl_signal.h"
#include "utils/cl_thread.h"
#include "utils/rt_common.h"

struct cl_select_pre_select_record {
    cl_select_void_func func;
};

namespace {

enum { LOW_PRIORITY = 0, HIGH_PRIORITY = 1 };

struct cl_select_user {
    const char *name;
    int priority;
    cl_select_fd_func handle_read_func;
    cl_select_fd_func handle_write_func;
    cl_select_fd_func handle_error_func;
};

struct fd_record {
    cl_select_user *user;
    int fd;
    void *data;
};

typedef std::vector<fd_record> fd_list;

std::vector<cl_select_user *> cl_select_users;
fd_list fd_read_list, fd_write_list;
bool fd_lists_modified;
std::vector<cl_select_pre_select_record *> pre_select_functions;
bool in_pre_select;
bool pre_select_clear_pending;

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
    // Woken again once the change is made: the loop may have built its sets
    // and released the lock for select() while this thread waited for it.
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

cl_select_user *cl_select_find_user(const char *name)
{
    for (cl_select_user *clu : cl_select_users) {
        UTL_ASSERT(NULL != clu->name);
        if (strcmp(clu->name, name) == 0)
            return clu;
    }
    return NULL;
}

bool cl_select_list_has_fd(const fd_list &list, int fd)
{
    return std::any_of(list.begin(), list.end(), [fd](const fd_record &r) { return r.fd == fd; });
}

void mark_modified()
{
    UTL_LOG(CL_LOG_ACTION, 4, "Setting fd_lists_modified to TRUE\n");
    fd_lists_modified = true;
}

int add_user(const char *name, int priority, cl_select_fd_func rd, cl_select_fd_func wr, cl_select_fd_func er)
{
    UTL_ASSERT(NULL != name);
    select_locked g;
    UTL_ASSERT(NULL == cl_select_find_user(name));
    cl_select_users.push_back(new cl_select_user{name, priority, rd, wr, er});
    return 0;
}

int add_fd(fd_list &list, const char *kind, const char *user_name, int fd, void *data)
{
    UTL_ASSERT(NULL != user_name);
    UTL_LOG(CL_LOG_ACTION, 3, "Adding %s fd %d for user %s\n", kind, fd, user_name);
    if (fd < 0 || fd >= FD_SETSIZE) {
        // select() cannot watch it: refuse rather than overrun an fd_set.
        UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Refusing %s fd %d for user %s: outside 0..%d\n", kind, fd, user_name,
                FD_SETSIZE - 1);
        errno = fd < 0 ? EBADF : EMFILE;
        return -1;
    }
    select_locked g;
    UTL_ASSERT(false == cl_select_list_has_fd(list, fd));
    cl_select_user *user = cl_select_find_user(user_name);
    UTL_ASSERT(NULL != user);
    fd_record rec{user, fd, data};
    if (user->priority == HIGH_PRIORITY) {
        UTL_LOG(CL_LOG_ACTION, 4, "Adding new fd to front of list.\n");
        list.insert(list.begin(), rec);
    } else {
        UTL_LOG(CL_LOG_ACTION, 4, "Adding new fd to back of list.\n");
        UTL_ASSERT(LOW_PRIORITY == user->priority);
        list.push_back(rec);
    }
    mark_modified();
    return 0;
}

void drop_fd(fd_list &list, const char *kind, const char *user_name, int fd)
{
    UTL_ASSERT(NULL != user_name);
    UTL_LOG(CL_LOG_ACTION, 3, "Dropping %s fd %d for user %s\n", kind, fd, user_name);
    select_locked g;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->fd != fd)
            continue;
        if (strcmp(it->user->name, user_name) != 0) {
            UTL_LOG(CL_LOG_ACTION, 2, "FD Element owned by %s not %s\n", it->user->name, user_name);
            continue;
        }
        list.erase(it);
        mark_modified();
        return;
    }
    UTL_FATAL("Failed to find and remove the file descriptor");
}

// Removes every record of user from a list (select_lock held).
void drop_user_fds(fd_list &list, const cl_select_user *user)
{
    auto gone = std::remove_if(list.begin(), list.end(), [user](const fd_record &r) { return r.user == user; });
    for (auto it = gone; it != list.end(); ++it)
        mark_modified();
    list.erase(gone, list.end());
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
    // the loop is between select and its next turn, which looks at the
    // events, timers, lists and stop flag anew before it waits again.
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

// Calls the handlers of ready descriptors of one list, select_lock held.
// Stops as soon as a handler changed the lists.
void notify(fd_list &list, fd_set *ready, bool write)
{
    for (size_t i = 0; i < list.size(); i++) {
        fd_record fdr = list[i];
        if (!FD_ISSET(fdr.fd, ready))
            continue;
        UTL_LOG(CL_LOG_ACTION, 4, write ? "Select popped with write fd %d\n" : "Select popped with read fd %d\n",
                fdr.fd);
        UTL_ASSERT(NULL != fdr.user);
        cl_select_fd_func func = write ? fdr.user->handle_write_func : fdr.user->handle_read_func;
        if (write && !func)
            continue;
        UTL_ASSERT(NULL != func);
        FD_CLR(fdr.fd, ready);
        UTL_LOG(CL_LOG_ACTION, write ? 5 : 4,
                write ? "Calling handle write function\n" : "Calling handle read function\n");
        hm_thread_mutex_unlock(&select_lock);
        func(fdr.fd, fdr.data);
        hm_thread_mutex_lock(&select_lock);
        if (fd_lists_modified) {
            UTL_LOG(CL_LOG_ACTION, 4, "fd lists were modified while in a handler, exiting early\n");
            return;
        }
    }
}

// After EBADF: finds the closed descriptor and tells its owner (select_lock
// held).  The descriptor is tested alone; select() itself cannot say which
// one of the set was bad.
void notify_error()
{
    fd_record bad{NULL, -1, NULL};
    for (const fd_list *list : {&fd_read_list, &fd_write_list}) {
        for (const fd_record &r : *list) {
            if (fcntl(r.fd, F_GETFD) == -1 && errno == EBADF) {
                bad = r;
                break;
            }
        }
        if (bad.user)
            break;
    }
    UTL_ASSERT(NULL != bad.user);
    if (!bad.user->handle_error_func) {
        UTL_LOG(CL_LOG_ACTION, 0, "No error function specified by owner of fd %d that had an error.\n", bad.fd);
        return;
    }
    UTL_LOG(CL_LOG_ACTION, 4, "Calling handle_error function\n");
    hm_thread_mutex_unlock(&select_lock);
    bad.user->handle_error_func(bad.fd, bad.data);
    hm_thread_mutex_lock(&select_lock);
    if (fd_lists_modified)
        UTL_LOG(CL_LOG_ACTION, 4, "fd lists were modified, we should restart select loop\n");
}

void clear_pre_select_functions()
{
    for (cl_select_pre_select_record *r : pre_select_functions)
        delete r;
    pre_select_functions.clear();
}

// Builds a set from a list; returns the highest descriptor.
int build_set(const fd_list &list, fd_set *set)
{
    FD_ZERO(set);
    int top = -1;
    for (const fd_record &r : list) {
        FD_SET(r.fd, set);
        top = std::max(top, r.fd);
    }
    return top;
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
        if (events || !keep_running)
            timeout = &zero;
        else if (timer_pending)
            timeout = &wait;

        fd_set rd, wr;
        int top = std::max(build_set(fd_read_list, &rd), build_set(fd_write_list, &wr));
        fd_lists_modified = false;
        UTL_LOG(CL_LOG_ACTION, 5, "Entering select with timer_pending %d & timeout %ld : %ld\n", timer_pending ? 1 : 0,
                (long)cl_select_timeout.tv_sec, (long)cl_select_timeout.tv_usec);

        cl_select_pre_select();
        errno = 0;
        int n = select(top + 1, &rd, &wr, NULL, timeout);
        int err = errno;
        cl_select_post_select();
        UTL_LOG(CL_LOG_ACTION, 5, "Select returned\n");

        if (n != -1) {
            if (!fd_lists_modified)
                notify(fd_read_list, &rd, false);
            if (!fd_lists_modified)
                notify(fd_write_list, &wr, true);
        } else if (err == EBADF) {
            UTL_LOG(CL_LOG_ACTION, 2, "Select returned error (EBADF)\n");
            if (!fd_lists_modified)
                notify_error();
        } else if (err == EINTR) {
            UTL_LOG(CL_LOG_ACTION, 5, "Select returned error (EINTR)\n");
        } else {
            UTL_LOG(CL_LOG_INTERNAL_ERROR, 0, "Call to select failed with errno %d (%s).\n", err, strerror(err));
            UTL_FATAL("select is broken");
        }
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
