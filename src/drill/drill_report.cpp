// The status report of hxdrillshow (see drill/drill.h): four passes over
// the records of "/rehearsal" - collect the target nodes' records, merge
// their package entries with the error files, complete the packages no
// node reports, print.
#include <dirent.h>
#include <stdarg.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "drill/drill.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo_text.h"

namespace {

constexpr size_t kCacheMax = 64;

// One target node that answered with its daemon's rehearsal list.
struct cached_node {
    std::string name;
    yo *reply = nullptr; // owns the list
    yo *list = nullptr;
};

struct report {
    yo *value;
    cl *c;
    const rhl_report_io *io;
    cl_clogh *log;
    std::vector<cached_node> cache;
    std::set<std::string> asked;
    std::string out;

    ~report()
    {
        for (auto &n : cache)
            yo_delete(&n.reply);
    }
    const cached_node *cached(const std::string &name) const
    {
        for (const auto &n : cache)
            if (n.name == name)
                return &n;
        return nullptr;
    }
};

void add(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(size_t(n));
    out += big;
}

const char *text_or(yo *m, const char *key, const char *dflt)
{
    const char *s = drill::str(m, key);
    return s != nullptr ? s : dflt;
}

// The entry of id in a node's rehearsal list, or null.
yo *entry_of(yo *list, const char *id)
{
    for (yo *e : drill::maps(list)) {
        const char *rid = drill::str(e, "rehearsal_id");
        if (rid != nullptr && strcmp(rid, id) == 0)
            return e;
    }
    return nullptr;
}

// get_target_node_rehearsal_yo for every target of rec not asked yet.
void collect(report &r, yo *rec)
{
    for (const auto &t : drill_string_list(rec, "targets")) {
        if (r.asked.count(t) != 0)
            continue;
        r.asked.insert(t);
        if (r.io->node_health(r.io->ctx, t.c_str()) != 1)
            continue;
        std::string text;
        if (r.io->run_show(r.io->ctx, t.c_str(), " -n", &text) != 0) {
            fprintf(stderr, "hxdo: Unable to execute command on remote node\n");
            continue;
        }
        if (text.empty())
            continue;
        yo *reply = drill::map_from_value(text.data(), text.size());
        yo *list = reply != nullptr ? drill::list(reply, "rehearsal_list") : nullptr;
        if (list == nullptr || r.cache.size() >= kCacheMax) {
            if (reply != nullptr)
                yo_delete(&reply);
            continue;
        }
        r.cache.push_back({t, reply, list});
    }
}

// append_status_from_file_for_package for each kind in turn. A line of
// the package (primary or rehearsal name, or "<>") and of the kind adds
// its message to "<kind>_errors"; a line of kind "<>" (one the reader
// made up) joins the first kind asked for.
void gather(yo *entry, const std::string &text, const std::vector<const char *> &kinds)
{
    std::vector<drill_error_line> lines = drill_split_error_lines(text);
    const char *primary = text_or(entry, "primary_pkg_name", ""), *rh = text_or(entry, "rehearsal_pkg_name", "");
    for (size_t k = 0; k < kinds.size(); k++) {
        std::string list_name = std::string(kinds[k]) + "_errors";
        yo *list = drill::list(entry, list_name.c_str());
        bool created = false;
        for (const auto &l : lines) {
            bool ours = l.pkg == primary || l.pkg == rh || l.pkg == "<>";
            bool kind = l.kind == kinds[k] || (k == 0 && l.kind == "<>");
            if (!ours || !kind)
                continue;
            if (list == nullptr) {
                list = drill::list_of(entry, list_name.c_str());
                created = true;
            }
            yo_list_append(list, yo_string_create(l.message.c_str()));
        }
        uint32_t p = drill::u32(entry, "pkg_rehearsal_status");
        if (!created || !(p & RHL_PKG_PREP_FAILED))
            continue;
        bool error = false;
        for (yo *m : drill::items(list))
            if (yo_is_string(m) && check_for_warn_err(yo_string_get(m)))
                error = true;
        if (!error)
            continue;
        static const struct {
            const char *kind;
            uint32_t passed, failed;
        } swaps[] = {{"compute", RHL_PKG_COMPUTE_PASSED, RHL_PKG_COMPUTE_FAILED},
                     {"network", RHL_PKG_NETWORK_PASSED, RHL_PKG_NETWORK_FAILED},
                     {"storage", RHL_PKG_STORAGE_PASSED, RHL_PKG_STORAGE_FAILED}};
        for (const auto &s : swaps)
            if (strcmp(s.kind, kinds[k]) == 0)
                drill::set_num(entry, "pkg_rehearsal_status", (p & ~s.passed) | s.failed);
    }
}

// rhl_read_file_from_target_node: the file's text, or the made-up line.
std::string remote_file(report &r, const std::string &node, const char *path)
{
    std::string text;
    if (path == nullptr || r.io->run_show(r.io->ctx, node.c_str(), (std::string(" -r ") + path).c_str(), &text) != 0)
        return DRILL_READ_ERROR_LINE "\n";
    return text;
}

// The error file of the first command of a type.
const char *first_error_file(yo *entry, long long type)
{
    for (yo *c : drill::maps(drill::list(entry, "commands_in_progress")))
        if (drill::num(c, "command_type", 0) == type)
            return drill::str(c, "command_error_file");
    return nullptr;
}

// The rehearsal directory on the target: where its recorded command files
// are (its own $HMRUN, which need not be this node's), else this node's.
std::string target_rh_dir(yo *entry, const char *id)
{
    for (yo *c : drill::maps(drill::list(entry, "commands_in_progress"))) {
        const char *f = drill::str(c, "command_error_file");
        const char *slash = f != nullptr ? strrchr(f, '/') : nullptr;
        if (slash != nullptr && slash != f)
            return std::string(f, size_t(slash - f));
    }
    return drill_rh_dir(id);
}

void append_pkg_resource_errors(report &r, yo *entry, const char *id, const std::string &node)
{
    uint32_t p = drill::u32(entry, "pkg_rehearsal_status");
    if (p & RHL_PKG_STORAGE_FAILED)
        gather(entry, remote_file(r, node, first_error_file(entry, RHL_CMD_STORAGE)), {"storage"});
    if (p & RHL_PKG_ENABLE_FAILED)
        gather(entry, remote_file(r, node, first_error_file(entry, RHL_CMD_SWITCH)), {"pkgstart"});
    if (p & (RHL_PKG_RUN_FAILED | RHL_PKG_RUN_SUCCEEDED)) {
        std::string log = target_rh_dir(entry, id) + "/." + text_or(entry, "rehearsal_pkg_name", "") + ".pkglog";
        gather(entry, remote_file(r, node, log.c_str()), {"pkgstart", "pkgstop"});
    }
    std::string prep;
    if (rhl_read_file(drill_rh_file(id, DRILL_PREP_ERRORS).c_str(), &prep) == 0)
        gather(entry, prep, {"compute", "network", "storage"});
}

// rhl_get_all_packages_status_for_rhid.
void merge(report &r, yo *rec, yo *drr)
{
    const char *id = drill::str(rec, "rehearsal_id");
    for (const auto &n : r.cache) {
        yo *e = entry_of(n.list, id);
        for (yo *pkg : drill::maps(drill::list(e, "drr_pkg_list"))) {
            yo *copy = yo_duplicate(pkg);
            const char *t = drill::str(copy, "target_node");
            // Files are read only from nodes this run asked.
            std::string node = t != nullptr && r.cached(t) != nullptr ? t : n.name;
            append_pkg_resource_errors(r, copy, id, node);
            yo_list_append(drr, copy);
        }
    }
}

// populate_unknown_passed_pkg_map.
yo *made_entry(report &r, const std::string &primary, uint32_t status)
{
    yo *e = yo_map_create();
    pkg *p = r.c != nullptr ? cf_lookup_package_by_name(r.c, primary.c_str()) : nullptr;
    std::string rh = "unknown";
    if (p != nullptr)
        rh = DRILL_PKG_PREFIX + std::to_string(ntohl(p->pkg.pkg_id));
    else
        cl_clog(r.log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_DRL, "Package %s is not configured.\n", primary.c_str());
    drill::set_str(e, "rehearsal_pkg_name", rh.c_str());
    drill::set_str(e, "source_node", "unknown");
    drill::set_str(e, "target_node", "unknown");
    drill::set_str(e, "primary_pkg_name", primary.c_str());
    drill::set_str(e, "package_rto", "NA");
    drill::set_num(e, "pkg_rehearsal_status", status);
    return e;
}

// rhl_append_all_package_status.
void complete(report &r, yo *rec, yo *drr)
{
    for (const auto &name : drill_string_list(rec, "passed_packages")) {
        bool reported = false;
        for (yo *e : drill::maps(drr)) {
            const char *pn = drill::str(e, "primary_pkg_name");
            if (pn != nullptr && name == pn)
                reported = true;
        }
        if (!reported)
            yo_list_append(drr, made_entry(r, name, RHL_PKG_STATUS_UNKNOWN));
    }
    std::vector<std::string> failed = drill_string_list(rec, "failed_packages");
    if (failed.empty())
        return;
    const char *id = drill::str(rec, "rehearsal_id");
    std::string prep;
    if (rhl_read_file(drill_rh_file(id, DRILL_PREP_ERRORS).c_str(), &prep) != 0)
        prep = DRILL_READ_ERROR_LINE;
    bool loaded = r.c != nullptr && r.io->load_status(r.io->ctx, r.c) == 0;
    for (const auto &name : failed) {
        yo *e = made_entry(r, name, RHL_PKG_PREP_FAILED_ENTRY);
        pkg *p = loaded ? cf_lookup_package_by_name(r.c, name.c_str()) : nullptr;
        if (p != nullptr && (p->flags & CF_PKG_UP) && p->current_owner != CF_PKG_NO_OWNER)
            if (cf_node *n = cf_lookup_node(r.c, p->current_owner))
                drill::set_str(e, "source_node",
                               std::string(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name))
                                   .c_str());
        gather(e, prep, {"compute", "network", "storage"});
        yo_list_append(drr, e);
    }
}

