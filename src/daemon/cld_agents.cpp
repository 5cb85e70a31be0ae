// Links of the agent daemons hxgresd, hxdrilld and hxreservd: each is
// started by hxcored on an assistant-daemon channel during the start chain,
// sent one map at a time, restarted when its channel is lost (hxreservd:
// hxcored ends instead), and stopped during the shutdown chain.
//
// Restarts keep the limit of every program the cluster restarts
// (utils/core/hm_restart_limit.h): an agent that ends more often than that
// while its start waits fails the start (status 1); once started, its
// restarts are suspended for a while and then taken up again.
//
// Every node runs the three. A test that must do without one names it in
// the platform variable HXCORED_TEST_AGENTS_OFF (a list such as
// "hxgresd,hxdrilld"; unset by default): its start and shutdown links then
// log that it is left out and complete. A missing or non-executable
// program is a start failure (status 1).
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_restart_limit.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

enum agent_kind { GRES, DRILL, RESERV };

struct agent_link {
    const char *name;
    const char *path_var;
    const char *stop_log;
    const char *reap_what;
    agent_kind kind;
    cl_event_handler handler;
    char path[PLATFORM_VAR_BUF_SIZE];
    int fd;
    cl_event_queue *queue;
    cl_chain *start_chain;
    cl_chain_link *start_link;
    cl_chain *stop_chain;
    cl_chain_link *stop_link;
    std::deque<yo *> pending; // head: the map in flight
    pid_t old_pid;
    int retries;
    std::string timer;
    std::string suspend_timer;
    hm_restart_limit restarts;
};

uint32_t restart_suspend_s = HM_RESTART_SUSPEND_S;

void gres_handler(cl_event *e);
void drill_handler(cl_event *e);
void reserv_handler(cl_event *e);

agent_link agents[3] = {
    {"hxgresd", "$HMLBIN/hxgresd", "Shutting down generic resource daemon.\n", "Generic resource assistant daemon",
     GRES, gres_handler, "", -1, nullptr, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, "WAITPID_RETRY hxgresd", "hxgresd-Restart-Suspend", {}},
    {"hxdrilld", "$HMLBIN/hxdrilld", "Shutting down DR Rehearsal assistant daemon.\n", "DR Rehearsal assistant daemon",
     DRILL, drill_handler, "", -1, nullptr, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, "WAITPID_RETRY hxdrilld", "hxdrilld-Restart-Suspend", {}},
    {"hxreservd", "$HMLBIN/hxreservd", "Shutting down Persistent Reservation assistant daemon.\n",
     "Persistent Reservation assistant daemon", RESERV, reserv_handler, "", -1, nullptr, nullptr, nullptr, nullptr,
     nullptr, {}, 0, 0, "WAITPID_RETRY hxreservd", "hxreservd-Restart-Suspend", {}},
};

bool left_out(const char *name)
{
    const char *v = get_platform_var("HXCORED_TEST_AGENTS_OFF");
    if (v == nullptr)
        return false;
    std::string list = std::string(",") + v + ",";
    for (char &c : list)
        if (c == ' ')
            c = ',';
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// A link with nothing to do: the agent is left out, or (at shutdown) not
// running.
void skip_link(const agent_link &a, cl_chain *chain, cl_chain_link *link)
{
    UTL(CL_LOG_ACTION, 1, "The agent %s %s; link skipped\n", a.name,
        left_out(a.name) ? "is left out (HXCORED_TEST_AGENTS_OFF)" : "is not running");
    cl_chain_link_done(chain, link);
}

yo *op_map(const char *op)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    return m;
}

const char *op_of(yo *m)
{
    const char *op = m != nullptr ? yo_get_string(m, "op") : nullptr;
    return op != nullptr ? op : "";
}

void send_head(agent_link &a)
{
    if (!a.pending.empty() && a.fd >= 0)
        cl_utd2_send(a.fd, a.pending.front(), nullptr);
}

// One map at a time: sent now only when nothing is in flight.
void send_yo(agent_link &a, yo *map)
{
    a.pending.push_back(map);
    if (a.pending.size() == 1)
        send_head(a);
}

