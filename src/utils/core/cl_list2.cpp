// cl_list2: a list of elements that point to caller data, with the
// higher-order operations (find, each, map, sort, set operations).
//
// Set operations and sorting are quadratic on purpose: the lists here are
// node, package and result lists of at most a few hundred entries.
#include <stdint.h>
#include <stdlib.h>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"

namespace {

cl_list2_element *new_element(void *data)
{
    cl_list2_element *e = static_cast<cl_list2_element *>(HM_TRACK_CALL(hm_alloc(sizeof(cl_list2_element))));
    e->data = data;
    return e;
}

void free_data(void *data, cl_list2_delete_fn del)
{
    if (del != nullptr)
        del(data);
    else
        hm_free(data);
}

// Links e after after (front when NULL); e must be unlinked.
void link_after(cl_list2 *list, cl_list2_element *after, cl_list2_element *e)
{
    if (list == nullptr || e == nullptr || e->list != nullptr)
        abort();
    e->list = list;
    if (after == nullptr) {
        e->prev = nullptr;
        e->next = list->first;
        if (list->first != nullptr)
            list->first->prev = e;
        list->first = e;
    } else {
        e->prev = after;
        e->next = after->next;
        if (after->next != nullptr)
            after->next->prev = e;
        after->next = e;
    }
    if (e->next == nullptr)
        list->last = e;
    list->size++;
}

// Whether some element of list is equal to data (eq(elem, data), or the
// same pointer without eq).
bool has_equal(cl_list2 *list, void *data, cl_list2_equal_fn eq, void *arg, bool data_first)
{
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next) {
        bool equal = eq == nullptr ? e->data == data
                                   : (data_first ? eq(data, e->data, arg) : eq(e->data, data, arg)) != 0;
        if (equal)
            return true;
    }
    return false;
}

} // namespace

cl_list2 *cl_list2_create(void)
{
    return static_cast<cl_list2 *>(HM_TRACK_CALL(hm_alloc(sizeof(cl_list2))));
}

void cl_list2_delete(cl_list2 **list)
{
    if (list == nullptr || *list == nullptr)
        return;
    cl_list2_element *e = (*list)->first;
    while (e != nullptr) {
        cl_list2_element *next = e->next;
        hm_free(e);
        e = next;
    }
    hm_free(*list);
    *list = nullptr;
}

void cl_list2_delete_deep(cl_list2 **list, cl_list2_delete_fn del)
{
    if (list == nullptr || *list == nullptr)
        return;
    cl_list2_element *e;
    while ((e = cl_list2_dequeue(*list)) != nullptr) {
        free_data(e->data, del);
        hm_free(e);
    }
    hm_free(*list);
    *list = nullptr;
}

cl_list2_element *cl_list2_element_create(cl_list2 *list, void *data)
{
    cl_list2_element *e = new_element(data);
    if (list != nullptr)
        cl_list2_enqueue(list, e);
    return e;
}

void cl_list2_element_delete(cl_list2_element **e)
{
    if (e == nullptr || *e == nullptr)
        return;
    if ((*e)->list != nullptr)
        cl_list2_remove((*e)->list, *e);
    hm_free(*e);
    *e = nullptr;
}

void cl_list2_element_delete_deep(cl_list2_element **e, cl_list2_delete_fn del)
{
    if (e == nullptr || *e == nullptr)
        return;
    if ((*e)->list != nullptr)
        cl_list2_remove((*e)->list, *e);
    free_data((*e)->data, del);
    hm_free(*e);
    *e = nullptr;
}

void cl_list2_element_delete_if(cl_list2 *list, cl_list2_match_fn pred, void *arg)
{
    for (cl_list2_element *e = cl_list2_first(list), *next; e != nullptr; e = next) {
        next = e->next;
        if (pred(e->data, arg) == 1)
            cl_list2_element_delete(&e);
    }
}