// get_overall_rh_status: the status bits; *unknown when a package is.
uint32_t overall(report &r, yo *rec, yo *drr, bool *unknown)
{
    *unknown = false;
    uint32_t bits = 0;
    bool any = false;
    for (const auto &t : drill_string_list(rec, "targets"))
        if (r.cached(t) != nullptr)
            any = true;
    for (yo *e : drill::maps(drr)) {
        uint32_t p = drill::u32(e, "pkg_rehearsal_status");
        if (p & RHL_PKG_PREP_FAILED)
            any = false;
        if (p & RHL_PKG_STATUS_UNKNOWN)
            *unknown = true;
    }
    if (!any)
        bits = RHL_STATUS_SETUP_FAILED;
    if (*unknown)
        return bits;
    const char *id = drill::str(rec, "rehearsal_id");
    for (const auto &n : r.cache)
        if (yo *e = entry_of(n.list, id))
            bits |= drill::u32(e, "rh_overall_status");
    return bits;
}

void print_messages(std::string &out, const char *id, const char *pkg, yo *entry, const char *list,
                    const char *type)
{
    for (yo *m : drill::items(drill::list(entry, list)))
        if (yo_is_string(m) && yo_string_get(m) != nullptr)
            add(out, "rehearsal_id:%s|package:%s|validation_type:%s|error=%s\n", id, pkg, type, yo_string_get(m));
}