void drop_head(agent_link &a)
{
    if (a.pending.empty())
        return;
    yo *m = a.pending.front();
    a.pending.pop_front();
    yo_delete(&m);
    send_head(a);
}

void clear_pending(agent_link &a)
{
    for (yo *m : a.pending)
        yo_delete(&m);
    a.pending.clear();
}

bool start_daemon(agent_link &a)
{
    char *argv[] = {a.path, nullptr};
    a.fd = cl_utd2_start(a.path, argv, a.queue, nullptr);
    return a.fd >= 0;
}

void reap(agent_link &a);

void reap_pop(const char *, void *data) { reap(*static_cast<agent_link *>(data)); }

void reap(agent_link &a)
{
    if (a.old_pid <= 0)
        return;
    pid_t r = waitpid(a.old_pid, nullptr, WNOHANG);
    if (r == a.old_pid || (r < 0 && errno == ECHILD)) {
        UTL(CL_LOG_ACTION, 0, r == a.old_pid ? "Pid %d exited\n" : "Pid %d did not exist\n", (int)a.old_pid);
        a.old_pid = 0;
        a.retries = 0;
        return;
    }
    if (r < 0) {
        a.old_pid = 0;
        a.retries = 0;
        return;
    }
    if (a.retries >= 10) {
        UTL(CL_LOG_ACTION, 0, "Failed to reap the previous %s's pid %d after %d retries.\n", a.name, (int)a.old_pid,
            10);
        a.old_pid = 0;
        a.retries = 0;
        return;
    }
    a.retries++;
    UTL(CL_LOG_ACTION, 3, "Retry waitpid on %s pid %d after %u secs.\n", a.reap_what, (int)a.old_pid, 5u);
    cl_timer2_start_secs(a.timer.c_str(), 5, reap_pop, &a);
}

// Closes the channel of an agent that is done or gone and ends the waiting
// shutdown link.
void finish_shutdown(agent_link &a, cl_event *e)
{
    UTL(CL_LOG_ACTION, 1, "%s", a.stop_log);
    if (a.fd >= 0) {
        cl_utd2_close(a.fd, 0, 0, nullptr);
        close(a.fd);
        a.fd = -1;
    }
    clear_pending(a);
    cl_delete_event(e);
    if (a.queue != nullptr)
        cl_delete_event_queue(a.queue);
    a.queue = nullptr;
    cld_complete_link(a.stop_chain, a.stop_link);
}

uint64_t now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec);
}

// Starts the agent again after its restarts were suspended.
void resume_pop(const char *, void *data)
{
    agent_link &a = *static_cast<agent_link *>(data);
    if (a.fd >= 0 || a.queue == nullptr || a.stop_chain != nullptr)
        return;
    if (!start_daemon(a)) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to restart %s\n", a.name);
        cld_exit(1);
    }
    UTL(CL_LOG_ACTION, 0, "Restarts of %s resumed; %s started again.\n", a.name, a.name);
    if (a.kind == GRES) {
        a.pending.push_back(op_map("repopulate_status"));
        UTL(CL_LOG_ACTION, 1, "Re-populating the status of generic resources.\n");
    }
    send_head(a);
}

// The agent has used up its restarts: a start waiting for it fails; a
// running agent stays down until the suspension ends.
void give_up(agent_link &a)
{
    clear_pending(a);
    if (a.start_chain != nullptr) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0,
            "%s ended more than %d times within %d seconds while starting; not restarting it, the start "
            "fails.\n",
            a.name, HM_RESTART_BURST, HM_RESTART_WINDOW_S);
        cl_chain *chain = a.start_chain;
        cl_chain_link *link = a.start_link;
        a.start_chain = nullptr;
        a.start_link = nullptr;
        cl_chain_terminate(chain, link, 1);
        return;
    }
    UTL(CL_LOG_EXTERNAL_ERROR, 0,
        "%s ended more than %d times within %d seconds; its restarts are suspended for %u seconds.\n", a.name,
        HM_RESTART_BURST, HM_RESTART_WINDOW_S, restart_suspend_s);
    cl_timer2_start_secs(a.suspend_timer.c_str(), restart_suspend_s, resume_pop, &a);
}

