// Detached packages and the records of detached nodes (pm_detach.h).
//
// Three users share the daemon's auto transaction through one handler,
// pm_auto_trans_event; what is in progress decides whose reply it is:
//   - the detach step of a node halt (detach_step.in_progress): records
//     this node's running modular packages; a refused begin answers the
//     step 38, a refused commit ends the daemon with 255 (the packages
//     would run on without a record, and nothing could reattach them);
//   - a clear-detached command (the remembered command): applies
//     p_detached_nodes and ends the command 0, or 114 on any failure;
//   - the coordinator's clear after a reformation (neither): applies
//     p_detached_nodes; a failure retries every 2 seconds until it
//     commits or a reformation drops the records.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "auto_trans/auto_trans.h"
#include "cdb/cl_config.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "daemon/hxcored.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_run_halt.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

pm_detach_hooks_t pm_detach_hooks = {};

namespace {

struct detached_pkg {
    std::string name;
    std::vector<std::string> nodes;
};

// Loaded at the start of a reformation on the next coordinator, dropped at
// its end.
std::vector<detached_pkg> p_detached_packages;
// The records of the clear in progress (empty: none).
std::vector<pm_detached_node_rec> p_detached_nodes;

// The command of a clear started by clear-detached.
struct {
    bool set = false;
    uint32_t pkg_id = 0;
    uint32_t cmd_id = 0;
} remembered;

int clear_retry = 0;

// The detach step of a node halt.
struct {
    int in_progress = 0;
    int detach_flag = 0;
    cl_event_queue *queue = nullptr;
    void *data = nullptr;
    // This node's name, taken before the transaction opens (a lookup of
    // the membership view opens a database connection of its own).
    std::string node;
} detach_step;

int trans_begin()
{
    if (pm_detach_hooks.trans_begin != nullptr)
        return pm_detach_hooks.trans_begin(pm_event_queue);
    return auto_trans_begin_trans_e(pm_event_queue);
}

void trans_commit()
{
    if (pm_detach_hooks.trans_commit != nullptr)
        pm_detach_hooks.trans_commit();
    else
        auto_trans_commit_trans_e();
}

void exit_daemon(int status)
{
    if (pm_detach_hooks.exit_daemon != nullptr)
        pm_detach_hooks.exit_daemon(status);
    else
        cld_exit(status);
}

std::string local_node_name()
{
    char name[PM_NODE_NAME_ROOM];
    pm_get_node_name_by_id(bc_local_node_id, name, sizeof name);
    return name;
}

std::string object_path(const std::string &node) { return std::string(PM_DETACHED_NODES_PATH) + "/" + node; }

// The package names of a stored value: a yo list of texts. False (names
// untouched) for anything else.
bool read_names(const void *value, int size, std::vector<std::string> *names)
{
    if (value == nullptr || size <= 0)
        return false;
    std::string text(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), (size_t)size));
    yo *list = yo_unserialize(text.c_str(), text.size() + 1);
    if (list == nullptr)
        return false;
    bool good = yo_is_list(list) != 0;
    std::vector<std::string> out;
    if (good) {
        yo_list_each_until(
            list,
            [](yo *item, void *arg) {
                auto *v = static_cast<std::vector<std::string> *>(arg);
                const char *s = yo_is_string(item) ? yo_string_get(item) : nullptr;
                if (s == nullptr) {
                    v->clear();
                    v->push_back(std::string());
                    return 1;
                }
                v->push_back(s);
                return 0;
            },
            &out);
        good = !(out.size() == 1 && out[0].empty());
    }
    yo_delete(&list);
    if (good)
        *names = std::move(out);
    return good;
}