void cl_list2_element_delete_deep_if(cl_list2 *list, cl_list2_match_fn pred, void *arg,
                                     cl_list2_delete_fn del)
{
    for (cl_list2_element *e = cl_list2_first(list), *next; e != nullptr; e = next) {
        next = e->next;
        if (pred(e->data, arg) == 1)
            cl_list2_element_delete_deep(&e, del);
    }
}

void cl_list2_element_set_data(cl_list2_element *e, void *data)
{
    e->data = data;
}

void *cl_list2_element_get_data(cl_list2_element *e)
{
    return e != nullptr ? e->data : nullptr;
}

void cl_list2_enqueue(cl_list2 *list, cl_list2_element *e)
{
    link_after(list, list != nullptr ? list->last : nullptr, e);
}

cl_list2_element *cl_list2_dequeue(cl_list2 *list)
{
    cl_list2_element *e = cl_list2_first(list);
    if (e != nullptr)
        cl_list2_remove(list, e);
    return e;
}

void cl_list2_insert(cl_list2 *list, cl_list2_element *after, cl_list2_element *e)
{
    link_after(list, after, e);
}

void cl_list2_insert_sorted(cl_list2 *list, cl_list2_order_fn f, cl_list2_element *e, void *arg)
{
    if (list == nullptr || e == nullptr)
        abort();
    cl_list2_element *at = list->first;
    for (; at != nullptr; at = at->next) {
        int order = f != nullptr ? f(e->data, at->data, arg) : (e->data < at->data ? 1 : -1);
        if (order > 0)
            break;
    }
    link_after(list, at != nullptr ? at->prev : list->last, e);
}

void cl_list2_remove(cl_list2 *list, cl_list2_element *e)
{
    if (e == nullptr || e->list == nullptr || (list != nullptr && e->list != list))
        abort();
    cl_list2 *owner = e->list;
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        owner->first = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        owner->last = e->prev;
    owner->size--;
    e->list = nullptr;
    e->next = nullptr;
    e->prev = nullptr;
}

cl_list2_element *cl_list2_first(cl_list2 *list)
{
    return list != nullptr ? list->first : nullptr;
}

cl_list2_element *cl_list2_last(cl_list2 *list)
{
    return list != nullptr ? list->last : nullptr;
}

cl_list2_element *cl_list2_next(cl_list2_element *e)
{
    return e != nullptr ? e->next : nullptr;
}

cl_list2_element *cl_list2_previous(cl_list2_element *e)
{
    return e != nullptr ? e->prev : nullptr;
}

int32_t cl_list2_size(cl_list2 *list)
{
    return list != nullptr ? list->size : 0;
}

cl_list2_element *cl_list2_find_data(cl_list2 *list, void *data)
{
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next)
        if (e->data == data)
            return e;
    return nullptr;
}

cl_list2_element *cl_list2_find(cl_list2 *list, cl_list2_match_fn match, void *arg,
                                cl_list2_element *after)
{
    cl_list2_element *e = after != nullptr ? after->next : cl_list2_first(list);
    for (; e != nullptr; e = e->next)
        if (match(e->data, arg) != 0)
            return e;
    return nullptr;
}

void *cl_list2_find_return_data(cl_list2 *list, cl_list2_match_fn match, void *arg,
                                cl_list2_element *after)
{
    return cl_list2_element_get_data(cl_list2_find(list, match, arg, after));
}

cl_list2 *cl_list2_find_all(cl_list2 *list, cl_list2_match_fn match, void *arg)
{
    cl_list2 *found = cl_list2_create();
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next)
        if (match(e->data, arg) != 0)
            cl_list2_element_create(found, e->data);
    return found;
}

void cl_list2_each(cl_list2 *list, cl_list2_each_fn fn, void *arg)
{
    for (cl_list2_element *e = cl_list2_first(list), *next; e != nullptr; e = next) {
        next = e->next;
        fn(e->data, arg);
    }
}

int cl_list2_each_until(cl_list2 *list, cl_list2_match_fn fn, void *arg)
{
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next) {
        int rc = fn(e->data, arg);
        if (rc != 0)
            return rc;
    }
    return 0;
}