void channel_lost(agent_link &a, cl_event *e)
{
    pid_t dead = cl_utd2_get_pid(a.fd);
    if (a.stop_chain != nullptr) {
        // Lost while its shutdown acknowledgement was awaited: it is gone,
        // which is what the shutdown asked for.
        if (dead > 0)
            waitpid(dead, nullptr, WNOHANG);
        finish_shutdown(a, e);
        return;
    }
    if (a.kind == RESERV) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "%s exited; the cluster daemon cannot run without it.\n", a.name);
        cld_exit(1);
    }
    cl_utd2_close(a.fd, 0, 1, nullptr);
    close(a.fd);
    a.fd = -1;
    // A previous one still unreaped is most likely gone by now: its pid is
    // not forgotten unasked.
    if (a.old_pid > 0 && a.old_pid != dead)
        waitpid(a.old_pid, nullptr, WNOHANG);
    a.old_pid = dead;
    a.retries = 0;
    // The map in flight went with the old daemon.
    bool was_init = !a.pending.empty() && strcmp(op_of(a.pending.front()), "init") == 0;
    if (!a.pending.empty()) {
        yo *m = a.pending.front();
        a.pending.pop_front();
        yo_delete(&m);
    }
    if (!hm_restart_allowed(&a.restarts, now_s())) {
        reap(a);
        give_up(a);
        cl_delete_event(e);
        return;
    }
    if (!start_daemon(a)) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to restart %s\n", a.name);
        cl_delete_event(e);
        cld_exit(1);
    }
    UTL(CL_LOG_ACTION, 0, "WARNING: %s was killed by an external process, restarting %s...\n", a.name, a.name);
    reap(a);
    // A start still waiting for its answer asks the new daemon again.
    if (was_init || a.start_chain != nullptr)
        a.pending.push_front(op_map("init"));
    if (a.kind == GRES) {
        a.pending.push_back(op_map("repopulate_status"));
        UTL(CL_LOG_ACTION, 1, "Re-populating the status of generic resources.\n");
    }
    send_head(a);
    cl_delete_event(e);
}

void message(agent_link &a, cl_event *e)
{
    yo *m = static_cast<yo *>(cl_get_event(e));
    std::string op = op_of(m);
    if (a.kind == RESERV)
        UTL(CL_LOG_EVENT, 2, "Recieved a CL_UTD_MSG_EVENT event \n");
    const char *head = a.pending.empty() ? "" : op_of(a.pending.front());
    if (op == "init_ack" && a.kind != RESERV) {
        if (a.start_chain == nullptr || strcmp(head, "init") != 0) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unexpected %s from %s; dropped\n", op.c_str(), a.name);
            cl_delete_event(e);
            return;
        }
        cl_delete_event(e);
        drop_head(a);
        cld_complete_link(a.start_chain, a.start_link);
        return;
    }
    if ((op == "shutdown_ack" && a.kind != RESERV) || (op == "hxreservd_shutdown_ack" && a.kind == RESERV)) {
        if (a.stop_chain == nullptr) {
            UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unexpected %s from %s; dropped\n", op.c_str(), a.name);
            cl_delete_event(e);
            return;
        }
        finish_shutdown(a, e);
        return;
    }
    if (op == "repopulate_ack" && a.kind == GRES) {
        UTL(CL_LOG_ACTION, 1, "Repopulated the status of all generic resources.\n");
        cl_delete_event(e);
        if (strcmp(head, "repopulate_status") == 0)
            drop_head(a);
        return;
    }
    UTL(CL_LOG_EXTERNAL_ERROR, 1, "Unknown op \"%s\" from %s; dropped\n", op.c_str(), a.name);
    cl_delete_event(e);
}

void handle(agent_link &a, cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_UTD_MSG_EVENT:
        message(a, e);
        break;
    case CL_UTD_STATUS_EVENT:
        channel_lost(a, e);
        break;
    default:
        CL_CABORT(CL_MOD_UTL, "Unknown event\n");
    }
}

void gres_handler(cl_event *e) { handle(agents[GRES], e); }
void drill_handler(cl_event *e) { handle(agents[DRILL], e); }
void reserv_handler(cl_event *e) { handle(agents[RESERV], e); }