// print_package_status_for_rhid.
void print_package(std::string &out, const char *id, yo *e)
{
    const char *pkg = text_or(e, "primary_pkg_name", "");
    uint32_t p = drill::u32(e, "pkg_rehearsal_status");
    add(out, "\nrehearsal_id:%s|package=%s\n", id, pkg);
    add(out, "rehearsal_id:%s|package:%s|name=%s\n", id, pkg, pkg);
    add(out, "rehearsal_id:%s|package:%s|rehearsal_package=%s\n", id, pkg, text_or(e, "rehearsal_pkg_name", ""));
    add(out, "rehearsal_id:%s|package:%s|source_node=%s\n", id, pkg, text_or(e, "source_node", "unknown"));
    add(out, "rehearsal_id:%s|package:%s|target_node=%s\n", id, pkg, text_or(e, "target_node", "unknown"));
    add(out, "rehearsal_id:%s|package:%s|status=%s\n", id, pkg, get_pkg_overall_status(p));
    if (p & RHL_PKG_RUN_SUCCEEDED)
        add(out, "rehearsal_id:%s|package:%s|rto=%ld Seconds\n", id, pkg, long(drill::num(e, "package_rto", 0)));
    else
        add(out, "rehearsal_id:%s|package:%s|rto=%s\n", id, pkg, "NA");
    static const struct {
        const char *kind;
        const char *(*text)(uint32_t);
    } checks[] = {{"compute", rh_pkg_compute_str}, {"network", rh_pkg_network_str}, {"storage", rh_pkg_storage_str}};
    for (const auto &c : checks) {
        add(out, "rehearsal_id:%s|package:%s|validation_type=%s\n", id, pkg, c.kind);
        add(out, "rehearsal_id:%s|package:%s|validation_type:%s|status=%s\n", id, pkg, c.kind, c.text(p));
        print_messages(out, id, pkg, e, (std::string(c.kind) + "_errors").c_str(), c.kind);
    }
    add(out, "rehearsal_id:%s|package:%s|validation_type=rhl_pkg_status\n", id, pkg);
    add(out, "rehearsal_id:%s|package:%s|validation_type:rhl_pkg_status|status=%s\n", id, pkg, rh_pkg_bringup_str(p));
    if (p & (RHL_PKG_ENABLE_FAILED | RHL_PKG_RUN_FAILED | RHL_PKG_RUN_SUCCEEDED)) {
        print_messages(out, id, pkg, e, "pkgstart_errors", "rhl_pkg_status");
        print_messages(out, id, pkg, e, "pkgstop_errors", "rhl_pkg_status");
    }
}

