// hxdrilld's record: the queue built from changes of "/rehearsal", the
// state machine, the classification of package status callbacks, the
// reaping of children, the record file, the restart reset and the client
// request (see drill/drill.h). The children themselves are made in
// hxdrilld_children.cpp.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cmdutils/cf_status_value.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "drill/drill.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo_text.h"

#define DRL(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DRL, __VA_ARGS__)

namespace {

yo *record = nullptr;
const hxdrilld_ops *ops = nullptr;
std::vector<pid_t> orphans;

const hxdrilld_ops &the_ops() { return ops != nullptr ? *ops : *hxdrilld_default_ops(); }

std::string host()
{
    std::string h = the_ops().host();
    return h.substr(0, 64);
}

std::vector<yo *> entries() { return drill::maps(drill::list(record, "rehearsal_list")); }

std::vector<yo *> packages(yo *rh) { return drill::maps(drill::list(rh, "drr_pkg_list")); }

// Names a package entry by its target node and rehearsal package.
const char *pkg_name(yo *pkg)
{
    const char *n = drill::str(pkg, "rehearsal_pkg_name");
    return n != nullptr ? n : "";
}

// The running children of an entry that leaves the record are still
// reaped (they are not followed up).
void keep_children(yo *rh)
{
    if (drill::num(rh, "rehearsal_setres_cmd_pid", -1) > 0)
        orphans.push_back(pid_t(drill::num(rh, "rehearsal_setres_cmd_pid", -1)));
    for (yo *pkg : packages(rh))
        for (yo *c : drill::maps(drill::list(pkg, "commands_in_progress")))
            if (drill::num(c, "command_pid", -1) > 0)
                orphans.push_back(pid_t(drill::num(c, "command_pid", -1)));
}

std::string node_name(cl *c, uint32_t id)
{
    cf_node *n = cf_lookup_node(c, id);
    return n != nullptr ? std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name))
                        : std::string();
}

// The first configured node of a package (lowest order), "" when none.
std::string first_node(cl *c, pkg *p)
{
    cf_p_node *best = nullptr;
    for (cl_list_node *e = p->nodes.first; e != nullptr; e = e->next) {
        cf_p_node *n = reinterpret_cast<cf_p_node *>(e);
        if (best == nullptr || ntohl(n->node.order) < ntohl(best->node.order))
            best = n;
    }
    return best != nullptr ? node_name(c, ntohl(best->node.node_id)) : std::string();
}

// Drops entries that cannot be ours from a record read back from its file.
void vet_record(yo *r)
{
    yo *list = drill::list(r, "rehearsal_list");
    for (yo *e : drill::items(list)) {
        const char *id = yo_is_map(e) ? drill::str(e, "rehearsal_id") : nullptr;
        if (!drill_id_valid(id)) {
            DRL(CL_LOG_EXTERNAL_ERROR, 0, "Rehearsal entry with id %s in the record file skipped.\n",
                id != nullptr ? id : "(none)");
            yo_delete(&e);
        }
    }
}

} // namespace

void hxdrilld_set_ops(const hxdrilld_ops *o) { ops = o; }

yo *hxdrilld_record(void) { return record; }

void hxdrilld_set_record(yo *r)
{
    if (record != nullptr)
        yo_delete(&record);
    record = r;
    orphans.clear();
}

