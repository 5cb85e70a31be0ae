// The two doubly linked lists of the system.
//
// cl_list is intrusive: its nodes are the caller's records, which begin with
// the two link fields (a cl_list_node as first member). cl_list2 is a list
// of small elements that each point to caller data, so one record can sit
// in several lists; it carries the higher-order operations.
//
// Neither list locks; callers that share a list between threads hold their
// own lock. All memory comes from hm_alloc, so nothing here fails: memory
// exhaustion ends the process. Misuse (an element linked twice, removed from
// another list, sorted insertion of nothing, a deep copy returning NULL)
// aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- cl_list ----------------------------------------------------------

struct cl_list_node {
    cl_list_node *next;
    cl_list_node *prev;
};

struct cl_list {
    cl_list_node *first;
    cl_list_node *last;
    int32_t count;
};

// Zeroes the head (empty list).
void cl_list_init(cl_list *head);
// Allocates a zero-filled record of size bytes (the links included, so
// size >= sizeof(cl_list_node)), appends it and returns it. The block is
// charged to a caller's enclosing HM_TRACK_CALL bracket.
void *cl_list_add(cl_list *head, size_t size);
void cl_list_enqueue(cl_list *head, void *node);
// Inserts node after after, or at the front when after is NULL.
void cl_list_insert(cl_list *head, void *after, void *node);
// Unlinks and returns the first node (links cleared), NULL when empty.
void *cl_list_dequeue(cl_list *head);
// Unlinks node, which must be in this list, and clears its links.
void cl_list_remove(cl_list *head, void *node);
// cl_list_remove, then frees the record.
void cl_list_delete(cl_list *head, void *node);
// Deletes every node.
void cl_list_delete_deep(cl_list *head);

// ---- cl_list2 ---------------------------------------------------------

struct cl_list2;
struct cl_list2_element {
    cl_list2 *list; // owning list, NULL while unlinked
    cl_list2_element *next;
    cl_list2_element *prev;
    void *data;
};
struct cl_list2 {
    cl_list2_element *first;
    cl_list2_element *last;
    int32_t size;
};

// Match and equality functions return non-zero for a match; delete-if
// predicates must return exactly 1 to delete. Order functions f(a, b, arg)
// return > 0 when a may stand before b.
typedef int (*cl_list2_match_fn)(void *data, void *arg);
typedef int (*cl_list2_equal_fn)(void *a, void *b, void *arg);
typedef int (*cl_list2_order_fn)(void *a, void *b, void *arg);
typedef void (*cl_list2_each_fn)(void *data, void *arg);
typedef uint32_t (*cl_list2_sum_fn)(void *data, void *arg);
typedef void *(*cl_list2_map_fn)(void *data, void *arg);
typedef void (*cl_list2_delete_fn)(void *data);

cl_list2 *cl_list2_create(void);
// Frees every element (not the data) and the list; *list becomes NULL.
// Nothing for a NULL address or list.
void cl_list2_delete(cl_list2 **list);
// As cl_list2_delete, and each element's data goes to del (free when NULL).
void cl_list2_delete_deep(cl_list2 **list, cl_list2_delete_fn del);

// New element holding data, appended to list when one is given.
cl_list2_element *cl_list2_element_create(cl_list2 *list, void *data);
// Unlinks (when linked) and frees the element (not the data); *e = NULL.
void cl_list2_element_delete(cl_list2_element **e);
// The same, passing the data to del (free when NULL) first.
void cl_list2_element_delete_deep(cl_list2_element **e, cl_list2_delete_fn del);
// Deletes each element whose pred(data, arg) returns 1 (data kept / freed).
void cl_list2_element_delete_if(cl_list2 *list, cl_list2_match_fn pred, void *arg);
void cl_list2_element_delete_deep_if(cl_list2 *list, cl_list2_match_fn pred, void *arg,
                                     cl_list2_delete_fn del);
