// Detaching and taking back: "detached_shutdown" writes the service list
// to $HMRUN/.hxprocd.detached_services and leaves the processes running;
// the next start reads the file back, recognises each process by its pid
// and its start time, and watches the ones that still run by polling
// every 3 s (they are no children of the new daemon).
//
// The file is outside input to the next start: a file that does not
// parse is set aside as "<file>.bad"; an entry without a name, a process
// id or a usable status type is skipped; no process id below 2 is ever
// signalled or waited for.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "servsen/hxprocd_private.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hxp_d {

namespace {

const char *const kFirstPoll = "service_polling_timer";
const char *const kNextPoll = "reattached_service_polling";

// Whether a polled process has ended: gone, or its pid now belongs to
// another process.
bool polled_ended(yo *e)
{
    pid_t pid = pid_of(e);
    if (pid < 2 || (env().kill(pid, 0) != 0 && errno == ESRCH) || hxprocd_process_gone(pid))
        return true;
    std::string now;
    const char *stored = text(e, "service_start_time");
    return stored != nullptr && env().start_time(pid, &now) == 0 && now != stored;
}

void poll_pop(const char *, void *)
{
    SRV(CL_LOG_ACTION, 4, "Reattach service polling timer popped\n");
    std::vector<yo *> entries;
    for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next)
        entries.push_back(static_cast<yo *>(el->data));
    bool any = false;
    for (yo *e : entries) {
        if (!listed(e) || num(e, "poll") != 1)
            continue;
        any = true;
        SRV(CL_LOG_ACTION, 4, "Checking service %s\n", name_of(e));
        SRV(CL_LOG_ACTION, 4, "Polling reattached service %s pid %d\n", name_of(e), int(pid_of(e)));
        if (polled_ended(e))
            handle_exit(pid_of(e), e, 0);
    }
    if (any) {
        cl_timer2_start(kNextPoll, HXPROCD_POLL_USEC, poll_pop, nullptr);
    } else {
        st.polling = false;
        SRV(CL_LOG_ACTION, 3, "No reattached services. Stop polling timer.\n");
    }
}

std::string detach_path()
{
    char buf[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(HXPROCD_DETACH_FILE, buf, sizeof buf) != 0)
        return "";
    return buf;
}

// The usable part of an entry of the file, or a reason it is not.
const char *unusable(yo *e)
{
    if (!yo_is_map(e))
        return "not a map";
    const char *name = text(e, "service_name");
    if (name == nullptr || name[0] == '\0')
        return "no service name";
    if (!has(e, "pid"))
        return "no process id";
    long type = num(e, "sdb_type");
    if (type < 1 || type > 26)
        return "no usable status type";
    if (hxprocd_find_service(name) != nullptr)
        return "a second entry of that name";
    return nullptr;
}

void take_back_one(yo *e)
{
    const char *name = name_of(e);
    pid_t pid = pid_of(e);
    SRV(CL_LOG_ACTION, 1, "Reattaching service %s, pid %d\n", name, int(pid));
    yo_list_append(st.services, e);
    if (!has(e, "poll") || num(e, "poll") == 0)
        set_text(e, "poll", "1");
    // Requests in flight when the old daemon went are not answered.
    remove_key(e, "halt_reply_fd");
    if (pid < 2 || (env().kill(pid, 0) != 0 && errno == ESRCH) || hxprocd_process_gone(pid)) {
        SRV(CL_LOG_ACTION, 1, "Service %s exited while detached\n", name);
        set_num(e, "sdb_status", HXPROCD_UP);
        publish(e, true);
        return;
    }
    if (hxprocd_same_process(pid, text(e, "service_start_time"), name, nullptr)) {
        set_num(e, "sdb_status", HXPROCD_UP);
        publish(e, true);
        return;
    }
    SRV(CL_LOG_ACTION, 1, "Pid %d has been re-used by a different process and will not be monitored.\n", int(pid));
    set_text(e, "poll", "0");
    long c = num(e, "restart_count"), limit = num(e, "restart_limit");
    if (c < limit || limit < 0) {
        set_num(e, "sdb_status", HXPROCD_UP);
        publish(e, true);
        int rc = start_process(e);
        if (rc == 0) {
            SRV(CL_LOG_ACTION, 0, "Automatically restarted service %s after failure. Restart count is %d \n", name,
                int(c + 1));
            set_text(e, "exit_value", "0");
            publish(e, false);
            return;
        }
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to restart service %s (%s).\n", name, strerror(rc));
    }
    // At its limit (or past it, which only a damaged file can hold): the
    // pid is another process's, so the entry goes with status 1.
    yo_list_remove(st.services, e);
    set_num(e, "sdb_status", HXPROCD_DOWN);
    publish(e, true);
    yo_delete(&e);
}

} // namespace

void start_polling(void)
{
    st.polling = true;
    cl_timer2_start(kFirstPoll, HXPROCD_POLL_USEC, poll_pop, nullptr);
}

void write_detach_file(void)
{
    if (yo_list_size(st.services) == 0)
        return;
    for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next) {
        yo *e = static_cast<yo *>(el->data);
        set_num(e, "sdb_status", HXPROCD_DETACHED);
        publish(e, false);
    }
    std::string path = detach_path();
    SRV(CL_LOG_ACTION, 3, "Writing to detached service file: %s\n", path.c_str());
    int lock = hxprocd_lock_detach_file(nullptr);
    int rc = yo_write_to_file(HXPROCD_DETACH_FILE, st.services);
    if (lock >= 0)
        close(lock);
    if (rc != 0) {
        int err = errno;
        for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next)
            SRV(CL_LOG_EXTERNAL_ERROR, 0,
                "Service %s keeps running but cannot be taken back: the detach file %s was not written (%s).\n",
                name_of(static_cast<yo *>(el->data)), path.c_str(), strerror(err));
    }
    yo_delete(&st.services);
    st.services = yo_list_create();
}

} // namespace hxp_d

void hxprocd_take_back(void)
{
    using namespace hxp_d;
    std::string path = detach_path();
    // A clean-up tool sweeping the file meanwhile finishes first.
    int lock = hxprocd_lock_detach_file(nullptr);
    struct unlock_at_end {
        int fd;
        ~unlock_at_end()
        {
            if (fd >= 0)
                close(fd);
        }
    } unlock{lock};
    yo *file = nullptr;
    int rc = yo_read_file(HXPROCD_DETACH_FILE, &file);
    if (rc == 0 && file == nullptr) {
        SRV(CL_LOG_ACTION, 2, "No detached_services file found. Assuming no detached services.\n");
        return;
    }
    if (rc != 0 || !yo_is_list(file)) {
        std::string bad = path + ".bad";
        SRV(CL_LOG_EXTERNAL_ERROR, 0,
            "The detached services file %s cannot be read; it is set aside as %s and no service is taken back.\n",
            path.c_str(), bad.c_str());
        if (rename(path.c_str(), bad.c_str()) != 0)
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to rename %s: %s\n", path.c_str(), strerror(errno));
        yo_delete(&file);
        return;
    }
    std::vector<yo *> entries;
    for (cl_list2_element *el = yo_get_list(file)->first; el != nullptr; el = el->next)
        entries.push_back(static_cast<yo *>(el->data));
    for (yo *e : entries) {
        if (const char *why = unusable(e)) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Skipping an entry of the detached services file: %s.\n", why);
            continue;
        }
        yo_list_remove(file, e);
        take_back_one(e);
    }
    yo_delete(&file);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s: %s\n", path.c_str(), strerror(errno));
    start_polling();
}