int hxdrilld_write_record(void)
{
    if (record == nullptr)
        return 0;
    std::string dir = drill_dir();
    if (dir.empty() || (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to make %s: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    // A failed write is logged by the writer; the record stays in memory.
    return yo_write_to_file(DRILL_RECORD_FILE, record);
}

int check_if_delete_rehearsal(yo *new_value)
{
    if (record == nullptr || drill::list(record, "rehearsal_list") == nullptr)
        return 1;
    std::set<std::string> ids;
    for (yo *r : drill::maps(drill::list(new_value, "rehearsal_ids")))
        if (const char *id = drill::str(r, "rehearsal_id"))
            ids.insert(id);
    bool removed = false;
    for (yo *rh : entries()) {
        const char *id = drill::str(rh, "rehearsal_id");
        std::string name = id != nullptr ? id : "";
        if (ids.count(name) == 0) {
            DRL(CL_LOG_ACTION, 5, "Rehearsal ID %s deleted.\n", name.c_str());
            keep_children(rh);
            yo_delete(&rh);
            removed = true;
        } else {
            DRL(CL_LOG_ACTION, 5, "Rehearsal ID %s need not to be deleted.\n", name.c_str());
        }
    }
    if (!removed) {
        DRL(CL_LOG_ACTION, 5, "Nothing to delete.\n");
        return 1;
    }
    hxdrilld_write_record();
    DRL(CL_LOG_ACTION, 5, "Delete rehearsal is done.\n");
    return 0;
}

int add_packages_for_rehearsal(const char *primary, cl *c, int *result, yo *rh_entry)
{
    pkg *p = cf_lookup_package_by_name(c, primary);
    if (p == nullptr) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Primary package %s is not configured.\n", primary);
        *result = 1;
        return 0;
    }
    std::string rh_name = DRILL_PKG_PREFIX + std::to_string(ntohl(p->pkg.pkg_id));
    DRL(CL_LOG_ACTION, 3, "%s %s\n", primary, rh_name.c_str());
    pkg *r = cf_lookup_package_by_name(c, rh_name.c_str());
    if (r == nullptr) {
        DRL(CL_LOG_ACTION, 3, "rh_pkg is NULL.\n");
        *result = 1;
        return 0;
    }
    yo *list = drill::list_of(rh_entry, "drr_pkg_list");
    std::string me = host();
    if (first_node(c, r) != me)
        return 0;
    std::string source;
    if ((p->flags & CF_PKG_UP) && p->current_owner != CF_PKG_NO_OWNER)
        source = node_name(c, p->current_owner);
    if (source.empty()) {
        DRL(CL_LOG_ACTION, 1, "Primary package %s runs on no node.\n", primary);
        source = "unknown";
    }
    yo *e = yo_map_create();
    drill::set_str(e, "rehearsal_pkg_name", rh_name.c_str());
    drill::set_str(e, "primary_pkg_name", primary);
    drill::set_str(e, "source_node", source.c_str());
    drill::set_str(e, "target_node", me.c_str());
    for (const char *k : {"user_initiated_pkg_halt_flag", "user_initiated_halt_flag", "pkg_failing_flag",
                          "prev_drr_pkg_status", "primary_pkg_status", "primary_pkg_switching_status"})
        drill::set_num(e, k, 0);
    if (cf_sites_configured(c)) {
        drill::set_num(e, "source_site", cf_lookup_node_siteid(c, source.c_str()));
        drill::set_num(e, "target_site", cf_lookup_node_siteid(c, me.c_str()));
    }
    drill::set_num(e, "pkg_rehearsal_status", RHL_PKG_QUEUED);
    drill::set_str(e, "package_rto", "NA");
    yo_list_append(list, e);
    return 0;
}

int queue_rehearsal(yo *rh_record, cl *c, int *result)
{
    const char *id = drill::str(rh_record, "rehearsal_id");
    if (!drill_id_valid(id)) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Rehearsal record with id %s skipped: not a valid rehearsal id.\n",
            id != nullptr ? id : "(none)");
        return 0;
    }
    std::string me = host();
    for (yo *rh : entries()) {
        const char *rid = drill::str(rh, "rehearsal_id");
        if (rid != nullptr && strcmp(rid, id) == 0) {
            DRL(CL_LOG_ACTION, 3, "Rehearsal ID %s already present.\n", id);
            return 0;
        }
    }
    yo *targets = drill::list(rh_record, "targets");
    if (targets == nullptr) {
        DRL(CL_LOG_ACTION, 3, "No target nodes, no rehearsal will be performed.\n");
        *result = 255;
        return 0;
    }
    bool mine = false;
    for (yo *t : drill::items(targets)) {
        const char *n = yo_is_string(t) ? yo_string_get(t) : nullptr;
        if (n == nullptr)
            continue;
        DRL(CL_LOG_ACTION, 3, "tgt_node  %s, localnode %s\n", n, me.c_str());
        if (me == n)
            mine = true;
    }
    if (!mine) {
        DRL(CL_LOG_ACTION, 3, "Local node not in target list.\n");
        *result = 255;
        return 0;
    }
    DRL(CL_LOG_ACTION, 3, "Local node is in target list.\n");
    if (record == nullptr)
        record = yo_map_create();
    yo *rh = yo_map_create();
    drill::set_str(rh, "rehearsal_id", id);
    yo_list_append(drill::list_of(record, "rehearsal_list"), rh);
    int missing = 0;
    std::vector<std::string> passed = drill_string_list(rh_record, "passed_packages");
    if (passed.empty()) {
        // Nothing to drive here: the entry settles at its first pass.
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Rehearsal %s names target nodes but no passed packages.\n", id);
        drill::list_of(rh, "drr_pkg_list");
    }
    for (const auto &p : passed)
        add_packages_for_rehearsal(p.c_str(), c, &missing, rh);
    if (missing == 1) {
        drill::set_num(rh, "rh_overall_status", RHL_STATUS_REFUSED);
        *result = 1;
    } else {
        drill::set_num(rh, "rh_overall_status", RHL_STATUS_STARTING);
    }
    yo_log(nullptr, CL_LOG_ACTION, 3, CL_MOD_DRL, record);
    hxdrilld_write_record();
    return 1;
}

void hxdrilld_rehearsal_changed(const char *value, size_t len)
{
    yo *nv = drill::map_from_value(value, len);
    if (nv == nullptr) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "The value of %s cannot be read; the change is ignored.\n", DRILL_OBJECT);
        return;
    }
    // Rehearsals that left the object go first; rehearsals the same change
    // added are queued below all the same.
    check_if_delete_rehearsal(nv);
    cl *c = nullptr;
    if (the_ops().load_cluster(&c, 1) != 0) {
        yo_delete(&nv);
        return;
    }
    yo *list = drill::list(nv, "rehearsal_ids");
    if (list == nullptr) {
        DRL(CL_LOG_ACTION, 3, "Nothing to rehearse.\n");
    } else {
        int result = 0, queued = 0;
        for (yo *r : drill::maps(list))
            queued += queue_rehearsal(r, c, &result);
        // Every entry gets its pass once anything was queued: the result
        // word of one record that is not for this node must not hold back
        // the others.
        if (queued > 0)
            for (yo *rh : entries())
                hxdrill_set_rh_state_and_queue_cmds(rh);
    }
    cf_destroy_cluster(&c);
    yo_delete(&nv);
}

