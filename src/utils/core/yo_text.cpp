// yo text writer and reader, file write and read; see yo_text.h.
//
// The reader works on terminals, fixed sequences that end a token, tested in
// this order at each position: "--- " (header; line start, first terminal
// of the text only), "- " (list item; only spaces and earlier markers before
// it on its line), ":\n", ": \n" (map name, node on the next lines), ": "
// (map name, node follows), "\n" (end of a string). The level of a position
// is the column of the first non-space at or after it; a list or map goes
// on while entries stand at its level. Comment lines ('#' in column 0) are
// skipped wherever a token may begin. Nesting is bounded so that no text
// can exhaust the stack.
#include "utils/core/yo_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr int YO_TEXT_VERSION = 1;
constexpr int NESTING_MAX = 256;
constexpr off_t YO_FILE_MAX = 256 << 20;

// ---- writer ---------------------------------------------------------------

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_indicator(char c)
{
    return c == '-' || c == '#' || c == ':' || c == ',' || c == '?';
}

bool needs_quotes(const std::string &v)
{
    if (v.empty() || !is_alnum(v[0]) || is_indicator(v.back()))
        return true;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\n')
            return true;
        if (is_indicator(v[i]) && i + 1 < v.size() && is_space(v[i + 1]))
            return true;
    }
    return false;
}

bool name_writable(const char *name)
{
    std::string n(name);
    if (n.empty() || n.find('\n') != std::string::npos || n.find(": ") != std::string::npos ||
        n.back() == ':' || n[0] == ' ' || n[0] == '#' || n.compare(0, 2, "- ") == 0)
        return false;
    if (n[0] == '"' || n.find('/') != std::string::npos) {
        // Only the quoted form that paths give names with '/'.
        // Nor may it end in a backslash, which would escape its quote.
        return n.size() >= 2 && n[0] == '"' && n.back() == '"' &&
               n.find('"', 1) == n.size() - 1 && n.find('/') != std::string::npos &&
               n[n.size() - 2] != '\\';
    }
    return true;
}

struct Writer {
    std::string out;

    void indent(int level, bool at_line_start)
    {
        if (at_line_start)
            out.append(2 * static_cast<size_t>(level), ' ');
    }

    bool string(const char *value)
    {
        std::string v = value ? value : "";
        if (!needs_quotes(v)) {
            out += v;
        } else {
            if (!v.empty() && v.back() == '\\')
                return false; // its closing quote would read as escaped
            out += '"';
            for (char c : v) {
                if (c == '"')
                    out += '\\';
                out += c;
            }
            out += '"';
        }
        out += '\n';
        return true;
    }

    static bool empty_container(const yo *n)
    {
        return n->type != YO_STRING && cl_list2_size(n->list) == 0;
    }

    bool node(const yo *n, int level, bool at_line_start)
    {
        if (n->type == YO_STRING)
            return string(n->string);
        if (empty_container(n)) {
            out += n->type == YO_LIST ? "[]\n" : "{}\n";
            return true;
        }
        for (cl_list2_element *e = cl_list2_first(n->list); e; e = cl_list2_next(e)) {
            indent(level, at_line_start);
            at_line_start = true;
            if (n->type == YO_LIST) {
                out += "- ";
                if (!node(static_cast<const yo *>(e->data), level + 1, false))
                    return false;
                continue;
            }
            const yo_map_entry *entry = static_cast<const yo_map_entry *>(e->data);
            if (!name_writable(entry->name))
                return false;
            out += entry->name;
            if (entry->node->type == YO_STRING || empty_container(entry->node)) {
                out += ": ";
                if (!node(entry->node, level + 1, false))
                    return false;
            } else {
                out += ":\n";
                if (!node(entry->node, level + 1, true))
                    return false;
            }
        }
        return true;
    }
};

// ---- reader ---------------------------------------------------------------

enum terminal { T_NONE, T_HEADER, T_ITEM, T_NAME_NL, T_NAME_SP_NL, T_NAME, T_NEWLINE, T_BAD };

struct Token {
    size_t start, end; // the token's text
    terminal term;
    size_t after;      // position past the terminal
};

struct Reader {
    const char *s;
    size_t n;
    size_t pos = 0;
    const char *error = nullptr;
    size_t error_at = 0;

    bool fail(const char *why, size_t at)
    {
        if (error == nullptr) {
            error = why;
            error_at = at;
        }
        return false;
    }

    bool at_line_start(size_t i) const { return i == 0 || s[i - 1] == '\n'; }

    size_t line_start(size_t i) const
    {
        while (i > 0 && s[i - 1] != '\n')
            i--;
        return i;
    }

    // Only spaces and list-item markers between the line's start and i.
    bool only_markers_before(size_t i) const
    {
        size_t j = line_start(i);
        while (j < i) {
            if (s[j] == ' ')
                j++;
            else if (s[j] == '-' && s[j + 1] == ' ')
                j += 2;
            else
                return false;
        }
        return j == i;
    }

    size_t level_at(size_t i) const
    {
        size_t j = i;
        while (j < n && s[j] == ' ')
            j++;
        return j - line_start(i);
    }