uint32_t cl_list2_sum(cl_list2 *list, cl_list2_sum_fn fn, void *arg)
{
    uint32_t sum = 0;
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next)
        sum += fn(e->data, arg);
    return sum;
}

cl_list2 *cl_list2_map(cl_list2 *list, cl_list2_map_fn fn, cl_list2_delete_fn del, void *arg)
{
    cl_list2 *out = cl_list2_create();
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next) {
        void *result = fn(e->data, arg);
        cl_list2_element_create(out, result);
        if (result == nullptr) {
            // The failed element's null datum goes to del as well.
            cl_list2_delete_deep(&out, del);
            return nullptr;
        }
    }
    return out;
}

cl_list2 *cl_list2_copy(cl_list2 *list)
{
    cl_list2 *out = cl_list2_create();
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next)
        cl_list2_element_create(out, e->data);
    return out;
}

cl_list2 *cl_list2_copy_deep(cl_list2 *list, cl_list2_map_fn copy, void *arg)
{
    cl_list2 *out = cl_list2_create();
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next) {
        void *c = copy(e->data, arg);
        if (c == nullptr)
            abort();
        cl_list2_element_create(out, c);
    }
    return out;
}

cl_list2 *cl_list2_replace(cl_list2 **list, cl_list2 *other)
{
    cl_list2_delete(list);
    return cl_list2_copy(other);
}

cl_list2 *cl_list2_merge(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg)
{
    if (first == nullptr)
        first = cl_list2_create();
    if (second == nullptr)
        return first;
    for (cl_list2_element *e = second->first, *next; e != nullptr; e = next) {
        next = e->next;
        // The search includes elements moved in earlier in this merge.
        if (eq != nullptr && first->size > 0 && has_equal(first, e->data, eq, arg, false))
            continue;
        cl_list2_remove(second, e);
        cl_list2_enqueue(first, e);
    }
    return first;
}

cl_list2 *cl_list2_intersection(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg)
{
    cl_list2 *out = cl_list2_create();
    for (cl_list2_element *a = cl_list2_first(first); a != nullptr; a = a->next)
        for (cl_list2_element *b = cl_list2_first(second); b != nullptr; b = b->next)
            if (eq != nullptr ? eq(a->data, b->data, arg) != 0 : a->data == b->data)
                cl_list2_element_create(out, a->data);
    return out;
}

cl_list2 *cl_list2_difference(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg)
{
    cl_list2 *out = nullptr;
    for (cl_list2_element *a = cl_list2_first(first); a != nullptr; a = a->next) {
        if (has_equal(second, a->data, eq, arg, true))
            continue;
        if (out == nullptr)
            out = cl_list2_create();
        cl_list2_element_create(out, a->data);
    }
    return out;
}

int cl_list2_are_lists_identical(cl_list2 *first, cl_list2 *second, cl_list2_equal_fn eq, void *arg)
{
    if (cl_list2_size(first) != cl_list2_size(second))
        return 0;
    // Both directions: (a, a) against (a, b) has no difference one way
    // but b is missing from the first list.
    cl_list2 *d1 = cl_list2_difference(first, second, eq, arg);
    cl_list2 *d2 = d1 == nullptr ? cl_list2_difference(second, first, eq, arg) : nullptr;
    int identical = d1 == nullptr && d2 == nullptr;
    cl_list2_delete(&d1);
    cl_list2_delete(&d2);
    return identical;
}

void cl_list2_sort(cl_list2 *list, cl_list2_order_fn f, void *arg)
{
    if (list == nullptr)
        return;
    for (cl_list2_element *e = list->first, *next; e != nullptr; e = next) {
        next = e->next;
        cl_list2_element *before = e->prev;
        cl_list2_remove(list, e);
        while (before != nullptr) {
            int order = f != nullptr ? f(before->data, e->data, arg) : (before->data > e->data ? -1 : 1);
            if (order > 0)
                break;
            before = before->prev;
        }
        link_after(list, before, e);
    }
}

void cl_list2_to_array(cl_list2 *list, void **array)
{
    size_t i = 0;
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = e->next)
        array[i++] = e->data;
}