void hxdrilld_rehearsal_deleted(void)
{
    DRL(CL_LOG_ACTION, 3, "All rehearsal IDs are deleted.\n");
    for (yo *rh : entries())
        keep_children(rh);
    if (record != nullptr)
        yo_delete(&record);
    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars("$HMRUN/DRxR/.hxdrilld", path, sizeof path) == 0) {
        DRL(CL_LOG_ACTION, 3, "command %s\n", path);
        if (unlink(path) != 0 && errno != ENOENT)
            DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s: %s\n", path, strerror(errno));
    }
}

void hxdrilld_reset_transitional_rehearsal_status(yo *r)
{
    for (yo *rh : drill::maps(drill::list(r, "rehearsal_list"))) {
        uint32_t s = drill::u32(rh, "rh_overall_status");
        uint32_t to = 0, from = 0;
        if (s & RHL_STATUS_STARTING)
            from = RHL_STATUS_STARTING, to = RHL_STATUS_FAILED;
        else if (s & RHL_STATUS_ABORTING)
            from = RHL_STATUS_ABORTING, to = RHL_STATUS_ABORTED;
        else if (s & RHL_STATUS_FAILING)
            from = RHL_STATUS_FAILING, to = RHL_STATUS_FAILED;
        else if (s & RHL_STATUS_STOPPING)
            from = RHL_STATUS_STOPPING, to = RHL_STATUS_FAILED;
        if (from != 0)
            drill::set_num(rh, "rh_overall_status", set_next_rh_status(s, from, to) | RHL_STATUS_RESTARTED);
        static const struct {
            uint32_t from, to;
        } moves[] = {{RHL_PKG_STORAGE_PENDING, RHL_PKG_STORAGE_FAILED},
                     {RHL_PKG_ENABLE_RUNNING, RHL_PKG_ENABLE_FAILED},
                     {RHL_PKG_RUN_IN_PROGRESS, RHL_PKG_RUN_FAILED},
                     {RHL_PKG_DISABLE_PENDING, RHL_PKG_DISABLE_FAILED},
                     {RHL_PKG_NODE_ENABLE_PENDING, RHL_PKG_NODE_ENABLE_FAILED}};
        for (yo *pkg : drill::maps(drill::list(rh, "drr_pkg_list"))) {
            uint32_t p = drill::u32(pkg, "pkg_rehearsal_status");
            for (const auto &m : moves)
                if (p & m.from)
                    p = (p & ~m.from) | m.to;
            p = (p & ~RHL_PKG_COMMAND_STATUS_RUNNING) | RHL_PKG_COMPLETE;
            drill::set_num(pkg, "pkg_rehearsal_status", p);
            // The commands of the old daemon are not ours to wait for.
            for (yo *c : drill::maps(drill::list(pkg, "commands_in_progress")))
                drill::set_num(c, "command_pid", -1);
        }
    }
}

int hxdrilld_take_back_record(void)
{
    char path[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(DRILL_RECORD_FILE, path, sizeof path) != 0)
        return -1;
    yo *r = nullptr;
    if (yo_read_file(path, &r) != 0 || (r != nullptr && !yo_is_map(r))) {
        if (r != nullptr)
            yo_delete(&r);
        std::string bad = std::string(path) + ".bad";
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "The record file %s cannot be read; it is kept as %s and nothing is taken back.\n",
            path, bad.c_str());
        rename(path, bad.c_str());
        return -1;
    }
    if (r == nullptr)
        return -1;
    vet_record(r);
    hxdrilld_set_record(r);
    hxdrilld_reset_transitional_rehearsal_status(record);
    return 0;
}

yo *hxdrilld_handle_request(const void *body, size_t len)
{
    yo *m = yo_map_from_body(body, len);
    long long op = drill::num(m, "operation", -1);
    if (m != nullptr)
        yo_delete(&m);
    yo *reply = nullptr;
    if (op == 1) {
        reply = record != nullptr ? yo_duplicate(record) : yo_map_create();
        drill::set_num(reply, "result", 0);
    } else {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Invalid type of request message.\n");
        reply = yo_map_create();
        drill::set_num(reply, "result", 22);
    }
    DRL(CL_LOG_ACTION, 3, "replying with result = %s\n", drill::str(reply, "result"));
    return reply;
}

// ---- the state machine ----------------------------------------------------------

