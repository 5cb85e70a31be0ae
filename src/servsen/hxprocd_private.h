// What the parts of hxprocd share (see hxprocd.h): the daemon's state,
// the service entry accessors and the calls between its files.
//
// A service entry is a yo map of texts. Entries come from requests and
// from the detach file, so every reader tolerates a missing key or one
// that is no text (missing counts as absent, numbers as 0) and never
// builds a yo path from a name it was given.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <set>
#include <string>

#include "servsen/hxprocd.h"
#include "utils/core/cl_log.h"

struct cf_p_service;
struct pkg;

#define SRV(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_SRV, __VA_ARGS__)

namespace hxp_d {

struct state {
    yo *services = nullptr;       // the service list
    bool done = false;            // the loop should end
    bool channel_registered = false;
    bool polling = false;         // the polling timer runs
    int sigchld_pipe[2] = {-1, -1};
    volatile int child_flag = 0;  // set by the SIGCHLD handler
    uint32_t suspend_s = HXPROCD_SUSPEND_S;
    std::set<pid_t> orphans;      // processes of removed services still running
};
extern state st;

const hxprocd_env &env();

// ---- entry accessors

// The key's text, or null when it is missing or not a text.
const char *text(yo *e, const char *key);
bool has(yo *e, const char *key);
// The key's decimal value (0 when missing or not a number).
long num(yo *e, const char *key);
void set_text(yo *e, const char *key, const char *value);
void set_num(yo *e, const char *key, long value);
void set_unsigned(yo *e, const char *key, uint32_t value);
void remove_key(yo *e, const char *key);
// The name of an entry ("" when it has none, which the run refuses).
const char *name_of(yo *e);
// Whether e is (still) an element of the service list.
bool listed(yo *e);
// The process id of an entry: its "pid", 0 when it has none.
pid_t pid_of(yo *e);

// ---- timers

std::string halt_timer(const char *service);
std::string suspend_timer(const char *service);

// ---- status entries (hxprocd_status.cpp)

// Creates the entry's status entry (create) and sets its value. A failure
// other than "exists" ends the daemon (the cluster daemon has dropped us).
void publish(yo *e, bool create);
// Deletes the status entry (a failure is logged).
void unpublish(yo *e);

// ---- processes (hxprocd_process.cpp)

int start_process(yo *e);
void handle_exit(pid_t pid, yo *e, int status);
// true when pid has ended (*status its wait status, 0 when it is no
// child of this daemon).
bool wait_nohang(pid_t pid, int *status);
// Signals the group of pid (0, ESRCH or an errno).
int signal_group(pid_t pid, int sig);
// Stops its timers, deletes its status entry, takes it out of the list
// and deletes it.
void remove_service(yo *e);
// The service configured under name in the current cluster (or null),
// with its package. Exits the daemon when there is no current cluster and
// need_cluster is set.
cf_p_service *configured_service(const char *name, pkg **owner, bool need_cluster);

// ---- requests (hxprocd_request.cpp)

void reply(int reply_fd, int result, const char *op, const char *service_name, yo *service_list = nullptr);
void halt_check(yo *e);
// A client went: answers owed to it are dropped.
void client_gone(int fd);

// ---- detach (hxprocd_detach.cpp)

void write_detach_file(void);
void start_polling(void);

} // namespace hxp_d
