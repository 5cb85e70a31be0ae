// Path confinement for remote file requests (see cf_file_path.h).
#include "config/model/cf_file_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cerrno>

#include <string>
#include <vector>

namespace {

int fail(int e)
{
    errno = e;
    return -1;
}

bool resolve(const std::string &p, std::string *out)
{
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf) == nullptr)
        return false;
    *out = buf;
    return true;
}

bool under(const std::string &p, const std::string &root)
{
    if (root == "/")
        return true;
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                         p[root.size()] == '/');
}

} // namespace

int cf_file_path_confined(const char *path, const char *root, int keep_last, char *out, size_t size)
{
    if (path == nullptr || root == nullptr || out == nullptr || size == 0)
        return fail(EINVAL);
    if (path[0] != '/')
        return fail(EACCES);
    std::vector<std::string> parts;
    for (const char *s = path; *s;) {
        while (*s == '/')
            ++s;
        const char *e = s;
        while (*e && *e != '/')
            ++e;
        std::string c(s, e);
        if (c == "." || c == "..")
            return fail(EACCES);
        if (!c.empty())
            parts.push_back(c);
        s = e;
    }
    std::string r;
    if (!resolve(root, &r))
        return fail(ENOENT);
    std::string last;
    if (keep_last && !parts.empty()) {
        last = parts.back();
        parts.pop_back();
    }
    // The deepest existing ancestor is resolved; the rest is appended as
    // written (it cannot hold a link yet, and has no ".." to climb with).
    size_t n = parts.size();
    std::string resolved;
    for (;;) {
        std::string prefix;
        for (size_t i = 0; i < n; ++i)
            prefix += "/" + parts[i];
        if (prefix.empty())
            prefix = "/";
        if (resolve(prefix, &resolved))
            break;
        // Only a name that is not there at all may be created below its
        // parent; a dangling link could lead anywhere once its target appears.
        struct stat st;
        if (n == 0 || lstat(prefix.c_str(), &st) == 0 || errno != ENOENT)
            return fail(EACCES);
        --n;
    }
    for (size_t i = n; i < parts.size(); ++i)
        resolved += (resolved == "/" ? "" : "/") + parts[i];
    if (!last.empty())
        resolved += (resolved == "/" ? "" : "/") + last;
    if (!under(resolved, r))
        return fail(EACCES);
    if (resolved.size() + 1 > size)
        return fail(ENAMETOOLONG);
    memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}