    void skip_comments()
    {
        while (pos < n && at_line_start(pos) && s[pos] == '#') {
            const char *nl = static_cast<const char *>(memchr(s + pos, '\n', n - pos));
            pos = nl ? static_cast<size_t>(nl - s) + 1 : n;
        }
    }

    terminal match(size_t i, bool first, size_t *len) const
    {
        const char *p = s + i;
        if (first && strncmp(p, "--- ", 4) == 0 && only_markers_before(i)) {
            *len = 4;
            return T_HEADER;
        }
        if (p[0] == '-' && p[1] == ' ' && only_markers_before(i)) {
            *len = 2;
            return T_ITEM;
        }
        if (p[0] == ':' && p[1] == '\n') {
            *len = 2;
            return T_NAME_NL;
        }
        if (p[0] == ':' && p[1] == ' ' && p[2] == '\n') {
            *len = 3;
            return T_NAME_SP_NL;
        }
        if (p[0] == ':' && p[1] == ' ') {
            *len = 2;
            return T_NAME;
        }
        if (p[0] == '\n') {
            *len = 1;
            return T_NEWLINE;
        }
        return T_NONE;
    }

    // The next token and its terminal, from pos (which moves only past
    // comment lines).
    Token peek(bool first = false)
    {
        skip_comments();
        size_t i = pos;
        while (i < n && s[i] == ' ')
            i++;
        Token t{i, i, T_NONE, i};
        if (i < n && s[i] == '"') {
            size_t q = i + 1;
            while (q < n && !(s[q] == '"' && s[q - 1] != '\\'))
                q++;
            if (q >= n) {
                t.term = T_BAD;
                fail("unterminated quote", i);
                return t;
            }
            i = q + 1;
        }
        for (; i < n; i++) {
            size_t len = 0;
            terminal term = match(i, first, &len);
            if (term != T_NONE) {
                t.end = i;
                t.term = term;
                t.after = i + len;
                return t;
            }
        }
        t.end = n;
        t.after = n;
        return t; // T_NONE: the text ended
    }

    std::string text(const Token &t) const { return std::string(s + t.start, t.end - t.start); }

    static std::string unquote(std::string tok)
    {
        if (tok.empty() || tok[0] != '"')
            return tok;
        std::string out;
        size_t end = tok.size() > 1 ? tok.size() - 1 : 1;
        for (size_t i = 1; i < end; i++) {
            if (tok[i] == '\\' && i + 1 < tok.size() && tok[i + 1] == '"')
                continue;
            out += tok[i];
        }
        return out;
    }

    yo *node(int depth)
    {
        if (depth > NESTING_MAX) {
            fail("nesting too deep", pos);
            return nullptr;
        }
        Token t = peek();
        switch (t.term) {
        case T_ITEM: return list(depth);
        case T_NAME_NL:
        case T_NAME_SP_NL:
        case T_NAME: return map(depth);
        case T_NEWLINE: {
            pos = t.after;
            std::string raw = text(t);
            if (raw == "[]")
                return yo_list_create();
            if (raw == "{}")
                return yo_map_create();
            return yo_string_create(unquote(raw).c_str());
        }
        case T_BAD: return nullptr;
        default: fail("a node was expected", t.start); return nullptr;
        }
    }

    yo *list(int depth)
    {
        skip_comments();
        size_t level = level_at(pos);
        yo *l = yo_list_create();
        for (;;) {
            skip_comments();
            if (pos >= n || level_at(pos) != level)
                break;
            Token t = peek();
            if (t.term != T_ITEM)
                break;
            pos = t.after;
            yo *child = node(depth + 1);
            if (child == nullptr) {
                yo_delete(&l);
                return nullptr;
            }
            yo_list_append(l, child);
        }
        return l;
    }

    yo *map(int depth)
    {
        skip_comments();
        size_t level = level_at(pos);
        yo *m = yo_map_create();
        for (;;) {
            skip_comments();
            if (pos >= n || level_at(pos) != level)
                break;
            Token t = peek();
            if (t.term != T_NAME && t.term != T_NAME_NL && t.term != T_NAME_SP_NL) {
                if (t.term != T_BAD)
                    fail("a map entry was expected", t.start);
                yo_delete(&m);
                return nullptr;
            }
            // Names with '/' live in maps in their quoted form, as paths
            // name them.
            std::string name = unquote(text(t));
            if (name.find('/') != std::string::npos && name[0] != '"')
                name = '"' + name + '"';
            pos = t.after;
            yo *child = node(depth + 1);
            if (child == nullptr) {
                yo_delete(&m);
                return nullptr;
            }
            yo_map_set(m, name.c_str(), child);
        }
        return m;
    }

    yo *document()
    {
        Token t = peek(true);
        if (t.term == T_HEADER) {
            pos = t.after;
            Token version = peek();
            if (version.term != T_NEWLINE) {
                fail("header line not ended", version.start);
                return nullptr;
            }
            pos = version.after;
        } else if (t.term == T_BAD) {
            return nullptr;
        }
        return node(0);
    }
};