namespace {

// Set-downs that failed in the reaping now under way: the passes that
// follow it do not start them again at once (a resource that cannot be
// set down would otherwise be tried in a tight loop); a later event does.
std::set<std::string> setres_just_failed;

enum start_result { STARTED, NOT_STARTED, SKIPPED };

uint32_t pkg_word(yo *pkg) { return drill::u32(pkg, "pkg_rehearsal_status"); }
void set_pkg_word(yo *pkg, uint32_t p) { drill::set_num(pkg, "pkg_rehearsal_status", p); }
uint32_t rh_word(yo *rh) { return drill::u32(rh, "rh_overall_status"); }
void set_rh_word(yo *rh, uint32_t s) { drill::set_num(rh, "rh_overall_status", s); }

bool on_this_host(yo *pkg)
{
    const char *t = drill::str(pkg, "target_node");
    return t != nullptr && host() == t;
}

// hxdrilld_execute_command_on_node: the command entry, its files and the
// child. 0 when the child was created, 1 when nothing was started.
int execute_command_on_node(yo *pkg, const rhl_command &cmd, const char *id)
{
    yo *ce = yo_map_create();
    yo_list_append(drill::list_of(pkg, "commands_in_progress"), ce);
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    std::string base = drill_rh_dir(id), name = pkg_name(pkg);
    std::string stamp = std::to_string(static_cast<unsigned long>(tv.tv_sec)) + "_" +
                        std::to_string(static_cast<unsigned long>(tv.tv_usec));
    std::string kind = cmd.type == RHL_CMD_STORAGE ? "_storage" : "";
    std::string out = base + "/." + name + kind + "_output_" + stamp;
    std::string err = base + "/." + name + kind + "_error_" + stamp;
    pid_t pid = -1;
    int e = 0;
    cl *c = nullptr;
    if (cmd.type == RHL_CMD_SWITCH && the_ops().load_cluster(&c, 0) != 0) {
        e = errno != 0 ? errno : EIO;
    } else {
        mkdir(drill_dir().c_str(), 0755);
        mkdir(base.c_str(), 0755);
        pid = the_ops().spawn_command(cmd, err, c);
        if (pid < 0)
            e = errno != 0 ? errno : EAGAIN;
    }
    if (c != nullptr)
        cf_destroy_cluster(&c);
    drill::set_num(ce, "command_pid", pid);
    drill::set_num(ce, "command_type", cmd.type);
    drill::set_str(ce, "command_output_file", out.c_str());
    drill::set_str(ce, "command_error_file", err.c_str());
    drill::set_num(ce, "command_exit_status", pid < 0 ? e : 0);
    if (pid < 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the command of package %s: %s\n", name.c_str(), strerror(e));
        return 1;
    }
    return 0;
}

// prepare_storage_for_package.
start_result prepare_storage_for_package(yo *pkg, yo *rh)
{
    if (!on_this_host(pkg))
        return SKIPPED;
    rhl_command cmd;
    cmd.type = RHL_CMD_STORAGE;
    cmd.node = host();
    const char *primary = drill::str(pkg, "primary_pkg_name");
    cmd.pkg = primary != nullptr ? primary : "";
    cmd.argv = {drill_tool_path(HXDRILL_PYTHON_VAR, HXDRILL_PYTHON_DEFAULT),
                drill_tool_path(HXDRILLSTORAGE_VAR, HXDRILLSTORAGE_DEFAULT), "START", cmd.pkg,
                drill::str(rh, "rehearsal_id"), "2"};
    return execute_command_on_node(pkg, cmd, drill::str(rh, "rehearsal_id")) == 0 ? STARTED : NOT_STARTED;
}

// queue_enable_disable_switch_command_for_pkg.
start_result queue_switch_command(yo *pkg, yo *rh, int op)
{
    if (!on_this_host(pkg))
        return SKIPPED;
    rhl_command cmd;
    cmd.type = RHL_CMD_SWITCH;
    cmd.op = op;
    if (op == RHL_SW_NODE_ENABLE) {
        const char *p = drill::str(pkg, "primary_pkg_name"), *n = drill::str(pkg, "target_node");
        cmd.pkg = p != nullptr ? p : "";
        cmd.node = n != nullptr ? n : "";
    } else {
        cmd.pkg = pkg_name(pkg);
        cmd.node = host();
    }
    return execute_command_on_node(pkg, cmd, drill::str(rh, "rehearsal_id")) == 0 ? STARTED : NOT_STARTED;
}

// Starts a command and folds the result into p: running on a start, the
// failure bits (clear, add) when it could not be started.
uint32_t fold(start_result r, uint32_t p, uint32_t clear_on_fail, uint32_t add_on_fail)
{
    if (r == STARTED)
        return p | RHL_PKG_COMMAND_STATUS_RUNNING;
    if (r == NOT_STARTED)
        return (p & ~clear_on_fail) | add_on_fail;
    return p;
}

bool primary_switching_allows(yo *pkg)
{
    uint32_t sw = drill::u32(pkg, "primary_pkg_switching_status");
    return sw == 0 || (sw & DRILL_P_SWITCH_ENABLED);
}

// The enable of the rehearsal package (from RHL_PKG_STORAGE_PASSED).
uint32_t start_enable(yo *pkg, yo *rh, uint32_t p)
{
    p = (p & ~RHL_PKG_STORAGE_PASSED) | RHL_PKG_ENABLE_RUNNING;
    set_pkg_word(pkg, p);
    start_result r = queue_switch_command(pkg, rh, RHL_SW_ENABLE);
    if (r == STARTED)
        drill::set_num(pkg, "package_rto", static_cast<long long>(the_ops().now()));
    return fold(r, p, RHL_PKG_ENABLE_RUNNING, RHL_PKG_COMPLETE | RHL_PKG_ENABLE_FAILED);
}

// set_generic_resource_for_rehearsal_id.
void set_generic_resource_for_rehearsal_id(yo *rh)
{
    const char *id = drill::str(rh, "rehearsal_id");
    uint32_t s = rh_word(rh) | RHL_RESOURCE_DOWN_RUNNING;
    s &= ~RHL_RESOURCE_DOWN_FAILED;
    pid_t pid = the_ops().spawn_setres(id);
    if (pid < 0) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the set-down of the generic resource of rehearsal %s: %s\n",
            id, strerror(errno));
        s = set_next_rh_status(s, RHL_RESOURCE_DOWN_RUNNING, RHL_RESOURCE_DOWN_FAILED);
    }
    set_rh_word(rh, s);
    drill::set_num(rh, "rehearsal_setres_cmd_pid", pid < 0 ? -1 : pid);
}

