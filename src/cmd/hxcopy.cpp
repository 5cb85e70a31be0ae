// hxcopy's operands, checks and copies (see hxcopy.h).
#include "cmd/hxcopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/model/cf_file_remote.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"

FILE *hxcopy_messages = nullptr;

namespace {

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(hxcopy_messages != nullptr ? hxcopy_messages : stderr, format, ap);
    va_end(ap);
}

// A node handle from the probed nodes, closed on scope exit.
struct Node {
    cl_com_handle *h = nullptr;
    Node(const char *name, cl_clogh *log) { h = cl_com_open_node(nullptr, name, nullptr, log); }
    ~Node()
    {
        if (h != nullptr)
            cl_com_close_node(h);
    }
};

// A buffer of the remote file functions, freed on scope exit.
struct Buffer {
    void *p = nullptr;
    size_t len = 0;
    ~Buffer() { hm_free(p); }
};

int split(const char *operand, bool dest, std::string *node, std::string *path)
{
    const char *kind = dest ? "Destination" : "Source";
    const char *colon = strchr(operand, ':');
    std::string n, p;
    if (colon != nullptr) {
        n.assign(operand, static_cast<size_t>(colon - operand));
        p = colon + 1;
        if (n.size() > HXCOPY_NODE_MAX) {
            say("hxcopy: %s node is invalid.\n", kind);
            return -1;
        }
    } else {
        p = operand;
    }
    if (p.size() > HXCOPY_PATH_MAX || (!dest && p.empty())) {
        say("hxcopy: %s file name is invalid.\n", kind);
        return -1;
    }
    if (n.empty()) {
        n = hxcopy_local_node();
        if (n.empty()) {
            say("hxcopy: Unable to determine the local node name: %s\n", strerror(errno));
            return -1;
        }
    }
    char abs[HXCOPY_PATH_MAX + 1];
    if (get_absolute_path(p.c_str(), abs, sizeof abs) != 0) {
        if (errno == ENAMETOOLONG)
            say("hxcopy: %s file name is invalid.\n", kind);
        return -1;
    }
    if (hxcopy_wire_path(abs).empty()) {
        say("hxcopy: %s file name is invalid.\n", kind);
        return -1;
    }
    *node = n;
    *path = abs;
    return 0;
}

std::string wire(const char *path)
{
    return hxcopy_wire_path(path);
}

std::string joined(const char *directory, const char *name)
{
    char buf[HXCOPY_PATH_MAX + 1];
    if (get_file_path(buf, directory, name) != 0)
        return std::string();
    return buf;
}

} // namespace

void hxcopy_setup_log(void)
{
    const char *level = getenv("CONTEXT_LOG_LEVEL");
    if (level != nullptr && level[0] != '\0')
        clog_global_max_level = atoi(level);
    const char *file = getenv("CMDLOG_FILE");
    cl_flog_global_setup(file != nullptr && file[0] != '\0' ? file : nullptr);
}

std::string hxcopy_local_node(void)
{
    char name[CL_COM_NAME_MAX];
    if (hm_gethostname(name, sizeof name) != 0)
        return std::string();
    return name;
}

int process_destination(const char *operand, std::string *node, std::string *path)
{
    return split(operand, true, node, path);
}

int process_source(const char *operand, std::string *node, std::string *path)
{
    return split(operand, false, node, path);
}

