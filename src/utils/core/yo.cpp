// yo trees: nodes, containers, paths and pattern searches; see yo.h.
//
// Children live in cl_list2 lists (list children directly, map children
// through yo_map_entry records), so order is insertion order and lookups by
// name are linear: maps hold tens of entries, not thousands.
#include "utils/core/yo.h"

#include <fnmatch.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

namespace {

const char *type_name(const yo *n)
{
    if (n == nullptr)
        return "nothing";
    switch (n->type) {
    case YO_STRING: return "string";
    case YO_LIST: return "list";
    case YO_MAP: return "map";
    default: return "invalid node";
    }
}

// Read-only calls refuse a node of the wrong shape instead of stopping: the
// tree may come from another process or a file.
bool reader_has(const yo *n, int type, const char *fn)
{
    if (n != nullptr && n->type == type)
        return true;
    static const char *const names[] = {"", "string", "list", "map"};
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UTL, "%s: expected a %s, found %s%s%s\n", fn,
            names[type], type_name(n), n && n->name ? " named " : "", n && n->name ? n->name : "");
    return false;
}

yo *new_node(int type)
{
    yo *n = static_cast<yo *>(hm_alloc(sizeof(yo)));
    n->type = type;
    if (type != YO_STRING)
        n->list = cl_list2_create();
    return n;
}

void free_tree(yo *n)
{
    if (n->type == YO_STRING) {
        hm_free(n->string);
    } else if (n->type == YO_LIST) {
        for (cl_list2_element *e = cl_list2_first(n->list); e; e = cl_list2_next(e))
            free_tree(static_cast<yo *>(e->data));
        cl_list2_delete(&n->list);
    } else {
        for (cl_list2_element *e = cl_list2_first(n->list); e; e = cl_list2_next(e)) {
            yo_map_entry *entry = static_cast<yo_map_entry *>(e->data);
            free_tree(entry->node);
            hm_free(entry->name);
            hm_free(entry);
        }
        cl_list2_delete(&n->list);
    }
    hm_free(n->path);
    hm_free(n);
}

// Takes a node out of its container, keeping the node.
void detach(yo *node)
{
    cl_list2_element *element = node->element_in_container;
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != element);
    if (node->parent->type == YO_MAP) {
        yo_map_entry *entry = static_cast<yo_map_entry *>(element->data);
        hm_free(entry->name);
        hm_free(entry);
    }
    cl_list2_element_delete(&element);
    node->parent = nullptr;
    node->element_in_container = nullptr;
    node->name = nullptr;
}

yo_map_entry *map_find(const yo *map, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(map->list); e; e = cl_list2_next(e)) {
        yo_map_entry *entry = static_cast<yo_map_entry *>(e->data);
        if (strcmp(entry->name, name) == 0)
            return entry;
    }
    return nullptr;
}

yo *list_at(const yo *list, long index)
{
    if (index < 0 || index >= cl_list2_size(list->list))
        return nullptr;
    cl_list2_element *e = cl_list2_first(list->list);
    while (index-- > 0)
        e = cl_list2_next(e);
    return static_cast<yo *>(e->data);
}

// ---- paths ------------------------------------------------------------

enum traverse_flag { TRAVERSE_NONE, TRAVERSE_ALL, TRAVERSE_APPEND, TRAVERSE_LAST, TRAVERSE_INDEX };

struct traverse_key_t {
    traverse_flag flag;
    long index;
};

// Splits a path at '/'; an element beginning with '"' runs to the next '"'
// first, so it may hold '/'. Elements keep their quotes.
std::vector<std::string> split_path(const char *path)
{
    std::vector<std::string> elems;
    const char *p = path;
    for (;;) {
        const char *start = p;
        if (*p == '"') {
            const char *second_quote = strchr(p + 1, '"');
            CL_CASSERT(nullptr, CL_MOD_UTL, NULL != second_quote);
            p = second_quote + 1;
        }
        while (*p != '\0' && *p != '/')
            p++;
        elems.emplace_back(start, static_cast<size_t>(p - start));
        if (*p == '\0')
            return elems;
        p++;
    }
}

traverse_key_t list_key(const std::string &elem)
{
    if (elem == "*")
        return {TRAVERSE_ALL, 0};
    if (elem == "-")
        return {TRAVERSE_APPEND, 0};
    if (elem.empty())
        return {TRAVERSE_LAST, 0};
    if (elem[0] >= '0' && elem[0] <= '9') {
        long index = 0;
        for (size_t i = 0; i < elem.size() && elem[i] >= '0' && elem[i] <= '9'; i++) {
            index = index * 10 + (elem[i] - '0');
            if (index > INT_MAX)
                return {TRAVERSE_NONE, 0};
        }
        return {TRAVERSE_INDEX, index};
    }
    return {TRAVERSE_NONE, 0};
}

