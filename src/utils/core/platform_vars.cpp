// Platform variables: loading /etc/hxcluster.conf into a map, lookups and
// $NAME expansion in paths. The file holds at most 499 lines of NAME=value;
// blanks are removed from names and values; '#' starts a comment.
//
// The map is read on first use and again after destroy_platform_vars; a
// failed load is retried (and logged) on the next use. Expansion refuses
// to cut a path: a result that does not fit the caller's buffer fails with
// ENAMETOOLONG instead of naming another file.
#include "utils/core/platform_vars.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

namespace {

platform_var_map vars;
bool vars_loaded = false;
bool threaded = false;
hm_thread_mutex vars_mutex;
std::string conf_file = PLATFORM_VAR_FILE;

// Holds the map's mutex once the variables are used from several threads.
struct vars_guard {
    vars_guard()
    {
        if (threaded)
            hm_thread_mutex_lock(&vars_mutex);
    }
    ~vars_guard()
    {
        if (threaded)
            hm_thread_mutex_unlock(&vars_mutex);
    }
};

bool is_name_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool valid_name(const char *name)
{
    if (name == nullptr || *name == '\0')
        return false;
    for (const char *p = name; *p != '\0'; p++)
        if (!is_name_char(*p))
            return false;
    return true;
}

std::string without_blanks(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

// Parses one piece of the file. Returns 1 for an entry (name, value set),
// 0 for a line to skip, -1 for a bad line (logged).
int parse_line(const char *line, std::string *name, std::string *value)
{
    bool meaningful = false;
    for (const char *p = line; *p != '\0' && *p != '#'; p++)
        if (isalnum(static_cast<unsigned char>(*p)))
            meaningful = true;
    if (!meaningful)
        return 0;

    const char *start = line;
    while (*start == '=')
        start++;
    const char *eq = strchr(start, '=');
    std::string raw_name = eq != nullptr ? std::string(start, eq) : std::string(start);
    if (eq == nullptr || eq[1] == '\0' || eq[1] == '\n') {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "populate_map_from_file: error in strtok right of \"%s=\"\n", raw_name.c_str());
        return -1;
    }
    if (eq[1] == '#') {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "populate_map_from_file: error, comment before value for key %s\n", raw_name.c_str());
        return -1;
    }
    *name = without_blanks(raw_name);
    if (!valid_name(name->c_str())) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "populate_map_from_file: invalid entry: %s\n",
                raw_name.c_str());
        return -1;
    }
    const char *v = eq + 1;
    size_t len = strcspn(v, "#\n");
    *value = without_blanks(std::string(v, len));
    return 1;
}

void append_entry(platform_var_map *map, const std::string &name, const std::string &value)
{
    platform_var_entry *e =
        static_cast<platform_var_entry *>(HM_TRACK_CALL(cl_list_add(&map->entries, sizeof(platform_var_entry))));
    e->name = static_cast<char *>(hm_alloc(PLATFORM_VAR_BUF_SIZE));
    e->value = static_cast<char *>(hm_alloc(PLATFORM_VAR_BUF_SIZE));
    // Both come from a piece of at most PLATFORM_VAR_BUF_SIZE - 1 characters.
    snprintf(e->name, PLATFORM_VAR_BUF_SIZE, "%s", name.c_str());
    snprintf(e->value, PLATFORM_VAR_BUF_SIZE, "%s", value.c_str());
}

// Loads the variables when they are not loaded; 0 or -1. Caller holds the guard.
int load_locked()
{
    if (vars_loaded)
        return 0;
    if (access(conf_file.c_str(), R_OK) != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Unable to open %s, please check to make sure\n it exists and that it's read permissions are "
                "properly set\n",
                conf_file.c_str());
        return -1;
    }
    init_platform_var_map(&vars);
    if (populate_map_from_filename(&vars, conf_file.c_str()) != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Error reading %s.  Please make sure the entries in %s are valid\n", conf_file.c_str(),
                conf_file.c_str());
        return -1;
    }
    vars_loaded = true;
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Variable map after initialization:\n");
    for (cl_list_node *n = vars.entries.first; n != nullptr; n = n->next) {
        platform_var_entry *e = reinterpret_cast<platform_var_entry *>(n);
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "%s=%s\n", e->name, e->value);
    }
    return 0;
}

// Appends text to out unless the result would not fit size bytes with its NUL.
bool append_fits(std::string &out, const char *text, size_t len, size_t size)
{
    if (out.size() + len + 1 > size)
        return false;
    out.append(text, len);
    return true;
}