// print_rehearsal_status_to_lines for one record.
void print_record(report &r, yo *rec, yo *drr)
{
    const char *id = drill::str(rec, "rehearsal_id");
    const char *scope = text_or(rec, "scope", "");
    std::string &out = r.out;
    add(out, "\nrehearsal_id:%s|id=%s\n", id, id);
    add(out, "rehearsal_id:%s|scope=%s\n", id, scope);
    for (const auto &res : drill_string_list(rec, "resources"))
        add(out, "rehearsal_id:%s|scope:%s|resource=%s\n", id, scope, res.c_str());
    bool unknown = false;
    uint32_t bits = overall(r, rec, drr, &unknown);
    add(out, "rehearsal_id:%s|status=%s\n", id, unknown ? "unknown" : interpret_overall_rh_status(bits));
    std::string logs;
    if (rhl_read_file(drill_rh_file(id, DRILL_PURGE_LOGS).c_str(), &logs) == 0)
        for (const auto &l : drill_split_error_lines(logs))
            add(out, "rehearsal_id:%s|error=%s\n", id, l.message.c_str());
    if (!unknown && (bits & RHL_STATUS_RESTARTED))
        add(out, "rehearsal_id:%s|error=%s\n", id, DRILL_RESTART_TEXT);
    for (yo *e : drill::maps(drr))
        print_package(out, id, e);
}

} // namespace

const char *interpret_overall_rh_status(uint32_t s)
{
    if (s & (RHL_STATUS_FAILING | RHL_STATUS_ABORTING))
        return "failing";
    if (s & RHL_STATUS_SETUP_FAILED)
        return "failed";
    if (s & RHL_STATUS_ABORTED)
        return "aborted";
    if ((s & RHL_STATUS_STARTING) && !(s & RHL_STATUS_FAILED))
        return "in progress";
    if (s & RHL_STATUS_FAILED)
        return "failed";
    if (s & RHL_STATUS_STOPPING)
        return "stopping";
    if (s & RHL_STATUS_RUNNING)
        return "success";
    return "unknown";
}

const char *get_pkg_overall_status(uint32_t p)
{
    if (p & RHL_PKG_PREP_FAILED)
        return "FAILED";
    if (p & RHL_PKG_STATUS_UNKNOWN)
        return "UNKNOWN";
    if (!(p & RHL_PKG_COMPLETE))
        return "in progress";
    return (p & RHL_PKG_RUN_SUCCEEDED) ? "SUCCESS" : "FAILED";
}