// The set-down runs once per rehearsal, again only after it failed.
bool setres_due(yo *rh)
{
    uint32_t s = rh_word(rh);
    if (s & (RHL_RESOURCE_DOWN_DONE | RHL_RESOURCE_DOWN_RUNNING))
        return false;
    const char *id = drill::str(rh, "rehearsal_id");
    return !((s & RHL_RESOURCE_DOWN_FAILED) && id != nullptr && setres_just_failed.count(id) != 0);
}

void set_pkg_state_from_sdb_callback(yo *rh, yo *pkg, int kind);
// The three events of status callbacks.
enum { KIND_RH_RUNNING = 0, KIND_RH_FAILED = 1, KIND_PRIMARY_FAILED = 2 };

// The enable command has ended: the run is in progress until the package
// is seen running. It may have been seen running already, while the
// command was still being waited for (the callback then found no run in
// progress): its last status counts then.
uint32_t begin_run(yo *rh, yo *pkg, uint32_t p)
{
    p = (p & ~RHL_PKG_ENABLE_DONE) | RHL_PKG_RUN_IN_PROGRESS;
    if (drill::num(pkg, "prev_drr_pkg_status") != drill::P_RUNNING)
        return p;
    DRL(CL_LOG_ACTION, 3, "DRR package %s was running before its enable ended.\n", pkg_name(pkg));
    set_pkg_word(pkg, p);
    set_pkg_state_from_sdb_callback(rh, pkg, KIND_RH_RUNNING);
    return pkg_word(pkg);
}

void queue_next_pkg_command(yo *rh, yo *pkg)
{
    uint32_t s = rh_word(rh);
    uint32_t p = pkg_word(pkg);
    if (p & RHL_PKG_COMMAND_STATUS_RUNNING)
        return;
    // An ended enable first: a package already seen running goes on to
    // its set-down in this pass.
    if ((p & RHL_PKG_ENABLE_DONE) && (s & (RHL_STATUS_STARTING | RHL_STATUS_FAILING | RHL_STATUS_ABORTING)))
        p = begin_run(rh, pkg, p);
    if (s & RHL_STATUS_STARTING) {
        if (p & RHL_PKG_STORAGE_PENDING) {
            p = fold(prepare_storage_for_package(pkg, rh), p, RHL_PKG_STORAGE_PENDING,
                     RHL_PKG_COMPLETE | RHL_PKG_NODE_ENABLE_PENDING | RHL_PKG_STORAGE_FAILED);
        } else if (p & RHL_PKG_STORAGE_PASSED) {
            p = on_this_host(pkg) ? start_enable(pkg, rh, p) : p;
        } else if (p & RHL_PKG_ENABLE_FAILED) {
            p |= RHL_PKG_COMPLETE;
        } else if ((p & RHL_PKG_COMPLETE) && (p & RHL_PKG_DISABLE_PENDING)) {
            p = fold(queue_switch_command(pkg, rh, RHL_SW_DISABLE), p, RHL_PKG_DISABLE_PENDING,
                     RHL_PKG_DISABLE_FAILED);
        } else if ((p & RHL_PKG_COMPLETE) && (p & RHL_PKG_STORAGE_FAILED) && (p & RHL_PKG_NODE_ENABLE_PENDING)) {
            if (primary_switching_allows(pkg) && drill::u32(pkg, "primary_pkg_status") != drill::P_NOT_OWNED)
                p = fold(queue_switch_command(pkg, rh, RHL_SW_NODE_ENABLE), p, RHL_PKG_NODE_ENABLE_PENDING,
                         RHL_PKG_NODE_ENABLE_FAILED);
        }
        set_pkg_word(pkg, p);
        return;
    }
    if (!(s & (RHL_STATUS_FAILING | RHL_STATUS_ABORTING)))
        return;
    if (p & (RHL_PKG_STORAGE_PENDING | RHL_PKG_ENABLE_RUNNING)) {
        // A step due without its command: the package cannot go on.
        DRL(CL_LOG_INTERNAL_ERROR, 0,
            "Package %s is in an impossible state 0x%x (a step without its command); it is marked failed.\n",
            pkg_name(pkg), p);
        if (p & RHL_PKG_STORAGE_PENDING)
            p = (p & ~RHL_PKG_STORAGE_PENDING) | RHL_PKG_STORAGE_FAILED | RHL_PKG_NODE_ENABLE_PENDING;
        if (p & RHL_PKG_ENABLE_RUNNING)
            p = (p & ~RHL_PKG_ENABLE_RUNNING) | RHL_PKG_ENABLE_FAILED;
        p |= RHL_PKG_COMPLETE;
        set_pkg_word(pkg, p);
    }
    if (p & RHL_PKG_COMPLETE) {
        if ((p & RHL_PKG_STORAGE_FAILED) && (p & RHL_PKG_NODE_ENABLE_PENDING)) {
            if (primary_switching_allows(pkg) &&
                (drill::u32(pkg, "primary_pkg_status") != drill::P_NOT_OWNED || (s & RHL_STATUS_ABORTING)))
                p = fold(queue_switch_command(pkg, rh, RHL_SW_NODE_ENABLE), p, RHL_PKG_NODE_ENABLE_PENDING,
                         RHL_PKG_NODE_ENABLE_FAILED);
        }
        if ((p & RHL_PKG_RUN_FAILED) && (p & RHL_PKG_DISABLE_PENDING) && !(p & RHL_PKG_COMMAND_STATUS_RUNNING))
            p = fold(queue_switch_command(pkg, rh, RHL_SW_DISABLE), p, RHL_PKG_DISABLE_PENDING,
                     RHL_PKG_DISABLE_FAILED);
        if (p & RHL_PKG_RUN_SUCCEEDED) {
            if ((s & RHL_STATUS_ABORTING) && setres_due(rh))
                set_generic_resource_for_rehearsal_id(rh);
            if ((p & RHL_PKG_DISABLE_PENDING) && !(p & RHL_PKG_COMMAND_STATUS_RUNNING))
                p = fold(queue_switch_command(pkg, rh, RHL_SW_DISABLE), p, RHL_PKG_DISABLE_PENDING,
                         RHL_PKG_DISABLE_FAILED);
        }
    }
    if ((p & RHL_PKG_STORAGE_PASSED) && !(p & RHL_PKG_COMMAND_STATUS_RUNNING) && on_this_host(pkg))
        p = start_enable(pkg, rh, p);
    set_pkg_word(pkg, p);
}

