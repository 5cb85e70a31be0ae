// The select loop: the single main loop of every daemon.
//
// Each turn it runs a flagged SIGHUP handler, delivers queued events
// (cl_event.h), lets the timer service pop due timers and say how long the
// loop may sleep (cl_timer.h), runs the pre-select functions, waits for the
// registered read and write descriptors to become ready and calls the
// handlers of those that did.  Modules register as named descriptor users
// with read, write and error functions and add and drop descriptors under
// those names, from any thread; such a change wakes the loop and ends the
// handler calls of the turn in progress (the next turn reports
// still-ready descriptors again).  Another thread wakes the loop through a
// pipe; a signal handler may too, with cl_select_signal_wakeup().
//
// The wait is epoll's: a turn costs what its ready descriptors cost, however
// many idle ones are registered, and any descriptor number is accepted.
// A descriptor closed without being dropped is found within about a second
// and its owner's error function is called (as select's EBADF did); a
// regular file counts as always ready.  Misuse (unknown or duplicate user,
// duplicate descriptor) is an assertion; dropping an unknown descriptor is
// a fatal stop.
#pragma once

#include <sys/time.h>

struct cl_chain;
struct cl_chain_link;

// Handlers of a descriptor user: (descriptor, the data given when adding it).
typedef void (*cl_select_fd_func)(int fd, void *data);
// Timer check: returns non-zero when a timer is pending, having written the
// time until it into *timeout.
typedef int (*cl_select_timer_check_func)(struct timeval *timeout);
typedef void (*cl_select_void_func)(void);

struct cl_select_pre_select_record;

// Register a named user (name kept by pointer, must be new).  Descriptors of a
// high-priority user go to the front of the lists and are served first.
// write_func and error_func may be NULL.  Return 0.
int cl_select_add_fd_user(const char *name, cl_select_fd_func read_func, cl_select_fd_func write_func,
                          cl_select_fd_func error_func);
int cl_select_add_high_priority_fd_user(const char *name, cl_select_fd_func read_func,
                                        cl_select_fd_func write_func, cl_select_fd_func error_func);
// Removes a user; descriptors it still has are dropped with it.
void cl_select_drop_fd_user(const char *name);
// A function called on the loop's thread (without the loop's own lock)
// when a run of the user's handler calls in one turn ends: before a handler
// of another user is called, and after the last handler call of the
// reading or the writing step of a turn, also one that ends the turn's
// calls early. A user whose handlers all take one lock may keep it between
// the calls of a run and give it up here. NULL: none (the default).
void cl_select_set_fd_user_run_end_func(const char *name, cl_select_void_func func);

// Add a descriptor for a user (at most once per list, whoever owns it).
// 0, or -1 with errno EBADF for a negative one (logged, nothing
// registered).
int cl_select_add_read_fd(const char *user, int fd, void *data);
int cl_select_add_write_fd(const char *user, int fd, void *data);
// Drop a descriptor of a user; an unknown one is a fatal stop.
void cl_select_drop_read_fd(const char *user, int fd);
void cl_select_drop_write_fd(const char *user, int fd);
void cl_select_drop_all_fds_for_user(const char *user);

// The owner of a read descriptor holds input it has already taken out of
// the descriptor (read ahead) and left for later: the kernel will not
// report the descriptor readable for it, so the loop does. The next turn
// does not wait and calls the descriptor's read handler as if it were
// readable (once, in its usual order among the ready ones); the mark is
// used up by that call, and a handler that leaves input again marks again.
// A mark stays until that call happens, also over turns whose handler
// calls end early, and goes with the descriptor when it is dropped.
// Nothing for a descriptor the user has no read record of.
void cl_select_mark_read_ready(const char *user, int fd);

// Makes a loop waiting in select run another turn; nothing when called on
// the loop's own thread.
void cl_select_wakeup(void);
// One byte to the wake-up pipe, no lock: the only wake-up for signal handlers.
void cl_select_signal_wakeup(void);
// Makes the wake-up pipe for a single-threaded program whose signal handlers
// call cl_select_signal_wakeup().
void cl_select_signal_init(void);
// Threaded program: the loop leaves the signal mask alone; makes the pipe.
void cl_select_init_threadedness(void);
// Runs cl_select_loop on a new thread of maximum real-time priority.
void cl_select_create_thread(void);

// The loop; returns after the turn in which cl_select_stop() was called.
void cl_select_loop(void);
// Ends the loop (chain and link are not used; pass NULL from other code) and
// frees the pre-select functions.
void cl_select_stop(cl_chain *chain, cl_chain_link *link);
// cl_select_stop, then completes the link: the last link of a shutdown chain.
void cl_select_shutdown(cl_chain *chain, cl_chain_link *link);

// Installs (NULL: removes) the timer check.
void cl_select_set_timer_check_func(cl_select_timer_check_func func);
void cl_select_set_timeout(long seconds, long microseconds);
// Whether the loop delivers events (default yes).
void cl_select_set_manage_events(int flag);
// Async-signal-safe: flags a SIGHUP for the loop to handle on its thread.
void cl_select_set_sighup_received(void);
void cl_select_install_sighup_handler(cl_select_void_func func);
// Appends a function called before every select, with the loop's lock held
// (so it must not add or drop descriptors).  There is no removal.
cl_select_pre_select_record *cl_select_add_pre_select_function(cl_select_void_func func);
// While the loop runs, asserts the caller is on the loop's thread.
void cl_select_assert_loop_thread(void);
// Whether the loop runs and the caller is its thread.
bool cl_select_on_loop_thread(void);
// Around select: release/take the loop's lock and, unless threaded,
// unblock/block the daemon signal set.
void cl_select_pre_select(void);
void cl_select_post_select(void);