// The serialised yo list of names (the value of a detached-node object).
std::string names_value(const std::vector<std::string> &names)
{
    yo *list = yo_list_create();
    for (const auto &n : names)
        yo_list_append(list, yo_string_create(n.c_str()));
    size_t len = 0;
    char *text = yo_serialize(list, &len);
    yo_delete(&list);
    std::string v;
    if (text != nullptr) {
        v.assign(text, len); // with its NUL
        hm_free(text);
    }
    return v;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// In the open transaction: replaces the object's value, or creates the
// object (and "/detachednodes" when the database lacks it). 0 or an errno.
int put_value(cl_config_handle *h, const std::string &path, const std::string &value)
{
    auto create = [h](const std::string &p, const std::string *v) {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, p.c_str());
        if (v != nullptr)
            cl_config_set_value(co, v->data(), (int)v->size());
        int rc = cl_config_create(h, co, nullptr);
        int err = errno;
        cl_config_destroy_object(co);
        return rc == 0 ? 0 : (err != 0 ? err : EIO);
    };
    cdbd::objset found;
    if (cdbd::lookup(h, path, 0, found, nullptr) == 0 && found.first() != nullptr) {
        cl_config_object *co = found.first();
        cl_config_set_value(co, value.data(), (int)value.size());
        errno = 0;
        return cl_config_update(h, co, nullptr) == 0 ? 0 : (errno != 0 ? errno : EIO);
    }
    cdbd::objset parent;
    if (cdbd::lookup(h, PM_DETACHED_NODES_PATH, 0, parent, nullptr) != 0 || parent.first() == nullptr) {
        int rc = create(PM_DETACHED_NODES_PATH, nullptr);
        if (rc != 0)
            return rc;
    }
    return create(path, &value);
}

void end_detach_step(int status)
{
    cl_event_queue *q = detach_step.queue;
    void *data = detach_step.data;
    detach_step = {};
    if (q != nullptr)
        pm_enqueue_shutdown_done_event(q, data, status);
}

// Ends the remembered command (forgotten first) with status.
void end_remembered(uint32_t status)
{
    uint32_t pkg_id = remembered.pkg_id, cmd_id = remembered.cmd_id;
    remembered = {};
    pm_package *pkg = pm_find_pkg(pkg_id);
    if (pkg != nullptr)
        pm_end_cmd(pkg, cmd_id, status, 0, 0);
}

bool local_pkg_running(pm_package *pkg)
{
    return (pm_global_flags(pkg) & P_TYPE_MASK) != P_SYSTEM_MULTI_NODE &&
           pm_w(pkg->p_owner_info[PO_STATE]) != P_NOT_OWNED;
}

} // namespace

// ---- is a node detached

int pm_is_node_detached(const char *node_name)
{
    int detached = 0;
    if (node_name != nullptr && cdbd::plain_name(node_name)) {
        cdbd::conn c;
        if (c.open(nullptr, nullptr) == 0) {
            cdbd::objset set;
            if (cdbd::lookup(c.h, object_path(node_name), 0, set, nullptr) == 0 && set.first() != nullptr)
                detached = 1;
        }
        c.close(0);
    }
    PKG_LOG(CL_LOG_ACTION, 3, detached ? "node %s is detached \n" : "node %s is not detached \n",
            node_name != nullptr ? node_name : "");
    return detached;
}

int pm_is_local_node_detached(void) { return pm_is_node_detached(local_node_name().c_str()); }

// ---- detached packages

int pm_add_detached_node_value(const char *node_name, const void *value, int size)
{
    std::vector<std::string> names;
    if (node_name == nullptr || !read_names(value, size, &names)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to unserialize detached package list for node %s\n",
                node_name != nullptr ? node_name : "");
        return -1;
    }
    for (const auto &name : names) {
        auto rec = std::find_if(p_detached_packages.begin(), p_detached_packages.end(),
                                [&](const detached_pkg &d) { return d.name == name; });
        if (rec != p_detached_packages.end()) {
            if (!contains(rec->nodes, node_name))
                rec->nodes.push_back(node_name);
            continue;
        }
        p_detached_packages.push_back({name, {node_name}});
        PKG_LOG(CL_LOG_ACTION, 2, "Successfully added package %s to the global detached package list\n",
                name.c_str());
    }
    return 0;
}