// set_rhl_state_using_pkg_state and the move when every package settled.
void hxdrill_set_next_rehearsal_state(yo *rh)
{
    std::vector<yo *> pkgs = packages(rh);
    size_t settled = 0;
    for (yo *pkg : pkgs) {
        uint32_t p = pkg_word(pkg);
        if (!(p & RHL_PKG_COMPLETE))
            continue;
        uint32_t s = rh_word(rh);
        if (p & (RHL_PKG_ENABLE_FAILED | RHL_PKG_STORAGE_FAILED)) {
            if (s & RHL_STATUS_STARTING)
                set_rh_word(rh, set_next_rh_status(s, RHL_STATUS_STARTING, RHL_STATUS_FAILING));
            if (s & (RHL_STATUS_STARTING | RHL_STATUS_FAILING | RHL_STATUS_ABORTING))
                settled++;
        } else if (p & RHL_PKG_RUN_FAILED) {
            if (s & RHL_STATUS_STARTING)
                set_rh_word(rh, set_next_rh_status(s, RHL_STATUS_STARTING, RHL_STATUS_FAILING));
            settled++;
        } else if (p & RHL_PKG_RUN_SUCCEEDED) {
            settled++;
        }
    }
    if (settled != pkgs.size())
        return;
    uint32_t s = rh_word(rh);
    if (s & RHL_STATUS_STARTING)
        set_rh_word(rh, set_next_rh_status(s, RHL_STATUS_STARTING, RHL_STATUS_RUNNING));
    else if (s & RHL_STATUS_FAILING)
        set_rh_word(rh, set_next_rh_status(s, RHL_STATUS_FAILING, RHL_STATUS_FAILED));
    else if (s & RHL_STATUS_ABORTING)
        set_rh_word(rh, set_next_rh_status(s, RHL_STATUS_ABORTING, RHL_STATUS_ABORTED));
}


void set_pkg_state_from_sdb_callback(yo *rh, yo *pkg, int kind)
{
    uint32_t p = pkg_word(pkg);
    uint32_t s = rh_word(rh);
    if (kind == KIND_RH_RUNNING) {
        if (p & RHL_PKG_RUN_IN_PROGRESS) {
            p = (p & ~RHL_PKG_RUN_IN_PROGRESS) | RHL_PKG_COMPLETE | RHL_PKG_DISABLE_PENDING | RHL_PKG_RUN_SUCCEEDED;
            DRL(CL_LOG_INTERNAL_ERROR, 3, "Package run in progress-->moving to running %s\n", pkg_name(pkg));
            long long enabled = drill::num(pkg, "package_rto", -1);
            long long now = static_cast<long long>(the_ops().now());
            drill::set_num(pkg, "package_rto", enabled >= 0 && now >= enabled ? now - enabled : 0);
        }
        if (s & RHL_STATUS_ABORTING)
            p |= RHL_PKG_ABORT_MARK;
    } else if (kind == KIND_RH_FAILED) {
        if (p & RHL_PKG_RUN_IN_PROGRESS) {
            p = (p & ~RHL_PKG_RUN_IN_PROGRESS) | RHL_PKG_COMPLETE | RHL_PKG_DISABLE_PENDING | RHL_PKG_RUN_FAILED;
            DRL(CL_LOG_INTERNAL_ERROR, 3, "Package run in progress-->moving to failing %s\n", pkg_name(pkg));
        }
    } else if (p & (RHL_PKG_RUN_IN_PROGRESS | RHL_PKG_STORAGE_PENDING | RHL_PKG_ENABLE_RUNNING | RHL_PKG_COMPLETE)) {
        p |= RHL_PKG_ABORT_MARK;
        static const struct {
            uint32_t from;
            const char *text;
        } moves[] = {{RHL_STATUS_STARTING, "--Rehearsal status moving from --starting-->aborted--\n"},
                     {RHL_STATUS_RUNNING, "--Rehearsal status moving from --running-->aborting--\n"},
                     {RHL_STATUS_FAILING, "--Rehearsal status moving from --failing-->aborting--\n"},
                     {RHL_STATUS_FAILED, "--Rehearsal status moving from --failed-->aborting--\n"}};
        for (const auto &m : moves) {
            if (s & m.from) {
                DRL(CL_LOG_INTERNAL_ERROR, 3, "%s", m.text);
                set_rh_word(rh, set_next_rh_status(s, m.from, RHL_STATUS_ABORTING));
                break;
            }
        }
    }
    set_pkg_word(pkg, p);
}

