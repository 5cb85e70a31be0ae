// hxgresd's list, its configuration passes, the set and get requests and
// the detach file (see hxgresd.h).
#include "genres/hxgresd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "genres/hxgres_client.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define GRS(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RES, __VA_ARGS__)

namespace {

int no_create(const char *) { return 0; }
int no_set(const char *, uint32_t, uint32_t) { return 0; }
int no_remove(const char *) { return 0; }
int no_get(const char *, uint32_t *, uint32_t *) { return ENOENT; }
const hxgresd_sdb_ops kNone = {no_create, no_set, no_remove, no_get};

const hxgresd_sdb_ops *ops = &kNone;
yo *list = nullptr;

const char *text_of(yo *m, const char *key)
{
    yo *n = m != nullptr && yo_is_map(m) ? yo_map_get(m, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

// A decimal text within [0, 2^31); -1 when absent or not one.
long number_of(yo *m, const char *key)
{
    const char *t = text_of(m, key);
    if (t == nullptr || *t == '\0')
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(t, &end, 10);
    return errno == 0 && *end == '\0' && v >= 0 && v <= 0x7fffffff ? v : -1;
}

bool is_simple(yo *e)
{
    const char *t = text_of(e, "genres_type");
    return t != nullptr && strcmp(t, "simple") == 0;
}

std::vector<yo *> elements(yo *l)
{
    std::vector<yo *> v;
    if (l == nullptr || !yo_is_list(l))
        return v;
    for (cl_list2_element *el = yo_get_list(l)->first; el != nullptr; el = el->next)
        v.push_back(static_cast<yo *>(el->data));
    return v;
}

yo *find_in(yo *l, const char *name)
{
    for (yo *e : elements(l)) {
        const char *n = text_of(e, "genres_name");
        if (n != nullptr && strcmp(n, name) == 0)
            return e;
    }
    return nullptr;
}

uint32_t stored_value(yo *e)
{
    long v = number_of(e, "status_value");
    return v > 0 ? uint32_t(v) : 0;
}

void store_value(yo *e, uint32_t v)
{
    yo_map_set(e, "status_value", yo_string_create(std::to_string(v).c_str()));
}

int set_entry(const char *name, uint32_t status, uint32_t value)
{
    GRS(CL_LOG_ACTION, 2, "Setting status value for resource %s to %d.\n", name, int(status));
    int rc = ops->set(name, status, value);
    if (rc != 0)
        GRS(CL_LOG_ACTION, 0, "Unable to set status entry for resource %s (ret = %d)\n", name, rc);
    return rc;
}

void delete_entry(const char *name)
{
    if (ops->remove(name) != 0)
        GRS(CL_LOG_ACTION, 0, "Unable to delete status entry for resource %s. Cluster Daemon aborted our connection.\n",
            name);
}

void add_genres(yo *e)
{
    const char *name = text_of(e, "genres_name");
    yo *m = yo_map_create();
    yo_map_set(m, "genres_name", yo_string_create(name));
    yo_map_set(m, "genres_type", yo_string_create(is_simple(e) ? "simple" : "extended"));
    yo_list_append(list, m);
    if (ops->create(name) != 0)
        GRS(CL_LOG_ACTION, 2, "Unable to create status entry for resource %s.  Cluster Daemon aborted our connection.\n",
            name);
}

// An element of a configuration list that names a resource.
bool usable(yo *e)
{
    const char *n = text_of(e, "genres_name");
    return n != nullptr && *n != '\0' && strlen(n) < HXGRES_NAME_MAX;
}

yo *reply(int result, yo *m = nullptr)
{
    if (m == nullptr)
        m = yo_map_create();
    yo_map_set(m, "result", yo_string_create(std::to_string(result).c_str()));
    GRS(CL_LOG_ACTION, 2, "replying with result = %d\n", result);
    return m;
}

const char *request_name(yo *r, int *result)
{
    const char *name = text_of(r, "resource_name");
    if (name == nullptr || *name == '\0' || strlen(name) >= HXGRES_NAME_MAX) {
        *result = EINVAL;
        return nullptr;
    }
    if (find_in(list, name) == nullptr) {
        *result = ENOENT;
        return nullptr;
    }
    return name;
}

yo *handle_set_resource(yo *r)
{
    int result = 0;
    const char *name = request_name(r, &result);
    if (name == nullptr)
        return reply(result);
    yo *e = find_in(list, name);
    const char *state = text_of(r, "resource_state");
    long value = 0;
    if (state == nullptr) {
        value = number_of(r, "resource_value");
        if (value < 0)
            value = 0;
    }
    bool simple = is_simple(e);
    if ((simple && state == nullptr) || (!simple && value == 0))
        return reply(EEXIST);
    uint32_t now = stored_value(e);
    if (simple) {
        uint32_t status = strcmp(state, "up") == 0 ? HXGRES_SIMPLE_UP : HXGRES_SIMPLE_DOWN;
        if (status == now)
            return reply(0);
        GRS(CL_LOG_ACTION, 0, "Setting status for generic resource %s to %s.\n", name,
            status == HXGRES_SIMPLE_UP ? "up" : "down");
        result = set_entry(name, status, 0);
        if (result == 0)
            store_value(e, status);
    } else {
        if (uint32_t(value) == now)
            return reply(0);
        GRS(CL_LOG_ACTION, 0, "Setting value for generic resource %s to %d.\n", name, int(value));
        result = set_entry(name, 0, uint32_t(value));
        if (result == 0)
            store_value(e, uint32_t(value));
    }
    return reply(result);
}

yo *handle_get_resource(yo *r)
{
    int result = 0;
    const char *name = request_name(r, &result);
    if (name == nullptr)
        return reply(result);
    return reply(0, yo_duplicate(find_in(list, name)));
}

std::string expanded(const char *path)
{
    char buf[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(path, buf, sizeof buf) != 0)
        return "";
    return buf;
}

struct lock_guard {
    int fd;
    ~lock_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

void hxgresd_set_sdb_ops(const hxgresd_sdb_ops *o)
{
    ops = o != nullptr ? o : &kNone;
}

yo *hxgresd_list(void) { return list; }

void hxgresd_free_list(void)
{
    yo_delete(&list);
}

void hxgresd_compare_new_genres_yo(yo *n)
{
    if (list == nullptr) {
        list = yo_list_create();
        for (yo *e : elements(n))
            if (usable(e) && find_in(list, text_of(e, "genres_name")) == nullptr)
                add_genres(e);
        return;
    }
    for (yo *e : elements(list)) {
        const char *name = text_of(e, "genres_name");
        if (find_in(n, name) == nullptr) {
            delete_entry(name);
            yo_delete(&e);
        }
    }
    for (yo *e : elements(n))
        if (usable(e) && find_in(list, text_of(e, "genres_name")) == nullptr)
            add_genres(e);
    for (yo *e : elements(list)) {
        yo *ne = find_in(n, text_of(e, "genres_name"));
        if (ne == nullptr || is_simple(ne) == is_simple(e))
            continue;
        const char *name = text_of(e, "genres_name");
        yo_map_set(e, "genres_type", yo_string_create(is_simple(ne) ? "simple" : "extended"));
        if (set_entry(name, 0, 0) == 0) {
            yo *sv = yo_map_get(e, "status_value");
            if (sv != nullptr)
                yo_delete(&sv);
        }
    }
}

int hxgresd_apply_config_text(const char *text, size_t len)
{
    if (text == nullptr || len == 0 || memchr(text, '\0', len) == nullptr) {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "The generic resources configuration is not text; ignored.\n");
        return -1;
    }
    yo *n = yo_unserialize(text, len);
    if (n == nullptr || !yo_is_list(n)) {
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "The generic resources configuration is not a list; ignored.\n");
        yo_delete(&n);
        return -1;
    }
    hxgresd_compare_new_genres_yo(n);
    yo_delete(&n);
    return 0;
}

void hxgresd_config_deleted(void)
{
    for (yo *e : elements(list))
        delete_entry(text_of(e, "genres_name"));
    yo_delete(&list);
}

yo *hxgresd_handle_request(const void *body, size_t len)
{
    yo *r = yo_map_from_body(body, len);
    if (r == nullptr) {
        GRS(CL_LOG_EXTERNAL_ERROR, 1, "A request of %zu bytes is not a yo map; refused.\n", len);
        return reply(EINVAL);
    }
    long op = number_of(r, "operation");
    yo *out = nullptr;
    if (op == HXGRES_OP_SET_STATE || op == HXGRES_OP_SET_VALUE) {
        out = handle_set_resource(r);
    } else if (op == HXGRES_OP_GET) {
        out = handle_get_resource(r);
    } else {
        GRS(CL_LOG_ACTION, 0, "ERROR: Invalid type of request message.\n");
        out = reply(EINVAL);
    }
    yo_delete(&r);
    return out;
}

void hxgresd_get_status_for_all_genres(void)
{
    for (yo *e : elements(list)) {
        uint32_t status = 0, value = 0;
        if (ops->get(text_of(e, "genres_name"), &status, &value) != 0)
            continue;
        uint32_t v = is_simple(e) ? status : value;
        if (v != 0 && v <= 0x7fffffff)
            store_value(e, v);
    }
}

int hxgresd_lock_detach_file(cl_clogh *log)
{
    std::string path = expanded(HXGRESD_DETACH_FILE ".lck");
    if (path.empty()) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES, "Unable to find the detach file's directory.\n");
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES, "Unable to open %s: %s\n", path.c_str(),
                cl_strerror(errno));
        return -1;
    }
    // Bounded: 300 tries 100 ms apart.
    for (int i = 0; i < 300; i++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        usleep(100000);
    }
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES, "Unable to lock %s: %s\n", path.c_str(), cl_strerror(errno));
    close(fd);
    return -1;
}