int pm_load_detached_packages(void)
{
    pm_destroy_detached_packages();
    struct value {
        std::string node, bytes;
    };
    std::vector<value> values;
    cdbd::conn c;
    int rc = c.open(nullptr, nullptr);
    if (rc == 0) {
        errno = 0;
        cdbd::objset set;
        set.s = cl_config_justkids_lookup(c.h, PM_DETACHED_NODES_PATH, nullptr);
        if (set.first() == nullptr)
            rc = errno != 0 ? errno : ENOENT;
        for (cl_config_object *o : cdbd::each(set)) {
            const void *v = cl_config_get_value(o);
            int size = cl_config_get_value_size(o);
            values.push_back({cdbd::last_element(o),
                              v != nullptr && size > 0 ? std::string(static_cast<const char *>(v), (size_t)size)
                                                       : std::string()});
        }
    }
    c.close(0);
    if (rc != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Unable to look up detached nodes information in CDB: %s\n", strerror(rc));
        return -1;
    }
    for (const auto &v : values) {
        if (pm_add_detached_node_value(v.node.c_str(), v.bytes.data(), (int)v.bytes.size()) != 0) {
            pm_destroy_detached_packages();
            return -1;
        }
    }
    return 0;
}

void pm_destroy_detached_packages(void) { p_detached_packages.clear(); }

size_t pm_detached_package_count(void) { return p_detached_packages.size(); }

std::vector<std::string> pm_detached_package_nodes(const char *pkg_name)
{
    for (const auto &d : p_detached_packages)
        if (pkg_name != nullptr && d.name == pkg_name)
            return d.nodes;
    return {};
}

int match_detached_package(pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    for (const auto &d : p_detached_packages) {
        if (d.name != name)
            continue;
        bool multi = (pm_global_flags(pkg) & P_TYPE_MASK) != P_FAILOVER_TYPE;
        for (const auto &node : d.nodes) {
            uint32_t id = pm_get_node_id_by_name(node.c_str());
            if (pm_find_node(pkg, id) == nullptr) {
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                        "Detached-node record of %s names package %s, which that node does not run; ignored.\n",
                        node.c_str(), name);
                continue;
            }
            pm_set_p_state(pkg, id, P_DETACHED, 0);
            pm_set_w(pkg->p_coord_info[PC_OWNER], multi ? 0 : id);
        }
        return 1;
    }
    return 0;
}

void pm_check_and_clear_detached_nodes(const std::vector<std::pair<uint32_t, uint32_t>> &reconfig_nodes)
{
    if (reconfig_nodes.empty())
        return;
    std::vector<pm_detached_node_rec> recs;
    std::vector<std::pair<std::string, uint32_t>> failed;
    for (const auto &[node_id, state] : reconfig_nodes) {
        if (state != CL_FAILED && state != CL_RUNNING)
            continue;
        if (state == CL_RUNNING && pm_node_is_halting_with_detach(node_id))
            continue;
        char buf[PM_NODE_NAME_ROOM];
        pm_get_node_name_by_id(node_id, buf, sizeof buf);
        std::string node = buf;
        for (const auto &d : p_detached_packages) {
            if (!contains(d.nodes, node))
                continue;
            PKG_LOG(CL_LOG_ACTION, 3, "Detached node %s will be deleted from CDB\n", node.c_str());
            recs.push_back({node, {}});
            break;
        }
        if (state != CL_FAILED)
            continue;
        for (const auto &d : p_detached_packages) {
            PKG_LOG(CL_LOG_ACTION, 3, "match pkg_node: node id: %d, node name: %s p: %s\n", (int)node_id,
                    node.c_str(), d.name.c_str());
            if (contains(d.nodes, node)) {
                PKG_LOG(CL_LOG_ACTION, 3, "Pkg: %s will be marked failed \n", d.name.c_str());
                failed.emplace_back(d.name, node_id);
            }
        }
    }
    if (recs.empty())
        return;
    if (!p_detached_nodes.empty()) {
        // A clear still runs; its end does not cover these nodes, the next
        // reformation will.
        PKG_LOG(CL_LOG_ACTION, 1, "A clear of detached nodes is in progress; the others wait for the next reformation.\n");
    } else {
        p_detached_nodes = std::move(recs);
        pm_begin_clear_detached_trans(nullptr, 0);
    }
    for (const auto &[name, node_id] : failed) {
        pm_package *pkg = pm_find_pkg_by_name(name.c_str());
        if (pkg == nullptr || pm_find_node(pkg, node_id) == nullptr)
            continue;
        pm_set_p_state(pkg, node_id, P_NOT_OWNED, 0);
        pm_set_status(pkg, 0);
    }
}

// ---- the records of a clear

int pm_detached_nodes_busy(void) { return p_detached_nodes.empty() ? 0 : 1; }

