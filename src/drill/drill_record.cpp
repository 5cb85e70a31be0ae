// The rehearsal record in "/rehearsal", the rehearsal directory and the
// tools the commands run (see drill/drill.h).
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_pkg.h"
#include "drill/drill.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo_text.h"

namespace {

#define RLOG(log, cat, level, ...) cl_clog((log), (cat), (level), CL_MOD_DRL, __VA_ARGS__)

std::string cut(const std::string &s) { return s.substr(0, DRILL_NAME_MAX); }

// Runs a tool whose output goes to /dev/null and waits: its exit code, or
// -1 when it could not be started (logged).
int run_quiet(const std::vector<std::string> &argv, cl_clogh *log)
{
    int st = 0;
    if (drill_run_tool(argv, DRILL_IO_NULL, DRILL_IO_INHERIT, nullptr, &st) != 0) {
        RLOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to run %s: %s\n", argv[0].c_str(), strerror(errno));
        return -1;
    }
    return drill_exit_code(st);
}

} // namespace

int drill_mkdirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string d = path.substr(0, at);
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

// ---- the database -----------------------------------------------------------

void drill_close_handle(drill_handle *h)
{
    if (h->config != nullptr)
        cl_config_disconnect(&h->config, nullptr);
    if (h->node != nullptr)
        cl_com_close_node(h->node);
    if (h->cluster != nullptr)
        cl_com_close_cluster(h->cluster);
    *h = drill_handle();
}

int setup_rehearsal_handle(const char *cmd, drill_handle *h, cl_clogh *log)
{
    *h = drill_handle();
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE, nullptr, 0, nullptr, 0, log);
    errno = 0;
    h->cluster = cl_com_open_cluster(nullptr, nullptr, log);
    if (h->cluster == nullptr) {
        fprintf(stderr, "%s: Unable to connect to local cluster: %s\n", cmd, strerror(errno));
        return 1;
    }
    h->node = cl_com_open_online_node(h->cluster, log);
    if (h->node == nullptr) {
        fprintf(stderr, "%s: Unable to connect to online node\n", cmd);
        drill_close_handle(h);
        return 1;
    }
    int fd = -1;
    if (cl_com_open_target(h->node, CL_COM_ONLINE_TARGET, 0, &fd, nullptr, log) != 0) {
        fprintf(stderr, "Failed to connect to hxcored: %s\n", strerror(errno));
        drill_close_handle(h);
        return 1;
    }
    cl_com_close_target(h->node, CL_COM_ONLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    if (cl_config_connect(h->node, &h->config, 1, nullptr, log) != 0) {
        fprintf(stderr, "Failed to connect to configuration database: %s\n", strerror(errno));
        drill_close_handle(h);
        return 1;
    }
    if (cl_config_begin_transaction(h->config, log) != 0) {
        fprintf(stderr, "Failed to start cdb transaction\n");
        drill_close_handle(h);
        return 1;
    }
    return 0;
}

yo *drill_read_object(cl_config_handle *h, cl_clogh *log)
{
    cl_config_object_set *set = cl_config_lookup(h, DRILL_OBJECT, 0, log);
    cl_config_object *co = set != nullptr ? cl_config_first_object(set) : nullptr;
    if (co == nullptr) {
        if (set != nullptr)
            cl_config_destroy_object_set(set);
        errno = ENOENT;
        return nullptr;
    }
    int size = cl_config_get_value_size(co);
    yo *m = drill::map_from_value(cl_config_get_value(co), size > 0 ? size_t(size) : 0);
    cl_config_destroy_object_set(set);
    if (m == nullptr)
        errno = EILSEQ;
    return m;
}

void remove_rehearsal_object_yo(yo *list, const char *id)
{
    for (yo *r : drill::items(list)) {
        const char *rid = drill::str(r, "rehearsal_id");
        if (rid != nullptr && strcmp(rid, id) == 0)
            yo_delete(&r);
    }
}

yo *rehearsal_package_list(yo *value, const char *id)
{
    for (yo *r : drill::maps(drill::list(value, "rehearsal_ids"))) {
        const char *rid = drill::str(r, "rehearsal_id");
        if (rid != nullptr && strcmp(rid, id) == 0)
            return r;
    }
    return nullptr;
}