// Expands platform variables of path into buf (820 bytes); logs failure.
int expand_path(const char *path, char *buf)
{
    if (expand_platform_vars(path, buf, PLATFORM_VAR_BUF_SIZE) == 0)
        return 0;
    int err = errno;
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to expand path %s: %s\n", path,
            strerror(err));
    errno = err;
    return -1;
}

} // namespace

char *yo_serialize(const yo *node, size_t *len)
{
    Writer w;
    w.out = "--- v" + std::to_string(YO_TEXT_VERSION) + "\n";
    if (!w.node(node, 0, true)) {
        *len = 0;
        errno = EINVAL;
        return nullptr;
    }
    char *text = static_cast<char *>(hm_alloc(w.out.size() + 1));
    memcpy(text, w.out.c_str(), w.out.size() + 1);
    *len = w.out.size() + 1;
    return text;
}

yo *yo_unserialize(const char *text, size_t)
{
    Reader r{text, strlen(text)};
    yo *root = r.document();
    if (root == nullptr) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UTL,
                "Malformed yo text at offset %zu of %zu: %s\n", r.error_at, r.n,
                r.error ? r.error : "no node");
        errno = EINVAL;
    }
    return root;
}

yo *yo_map_from_body(const void *body, size_t len)
{
    const char *t = static_cast<const char *>(body);
    if (t == nullptr || len == 0 || memchr(t, '\0', len) != t + len - 1)
        return nullptr;
    yo *y = yo_unserialize(t, len);
    if (y != nullptr && !yo_is_map(y))
        yo_delete(&y);
    return y;
}

char *yo_unescape_token(char *token)
{
    if (token[0] != '"')
        return token;
    std::string plain = Reader::unquote(token);
    memcpy(token, plain.c_str(), plain.size() + 1); // never longer than the token
    return token;
}

void yo_log(cl_clogh *h, int category, int level, int module, const yo *node)
{
    size_t len;
    char *text = yo_serialize(node, &len);
    cl_clog(h, category, level, module, "%s", text ? text : "(yo tree that has no text form)\n");
    hm_free(text);
}

int yo_write_to_file(const char *path, const yo *node)
{
    char target[PLATFORM_VAR_BUF_SIZE];
    if (expand_path(path, target) != 0)
        return -1;
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Opening file %s for writing\n", target);
    size_t len;
    char *text = yo_serialize(node, &len);
    if (text == nullptr) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Unable to write %s: the tree has no text form\n", target);
        errno = EINVAL;
        return -1;
    }
    std::string tmp = std::string(target) + ".XXXXXX";
    int fd = mkstemp(tmp.data()); // mode 0600, a name nobody else holds
    if (fd < 0 && errno == EINTR) {
        sleep(1);
        fd = mkstemp(tmp.data());
    }
    if (fd < 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to open %s for writing: %s\n",
                target, strerror(err));
        hm_free(text);
        errno = err;
        return -1;
    }
    const char *step = "write";
    int err = 0;
    size_t done = 0;
    while (done < len - 1) {
        ssize_t w = write(fd, text + done, len - 1 - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    hm_free(text);
    if (err == 0 && fchmod(fd, 0600) != 0)
        err = errno, step = "chmod";
    if (err == 0 && fsync(fd) != 0)
        err = errno, step = "sync";
    if (close(fd) != 0 && err == 0)
        err = errno, step = "close";
    if (err == 0 && rename(tmp.c_str(), target) != 0)
        err = errno, step = "rename";
    if (err != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to %s %s: %s\n", step,
                target, strerror(err));
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // Make the rename itself durable.
    std::string dir(target);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int yo_read_file(const char *path, yo **node)
{
    char file[PLATFORM_VAR_BUF_SIZE];
    if (expand_path(path, file) != 0)
        return -1;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "No detached file to re-attach: %s\n", file);
        return 0;
    }
    if (fd < 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Failed to open detached file: %s\n", file);
        errno = err;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "Failed to stat detached file %s: %d\n",
                file, err);
        close(fd);
        errno = err;
        return -1;
    }
    if (st.st_size > YO_FILE_MAX) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Detached file %s is too large: %lld bytes\n", file,
                static_cast<long long>(st.st_size));
        close(fd);
        errno = EFBIG;
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    std::string buf(size, '\0');
    size_t got = 0;
    int err = 0;
    while (got < size) {
        ssize_t r = read(fd, buf.data() + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            err = r < 0 ? errno : EIO;
            break;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (err != 0) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Failed to read detached file %s: %zu of %zu bytes: %s\n", file, got, size,
                strerror(err));
        errno = err;
        return -1;
    }
    if (memchr(buf.data(), '\0', size) != nullptr) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                "Failed to parse detached file %s: it holds a NUL byte\n", file);
        errno = EINVAL;
        return -1;
    }
    yo *tree = yo_unserialize(buf.c_str(), size + 1);
    if (tree == nullptr) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to parse detached file %s\n",
                file);
        errno = EINVAL;
        return -1;
    }
    *node = tree;
    return 0;
}
