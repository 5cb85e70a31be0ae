// Line lexer and object tree of the line format; see cl_lexer.h.
#include "utils/core/cl_lexer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"

namespace {

template <typename T>
T *data_of(cl_list2_element *e)
{
    return e ? static_cast<T *>(e->data) : nullptr;
}

char *dup(std::string_view s)
{
    return hm_strndup(s.data(), s.size());
}

void free_line(void *p)
{
    cl_line *line = static_cast<cl_line *>(p);
    for (cl_list2_element *e = cl_list2_first(line->pieces); e; e = cl_list2_next(e)) {
        cl_line_piece *piece = data_of<cl_line_piece>(e);
        hm_free(piece->type);
        hm_free(piece->name);
        hm_free(piece);
    }
    cl_list2_delete(&line->pieces);
    hm_free(line->name);
    hm_free(line->value);
    hm_free(line);
}

// Cuts a name at every '|'; in each piece the text before the first ':' is
// the type.
cl_list2 *split_name(std::string_view name)
{
    cl_list2 *pieces = cl_list2_create();
    for (;;) {
        size_t bar = name.find('|');
        std::string_view p = name.substr(0, bar);
        cl_line_piece *piece = static_cast<cl_line_piece *>(hm_alloc(sizeof(cl_line_piece)));
        size_t colon = p.find(':');
        if (colon == std::string_view::npos) {
            piece->name = dup(p);
        } else {
            piece->type = dup(p.substr(0, colon));
            piece->name = dup(p.substr(colon + 1));
        }
        cl_list2_element_create(pieces, piece);
        if (bar == std::string_view::npos)
            return pieces;
        name.remove_prefix(bar + 1);
    }
}

// Appends the entries of text to lines; false after a syntax error.
bool lex(std::string_view text, cl_lines *lines, cl_clogh *h)
{
    int completed = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '#' || c == '\n') { // comment or empty line
            size_t nl = text.find('\n', pos);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
            continue;
        }
        size_t stop = text.find_first_of("=\n", pos);
        if (stop == std::string_view::npos)
            return true; // unfinished entry at the end: dropped
        if (text[stop] == '\n') {
            cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Syntax error, line %d is missing an '='\n", completed + 1);
            return false;
        }
        size_t nl = text.find('\n', stop + 1);
        if (nl == std::string_view::npos)
            return true;
        cl_line *line = static_cast<cl_line *>(hm_alloc(sizeof(cl_line)));
        line->name = dup(text.substr(pos, stop - pos));
        line->value = dup(text.substr(stop + 1, nl - stop - 1));
        line->number = ++completed;
        line->pieces = split_name(text.substr(pos, stop - pos));
        line->element = cl_list2_element_create(lines, line);
        pos = nl + 1;
    }
    return true;
}

// Reads a whole file; false when it cannot be opened, sized or read whole.
bool read_file(const char *path, std::string *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < out->size()) {
            ssize_t r = read(fd, out->data() + got, out->size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            ok = r > 0;
            if (ok)
                got += static_cast<size_t>(r);
        }
    }
    close(fd);
    return ok;
}

cl_lines_object *new_object(const char *type, const char *name, int number)
{
    cl_lines_object *o = static_cast<cl_lines_object *>(hm_alloc(sizeof(cl_lines_object)));
    o->type = type ? hm_strdup(type) : nullptr;
    o->name = hm_strdup(name);
    o->number = number;
    o->children = cl_list2_create();
    o->properties = cl_list2_create();
    return o;
}

void free_object(cl_lines_object *o)
{
    for (cl_list2_element *e = cl_list2_first(o->children); e; e = cl_list2_next(e))
        free_object(data_of<cl_lines_object>(e));
    for (cl_list2_element *e = cl_list2_first(o->properties); e; e = cl_list2_next(e)) {
        cl_line_property *p = data_of<cl_line_property>(e);
        hm_free(p->name);
        hm_free(p->value);
        hm_free(p);
    }
    cl_list2_delete(&o->children);
    cl_list2_delete(&o->properties);
    hm_free(o->type);
    hm_free(o->name);
    hm_free(o);
}

bool matches(const cl_lines_object *o, const char *type, const char *name)
{
    if (type != nullptr && (o->type == nullptr || strcmp(o->type, type) != 0))
        return false;
    return name == nullptr || strcmp(o->name, name) == 0;
}

} // namespace

cl_lines *cl_lines_create(const char *text, const char *path, cl_clogh *h)
{
    cl_lines *lines = cl_list2_create();
    bool ok = text == nullptr || lex(text, lines, h);
    if (ok && path != nullptr) {
        std::string content;
        ok = read_file(path, &content);
        // The text of a file ends at its first NUL, as a given text does.
        ok = ok && lex(std::string_view(content.c_str()), lines, h);
    }
    if (!ok)
        cl_lines_delete(&lines);
    return lines;
}

void cl_lines_delete(cl_lines **lines)
{
    if (lines == nullptr || *lines == nullptr)
        return;
    cl_list2_delete_deep(lines, free_line);
}

cl_line *cl_lines_first_line(cl_lines *lines)
{
    return data_of<cl_line>(cl_list2_first(lines));
}

cl_line *cl_lines_next_line(cl_line *line)
{
    return data_of<cl_line>(cl_list2_next(line->element));
}

int cl_lines_count(cl_lines *lines)
{
    return cl_list2_size(lines);
}

