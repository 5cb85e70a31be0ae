// Service requests (from hxcored on the channel and from clients on the
// root socket): dispatch, run, halt and its checks, reset, maintenance,
// and the replies.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_lookup.h"
#include "lcomm/sdbapi_msg.h"
#include "servsen/hxprocd_private.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hxp_d {

namespace {

// Keys of a service entry that only the daemon sets: a run request that
// carries them has them taken out, so no request can fake a halt under
// way, a process or a count.
const char *const kDaemonKeys[] = {"pid",         "service_start_time", "poll",          "restart_count",
                                   "sdb_status",  "exit_value",         "exit_status",   "maintenance",
                                   "halt_reply_fd", "halt_signal_sent", "service_id"};

// Status types the status database holds (1-26).
constexpr long kTypeMin = 1, kTypeMax = 26;

bool process_ended(yo *e, int *status)
{
    pid_t pid = pid_of(e);
    if (pid <= 0)
        return false;
    if (num(e, "sdb_status") == HXPROCD_DOWN) {
        // Kept down in maintenance: its process was collected already, and
        // its pid may belong to another process by now.
        *status = int(num(e, "exit_value"));
        return true;
    }
    if (num(e, "poll") == 1) {
        // Not our child: waitpid cannot tell; the process itself can.
        *status = 0;
        return env().kill(pid, 0) != 0 && errno == ESRCH;
    }
    return wait_nohang(pid, status);
}

void halt_pop(const char *name, void *)
{
    std::string n(name);
    std::string suffix = "-Halt";
    if (n.size() <= suffix.size())
        return;
    if (yo *e = hxprocd_find_service(n.substr(0, n.size() - suffix.size()).c_str()))
        halt_check(e);
}

void start_halt_timer(yo *e, uint32_t seconds)
{
    cl_timer2_start_secs(halt_timer(name_of(e)).c_str(), seconds, halt_pop, nullptr);
}

// Whether the map can be written as yo text (the detach file and every
// reply must be).
bool writable(yo *m)
{
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    hm_free(t);
    return t != nullptr;
}

int run(yo *r)
{
    const char *name = name_of(r);
    for (const char *k : kDaemonKeys)
        remove_key(r, k);
    if (hxprocd_find_service(name) != nullptr) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start service %s (it is already active)\n", name);
        return EEXIST;
    }
    long type = num(r, "sdb_type");
    if (type == 0)
        return EINVAL;
    if (type < kTypeMin || type > kTypeMax || name[0] == '\0' || strlen(name) > SDBAPI_NAME_MAX ||
        !writable(r)) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Refusing the run of service %s: status type %d or name not usable.\n", name,
            int(type));
        return EINVAL;
    }
    if (type == 2) {
        pkg *p = nullptr;
        cf_p_service *s = configured_service(name, &p, true);
        if (s == nullptr)
            return ENOENT;
        set_unsigned(r, "service_id", ntohl(s->service.service_id));
        set_unsigned(r, "package_id", ntohl(p->pkg.pkg_id));
        SRV(CL_LOG_ACTION, 3, "service id is %d, package_id is %d\n", int(ntohl(s->service.service_id)),
            int(ntohl(p->pkg.pkg_id)));
        set_text(r, "package_name", p->pkg.pkg_name);
    } else if (type == 25) {
        const char *pname = text(r, "package_name");
        cl *c = env().current_cluster();
        if (c == nullptr) {
            SRV(CL_LOG_ACTION, 0, "Cluster Daemon appears to have exited.  Exiting as well.\n");
            env().exit(1);
            return EINVAL;
        }
        if (pname == nullptr)
            return EINVAL;
        pkg *p = cf_lookup_package_by_name(c, pname);
        if (p == nullptr) {
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Can not find package: %s for PR service\n", pname);
            return ENOENT;
        }
        SRV(CL_LOG_ACTION, 3, "Run PR service: %s, for package: %s\n", name, pname);
        set_text(r, "service_id", "0");
        set_unsigned(r, "package_id", ntohl(p->pkg.pkg_id));
    } else if (type == 19) {
        set_text(r, "service_id", "0");
        if (!has(r, "package_id"))
            set_text(r, "package_id", "0");
    } else {
        set_text(r, "service_id", "0");
        set_text(r, "package_id", "0");
    }
    int rc = start_process(r);
    if (rc != 0)
        return rc;
    set_num(r, "sdb_status", HXPROCD_UP);
    set_text(r, "exit_value", "0");
    set_text(r, "exit_status", "0");
    set_text(r, "restart_count", "0");
    set_text(r, "maintenance", "0");
    publish(r, true);
    yo_list_append(st.services, r);
    return 0;
}