// The child of a list that a lookup element selects ("*" is not a lookup).
yo *list_select(const yo *list, const std::string &elem)
{
    traverse_key_t key = list_key(elem);
    if (key.flag == TRAVERSE_ALL)
        cl_cassfail(nullptr, CL_MOD_UTL, "TRAVERSE_ALL == traverse_key->flag", HM_FILE, __LINE__);
    switch (key.flag) {
    case TRAVERSE_LAST: return list_at(list, cl_list2_size(list->list) - 1);
    case TRAVERSE_INDEX: return list_at(list, key.index);
    default: return nullptr;
    }
}

yo *lookup(yo *root, const char *path)
{
    yo *node = root;
    for (const std::string &elem : split_path(path)) {
        if (node->type == YO_MAP) {
            yo_map_entry *entry = map_find(node, elem.c_str());
            node = entry ? entry->node : nullptr;
        } else if (node->type == YO_LIST) {
            node = list_select(node, elem);
        } else {
            node = nullptr;
        }
        if (node == nullptr)
            return nullptr;
    }
    return node;
}

// Resolves path, creating what is missing: a missing map entry or a "-" list
// element becomes leaf() for the last element, else a list when the next
// element begins with '-', else a map. Returns the node reached or NULL.
template <typename Leaf>
yo *resolve_creating(yo *root, const char *path, Leaf leaf)
{
    std::vector<std::string> elems = split_path(path);
    yo *node = root;
    for (size_t i = 0; i < elems.size(); i++) {
        const std::string &elem = elems[i];
        auto make = [&]() -> yo * {
            if (i + 1 == elems.size())
                return leaf();
            return new_node(elems[i + 1].size() && elems[i + 1][0] == '-' ? YO_LIST : YO_MAP);
        };
        yo *child = nullptr;
        if (node->type == YO_MAP) {
            yo_map_entry *entry = map_find(node, elem.c_str());
            if (entry)
                child = entry->node;
            else
                child = yo_map_set(node, elem.c_str(), make());
        } else if (node->type == YO_LIST) {
            if (elem == "-") {
                child = make();
                yo_list_append(node, child);
            } else {
                child = list_select(node, elem);
            }
        }
        if (child == nullptr)
            return nullptr;
        node = child;
    }
    return node;
}

void find_walk(yo *node, const std::vector<std::string> &elems, size_t i, yo_each_fn fn, void *arg)
{
    if (i == elems.size()) {
        fn(node, arg);
        return;
    }
    const std::string &elem = elems[i];
    if (node->type == YO_MAP) {
        for (cl_list2_element *e = cl_list2_first(node->list); e; e = cl_list2_next(e)) {
            yo_map_entry *entry = static_cast<yo_map_entry *>(e->data);
            if (fnmatch(elem.c_str(), entry->name, FNM_PATHNAME) == 0)
                find_walk(entry->node, elems, i + 1, fn, arg);
        }
    } else if (node->type == YO_LIST) {
        if (elem == "*") {
            for (cl_list2_element *e = cl_list2_first(node->list); e; e = cl_list2_next(e))
                find_walk(static_cast<yo *>(e->data), elems, i + 1, fn, arg);
        } else if (yo *child = list_select(node, elem)) {
            find_walk(child, elems, i + 1, fn, arg);
        }
    }
}

// Paths given to the string getters and setters are names from our own
// code; anything outside this set is a programming error.
void check_path(const char *path)
{
    for (const char *p = path; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '"' || (p != path && (c == '_' || c == '/'));
        if (!ok) {
            cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Invalid character (%c) in %s\n",
                    c, path);
            CL_CASSERT(nullptr, CL_MOD_UTL, 0);
        }
    }
}

} // namespace

// ---- creation and deletion --------------------------------------------

yo *yo_create(int type)
{
    if (type != YO_STRING && type != YO_LIST && type != YO_MAP)
        CL_CASSERT(nullptr, CL_MOD_UTL, 0);
    return new_node(type);
}

yo *yo_string_create(const char *text)
{
    yo *n = new_node(YO_STRING);
    n->string = text ? hm_strdup(text) : nullptr;
    return n;
}

yo *yo_list_create(void)
{
    return new_node(YO_LIST);
}

yo *yo_map_create(void)
{
    return new_node(YO_MAP);
}

int yo_type(const yo *node)
{
    return node->type;
}

int yo_is_string(const yo *node)
{
    return node->type == YO_STRING;
}

int yo_is_list(const yo *node)
{
    return node->type == YO_LIST;
}

int yo_is_map(const yo *node)
{
    return node->type == YO_MAP;
}

void yo_delete(yo **node)
{
    if (node == nullptr || *node == nullptr)
        return;
    if ((*node)->parent != nullptr)
        detach(*node);
    free_tree(*node);
    *node = nullptr;
}