void cl_list2_element_set_data(cl_list2_element *e, void *data);
void *cl_list2_element_get_data(cl_list2_element *e);

// Linking. Linking an element that belongs to a list aborts.
void cl_list2_enqueue(cl_list2 *list, cl_list2_element *e);
cl_list2_element *cl_list2_dequeue(cl_list2 *list);
void cl_list2_insert(cl_list2 *list, cl_list2_element *after, cl_list2_element *e);
// Inserts e before the first element where f(e data, element data, arg) > 0
// (without f: e's data pointer numerically smaller), else at the tail; so
// ties keep insertion order.
void cl_list2_insert_sorted(cl_list2 *list, cl_list2_order_fn f, cl_list2_element *e, void *arg);
// Unlinks e without freeing it. list may be NULL (any owner); aborts when e
// is NULL, unlinked or owned by another list.
void cl_list2_remove(cl_list2 *list, cl_list2_element *e);
cl_list2_element *cl_list2_first(cl_list2 *list);
cl_list2_element *cl_list2_last(cl_list2 *list);
cl_list2_element *cl_list2_next(cl_list2_element *e);
cl_list2_element *cl_list2_previous(cl_list2_element *e);
int32_t cl_list2_size(cl_list2 *list);

// Queries and higher-order operations.
cl_list2_element *cl_list2_find_data(cl_list2 *list, void *data);
// First element after after (or from the first) whose match(data, arg) != 0.
cl_list2_element *cl_list2_find(cl_list2 *list, cl_list2_match_fn match, void *arg,
                                cl_list2_element *after);
void *cl_list2_find_return_data(cl_list2 *list, cl_list2_match_fn match, void *arg,
                                cl_list2_element *after);
// New list (always) of the data of every matching element.
cl_list2 *cl_list2_find_all(cl_list2 *list, cl_list2_match_fn match, void *arg);
// Calls fn for each element; fn may delete the element it is given.
void cl_list2_each(cl_list2 *list, cl_list2_each_fn fn, void *arg);
// Calls fn until one returns non-zero and returns that value (0 if none);
// fn must not delete the current element.
int cl_list2_each_until(cl_list2 *list, cl_list2_match_fn fn, void *arg);
uint32_t cl_list2_sum(cl_list2 *list, cl_list2_sum_fn fn, void *arg);
// New list of fn(data, arg); when fn returns NULL, the list and the results
// made so far are deleted with del (free when NULL) and NULL is returned.
cl_list2 *cl_list2_map(cl_list2 *list, cl_list2_map_fn fn, cl_list2_delete_fn del, void *arg);
cl_list2 *cl_list2_copy(cl_list2 *list);
// New list of copy(data, arg); a NULL copy aborts.
cl_list2 *cl_list2_copy_deep(cl_list2 *list, cl_list2_map_fn copy, void *arg);
// Deletes *list (shallow; *list = NULL) and returns a shallow copy of other.
cl_list2 *cl_list2_replace(cl_list2 **list, cl_list2 *other);
// Moves each element of second that has no equal in first (or every
// element when eq is NULL) to the tail of first; returns first (created
// when NULL). Elements with an equal stay in second.
cl_list2 *cl_list2_merge(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg);
// New list: each datum of first, once for every equal element of second
// (eq NULL = same pointer). Always a list.
cl_list2 *cl_list2_intersection(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg);
// New list of the data of first that have no equal in second; NULL when
// that result is empty.
cl_list2 *cl_list2_difference(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg);
// 1 when both lists have the same size and neither has an element without
// an equal in the other (both differences empty); else 0. Two NULL lists
// are identical.
int cl_list2_are_lists_identical(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg);
// Insertion sort in place (see cl_list2.cpp for the exact order of ties).
void cl_list2_sort(cl_list2 *list, cl_list2_order_fn f, void *arg);
// Stores each data pointer in consecutive slots of array (cl_list2_size of them).
void cl_list2_to_array(cl_list2 *list, void **array);