void halt(yo *r, int reply_fd)
{
    std::string name = name_of(r);
    yo *e = hxprocd_find_service(name.c_str());
    if (e == nullptr) {
        SRV(CL_LOG_ACTION, 1, "Service %s is not running.\n", name.c_str());
        reply(reply_fd, ENOENT, "halt", name.c_str());
        return;
    }
    if (has(e, "halt_reply_fd")) {
        SRV(CL_LOG_ACTION, 1, "Service %s is already in the process of halting.\n", name.c_str());
        reply(reply_fd, ECHILD, "halt", name.c_str());
        return;
    }
    set_num(e, "halt_reply_fd", reply_fd);
    pid_t pid = pid_of(e);
    pkg *p = nullptr;
    cf_p_service *s = configured_service(name.c_str(), &p, true);
    uint32_t timeout = s != nullptr ? ntohl(s->service.halt_timeout) : HXPROCD_DEFAULT_HALT_TIMEOUT_S;
    if (pid == -1) {
        cl_timer2_stop(suspend_timer(name.c_str()).c_str());
        reply(reply_fd, 0, "halt", name.c_str());
        remove_service(e);
        return;
    }
    SRV(CL_LOG_ACTION, 1, "Halting service %s, pid %d, with halt timeout %d.\n", name.c_str(), int(pid), int(timeout));
    if (num(e, "sdb_status") == HXPROCD_DOWN || signal_group(pid, SIGTERM) == ESRCH)
        timeout = 0;
    set_text(e, "halt_signal_sent", "SIGTERM");
    if (timeout > 0)
        start_halt_timer(e, timeout);
    else
        halt_check(e);
}

int maintenance(yo *r, bool start)
{
    yo *list = yo_map_get(r, "service_list");
    if (list == nullptr || !yo_is_list(list))
        return EINVAL;
    int result = 0;
    for (cl_list2_element *el = yo_get_list(list)->first; el != nullptr; el = el->next) {
        yo *m = static_cast<yo *>(el->data);
        yo *e = hxprocd_find_service(text(m, "service_name"));
        if (e == nullptr) {
            result = ENOENT;
            continue;
        }
        pid_t pid = pid_of(e);
        if (start) {
            set_text(e, "maintenance", "1");
            const char *halt_it = text(m, "service_halt_on_maintenance");
            if (halt_it == nullptr || strcmp(halt_it, "yes") != 0 || pid <= 0 ||
                num(e, "sdb_status") == HXPROCD_DOWN)
                continue;
            signal_group(pid, SIGTERM);
            set_text(e, "halt_signal_sent", "SIGTERM");
            long t = num(m, "service_halt_timeout");
            if (t > 0)
                start_halt_timer(e, uint32_t(t));
            else
                halt_check(e);
            continue;
        }
        set_text(e, "maintenance", "0");
        int status = 0;
        bool ended = process_ended(e, &status);
        if (!ended)
            continue;
        std::string name = name_of(e);
        int rc = start_process(e);
        if (rc != 0) {
            result = rc;
            SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to restart service %s (%s), while taking the package out of "
                "maintenance.\n", name.c_str(), strerror(rc));
            remove_service(e);
            continue;
        }
        set_num(e, "sdb_status", HXPROCD_UP);
        set_text(e, "exit_value", "0");
        set_text(e, "exit_status", "0");
        long c = num(e, "restart_count");
        if (c > 0)
            set_num(e, "restart_count", c - 1);
        publish(e, false);
    }
    return result;
}

} // namespace

void reply(int reply_fd, int result, const char *op, const char *service_name, yo *service_list)
{
    yo *m = yo_map_create();
    yo_set_int(m, "result", result);
    if (service_list != nullptr)
        yo_map_set(m, "service_list", yo_duplicate(service_list));
    if (service_name != nullptr)
        yo_map_set(m, "service_name", yo_string_create(service_name));
    yo_map_set(m, "op", yo_string_create(op != nullptr ? op : ""));
    SRV(CL_LOG_ACTION, 2, "replying with result = %d\n", result);
    if (reply_fd == HXPROCD_REPLY_HXCORED)
        env().send_hxcored(m);
    else if (reply_fd > 0)
        env().send_client(reply_fd, m);
    else
        SRV(CL_LOG_ACTION, 2, "The client of this %s of service %s has gone; the reply is dropped.\n",
            op != nullptr ? op : "request", service_name != nullptr ? service_name : "");
    yo_delete(&m);
}