void agent_start(agent_link &a, cl_chain *chain, cl_chain_link *link)
{
    if (left_out(a.name)) {
        skip_link(a, chain, link);
        return;
    }
    if (a.start_chain != nullptr)
        CL_CABORT(CL_MOD_UTL, "Agent start requested twice");
    clear_pending(a);
    if (expand_platform_vars(a.path_var, a.path, sizeof a.path) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to find the program of %s\n", a.name);
        cl_chain_terminate(chain, link, 1);
        return;
    }
    if (a.queue == nullptr)
        a.queue = cl_create_event_queue(a.name, a.handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (!start_daemon(a)) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start %s\n", a.name);
        cl_chain_terminate(chain, link, 1);
        return;
    }
    if (a.kind == RESERV) {
        cl_chain_link_done(chain, link);
        return;
    }
    a.start_chain = chain;
    a.start_link = link;
    send_yo(a, op_map("init"));
}

void agent_shutdown(agent_link &a, cl_chain *chain, cl_chain_link *link, void *data)
{
    cl_timer2_stop(a.suspend_timer.c_str());
    hm_restart_limit_reset(&a.restarts);
    if (a.fd < 0 || a.queue == nullptr) {
        skip_link(a, chain, link);
        return;
    }
    if (a.stop_chain != nullptr)
        CL_CABORT(CL_MOD_UTL, "Agent shutdown requested twice");
    a.stop_chain = chain;
    a.stop_link = link;
    const cld_shutdown_flags *f = static_cast<const cld_shutdown_flags *>(data);
    bool detach = a.kind == GRES && f != nullptr && f->detach == 1;
    if (a.kind == GRES)
        UTL(CL_LOG_ACTION, 1,
            detach ? "Sending detach shutdown  request to hxgresd.\n" : "Sending shutdown request to hxgresd.\n");
    else
        UTL(CL_LOG_ACTION, 1, "Sending shutdown request to %s\n", a.name);
    yo *m = op_map(detach ? "detached_shutdown" : "shutdown");
    if (a.kind == RESERV) {
        cl_utd2_send(a.fd, m, nullptr);
        yo_delete(&m);
    } else {
        send_yo(a, m);
    }
}

} // namespace

void hxgresd_start(cl_chain *c, cl_chain_link *l, void *) { agent_start(agents[GRES], c, l); }
void hxdrilld_start(cl_chain *c, cl_chain_link *l, void *) { agent_start(agents[DRILL], c, l); }
void hxreservd_start(cl_chain *c, cl_chain_link *l, void *) { agent_start(agents[RESERV], c, l); }
void hxgresd_shutdown(cl_chain *c, cl_chain_link *l, void *d) { agent_shutdown(agents[GRES], c, l, d); }
void hxdrilld_shutdown(cl_chain *c, cl_chain_link *l, void *d) { agent_shutdown(agents[DRILL], c, l, d); }
void hxreservd_shutdown(cl_chain *c, cl_chain_link *l, void *d) { agent_shutdown(agents[RESERV], c, l, d); }

void repopulate_status_hxgresd(void)
{
    agent_link &a = agents[GRES];
    if (a.fd < 0)
        return;
    UTL(CL_LOG_ACTION, 1, "Re-populating the status of generic resources.\n");
    send_yo(a, op_map("repopulate_status"));
}

void cld_agents_set_restart_suspend_for_test(uint32_t secs)
{
    restart_suspend_s = secs != 0 ? secs : HM_RESTART_SUSPEND_S;
}

void cld_agents_reset(void)
{
    restart_suspend_s = HM_RESTART_SUSPEND_S;
    for (auto &a : agents) {
        if (a.fd >= 0) {
            cl_utd2_close(a.fd, 1, 0, nullptr);
            close(a.fd);
        }
        a.fd = -1;
        clear_pending(a);
        if (a.queue != nullptr)
            cl_delete_event_queue(a.queue);
        a.queue = nullptr;
        a.start_chain = a.stop_chain = nullptr;
        a.start_link = a.stop_link = nullptr;
        cl_timer2_stop(a.timer.c_str());
        cl_timer2_stop(a.suspend_timer.c_str());
        hm_restart_limit_reset(&a.restarts);
        a.old_pid = 0;
        a.retries = 0;
    }
}