int create_rehearsal_object(yo *record, cl_clogh *log)
{
    drill_handle h;
    if (setup_rehearsal_handle("hxdrillstart", &h, log) != 0)
        return 1;
    int rc = 0;
    cl_config_object_set *set = cl_config_lookup(h.config, DRILL_OBJECT, 0, log);
    cl_config_object *co = set != nullptr ? cl_config_first_object(set) : nullptr;
    if (co != nullptr) {
        int size = cl_config_get_value_size(co);
        yo *value = drill::map_from_value(cl_config_get_value(co), size > 0 ? size_t(size) : 0);
        if (value == nullptr) {
            // A stored value that cannot be read is not overwritten.
            fprintf(stderr, "Failed to update object %s in CDB: %s\n", DRILL_OBJECT, strerror(EILSEQ));
            rc = 1;
        } else {
            yo_list_append(drill::list_of(value, "rehearsal_ids"), yo_duplicate(record));
            std::string t = drill::text(value);
            if (t.empty() || cf_update_object(t.c_str(), int(t.size() + 1), co, h.config, log) != 0) {
                fprintf(stderr, "Failed to update object %s in CDB: %s\n", DRILL_OBJECT, strerror(errno));
                rc = 1;
            }
            yo_delete(&value);
        }
    } else {
        yo *value = yo_map_create();
        yo_list_append(yo_map_set(value, "rehearsal_ids", yo_list_create()), yo_duplicate(record));
        std::string t = drill::text(value);
        yo_delete(&value);
        if (t.empty() || cf_create_object(DRILL_OBJECT, t.c_str(), int(t.size() + 1), nullptr, h.config, log) != 0) {
            fprintf(stderr, "Failed to create object %s in CDB: %s\n", DRILL_OBJECT, strerror(errno));
            rc = 1;
        }
    }
    if (set != nullptr)
        cl_config_destroy_object_set(set);
    if (rc == 0 && cl_config_commit_transaction(h.config, CL_CONFIG_COMMIT_NORMAL, log) != 0) {
        fprintf(stderr, "Unable to commit to CDB transaction: %s\n", strerror(errno));
        rc = 1;
    }
    if (rc != 0)
        cl_config_abort_transaction(h.config, log);
    drill_close_handle(&h);
    return rc;
}

int delete_rehearsal_object(yo *value, cl_config_handle *h, const char *id, cl_clogh *log)
{
    if (cl_config_begin_transaction(h, log) != 0) {
        fprintf(stderr, "Failed to start cdb transaction\n");
        return 1;
    }
    cl_config_object_set *set = cl_config_lookup(h, DRILL_OBJECT, 0, log);
    cl_config_object *co = set != nullptr ? cl_config_first_object(set) : nullptr;
    int rc = 0;
    if (co == nullptr) {
        RLOG(log, CL_LOG_INTERNAL_ERROR, 3, "Failed to update object %s in CDB: %s\n", DRILL_OBJECT, strerror(ENOENT));
        rc = 1;
    } else {
        yo *list = drill::list(value, "rehearsal_ids");
        remove_rehearsal_object_yo(list, id);
        if (list != nullptr && yo_list_size(list) > 0) {
            std::string t = drill::text(value);
            if (t.empty() || cf_update_object(t.c_str(), int(t.size() + 1), co, h, log) != 0) {
                RLOG(log, CL_LOG_INTERNAL_ERROR, 3, "Failed to update object %s in CDB: %s\n", DRILL_OBJECT,
                     strerror(errno));
                rc = 1;
            }
        } else {
            cl_config_remove_object(set, co);
            if (cf_delete_object(co, h, log) != 0) {
                RLOG(log, CL_LOG_INTERNAL_ERROR, 3, "Failed to delete object %s in CDB: %s\n", DRILL_OBJECT,
                     strerror(errno));
                cl_config_destroy_object(co);
                rc = 1;
            }
        }
    }
    if (set != nullptr)
        cl_config_destroy_object_set(set);
    if (rc == 0 && cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, log) != 0) {
        fprintf(stderr, "Unable to commit to CDB transaction: %s\n", strerror(errno));
        rc = 1;
    }
    if (rc != 0)
        cl_config_abort_transaction(h, log);
    return rc;
}

// ---- the rehearsal directory and the tools ------------------------------------

int apply_rehearsal_package(yo *record, const char *id, cl_clogh *log)
{
    std::string dir = drill_rh_dir(id);
    if (dir.empty() || drill_mkdirs(dir) != 0 || yo_write_to_file((dir + "/rehearsal.conf").c_str(), record) != 0) {
        RLOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Unable to write %s/rehearsal.conf: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    std::string deploy = drill_sbin("hxdeploy");
    return run_quiet({deploy, "-r", id, "-fp", dir + "/filelist"}, log);
}

void apply_rehearsal_failed(yo *record, cl_clogh *log)
{
    const char *id = drill::str(record, "rehearsal_id");
    std::vector<std::string> passed = drill_string_list(record, "passed_packages");
    std::string path = id != nullptr ? drill_rh_file(id, DRILL_PREP_ERRORS) : std::string();
    FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "a");
    if (f == nullptr && !passed.empty())
        RLOG(log, CL_LOG_EXTERNAL_ERROR, 1, "Unable to open %s: %s\n", path.c_str(), strerror(errno));
    std::vector<std::string> failed = drill_string_list(record, "failed_packages");
    for (const auto &p : passed) {
        if (f != nullptr)
            fprintf(f, "%s|compute|Failed to apply package\n", p.c_str());
        failed.push_back(p);
    }
    if (f != nullptr)
        fclose(f);
    drill_set_string_list(record, "failed_packages", failed);
    drill::remove(record, "passed_packages");
    drill::remove(record, "targets");
}

void delete_start_file(const char *id, cl_clogh *log)
{
    std::string onall = drill_tool_path(HXONALL_VAR, HXONALL_DEFAULT);
    run_quiet({onall, "rm", "-f", drill_dir() + "/" DRILL_START_PREFIX + id}, log);
}