void pm_set_detached_nodes(std::vector<pm_detached_node_rec> recs) { p_detached_nodes = std::move(recs); }

void pm_destroy_detached_nodes(void) { p_detached_nodes.clear(); }

void pm_clear_or_update_detached_nodes_from_cdb(cl_config_handle *trans)
{
    if (p_detached_nodes.empty())
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "No detached-node records to clear.\n");
    for (const auto &rec : p_detached_nodes) {
        std::string path = object_path(rec.node);
        cdbd::objset found;
        if (!cdbd::plain_name(rec.node.c_str()) || cdbd::lookup(trans, path, 0, found, nullptr) != 0 ||
            found.first() == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 1, "Unable to find object %s in the CDB\n", path.c_str());
            continue;
        }
        cl_config_object *co = found.first();
        int rc;
        errno = 0;
        if (!rec.pkgs.empty()) {
            PKG_LOG(CL_LOG_ACTION, 2, "Updating detached object %s\n", path.c_str());
            std::string value = names_value(rec.pkgs);
            cl_config_set_value(co, value.data(), (int)value.size());
            rc = cl_config_update(trans, co, nullptr);
        } else {
            PKG_LOG(CL_LOG_ACTION, 2, "Deleting detached object %s\n", path.c_str());
            rc = cl_config_delete_all(trans, co, nullptr);
        }
        if (rc != 0)
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to change object %s in the CDB: %s\n", path.c_str(),
                    strerror(errno != 0 ? errno : EIO));
    }
}

void pm_add_detached_nodes_to_config(cl_config_handle *trans)
{
    std::vector<std::string> names;
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        if (!local_pkg_running(pkg) || !(pm_global_flags(pkg) & P_UPCC))
            continue;
        PKG_LOG(CL_LOG_ACTION, 0, "Package %s is being detached on this node.\n", pm_pkg_name(pkg));
        names.push_back(pm_pkg_name(pkg));
        pm_setup_notify_request(pkg, P_NOTIFY_DETACHED, 0);
    }
    if (names.empty())
        return;
    if (detach_step.node.empty())
        detach_step.node = local_node_name();
    std::string path = object_path(detach_step.node);
    int rc = put_value(trans, path, names_value(names));
    if (rc != 0)
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to record the detached packages in %s: %s\n", path.c_str(),
                strerror(rc));
}

// ---- the clear's transaction

void pm_begin_clear_detached_trans(pm_package *pkg, uint32_t cmd_id)
{
    PKG_LOG(CL_LOG_ACTION, 2, "Beginning auto trans to clear detached packages\n");
    if (pkg != nullptr && cmd_id != 0)
        remembered = {true, pkg->id, cmd_id};
    if (trans_begin() == 0)
        return;
    if (remembered.set) {
        PKG_LOG(CL_LOG_ACTION, 1, "Haltpkg auto trans begin failed. Error out command.\n");
        pm_destroy_detached_nodes();
        end_remembered(EALREADY);
    } else {
        PKG_LOG(CL_LOG_ACTION, 1, "Reattach auto trans begin failed. Retrying.\n");
        pm_set_clear_detached_retry_timer();
    }
}

void pm_set_clear_detached_retry_timer(void)
{
    clear_retry = 1;
    pm_env_now->timer_start(PM_CLEAR_DETACHED_RETRY_TIMER, 0, PM_CLEAR_DETACHED_RETRY_SECS, pm_event_queue, nullptr);
}

void pm_cancel_clear_detached_retry_timer(void)
{
    PKG_LOG(CL_LOG_ACTION, 2, "Cancelling retry timer to clear detached packages\n");
    pm_env_now->timer_stop(PM_CLEAR_DETACHED_RETRY_TIMER, 0);
    clear_retry = 0;
}

int pm_clear_detached_retry_pending(void) { return clear_retry; }

void pm_clear_detached_timer_event(cl_event *event)
{
    clear_retry = 0;
    cl_delete_event(event);
    pm_begin_clear_detached_trans(nullptr, 0);
}