// set_next_action_for_rh_pkg: a command of pkg ended (success: wait
// status 0).
void set_next_action_for_rh_pkg(yo *pkg, bool success)
{
    static const struct {
        uint32_t bit, ok, failed;
    } moves[] = {
        {RHL_PKG_STORAGE_PENDING, RHL_PKG_STORAGE_PASSED,
         RHL_PKG_COMPLETE | RHL_PKG_NODE_ENABLE_PENDING | RHL_PKG_STORAGE_FAILED},
        {RHL_PKG_ENABLE_RUNNING, RHL_PKG_ENABLE_DONE, RHL_PKG_COMPLETE | RHL_PKG_ENABLE_FAILED},
        {RHL_PKG_DISABLE_PENDING, RHL_PKG_DISABLE_DONE, RHL_PKG_DISABLE_FAILED},
        {RHL_PKG_NODE_ENABLE_PENDING, RHL_PKG_NODE_ENABLE_DONE, RHL_PKG_NODE_ENABLE_FAILED},
    };
    uint32_t p = pkg_word(pkg);
    for (const auto &m : moves) {
        if (p & m.bit) {
            p = (p & ~m.bit) | (success ? m.ok : m.failed);
            break;
        }
    }
    bool other = false;
    for (yo *c : drill::maps(drill::list(pkg, "commands_in_progress")))
        if (drill::num(c, "command_pid", -1) != -1)
            other = true;
    if (!other)
        p &= ~RHL_PKG_COMMAND_STATUS_RUNNING;
    set_pkg_word(pkg, p);
}

// check_for_exited_pid: 1 exited (*status), 0 running, -1 gone.
int check_for_exited_pid(pid_t pid, int *status)
{
    int r = the_ops().reap(pid, status);
    if (r == 1)
        DRL(CL_LOG_ACTION, 2, "Pid %d exited\n", int(pid));
    else if (r < 0)
        DRL(CL_LOG_ACTION, 2, "Pid %d did not exist\n", int(pid));
    return r;
}

bool sigchld_seen = false;

} // namespace

void hxdrill_set_rh_state_and_queue_cmds(yo *rh)
{
    for (yo *pkg : packages(rh))
        queue_next_pkg_command(rh, pkg);
    hxdrill_set_next_rehearsal_state(rh);
    hxdrilld_write_record();
}