void halt_check(yo *e)
{
    std::string name = name_of(e);
    pid_t pid = pid_of(e);
    int status = 0;
    if (pid <= 0)
        return;
    if (process_ended(e, &status)) {
        SRV(CL_LOG_ACTION, 1, "timer_handler: Service %s at pid: %d exited, status: %d\n", name.c_str(), int(pid),
            status);
        handle_exit(pid, e, status);
        return;
    }
    SRV(CL_LOG_ACTION, 1, "waitpid for service %s at pid: %d returned error: %d. status: %d\n", name.c_str(), int(pid),
        0, status);
    const char *sent = text(e, "halt_signal_sent");
    if (!(num(e, "service_flags") & HXPROCD_FLAG_RAW) && (sent == nullptr || strcmp(sent, "SIGKILL") != 0)) {
        signal_group(pid, SIGKILL);
        set_text(e, "halt_signal_sent", "SIGKILL");
        start_halt_timer(e, 1);
        return;
    }
    if (signal_group(pid, 0) != ESRCH) {
        SRV(CL_LOG_ACTION, 0, "Service %s at pid: %d did not terminate.\n", name.c_str(), int(pid));
        if (has(e, "halt_reply_fd")) {
            reply(int(num(e, "halt_reply_fd")), EIO, "halt", name.c_str());
            if (num(e, "poll") != 1)
                st.orphans.insert(pid);
            remove_service(e);
        }
        return;
    }
    SRV(CL_LOG_ACTION, 1, "Service %s at pid: %d terminated. Handling child exit with exit status 0\n", name.c_str(),
        int(pid));
    handle_exit(pid, e, 0);
}

void client_gone(int fd)
{
    if (st.services == nullptr)
        return;
    for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next) {
        yo *e = static_cast<yo *>(el->data);
        if (has(e, "halt_reply_fd") && num(e, "halt_reply_fd") == fd)
            set_num(e, "halt_reply_fd", HXPROCD_REPLY_GONE);
    }
}

} // namespace hxp_d

void hxprocd_request(yo *r, int reply_fd)
{
    using namespace hxp_d;
    if (r == nullptr || !yo_is_map(r)) {
        reply(reply_fd, EINVAL, "", nullptr);
        yo_delete(&r);
        return;
    }
    std::string op = text(r, "op") != nullptr ? text(r, "op") : "";
    const char *n = text(r, "service_name");
    if (n == nullptr) {
        reply(reply_fd, EINVAL, op.c_str(), nullptr);
        yo_delete(&r);
        return;
    }
    std::string name = n;
    if (op == "start_maintenance" || op == "stop_maintenance") {
        int rc = maintenance(r, op == "start_maintenance");
        reply(reply_fd, rc, op.c_str(), name.c_str(), yo_map_get(r, "service_list"));
        yo_delete(&r);
        return;
    }
    if (const char *pkg_name = text(r, "pkg_name"))
        SRV(CL_LOG_ACTION, 0, "Request to %s %s %s\n", text(r, "pkg_op") != nullptr ? text(r, "pkg_op") : "", "package",
            pkg_name);
    else
        SRV(CL_LOG_ACTION, 0, "Request to %s %s %s\n", op.c_str(), "service", name.c_str());
    if (op == "halt") {
        halt(r, reply_fd);
    } else if (op == "run") {
        int rc = run(r);
        reply(reply_fd, rc, op.c_str(), name.c_str());
        if (rc == 0)
            return; // the request is the service entry now
    } else if (op == "reset_restart_count") {
        yo *e = hxprocd_find_service(name.c_str());
        if (e != nullptr) {
            set_text(e, "restart_count", "0");
            publish(e, false);
        }
        reply(reply_fd, e != nullptr ? 0 : ENOENT, op.c_str(), name.c_str());
    } else {
        reply(reply_fd, EINVAL, op.c_str(), name.c_str());
    }
    yo_delete(&r);
}