int expand_locked(const char *path, char *buf, size_t size)
{
    load_locked();
    if (size > 0)
        memset(buf, 0, size);
    std::string out;
    size_t len = strlen(path);
    int err = 0;
    if (len >= 2 && path[0] == '\'' && path[len - 1] == '\'') {
        if (!append_fits(out, path + 1, len - 2, size))
            err = ENAMETOOLONG;
    } else {
        for (size_t i = 0; i < len && err == 0; i++) {
            if (path[i] != '$') {
                if (!append_fits(out, path + i, 1, size))
                    err = ENAMETOOLONG;
                continue;
            }
            size_t n = 0;
            while (isalnum(static_cast<unsigned char>(path[i + 1 + n])))
                n++;
            std::string name(path + i + 1, n);
            platform_var_entry *e = vars_loaded && n > 0 ? find_entry_by_env_name(&vars, name.c_str()) : nullptr;
            if (e == nullptr)
                err = ENOENT;
            else if (!append_fits(out, e->value, strlen(e->value), size))
                err = ENAMETOOLONG;
            i += n;
        }
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    memcpy(buf, out.data(), out.size());
    return 0;
}

} // namespace

void init_platform_var_map(platform_var_map *map)
{
    cl_list_init(&map->entries);
    map->populated = 0;
}

int populate_map_from_filename(platform_var_map *map, const char *path)
{
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        int e = errno;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "populate_map_from_filename: Error on fopen (%d, %s)\n", e, strerror(e));
        return -1;
    }
    int rc = populate_map_from_file(map, fp);
    fclose(fp);
    return rc;
}

int populate_map_from_file(platform_var_map *map, FILE *fp)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, map->populated == 0);
    char line[PLATFORM_VAR_BUF_SIZE];
    int pieces = 0;
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (++pieces > PLATFORM_VAR_MAX_LINES) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Error reading Hexmoor cluster environment file (/etc/hxcluster.conf). It may be corrupted. "
                    "Cluster will continue to function properly, but this should be investigated.\n");
            destroy_platform_var_map(map);
            return -1;
        }
        std::string name, value;
        int rc = parse_line(line, &name, &value);
        if (rc < 0) {
            destroy_platform_var_map(map);
            return -1;
        }
        if (rc > 0)
            append_entry(map, name, value);
    }
    map->populated = 1;
    return 0;
}

platform_var_entry *find_entry_by_env_name(platform_var_map *map, const char *name)
{
    if (!valid_name(name))
        return nullptr;
    for (cl_list_node *n = map->entries.first; n != nullptr; n = n->next) {
        platform_var_entry *e = reinterpret_cast<platform_var_entry *>(n);
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

int get_entry_value(platform_var_entry *entry, char *buf)
{
    snprintf(buf, PLATFORM_VAR_BUF_SIZE, "%s", entry->value);
    return 0;
}

void destroy_platform_var_map_entry(platform_var_entry *entry)
{
    hm_free(entry->name);
    hm_free(entry->value);
    entry->name = nullptr;
    entry->value = nullptr;
}

void destroy_platform_var_map(platform_var_map *map)
{
    platform_var_entry *e;
    while ((e = static_cast<platform_var_entry *>(cl_list_dequeue(&map->entries))) != nullptr) {
        destroy_platform_var_map_entry(e);
        hm_free(e);
    }
    map->populated = 0;
}

const char *get_platform_var(const char *name)
{
    if (!valid_name(name))
        return nullptr;
    vars_guard g;
    if (load_locked() != 0)
        return nullptr;
    platform_var_entry *e = find_entry_by_env_name(&vars, name);
    return e != nullptr ? e->value : nullptr;
}

int expand_platform_vars(const char *path, char *buf, size_t size)
{
    vars_guard g;
    return expand_locked(path, buf, size);
}

void destroy_platform_vars(void)
{
    vars_guard g;
    if (vars_loaded)
        destroy_platform_var_map(&vars);
    vars_loaded = false;
}

void set_platform_var_threaded(void)
{
    if (threaded)
        return;
    hm_thread_mutex_init(&vars_mutex, 0);
    threaded = true;
}

int check_conf_file_access(char *buf)
{
    if (buf != nullptr)
        snprintf(buf, PLATFORM_VAR_BUF_SIZE, "%s", conf_file.c_str());
    return access(conf_file.c_str(), R_OK) == 0 ? 0 : errno;
}

void platform_vars_set_file_for_test(const char *path)
{
    destroy_platform_vars();
    vars_guard g;
    conf_file = path != nullptr ? path : PLATFORM_VAR_FILE;
}
