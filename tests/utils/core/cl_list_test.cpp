// The intrusive list, checked against a plain model after every step.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "utils/core/cl_list.h"

namespace {

struct rec {
    cl_list_node links;
    int value;
};

// The list read front to back and back to front must agree with want, and
// the count and end links must match.
void expect_list(const cl_list &h, const std::vector<int> &want)
{
    std::vector<int> fwd, back;
    for (cl_list_node *n = h.first; n != nullptr; n = n->next)
        fwd.push_back(reinterpret_cast<rec *>(n)->value);
    for (cl_list_node *n = h.last; n != nullptr; n = n->prev)
        back.insert(back.begin(), reinterpret_cast<rec *>(n)->value);
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
    EXPECT_EQ(h.count, static_cast<int32_t>(want.size()));
    EXPECT_EQ(h.first == nullptr, want.empty());
    EXPECT_EQ(h.last == nullptr, want.empty());
}

rec *add(cl_list *h, int v)
{
    rec *r = static_cast<rec *>(cl_list_add(h, sizeof(rec)));
    EXPECT_EQ(r->links.next, nullptr);
    r->value = v;
    return r;
}

} // namespace

TEST(ClList, InsertRemoveDequeueKeepLinksAndCount)
{
    cl_list h;
    cl_list_init(&h);
    expect_list(h, {});

    rec a{}, b{}, c{};
    a.value = 1;
    b.value = 2;
    c.value = 3;
    cl_list_insert(&h, nullptr, &b); // front of an empty list: first and last
    expect_list(h, {2});
    cl_list_insert(&h, &b, &c); // after the last
    cl_list_insert(&h, nullptr, &a);
    expect_list(h, {1, 2, 3});

    cl_list_remove(&h, &b); // middle
    EXPECT_EQ(b.links.next, nullptr);
    EXPECT_EQ(b.links.prev, nullptr);
    expect_list(h, {1, 3});
    cl_list_remove(&h, &c); // last: predecessor becomes last
    expect_list(h, {1});
    cl_list_enqueue(&h, &c);
    EXPECT_EQ(cl_list_dequeue(&h), &a);
    EXPECT_EQ(a.links.next, nullptr);
    expect_list(h, {3});
    EXPECT_EQ(cl_list_dequeue(&h), &c);
    EXPECT_EQ(cl_list_dequeue(&h), nullptr);
    expect_list(h, {});
}

TEST(ClList, AddedRecordsAreZeroedAndDeletedDeep)
{
    cl_list h;
    cl_list_init(&h);
    add(&h, 1);
    rec *two = add(&h, 2);
    add(&h, 3);
    expect_list(h, {1, 2, 3});
    cl_list_delete(&h, two);
    expect_list(h, {1, 3});
    cl_list_delete_deep(&h);
    expect_list(h, {});
}
