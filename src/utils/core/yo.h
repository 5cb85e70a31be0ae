// yo: the system's generic tree value. A node is a string, a list or a map;
// numbers are stored as their decimal texts. Daemon requests and replies,
// detach files, configuration values and many in-memory views are yo trees.
//
// Paths are '/'-separated elements (pkgs/0/name). At a map an element names
// an entry; at a list it selects children: "*" every child (only in
// yo_find), "-" a new child appended (only when setting), "" the last child,
// a leading decimal number the child at that index. An element beginning with
// '"' runs to the next '"' and may hold '/'; its quotes are part of the name.
//
// Ownership: a container owns its children; every tree returned by a create,
// duplicate or parse belongs to the caller (yo_delete). Texts returned by
// getters belong to the tree. One thread at a time per tree.
//
// Misuse by our own code (wrong node type for a mutation, attaching a node
// that already has a container, a NULL path) is an assertion failure. Trees
// also arrive from other processes and files, so the read-only calls never
// stop the process over the tree's shape: a getter that meets a node of the
// wrong type (or none) logs it and returns NULL, 0 or nothing.
#pragma once

#include <stdint.h>

struct cl_list2;
struct cl_list2_element;

#define YO_STRING 1
#define YO_LIST 2
#define YO_MAP 3

// Fields are private to the yo functions.
typedef struct yo {
    int type;
    struct yo *parent;
    struct cl_list2_element *element_in_container;
    const char *name; // shared with the map entry that holds the node
    char *path;       // cached by yo_path
    char *string;     // YO_STRING: the value, or NULL
    struct cl_list2 *list; // YO_LIST: child nodes; YO_MAP: yo_map_entry records
} yo;

typedef struct yo_map_entry {
    char *name;
    yo *node;
} yo_map_entry;

// Creation, type and deletion. yo_create of another type is an assertion.
yo *yo_create(int type);
yo *yo_string_create(const char *text);
yo *yo_list_create(void);
yo *yo_map_create(void);
int yo_type(const yo *node);
int yo_is_string(const yo *node);
int yo_is_list(const yo *node);
int yo_is_map(const yo *node);
// Takes the node out of its container (if any), frees it with everything
// below and sets *node to NULL. Nothing for NULL.
void yo_delete(yo **node);
// Free a node of that type that belongs to no container; type mismatch is
// an assertion. Nothing for NULL.
void yo_string_delete(yo **string);
void yo_list_delete(yo **list);
void yo_map_delete(yo **map);
// Deep copy.
yo *yo_duplicate(const yo *node);

// Strings. yo_string_get of a non-string logs and returns NULL.
const char *yo_string_get(const yo *string);
// Replaces the value with a copy of text (NULL: no value); non-string is an
// assertion.
void yo_string_set(yo *string, const char *text);

// Lists. Mutations of a non-list are assertions; readers of a non-list log
// and return 0 / NULL / nothing.
void yo_list_append(yo *list, yo *node);
// Takes node out of its container without deleting it.
void yo_list_remove(yo *list, yo *node);
int yo_list_size(const yo *list);
// 0-based position of node in its parent list, -1 when it is in none.
int yo_list_index(const yo *node);
struct cl_list2 *yo_get_list(yo *list);
typedef void (*yo_each_fn)(yo *node, void *arg);
typedef int (*yo_match_fn)(yo *node, void *arg);
void yo_list_each(yo *list, yo_each_fn fn, void *arg);
int yo_list_each_until(yo *list, yo_match_fn fn, void *arg);
// First child after `after` (from the start when NULL) with match != 0.
yo *yo_list_find(yo *list, yo_match_fn match, void *arg, yo *after);
// First child that is a map whose string at path `name` equals value, or a
// string child of that name holding value; NULL when none.
yo *yo_list_find_by_value(yo *list, const char *name, const char *value);
yo *yo_list_find_by_unsigned_value(yo *list, const char *name, uint32_t value);

// Maps.
// Stores node (which must belong to no container) under a copy of name; an
// existing entry of that name is deleted with its node first and the new
// entry goes to the end. Returns node.
yo *yo_map_set(yo *map, const char *name, yo *node);
yo *yo_map_get(const yo *map, const char *name);
typedef void (*yo_map_each_fn)(yo *node, const char *name, void *arg);
void yo_map_each(yo *map, yo_map_each_fn fn, void *arg);

// Paths. yo_get_string and yo_set_string (and their number forms) accept
// only letters, digits, '-', '"', and '_' or '/' after the first character;
// another character is logged and is an assertion failure.
yo *yo_get_yo(yo *root, const char *path);
const char *yo_get_string(yo *root, const char *path);
int yo_get_int(yo *root, const char *path);
uint32_t yo_get_ubit32(yo *root, const char *path);
double yo_get_double(yo *root, const char *path);
// Stores a copy of text at path, creating missing maps and lists; returns
// the stored copy. The node reached must be a string (assertion).
const char *yo_set_string(yo *root, const char *path, const char *text);
const char *yo_set_int(yo *root, const char *path, int value);
const char *yo_set_ubit32(yo *root, const char *path, uint32_t value);
// "%.9f"; NaN or above 2^64 is an assertion.
const char *yo_set_double(yo *root, const char *path, double value);
// Attaches node at path, creating missing levels. When the path already
// leads to a node (or cannot be created), the tree is unchanged and node
// stays the caller's (its parent stays NULL). Returns node.
yo *yo_set_yo(yo *root, const char *path, yo *node);
// Calls fn(node, arg) for every node matching the pattern (map elements are
// fnmatch patterns with FNM_PATHNAME, "*" takes every list child), in tree
// order. Nothing for a NULL pattern.
void yo_find(yo *root, const char *pattern, yo_each_fn fn, void *arg);
// The node's path from its root ("" for a root), cached in the node on the
// first call; later moves do not change it.
const char *yo_path(yo *node);