int hxgresd_write_detach_file(void)
{
    int rc = 0;
    if (list != nullptr && yo_list_size(list) > 0) {
        GRS(CL_LOG_ACTION, 3, "Writing to detached generic resources file: %s\n", HXGRESD_DETACH_FILE);
        lock_guard lk{hxgresd_lock_detach_file(nullptr)};
        rc = yo_write_to_file(HXGRESD_DETACH_FILE, list);
        if (rc != 0) {
            int err = errno;
            for (yo *e : elements(list))
                GRS(CL_LOG_EXTERNAL_ERROR, 0,
                    "The value of generic resource %s is lost: the detach file %s was not written (%s).\n",
                    text_of(e, "genres_name"), HXGRESD_DETACH_FILE, cl_strerror(err));
        }
    }
    yo_delete(&list);
    return rc;
}

void hxgresd_reattach_genres(void)
{
    std::string path = expanded(HXGRESD_DETACH_FILE);
    // A sweep rewriting the file meanwhile finishes first.
    lock_guard lk{hxgresd_lock_detach_file(nullptr)};
    yo *file = nullptr;
    int rc = yo_read_file(HXGRESD_DETACH_FILE, &file);
    if (rc == 0 && file == nullptr) {
        GRS(CL_LOG_ACTION, 2, "No detached_generic_resources file found. Assuming no detached generic resources.\n");
        return;
    }
    if (rc != 0 || !yo_is_list(file)) {
        std::string bad = path + ".bad";
        GRS(CL_LOG_EXTERNAL_ERROR, 0,
            "The detached generic resources file %s cannot be read; it is set aside as %s and no value is taken "
            "back.\n",
            path.c_str(), bad.c_str());
        if (rename(path.c_str(), bad.c_str()) != 0)
            GRS(CL_LOG_EXTERNAL_ERROR, 0, "Unable to rename %s: %s\n", path.c_str(), cl_strerror(errno));
        yo_delete(&file);
        return;
    }
    if (list == nullptr) {
        GRS(CL_LOG_ACTION, 2, "No generic resources are configured. removing detached generic resources file.\n");
    } else {
        for (yo *f : elements(file)) {
            const char *name = text_of(f, "genres_name");
            yo *e = name != nullptr ? find_in(list, name) : nullptr;
            long v = number_of(f, "status_value");
            if (e == nullptr || v <= 0)
                continue;
            // The configuration types the resource, not the file: a file
            // that calls a simple resource extended would give it a value.
            bool simple = is_simple(e);
            if (simple && v != HXGRES_SIMPLE_UP && v != HXGRES_SIMPLE_DOWN) {
                GRS(CL_LOG_EXTERNAL_ERROR, 0,
                    "The detached generic resources file gives the simple resource %s the status %ld; it is not "
                    "taken back.\n",
                    name, v);
                continue;
            }
            if (set_entry(name, simple ? uint32_t(v) : 0, simple ? 0 : uint32_t(v)) == 0)
                store_value(e, uint32_t(v));
        }
    }
    yo_delete(&file);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        GRS(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s: %s\n", path.c_str(), cl_strerror(errno));
}

int hxgresd_sweep_resource(const char *name, cl_clogh *log)
{
    std::string path = expanded(HXGRESD_DETACH_FILE);
    if (path.empty()) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_RES, "ERROR: Unable to find the detach file (is HMRUN set?).\n");
        return -1;
    }
    lock_guard lk{hxgresd_lock_detach_file(log)};
    if (lk.fd < 0)
        return -1;
    yo *file = nullptr;
    if (yo_read_file(HXGRESD_DETACH_FILE, &file) != 0 || (file != nullptr && !yo_is_list(file))) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_RES,
                "ERROR: Unable to read the detached generic resources file %s; it is left as it is.\n", path.c_str());
        yo_delete(&file);
        return -1;
    }
    if (file == nullptr)
        return 0;
    for (yo *e : elements(file)) {
        const char *n = text_of(e, "genres_name");
        if (n != nullptr && strcmp(n, name) == 0)
            yo_delete(&e);
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_RES,
            "Removed generic resource %s from .hxgresd.detached_generic resource file\n", name);
    int rc = 0;
    int left = yo_list_size(file);
    if (left > 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_RES, "num detached generic resource = %d\n", left);
        rc = yo_write_to_file(HXGRESD_DETACH_FILE, file);
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_RES, "ERROR: Unable to remove %s: %s\n", path.c_str(),
                cl_strerror(errno));
        rc = -1;
    }
    yo_delete(&file);
    return rc;
}