void hxdrilld_pkg_status(const char *name, uint32_t state, uint32_t flags)
{
    DRL(CL_LOG_ACTION, 3, "SDB callback %s: %s & %s\n", name, drill_pkg_state_text(state),
        (flags & DRILL_P_SWITCH_ENABLED) ? "P_SWITCH_ENABLED" : "P_SWITCH_DISABLED");
    if (record == nullptr || (flags & DRILL_P_MULTI_NODE))
        return;
    yo *rh = nullptr, *pkg = nullptr;
    bool primary = false;
    for (yo *r : entries()) {
        for (yo *p : packages(r)) {
            const char *pn = drill::str(p, "primary_pkg_name"), *rn = drill::str(p, "rehearsal_pkg_name");
            if ((pn != nullptr && strcmp(pn, name) == 0) || (rn != nullptr && strcmp(rn, name) == 0)) {
                rh = r, pkg = p, primary = pn != nullptr && strcmp(pn, name) == 0;
                break;
            }
        }
        if (pkg != nullptr)
            break;
    }
    if (pkg == nullptr)
        return;
    bool user = false;
    bool sw_on = (flags & DRILL_P_SWITCH_ENABLED) != 0;
    if (primary) {
        drill::set_num(pkg, "primary_pkg_switching_status", flags);
        drill::set_num(pkg, "primary_pkg_status", state);
        if (state == drill::P_NOT_OWNED) {
            bool halted = drill::num(pkg, "user_initiated_pkg_halt_flag") != 0;
            if (!sw_on && !halted) {
                drill::set_num(pkg, "user_initiated_pkg_halt_flag", 1);
            } else if (sw_on && halted) {
                user = true;
                drill::set_num(pkg, "user_initiated_pkg_halt_flag", 0);
            }
        }
    } else {
        if (state == drill::P_HALT_WAIT)
            drill::set_num(pkg, "user_initiated_halt_flag", 1);
        else if (state == drill::P_FAILING)
            drill::set_num(pkg, "pkg_failing_flag", 1);
        else if (state == drill::P_NOT_OWNED) {
            for (const char *k : {"user_initiated_halt_flag", "pkg_failing_flag"}) {
                if (drill::num(pkg, k) != 0) {
                    user = true;
                    drill::set_num(pkg, k, 0);
                }
            }
            long long prev = drill::num(pkg, "prev_drr_pkg_status");
            if (prev == 0 || prev == drill::P_NOT_OWNED)
                user = true;
        }
        drill::set_num(pkg, "prev_drr_pkg_status", state);
    }
    int kind = -1;
    if (primary) {
        if (state == drill::P_NOT_OWNED && !user) {
            if (!sw_on) {
                DRL(CL_LOG_ACTION, 3, "Global Switching is disabled for package %s. Nothing to do.\n", name);
            } else {
                DRL(CL_LOG_ACTION, 3, "Global Switching is enabled for package %s.\n", name);
                DRL(CL_LOG_ACTION, 3, "Primary package %s has failed need to abort.\n", name);
                kind = KIND_PRIMARY_FAILED;
            }
        }
    } else if (state == drill::P_NOT_OWNED && user) {
        DRL(CL_LOG_ACTION, 3,
            "Issued Halt package or set the resource down or the package isstarting for the first time.\n");
    } else if (state == drill::P_NOT_OWNED) {
        DRL(CL_LOG_ACTION, 3, "DRR package %s has failed need to fail rehearsal.\n", name);
        kind = KIND_RH_FAILED;
    } else if (state == drill::P_RUNNING) {
        DRL(CL_LOG_ACTION, 3, "DRR package %s has Started successfully.\n", name);
        kind = KIND_RH_RUNNING;
    }
    if (kind < 0) {
        hxdrilld_write_record();
        return;
    }
    set_pkg_state_from_sdb_callback(rh, pkg, kind);
    hxdrill_set_rh_state_and_queue_cmds(rh);
}

void hxdrilld_pkg_status_handler(const char *name, const void *value, size_t len)
{
    if (name == nullptr)
        return;
    cf_status_entry e{};
    e.type = 5;
    e.name = name;
    e.value = value;
    e.value_length = uint32_t(len);
    cf_status_value v(&e);
    uint32_t state = v.gw(DRILL_P_STATE_OFFSET), flags = v.gw(DRILL_P_FLAGS_OFFSET);
    if (len > UINT32_MAX || v.short_read()) {
        DRL(CL_LOG_EXTERNAL_ERROR, 0, "Status entry of package %s is not a package status (%zu bytes); ignored.\n",
            name, len);
        return;
    }
    hxdrilld_pkg_status(name, state, flags);
}

void update_rehearsal_command_status(yo *rh)
{
    uint32_t s = rh_word(rh);
    long long setres = drill::num(rh, "rehearsal_setres_cmd_pid", -1);
    if ((s & RHL_RESOURCE_DOWN_RUNNING) && setres != -1) {
        int st = 0;
        int r = check_for_exited_pid(pid_t(setres), &st);
        if (r != 0) {
            bool ok = r < 0 || st == 0;
            set_rh_word(rh, set_next_rh_status(s, RHL_RESOURCE_DOWN_RUNNING,
                                               ok ? RHL_RESOURCE_DOWN_DONE : RHL_RESOURCE_DOWN_FAILED));
            drill::set_num(rh, "rehearsal_setres_cmd_pid", -1);
            if (!ok && drill::str(rh, "rehearsal_id") != nullptr)
                setres_just_failed.insert(drill::str(rh, "rehearsal_id"));
        }
    }
    for (yo *pkg : packages(rh)) {
        for (yo *c : drill::maps(drill::list(pkg, "commands_in_progress"))) {
            long long pid = drill::num(c, "command_pid", -1);
            if (pid == -1)
                continue;
            int st = 0;
            int r = check_for_exited_pid(pid_t(pid), &st);
            if (r == 0)
                continue;
            if (r < 0)
                st = 0;
            if (!(pkg_word(pkg) & RHL_PKG_COMMAND_STATUS_RUNNING))
                continue;
            drill::set_num(c, "command_exit_status", drill_exit_code(st));
            drill::set_num(c, "command_pid", -1);
            set_next_action_for_rh_pkg(pkg, st == 0);
        }
    }
}

void hxdrilld_sigchld_flag(void) { sigchld_seen = true; }

void check_sig_child(void)
{
    if (!sigchld_seen)
        return;
    sigchld_seen = false;
    for (auto it = orphans.begin(); it != orphans.end();) {
        int st = 0;
        if (the_ops().reap(*it, &st) != 0)
            it = orphans.erase(it);
        else
            ++it;
    }
    if (record == nullptr)
        return;
    for (yo *rh : entries())
        update_rehearsal_command_status(rh);
    for (yo *rh : entries())
        hxdrill_set_rh_state_and_queue_cmds(rh);
    setres_just_failed.clear();
}