const char *cl_line_name(const cl_line *line)
{
    return line->name;
}

const char *cl_line_value(const cl_line *line)
{
    return line->value;
}

int cl_line_number(const cl_line *line)
{
    return line->number;
}

cl_list2 *cl_line_name_pieces(cl_line *line)
{
    return line->pieces;
}

int cl_line_to_string(const cl_line *line, cl_var_buf *vb)
{
    return cl_append_to_var_buf(vb, "%s=%s\n", line->name, line->value);
}

int cl_lines_to_string(cl_lines *lines, cl_var_buf *vb)
{
    for (cl_line *l = cl_lines_first_line(lines); l; l = cl_lines_next_line(l))
        if (int rc = cl_line_to_string(l, vb))
            return rc;
    return 0;
}

cl_lines_object *cl_lines_object_create(cl_lines *lines, cl_clogh *)
{
    cl_lines_object *root = new_object("", "", 0);
    // The first child of a parent by type and name, and by name alone (a
    // piece without type names a child of any type), so that a text of
    // many objects under one parent does not scan the parent's children
    // for every line.
    std::unordered_map<std::string, cl_lines_object *> by_type, by_name;
    auto key = [](const cl_lines_object *parent, const char *type, const char *name) {
        std::string k(reinterpret_cast<const char *>(&parent), sizeof parent);
        if (type != nullptr)
            k.append(type).push_back('\0');
        k.append(name);
        return k;
    };
    for (cl_line *l = cl_lines_first_line(lines); l; l = cl_lines_next_line(l)) {
        cl_lines_object *cur = root;
        cl_list2_element *e = cl_list2_first(l->pieces);
        for (; cl_list2_next(e) != nullptr; e = cl_list2_next(e)) {
            cl_line_piece *piece = data_of<cl_line_piece>(e);
            auto &index = piece->type != nullptr ? by_type : by_name;
            auto found = index.find(key(cur, piece->type, piece->name));
            cl_lines_object *child = found != index.end() ? found->second : nullptr;
            if (child == nullptr) {
                child = new_object(piece->type, piece->name, l->number);
                child->element = cl_list2_element_create(cur->children, child);
                if (child->type != nullptr)
                    by_type.emplace(key(cur, child->type, child->name), child);
                by_name.emplace(key(cur, nullptr, child->name), child);
            }
            cur = child;
        }
        cl_line_property *p = static_cast<cl_line_property *>(hm_alloc(sizeof(cl_line_property)));
        p->name = hm_strdup(data_of<cl_line_piece>(e)->name);
        p->value = hm_strdup(l->value);
        p->number = l->number;
        p->element = cl_list2_element_create(cur->properties, p);
    }
    return root;
}

void cl_lines_object_delete(cl_lines_object **root)
{
    if (root == nullptr || *root == nullptr)
        return;
    free_object(*root);
    *root = nullptr;
}

cl_lines_object *cl_lines_object_find_object(cl_lines_object *obj, const char *type,
                                             const char *name, cl_clogh *)
{
    for (cl_list2_element *c = cl_list2_first(obj->children); c; c = cl_list2_next(c))
        if (matches(data_of<cl_lines_object>(c), type, name))
            return data_of<cl_lines_object>(c);
    return nullptr;
}

cl_list2 *cl_lines_object_find_objects(cl_lines_object *obj, const char *type, cl_clogh *)
{
    cl_list2 *out = cl_list2_create();
    for (cl_list2_element *c = cl_list2_first(obj->children); c; c = cl_list2_next(c))
        if (matches(data_of<cl_lines_object>(c), type, nullptr))
            cl_list2_element_create(out, c->data);
    return out;
}

cl_lines_object *cl_lines_object_first_object(cl_lines_object *obj)
{
    return data_of<cl_lines_object>(cl_list2_first(obj->children));
}

cl_lines_object *cl_lines_object_next_object(cl_lines_object *obj)
{
    return data_of<cl_lines_object>(cl_list2_next(obj->element));
}

const char *cl_lines_object_type(const cl_lines_object *obj)
{
    return obj->type;
}

const char *cl_lines_object_name(const cl_lines_object *obj)
{
    return obj->name;
}

int cl_lines_object_line_number(const cl_lines_object *obj)
{
    return obj->number;
}

cl_line_property *cl_lines_object_find_property(cl_lines_object *obj, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(obj->properties); e; e = cl_list2_next(e))
        if (strcmp(data_of<cl_line_property>(e)->name, name) == 0)
            return data_of<cl_line_property>(e);
    return nullptr;
}

const char *cl_lines_object_find_property_value(cl_lines_object *obj, const char *name)
{
    cl_line_property *p = cl_lines_object_find_property(obj, name);
    return p ? p->value : nullptr;
}

cl_line_property *cl_lines_object_first_property(cl_lines_object *obj)
{
    return data_of<cl_line_property>(cl_list2_first(obj->properties));
}

cl_line_property *cl_line_property_next_property(cl_line_property *prop)
{
    return data_of<cl_line_property>(cl_list2_next(prop->element));
}

const char *cl_line_property_name(const cl_line_property *prop)
{
    return prop->name;
}

const char *cl_line_property_value(const cl_line_property *prop)
{
    return prop->value;
}

int cl_line_property_line_number(const cl_line_property *prop)
{
    return prop->number;
}