void yo_string_delete(yo **string)
{
    if (string == nullptr || *string == nullptr)
        return;
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_STRING == (*string)->type);
    yo_delete(string);
}

void yo_list_delete(yo **list)
{
    if (list == nullptr || *list == nullptr)
        return;
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_LIST == (*list)->type);
    yo_delete(list);
}

void yo_map_delete(yo **map)
{
    if (map == nullptr || *map == nullptr)
        return;
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_MAP == (*map)->type);
    yo_delete(map);
}

yo *yo_duplicate(const yo *node)
{
    if (node->type == YO_STRING)
        return yo_string_create(node->string);
    yo *copy = new_node(node->type);
    for (cl_list2_element *e = cl_list2_first(node->list); e; e = cl_list2_next(e)) {
        if (node->type == YO_LIST) {
            yo_list_append(copy, yo_duplicate(static_cast<yo *>(e->data)));
        } else {
            yo_map_entry *entry = static_cast<yo_map_entry *>(e->data);
            yo_map_set(copy, entry->name, yo_duplicate(entry->node));
        }
    }
    return copy;
}

// ---- strings ------------------------------------------------------------

const char *yo_string_get(const yo *string)
{
    if (!reader_has(string, YO_STRING, "yo_string_get"))
        return nullptr;
    return string->string;
}

void yo_string_set(yo *string, const char *text)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_STRING == string->type);
    if (text == string->string)
        return;
    char *copy = text ? hm_strdup(text) : nullptr;
    hm_free(string->string);
    string->string = copy;
}

// ---- lists --------------------------------------------------------------

void yo_list_append(yo *list, yo *yo)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_LIST == list->type);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL == yo->element_in_container);
    yo->element_in_container = cl_list2_element_create(list->list, yo);
    yo->parent = list;
}

void yo_list_remove(yo *list, yo *yo)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_LIST == list->type);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != yo->element_in_container);
    detach(yo);
}

int yo_list_size(const yo *list)
{
    if (!reader_has(list, YO_LIST, "yo_list_size"))
        return 0;
    return cl_list2_size(list->list);
}

int yo_list_index(const yo *node)
{
    if (node->parent == nullptr || node->parent->type != YO_LIST)
        return -1;
    int i = 0;
    for (cl_list2_element *e = cl_list2_first(node->parent->list); e; e = cl_list2_next(e), i++)
        if (e == node->element_in_container)
            return i;
    return -1;
}

cl_list2 *yo_get_list(yo *list)
{
    if (!reader_has(list, YO_LIST, "yo_get_list"))
        return nullptr;
    return list->list;
}

void yo_list_each(yo *list, yo_each_fn fn, void *arg)
{
    if (!reader_has(list, YO_LIST, "yo_list_each"))
        return;
    cl_list2_element *next;
    for (cl_list2_element *e = cl_list2_first(list->list); e; e = next) {
        next = cl_list2_next(e); // fn may delete the child it is given
        fn(static_cast<yo *>(e->data), arg);
    }
}

int yo_list_each_until(yo *list, yo_match_fn fn, void *arg)
{
    if (!reader_has(list, YO_LIST, "yo_list_each_until"))
        return 0;
    for (cl_list2_element *e = cl_list2_first(list->list); e; e = cl_list2_next(e))
        if (int rc = fn(static_cast<yo *>(e->data), arg))
            return rc;
    return 0;
}

yo *yo_list_find(yo *list, yo_match_fn match, void *arg, yo *after)
{
    if (!reader_has(list, YO_LIST, "yo_list_find"))
        return nullptr;
    cl_list2_element *start = nullptr;
    if (after != nullptr) {
        const yo *start_after_yo = after;
        CL_CASSERT(nullptr, CL_MOD_UTL, start_after_yo->element_in_container != NULL);
        start = start_after_yo->element_in_container;
    }
    cl_list2_element *e = start ? cl_list2_next(start) : cl_list2_first(list->list);
    for (; e; e = cl_list2_next(e))
        if (match(static_cast<yo *>(e->data), arg))
            return static_cast<yo *>(e->data);
    return nullptr;
}

yo *yo_list_find_by_value(yo *list, const char *name, const char *value)
{
    if (!reader_has(list, YO_LIST, "yo_list_find_by_value"))
        return nullptr;
    check_path(name);
    for (cl_list2_element *e = cl_list2_first(list->list); e; e = cl_list2_next(e)) {
        yo *child = static_cast<yo *>(e->data);
        if (child->type == YO_MAP) {
            const char *v = yo_get_string(child, name);
            if (v && strcmp(v, value) == 0)
                return child;
        } else if (child->type == YO_STRING && child->name && strcmp(child->name, name) == 0 &&
                   child->string && strcmp(child->string, value) == 0) {
            return child;
        }
    }
    return nullptr;
}