int get_absolute_path(const char *path, char *buffer, size_t size)
{
    if (path[0] == '/') {
        if (strlen(path) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        snprintf(buffer, size, "%s", path);
        return 0;
    }
    char cwd[HXCOPY_PATH_MAX + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        int e = errno;
        say("hxcopy: Cannot obtain current working directory.\n");
        errno = e == ERANGE ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    int n = snprintf(buffer, size, "%s/%s", cwd, path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int get_file_path(char *buffer, const char *directory, const char *name)
{
    size_t dl = strlen(directory);
    bool slash = (dl > 0 && directory[dl - 1] == '/') || name[0] == '/';
    int n = snprintf(buffer, HXCOPY_PATH_MAX + 1, "%s%s%s", directory, slash ? "" : "/", name);
    if (n < 0 || n > HXCOPY_PATH_MAX) {
        buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

std::string hxcopy_wire_path(const std::string &path)
{
    if (path.find('$') == std::string::npos)
        return path.size() <= HXCOPY_PATH_MAX ? path : std::string();
    // Quoted, the daemons take it literally; a quote inside would end the
    // quoting early.
    if (path.find('\'') != std::string::npos || path.size() + 2 > HXCOPY_PATH_MAX)
        return std::string();
    return "'" + path + "'";
}

std::string hxcopy_base_name(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

int hxcopy_listing_names(const void *data, size_t len, std::vector<std::string> *names)
{
    names->clear();
    const char *b = static_cast<const char *>(data);
    size_t count = len / HXCOPY_DIR_ENTRY;
    for (size_t i = 0; i < count; i++) {
        const char *e = b + i * HXCOPY_DIR_ENTRY;
        size_t n = strnlen(e, CF_DIR_ENTRY_NAME);
        if (n == CF_DIR_ENTRY_NAME || memchr(e, '/', n) != nullptr) {
            names->clear();
            errno = EPROTO;
            return -1;
        }
        if (n == 0)
            continue;
        std::string name(e, n);
        if (name == "." || name == "..")
            continue;
        names->push_back(name);
    }
    return 0;
}

void search_for_nodes(const std::vector<std::string> &nodes, cl_clogh *log)
{
    std::vector<std::string> distinct;
    for (const std::string &n : nodes) {
        bool seen = false;
        for (const std::string &d : distinct)
            seen = seen || d == n;
        if (!seen)
            distinct.push_back(n);
    }
    std::vector<char *> names;
    for (std::string &d : distinct)
        names.push_back(d.data());
    cl_com_search(0, names.data(), static_cast<int>(names.size()), nullptr, 0, log);
}

int get_file_attributes(const char *node, const char *path, cf_file_attr *attr, bool *unreachable,
                        cl_clogh *log)
{
    if (unreachable != nullptr)
        *unreachable = false;
    std::string w = wire(path);
    if (w.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Node n(node, log);
    if (n.h == nullptr) {
        if (unreachable != nullptr)
            *unreachable = true;
        return -1;
    }
    cf_remote_file_attr ra{};
    if (cf_remote_file_attributes(n.h, w.c_str(), &ra, log) != 0)
        return -1;
    attr->size = ra.size;
    attr->mode = ra.mode;
    attr->uid = ra.uid;
    attr->gid = ra.gid;
    return 0;
}

int attr_isdir(const cf_file_attr *attr)
{
    return S_ISDIR(attr->mode) ? 1 : 0;
}

int validate_destination(const char *node, const char *path, int count, int *is_dir,
                         const hxcopy_opts &o)
{
    *is_dir = 0;
    cf_file_attr a{};
    bool unreachable = false;
    if (get_file_attributes(node, path, &a, &unreachable, o.log) != 0) {
        // A destination that cannot be read counts as a new file; several
        // sources would all be written to that one name, each replacing
        // the one before: refused.
        if (unreachable)
            say("Failed to connect to %s: %s\n", node, strerror(errno));
        if (count > 2) {
            say("hxcopy: %s on node %s: not a directory.\n", path, node);
            return -1;
        }
        return 0;
    }
    if (!attr_isdir(&a)) {
        if (count > 2) {
            say("hxcopy: %s on node %s: not a directory.\n", path, node);
            return -1;
        }
        return 0;
    }
    *is_dir = 1;
    return 0;
}

namespace {

// The listing of a source directory through its node: 0, or -1 (errno).
int read_listing(const char *node, const char *path, Buffer *b, cf_file_attr *attr, cl_clogh *log)
{
    std::string w = wire(path);
    if (w.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Node n(node, log);
    if (n.h == nullptr)
        return -1;
    return cf_remote_file_to_mem(n.h, w.c_str(), &b->p, &b->len, attr, log);
}

int validate_tree(const char *node, const char *path, const hxcopy_opts &o)
{
    Buffer b;
    cf_file_attr a{};
    std::vector<std::string> names;
    if (read_listing(node, path, &b, &a, o.log) != 0 || hxcopy_listing_names(b.p, b.len, &names) != 0) {
        say("hxcopy: Unable to get directory %s from node %s: %s\n", path, node, strerror(errno));
        return -1;
    }
    int result = 0;
    for (const std::string &name : names) {
        std::string entry = joined(path, name.c_str());
        int is_dir = 0;
        if (entry.empty() || wire(entry.c_str()).empty()) {
            say("hxcopy: Source file name is invalid.\n");
            result = -1;
            continue;
        }
        // Only an existing destination directory comes this far.
        if (validate_source(node, entry.c_str(), "", "", 1, &is_dir, o) != 0)
            result = -1;
    }
    return result;
}

} // namespace

int validate_source(const char *node, const char *path, const char *dst_node,
                    const char *dst_path, int dst_is_dir, int *is_dir, const hxcopy_opts &o)
{
    cf_file_attr a{};
    if (get_file_attributes(node, path, &a, nullptr, o.log) != 0) {
        say("hxcopy: Failed to get attributes for %s on %s\n", path, node);
        return -1;
    }
    if (!attr_isdir(&a)) {
        if (a.size > HXCOPY_FILE_MAX) {
            say("hxcopy: Unable to copy %s: exceeds the maximum filesize\n", path);
            return -1;
        }
        *is_dir = 0;
        return 0;
    }
    *is_dir = 1;
    if (!o.recursive) {
        say("hxcopy: %s on node %s is a directory; need \"-r\" option.\n", path, node);
        return -1;
    }
    if (!dst_is_dir) {
        say("hxcopy: %s on node %s: not a directory.\n", dst_path, dst_node);
        return -1;
    }
    return validate_tree(node, path, o);
}

int copy_remote_file(const char *src_node, const char *src_path, const char *dst_node,
                     const char *dst_path, const hxcopy_opts &o)
{
    if (o.verbose) {
        printf("hxcopy: %s:%s -> %s:%s\n", src_node, src_path, dst_node, dst_path);
        fflush(stdout);
    }
    std::string src = wire(src_path), dst = wire(dst_path);
    Buffer b;
    cf_file_attr a{};
    {
        Node n(src_node, o.log);
        if (src.empty() || n.h == nullptr ||
            cf_remote_file_to_mem(n.h, src.c_str(), &b.p, &b.len, &a, o.log) != 0) {
            if (src.empty())
                errno = ENAMETOOLONG;
            say("hxcopy: Unable to get file %s from node %s: %s\n", src_path, src_node, strerror(errno));
            return -1;
        }
    }
    Node n(dst_node, o.log);
    if (n.h == nullptr) {
        say("Failed to connect to remote node %s\n", dst_node);
        return -1;
    }
    if (dst.empty() || cf_mem_to_remote_file(n.h, dst.c_str(), b.p, b.len, &a, o.log) != 0) {
        if (dst.empty())
            errno = ENAMETOOLONG;
        say("hxcopy: Unable to put file %s in node %s: %s\n", dst_path, dst_node, strerror(errno));
        return -1;
    }
    return 0;
}

int copy_remote_dir(const char *src_node, const char *src_path, const char *dst_node,
                    const char *dst_path, const hxcopy_opts &o)
{
    Buffer b;
    cf_file_attr a{};
    std::vector<std::string> names;
    if (read_listing(src_node, src_path, &b, &a, o.log) != 0 ||
        hxcopy_listing_names(b.p, b.len, &names) != 0) {
        say("hxcopy: Unable to get directory %s from node %s: %s\n", src_path, src_node, strerror(errno));
        return -1;
    }
    cf_file_attr d{};
    if (get_file_attributes(dst_node, dst_path, &d, nullptr, o.log) == 0 && !attr_isdir(&d)) {
        say("hxcopy: %s on node %s: not a directory.\n", dst_path, dst_node);
        return -1;
    }
    {
        std::string dst = wire(dst_path);
        Node n(dst_node, o.log);
        if (dst.empty() || n.h == nullptr ||
            cf_mem_to_remote_file(n.h, dst.c_str(), nullptr, 0, &a, o.log) != 0) {
            if (dst.empty())
                errno = ENAMETOOLONG;
            say("hxcopy: Unable to create directory %s on node %s: %s\n", dst_path, dst_node,
                strerror(errno));
            return -1;
        }
    }
    int result = 0;
    for (const std::string &name : names) {
        std::string from = joined(src_path, name.c_str());
        std::string to = joined(dst_path, name.c_str());
        cf_file_attr e{};
        if (from.empty() || to.empty() || get_file_attributes(src_node, from.c_str(), &e, nullptr, o.log) != 0) {
            say("hxcopy: Failed to get attributes for %s on %s\n", from.empty() ? name.c_str() : from.c_str(),
                src_node);
            return -1;
        }
        int rc = attr_isdir(&e) ? copy_remote_dir(src_node, from.c_str(), dst_node, to.c_str(), o)
                                : copy_remote_file(src_node, from.c_str(), dst_node, to.c_str(), o);
        if (rc != 0)
            result = rc;
    }
    return result;
}
