#include "disklock/hxlockvold.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "disklock/disklock.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

#define DLK(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DLK, __VA_ARGS__)

namespace {

bool initialized;
bool configured;
dl_lock_config current_lock;
int agent_fd = -1;

bool parse_id(const char *text, uint32_t *id)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

struct member_scan {
    dl_lock_config *cfg;
    const char *refusal = nullptr;
};

void load_node_disk_path(yo *entry, member_scan *scan)
{
    if (scan->refusal != nullptr)
        return;
    const char *name = entry != nullptr && yo_is_map(entry) ? yo_get_string(entry, "name") : nullptr;
    if (name == nullptr || *name == '\0') {
        scan->refusal = "a lock disk without a name";
        return;
    }
    if (strlen(name) >= HXLOCKVOLD_PATH_MAX) {
        scan->refusal = "a lock disk name too long";
        return;
    }
    dl_lock_disk d;
    d.name = name;
    if (scan->cfg->method == "lvm") {
        const char *vg = yo_get_string(entry, "vg_name");
        const char *order = yo_get_string(entry, "order");
        uint32_t o = 0;
        if (vg == nullptr || *vg == '\0' || (order != nullptr && (!parse_id(order, &o) || o > INT32_MAX))) {
            scan->refusal = "an lvm lock disk without a volume group or with a bad order";
            return;
        }
        d.vg_name = vg;
        d.order = static_cast<int>(o);
        DLK(CL_LOG_ACTION, 2, "Found lvm lock disk with name %s, vg_name %s and order %d\n", name, vg, d.order);
    } else {
        DLK(CL_LOG_ACTION, 2, "Found lun lock disk with name %s\n", name);
    }
    scan->cfg->disks.push_back(std::move(d));
}

void load_node(yo *member, member_scan *scan)
{
    uint32_t id = 0;
    if (member == nullptr || !yo_is_map(member) || !parse_id(yo_get_string(member, "id"), &id) ||
        id != scan->cfg->local_node_id)
        return;
    yo *paths = yo_map_get(member, "quorum_disk_paths");
    if (paths == nullptr || !yo_is_list(paths))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(paths)); e != nullptr; e = cl_list2_next(e))
        load_node_disk_path(static_cast<yo *>(cl_list2_element_get_data(e)), scan);
}

void load_map(yo *node, const char *name, void *arg)
{
    auto *scan = static_cast<member_scan *>(arg);
    if (strcasecmp(name, "members") != 0 || node == nullptr || !yo_is_list(node))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(node)); e != nullptr; e = cl_list2_next(e))
        load_node(static_cast<yo *>(cl_list2_element_get_data(e)), scan);
}

std::string get_lock_path(const dl_lock_disk &d)
{
    return current_lock.method == "lvm" ? d.vg_name + ":" + d.name : d.name;
}

void status_update(const char *method, const char *path, int status)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", "status");
    yo_set_string(m, "method", method);
    yo_set_string(m, "disk", path);
    yo_set_string(m, "status", dl_status_to_string(status));
    cl_utd2_send(agent_fd, m, nullptr);
    yo_delete(&m);
}

void configure_disk(dl_lock_disk &d)
{
    std::string path = get_lock_path(d);
    if (dl_add(static_cast<int>(current_lock.local_node_id), current_lock.method.c_str(), path.c_str(),
               status_update) == 0) {
        d.add_failed = false;
        DLK(CL_LOG_ACTION, 1, "added device: %s\n", path.c_str());
        return;
    }
    if (!d.add_failed)
        DLK(CL_LOG_EVENT, 0, "Failed to configure lock disk %s, will retry\n", d.name.c_str());
    d.add_failed = true;
}

void check_timer_popped(const char *, void *)
{
    DLK(CL_LOG_ACTION, 2, "Time for cluster lock health check\n");
    for (dl_lock_disk &d : current_lock.disks)
        if (d.add_failed)
            configure_disk(d); // retry_failed_disk
    dl_check();
    cl_timer2_start_secs("disklock check", static_cast<uint32_t>(dl_srv_check_secs()), check_timer_popped, nullptr);
}

void reply(const char *op, const char *result)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    if (result != nullptr)
        yo_set_string(m, "result", result);
    cl_utd2_send(agent_fd, m, nullptr);
    yo_delete(&m);
}