yo *yo_list_find_by_unsigned_value(yo *list, const char *name, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return yo_list_find_by_value(list, name, text);
}

// ---- maps ---------------------------------------------------------------

yo *yo_map_set(yo *map, const char *name, yo *yo)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_MAP == map->type);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL == yo->element_in_container);
    // Copied before the old entry goes: name may be that entry's own text.
    yo_map_entry *entry = static_cast<yo_map_entry *>(hm_alloc(sizeof(yo_map_entry)));
    entry->name = hm_strdup(name);
    if (yo_map_entry *old = map_find(map, entry->name)) {
        struct yo *old_node = old->node; // the entry goes with it
        yo_delete(&old_node);
    }
    entry->node = yo;
    yo->element_in_container = cl_list2_element_create(map->list, entry);
    yo->parent = map;
    yo->name = entry->name;
    return yo;
}

yo *yo_map_get(const yo *map, const char *name)
{
    if (!reader_has(map, YO_MAP, "yo_map_get"))
        return nullptr;
    yo_map_entry *entry = map_find(map, name);
    return entry ? entry->node : nullptr;
}

void yo_map_each(yo *map, yo_map_each_fn fn, void *arg)
{
    if (!reader_has(map, YO_MAP, "yo_map_each"))
        return;
    cl_list2_element *next;
    for (cl_list2_element *e = cl_list2_first(map->list); e; e = next) {
        next = cl_list2_next(e);
        yo_map_entry *entry = static_cast<yo_map_entry *>(e->data);
        fn(entry->node, entry->name, arg);
    }
}

// ---- paths --------------------------------------------------------------

yo *yo_get_yo(yo *root, const char *path)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != path);
    return lookup(root, path);
}

const char *yo_get_string(yo *root, const char *path)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != path);
    check_path(path);
    yo *node = lookup(root, path);
    if (node == nullptr)
        return nullptr;
    if (node->type != YO_STRING) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UTL,
                "yo_get_string: %s holds a %s, not a string\n", path, type_name(node));
        return nullptr;
    }
    return node->string;
}

int yo_get_int(yo *root, const char *path)
{
    const char *s = yo_get_string(root, path);
    return s ? static_cast<int>(strtol(s, nullptr, 10)) : 0;
}

uint32_t yo_get_ubit32(yo *root, const char *path)
{
    const char *s = yo_get_string(root, path);
    return s ? static_cast<uint32_t>(strtoll(s, nullptr, 10)) : 0;
}

double yo_get_double(yo *root, const char *path)
{
    const char *s = yo_get_string(root, path);
    return s ? atof(s) : 0.0;
}

const char *yo_set_string(yo *root, const char *path, const char *value)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != path);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != value);
    check_path(path);
    struct {
        struct yo *yo;
    } get_set_key = {resolve_creating(root, path, [] { return new_node(YO_STRING); })};
    if (get_set_key.yo == nullptr)
        cl_cassfail(nullptr, CL_MOD_UTL, "YO_STRING == get_set_key.yo->type", HM_FILE, __LINE__);
    CL_CASSERT(nullptr, CL_MOD_UTL, YO_STRING == get_set_key.yo->type);
    char *copy = hm_strdup(value);
    hm_free(get_set_key.yo->string);
    get_set_key.yo->string = copy;
    return copy;
}

const char *yo_set_int(yo *root, const char *path, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return yo_set_string(root, path, text);
}

const char *yo_set_ubit32(yo *root, const char *path, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return yo_set_string(root, path, text);
}

const char *yo_set_double(yo *root, const char *path, double value)
{
    // NaN fails the comparison, as does anything above 2^64.
    if (!(value <= static_cast<double>(ULONG_MAX)))
        cl_cassfail(nullptr, CL_MOD_UTL, "value <= ULONG_MAX", HM_FILE, __LINE__);
    char text[400];
    snprintf(text, sizeof text, "%.9f", value);
    return yo_set_string(root, path, text);
}

yo *yo_set_yo(yo *root, const char *path, yo *yo2)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != path);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != yo2);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL == yo2->element_in_container);
    resolve_creating(root, path, [yo2] { return yo2; });
    return yo2;
}

void yo_find(yo *root, const char *pattern, yo_each_fn fn, void *arg)
{
    if (pattern == nullptr)
        return;
    find_walk(root, split_path(pattern), 0, fn, arg);
}

const char *yo_path(yo *node)
{
    if (node->path != nullptr)
        return node->path;
    std::string path;
    if (node->parent != nullptr) {
        std::string parent = yo_path(node->parent);
        std::string last = node->parent->type == YO_MAP ? std::string(node->name)
                                                        : std::to_string(yo_list_index(node));
        path = parent.empty() ? last : parent + "/" + last;
    }
    node->path = hm_strdup(path.c_str());
    return node->path;
}