void pm_auto_trans_event(cl_event *event)
{
    auto *r = static_cast<auto_trans_reply *>(cl_get_event(event));
    if (r == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Auto trans event without a reply; ignored.\n");
        cl_delete_event(event);
        return;
    }
    int result = r->result;
    cl_config_handle *trans = r->trans_info;
    bool detach = detach_step.in_progress != 0;
    if (r->type == AUTO_TRANS_BEGIN_REPLY) {
        PKG_LOG(CL_LOG_ACTION, 3, "Received AUTO_TRANS_BEGIN_REPLY event.\n");
        if (result != 0) {
            if (detach) {
                PKG_LOG(CL_LOG_ACTION, 0, "Auto trans begin failed. Error out the command. result = %d \n", result);
                end_detach_step(PM_DETACH_REFUSED);
            } else if (remembered.set) {
                PKG_LOG(CL_LOG_ACTION, 0, "Haltpkg auto trans begin failed. Error out the command. result = %d \n",
                        result);
                pm_destroy_detached_nodes();
                end_remembered(EALREADY);
            } else {
                PKG_LOG(CL_LOG_ACTION, 0, "Reattach auto trans begin failed. Retrying. result = %d \n", result);
                pm_set_clear_detached_retry_timer();
            }
        } else if (detach) {
            PKG_LOG(CL_LOG_ACTION, 2, "Committing Add Detached Package Transaction.\n");
            pm_add_detached_nodes_to_config(trans);
            trans_commit();
        } else {
            PKG_LOG(CL_LOG_ACTION, 2, "Committing Clear Detached Package Transaction.\n");
            pm_clear_or_update_detached_nodes_from_cdb(trans);
            trans_commit();
        }
    } else if (r->type == AUTO_TRANS_COMMIT_REPLY) {
        if (result != 0) {
            if (detach) {
                PKG_LOG(CL_LOG_ACTION, 0, "Detach auto trans commit failed. result = %d. Exiting daemon ...\n",
                        result);
                PKG_LOG(CL_LOG_EVENT, 0, "Unable to complete Configuration Database transaction\n");
                cl_delete_event(event);
                exit_daemon(255);
                return;
            }
            if (remembered.set) {
                PKG_LOG(CL_LOG_ACTION, 0, "Haltpkg auto trans commit failed. result = %d. Error out the command.\n",
                        result);
                pm_destroy_detached_nodes();
                end_remembered(EALREADY);
            } else {
                PKG_LOG(CL_LOG_ACTION, 0, "Reattach auto trans commit failed. result = %d. Retrying ...\n", result);
                pm_set_clear_detached_retry_timer();
            }
        } else {
            bool answered = false;
            if (detach) {
                PKG_LOG(CL_LOG_ACTION, 3, "pkg_shutdown: Detach flag %s.\n", detach_step.detach_flag ? "TRUE" : "FALSE");
                if (detach_step.detach_flag && detach_step.queue != nullptr) {
                    PKG_LOG(CL_LOG_ACTION, 2, "Auto trans detach commit succeeded. result = %d \n", result);
                    end_detach_step(0);
                    answered = true;
                } else {
                    detach_step = {};
                }
            }
            if (!answered) {
                PKG_LOG(CL_LOG_ACTION, 2, "Auto trans re-attach commit succeeded. result = %d \n", result);
                pm_destroy_detached_nodes();
                if (remembered.set)
                    end_remembered(0);
            }
        }
    } else {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Auto trans reply of unknown type %u; ignored.\n", (unsigned)r->type);
    }
    cl_delete_event(event);
}

// ---- the detach step of a node halt

void pm_detach_packages(cl_event_queue *queue, void *data)
{
    detach_step.in_progress = 1;
    detach_step.detach_flag = 1;
    detach_step.queue = queue;
    detach_step.data = data;
    detach_step.node = local_node_name();
    bool running = false;
    for (pm_package *pkg : cf_each<pm_package>(p_packages))
        if (local_pkg_running(pkg))
            running = true;
    if (!running) {
        PKG_LOG(CL_LOG_ACTION, 3, "No package to detach on this node\n");
        end_detach_step(0);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 3, "Begin the auto trans to detach packages\n");
    if (trans_begin() != 0)
        end_detach_step(PM_DETACH_REFUSED);
}

int pm_detach_in_progress(void) { return detach_step.in_progress; }

void pm_detach_reset(void)
{
    p_detached_packages.clear();
    p_detached_nodes.clear();
    remembered = {};
    clear_retry = 0;
    detach_step = {};
}