void dl_srv_init()
{
    if (initialized) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Repeated init from hxcored ignored\n");
        return;
    }
    int rc = dl_init(HXLOCKVOLD_LOG_FREQUENCY_SECS, DL_FLAG_ENFORCE_STATES);
    CL_CASSERT(nullptr, CL_MOD_DLK, rc == 0);
    initialized = true;
    DLK(CL_LOG_ACTION, 1, "%s initialized\n", HXLOCKVOLD_NAME);
}

void dl_srv_configure(yo *msg)
{
    if (!initialized || configured) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure from hxcored %s; refused\n",
            configured ? "repeated" : "before init");
        return;
    }
    dl_lock_config cfg;
    if (dl_srv_load_config(msg, &cfg) != 0)
        return;
    current_lock = std::move(cfg);
    configured = true;
    for (dl_lock_disk &d : current_lock.disks)
        configure_disk(d);
    cl_timer2_set_delay_warning_secs(-1);
    cl_timer2_start_secs("disklock check", static_cast<uint32_t>(dl_srv_check_secs()), check_timer_popped, nullptr);
    DLK(CL_LOG_ACTION, 2, "%s configured\n", HXLOCKVOLD_NAME);
}

} // namespace

int dl_srv_load_config(yo *msg, dl_lock_config *out)
{
    const char *id_text = msg != nullptr ? yo_get_string(msg, "local_node_id") : nullptr;
    uint32_t id = 0;
    if (!parse_id(id_text, &id) || id < 1 || id > DL_NODES_MAX) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure refused: local node id %s is not between 1 and %d\n",
            id_text != nullptr ? id_text : "(none)", DL_NODES_MAX);
        return -1;
    }
    out->local_node_id = id;
    DLK(CL_LOG_ACTION, 1, "local node id is %u\n", id);
    yo *config = yo_get_yo(msg, "config");
    if (config == nullptr || !yo_is_map(config)) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure refused: no config\n");
        return -1;
    }
    const char *method = yo_get_string(config, "quorum_method");
    if (method == nullptr || (strcasecmp(method, "lun") != 0 && strcasecmp(method, "lvm") != 0)) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure refused: unknown quorum method %s\n",
            method != nullptr ? method : "(none)");
        return -1;
    }
    out->method = strcasecmp(method, "lun") == 0 ? "lun" : "lvm";
    out->disks.clear();
    member_scan scan{out};
    yo_map_each(config, load_map, &scan);
    if (scan.refusal != nullptr) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure refused: %s\n", scan.refusal);
        return -1;
    }
    if (out->disks.empty()) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Configure refused: no lock disk for node %u\n", id);
        return -1;
    }
    std::stable_sort(out->disks.begin(), out->disks.end(),
                     [](const dl_lock_disk &a, const dl_lock_disk &b) { return a.order < b.order; });
    return 0;
}

int dl_srv_check_secs(void)
{
    const char *v = get_platform_var(HXLOCKVOLD_TEST_CHECK_VAR);
    uint32_t secs = 0;
    if (v != nullptr && parse_id(v, &secs) && secs >= 1 && secs < HXLOCKVOLD_CHECK_SECS)
        return static_cast<int>(secs);
    return HXLOCKVOLD_CHECK_SECS;
}

void dl_request_handler(yo *msg, int fd)
{
    agent_fd = fd;
    const char *op = yo_get_string(msg, "op");
    DLK(CL_LOG_ACTION, 2, "Received message type %s from hxcored\n", op != nullptr ? op : "(none)");
    if (op == nullptr) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "unknown message type %s\n", "(none)");
    } else if (strcmp(op, "get") == 0) {
        reply("get", dl_result_to_string(initialized ? dl_get() : DL_RESULT_ERROR));
    } else if (strcmp(op, "clear") == 0) {
        if (initialized)
            dl_clear();
        reply("clear", nullptr);
    } else if (strcmp(op, "init") == 0) {
        dl_srv_init();
    } else if (strcmp(op, "configure") == 0) {
        dl_srv_configure(msg);
    } else if (strcmp(op, "enable_mutex_clear") == 0) {
        dl_enable_mutex_clear();
        DLK(CL_LOG_ACTION, 0, "enabled mutex clear\n");
    } else if (strcmp(op, "disable_mutex_clear") == 0) {
        dl_disable_mutex_clear();
        DLK(CL_LOG_ACTION, 0, "disabled mutex clear\n");
    } else {
        // A daemon that stopped here would end hxcored too.
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "unknown message type %s\n", op);
    }
}

void dl_srv_shutdown(void)
{
    cl_timer2_stop("disklock check");
    if (initialized)
        dl_shutdown();
    initialized = configured = false;
    current_lock = dl_lock_config{};
}
