// Intrusive doubly linked list: the caller's records begin with the links.
#include "utils/core/cl_list.h"

#include "utils/core/hm_alloc.h"

static cl_list_node *node_of(void *p)
{
    return static_cast<cl_list_node *>(p);
}

void cl_list_init(cl_list *head)
{
    *head = cl_list{};
}

void *cl_list_add(cl_list *head, size_t size)
{
    // Bracketed so that a caller's enclosing bracket takes the charge.
    void *node = HM_TRACK_CALL(hm_alloc(size));
    cl_list_enqueue(head, node);
    return node;
}

void cl_list_enqueue(cl_list *head, void *p)
{
    cl_list_insert(head, head->last, p);
}

void cl_list_insert(cl_list *head, void *after_p, void *p)
{
    cl_list_node *node = node_of(p);
    cl_list_node *after = node_of(after_p);
    if (after == nullptr) {
        node->prev = nullptr;
        node->next = head->first;
        if (head->first != nullptr)
            head->first->prev = node;
        head->first = node;
    } else {
        node->prev = after;
        node->next = after->next;
        if (after->next != nullptr)
            after->next->prev = node;
        after->next = node;
    }
    if (node->next == nullptr)
        head->last = node;
    head->count++;
}

void *cl_list_dequeue(cl_list *head)
{
    cl_list_node *node = head->first;
    if (node != nullptr)
        cl_list_remove(head, node);
    return node;
}

void cl_list_remove(cl_list *head, void *p)
{
    cl_list_node *node = node_of(p);
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        head->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        head->last = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
    head->count--;
}

void cl_list_delete(cl_list *head, void *p)
{
    cl_list_remove(head, p);
    hm_free(p);
}

void cl_list_delete_deep(cl_list *head)
{
    while (head->first != nullptr)
        cl_list_delete(head, head->first);
}