const char *rh_pkg_compute_str(uint32_t p)
{
    if (p & RHL_PKG_PREP_FAILED)
        return (p & RHL_PKG_COMPUTE_FAILED) ? "failed" : "success";
    if (p & RHL_PKG_STATUS_UNKNOWN)
        return "unknown";
    if (p & RHL_PKG_COMPUTE_PASSED)
        return "success";
    return (p & RHL_PKG_COMPUTE_FAILED) ? "failed" : "in progress";
}

const char *rh_pkg_network_str(uint32_t p)
{
    if (p & RHL_PKG_PREP_FAILED)
        return (p & RHL_PKG_NETWORK_FAILED) ? "failed" : (p & RHL_PKG_COMPUTE_FAILED) ? "skipped" : "success";
    if (p & RHL_PKG_STATUS_UNKNOWN)
        return "unknown";
    if (p & RHL_PKG_NETWORK_PASSED)
        return "success";
    return (p & RHL_PKG_NETWORK_FAILED) ? "failed" : "in progress";
}

const char *rh_pkg_storage_str(uint32_t p)
{
    if (p & RHL_PKG_PREP_FAILED)
        return (p & RHL_PKG_STORAGE_FAILED) ? "failed" : (p & RHL_PKG_COMPUTE_FAILED) ? "skipped" : "success";
    if (p & RHL_PKG_STATUS_UNKNOWN)
        return "unknown";
    if (p & RHL_PKG_STORAGE_PASSED)
        return "success";
    if (p & RHL_PKG_STORAGE_FAILED)
        return "failed";
    if (p & RHL_PKG_STORAGE_PENDING)
        return "in progress";
    return "success";
}

const char *rh_pkg_bringup_str(uint32_t p)
{
    if (p & RHL_PKG_PREP_FAILED)
        return "NA";
    if (p & RHL_PKG_STATUS_UNKNOWN)
        return "unknown";
    if ((p & RHL_PKG_COMPLETE) && (p & (RHL_PKG_ENABLE_FAILED | RHL_PKG_RUN_FAILED | RHL_PKG_STORAGE_FAILED)))
        return "failed";
    if ((p & RHL_PKG_COMPLETE) && (p & RHL_PKG_RUN_SUCCEEDED))
        return "success";
    if (p & (RHL_PKG_RUN_IN_PROGRESS | RHL_PKG_ENABLE_RUNNING | RHL_PKG_STORAGE_PASSED | RHL_PKG_ENABLE_DONE))
        return "in progress";
    return "NA";
}

std::string rhl_build_report(yo *value, cl *c, const rhl_report_io *io, cl_clogh *log)
{
    report r{value, c, io, log, {}, {}, {}};
    std::vector<yo *> records;
    for (yo *rec : drill::maps(drill::list(value, "rehearsal_ids"))) {
        const char *id = drill::str(rec, "rehearsal_id");
        if (!drill_id_valid(id)) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_DRL, "Rehearsal record with id %s skipped.\n",
                    id != nullptr ? id : "(none)");
            continue;
        }
        records.push_back(rec);
    }
    for (yo *rec : records)
        collect(r, rec);
    std::vector<yo *> drrs;
    for (yo *rec : records) {
        yo *drr = yo_map_set(rec, "drr_pkg_list", yo_list_create());
        merge(r, rec, drr);
        drrs.push_back(drr);
    }
    for (size_t i = 0; i < records.size(); i++)
        complete(r, records[i], drrs[i]);
    for (size_t i = 0; i < records.size(); i++)
        print_record(r, records[i], drrs[i]);
    return r.out;
}

std::vector<std::string> drill_starting_ids()
{
    std::vector<std::string> ids;
    std::string dir = drill_dir();
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr)
        return ids;
    const size_t n = strlen(DRILL_START_PREFIX);
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, DRILL_START_PREFIX, n) == 0 && drill_id_valid(e->d_name + n))
            ids.push_back(e->d_name + n);
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool drill_path_readable(const char *path)
{
    std::string dir = drill_dir();
    if (path == nullptr || dir.empty())
        return false;
    char real_dir[PATH_MAX], real[PATH_MAX];
    if (realpath(dir.c_str(), real_dir) == nullptr || realpath(path, real) == nullptr)
        return false;
    std::string inside = std::string(real_dir) + "/";
    struct stat st {};
    return strncmp(real, inside.c_str(), inside.size()) == 0 && stat(real, &st) == 0 && S_ISREG(st.st_mode);
}