void delete_rehearsal_dir(const char *id, cl_clogh *log)
{
    std::string onall = drill_tool_path(HXONALL_VAR, HXONALL_DEFAULT);
    run_quiet({onall, "rm", "-rf", drill_rh_dir(id)}, log);
    delete_start_file(id, log);
}

void enable_pkg_switching_on_eligible_nodes(const char *id, cl_clogh *log)
{
    std::string prep = drill_tool_path(HXDRILLPREP_VAR, HXDRILLPREP_DEFAULT);
    if (run_quiet({prep, "-e", "-r", id}, log) == -1)
        fprintf(stderr, "Failed to enable the primary package(s) that were chosen for rehearsal.\n");
}

int call_hxdrillpurge(const char *id, cl_clogh *log)
{
    std::string purge = drill_tool_path(HXDRILLPURGE_VAR, HXDRILLPURGE_DEFAULT);
    int rc = run_quiet({purge, id, "--log"}, log);
    return rc == -1 ? 1 : rc != 0 ? 2 : 0;
}

int delete_rehearsal_failure_logging(const char *id, cl_clogh *)
{
    std::string dir = drill_rh_dir(id);
    std::string path = dir + "/" DRILL_PURGE_LOGS;
    int fd = -1;
    if (!dir.empty() && drill_mkdirs(dir) == 0) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EINTR) {
            sleep(1);
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
    }
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to create error file %s failed with error %s. Retry deleting the rehearsal again\n",
               path.c_str(), strerror(errno));
        return 1;
    }
    std::string line = std::string(id) + "|storage|Retry deleting the rehearsal again\n";
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == ssize_t(line.size()) ? 0 : 1;
}

int get_package_id_status(const char *primary, cl *c, int *id, int *running, cl_clogh *log)
{
    pkg *p = c != nullptr ? cf_lookup_package_by_name(c, primary) : nullptr;
    if (p == nullptr) {
        RLOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Package %s is not configured.\n", primary);
        return -1;
    }
    *id = int(ntohl(p->pkg.pkg_id));
    std::string name = DRILL_PKG_PREFIX + std::to_string(*id);
    pkg *r = cf_lookup_package_by_name(c, name.c_str());
    if (r != nullptr && (r->flags & CF_PKG_UP))
        *running = 1;
    return 0;
}

int rhl_read_file(const char *path, std::string *buf)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    std::string t;
    char b[4096];
    ssize_t n;
    bool failed = false;
    while ((n = read(fd, b, sizeof b)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        t.append(b, size_t(n));
    }
    close(fd);
    if (failed || t.empty())
        return 1;
    *buf += t;
    return 0;
}

// ---- inputs of hxdrillstart -------------------------------------------------------

std::vector<std::string> drill_string_list(yo *record, const char *key)
{
    std::vector<std::string> out;
    for (yo *e : drill::items(drill::list(record, key)))
        if (yo_is_string(e) && yo_string_get(e) != nullptr)
            out.push_back(yo_string_get(e));
    return out;
}

void drill_set_string_list(yo *record, const char *key, const std::vector<std::string> &values)
{
    drill::remove(record, key);
    if (values.empty())
        return;
    yo *l = yo_map_set(record, key, yo_list_create());
    for (const auto &v : values)
        yo_list_append(l, yo_string_create(v.c_str()));
}

yo *drill_parse_input(const std::string &text, bool *bad_id)
{
    *bad_id = false;
    bool have_id = false;
    std::string id, scope;
    bool have_scope = false;
    std::vector<std::string> resources;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        size_t f = 0;
        for (;;) {
            size_t colon = line.find(':', f);
            fields.push_back(cut(line.substr(f, colon == std::string::npos ? std::string::npos : colon - f)));
            if (colon == std::string::npos)
                break;
            f = colon + 1;
        }
        if (fields.size() < 2)
            continue;
        const std::string &key = fields[0];
        if (key == "rehearsal_id") {
            have_id = true;
            id = fields[1];
        } else if (key == "scope") {
            have_scope = true;
            scope = fields[1];
        } else if (key == "resource") {
            resources.insert(resources.end(), fields.begin() + 1, fields.end());
        }
    }
    if (!have_id)
        return nullptr;
    if (!drill_id_valid(id.c_str())) {
        *bad_id = true;
        return nullptr;
    }
    yo *r = yo_map_create();
    drill::set_str(r, "rehearsal_id", id.c_str());
    if (have_scope)
        drill::set_str(r, "scope", scope.c_str());
    drill_set_string_list(r, "resources", resources);
    return r;
}

drill_prep_result drill_parse_prep_output(const std::string &text)
{
    drill_prep_result r;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string kind = line.substr(0, colon), value = cut(line.substr(colon + 1));
        if (value.empty())
            continue;
        if (kind == "node")
            r.targets.push_back(value);
        else if (kind == "pass")
            r.passed.push_back(value);
        else if (kind == "fail")
            r.failed.push_back(value);
    }
    return r;
}
