// cl_list2: the set operations as a table of cases, sorting and sorted
// insertion, walking with deletion, and the misuse that aborts.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"

namespace {

// Data are single characters named by a string of letters; equal letters
// at different addresses are equal by value but not by pointer.
struct item {
    char name;
    int tag; // distinguishes equal items
};

struct fixture_items {
    std::vector<item> store;
    fixture_items() { store.reserve(64); }
    cl_list2 *make(const std::string &s)
    {
        cl_list2 *l = cl_list2_create();
        for (char c : s) {
            store.push_back({c, static_cast<int>(store.size())});
            cl_list2_element_create(l, &store.back());
        }
        return l;
    }
};

std::string names(cl_list2 *l)
{
    std::string s;
    for (cl_list2_element *e = cl_list2_first(l); e != nullptr; e = cl_list2_next(e))
        s += static_cast<item *>(e->data)->name;
    // The back links and size must tell the same story.
    std::string back;
    for (cl_list2_element *e = cl_list2_last(l); e != nullptr; e = cl_list2_previous(e))
        back.insert(back.begin(), static_cast<item *>(e->data)->name);
    EXPECT_EQ(s, back);
    EXPECT_EQ(cl_list2_size(l), static_cast<int32_t>(s.size()));
    return s;
}

int same_name(void *a, void *b, void *)
{
    return static_cast<item *>(a)->name == static_cast<item *>(b)->name;
}

int name_is(void *d, void *arg)
{
    return static_cast<item *>(d)->name == *static_cast<char *>(arg);
}

void no_core_dumps()
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

} // namespace

TEST(ClList2, SetOperationsTable)
{
    enum op { MERGE, INTERSECTION, DIFFERENCE, IDENTICAL };
    struct {
        op what;
        const char *first;
        const char *second;
        const char *want;        // result list ("-" = NULL result), or "1"/"0"
        const char *second_left; // MERGE: what stays in the second list
    } cases[] = {
        {MERGE, "a", "abb", "ab", "ab"},
        {MERGE, "", "abc", "abc", ""},
        {MERGE, "xy", "", "xy", ""},
        {MERGE, "ab", "ba", "ab", "ba"},
        {INTERSECTION, "a", "aa", "aa", nullptr},
        {INTERSECTION, "abc", "cx", "c", nullptr},
        {INTERSECTION, "ab", "", "", nullptr},
        {DIFFERENCE, "abc", "abc", "-", nullptr},
        {DIFFERENCE, "", "ab", "-", nullptr},
        {DIFFERENCE, "abca", "b", "aca", nullptr},
        {DIFFERENCE, "ab", "", "ab", nullptr},
        {IDENTICAL, "", "", "1", nullptr},
        {IDENTICAL, "ab", "ba", "1", nullptr},
        {IDENTICAL, "aa", "ab", "0", nullptr},
        {IDENTICAL, "ab", "aa", "0", nullptr},
        {IDENTICAL, "ab", "abc", "0", nullptr},
    };
    for (const auto &c : cases) {
        fixture_items items;
        cl_list2 *first = items.make(c.first);
        cl_list2 *second = items.make(c.second);
        std::string label = std::to_string(c.what) + " " + c.first + "/" + c.second;
        switch (c.what) {
        case MERGE: {
            cl_list2 *r = cl_list2_merge(first, second, same_name, nullptr);
            EXPECT_EQ(r, first) << label;
            EXPECT_EQ(names(r), c.want) << label;
            EXPECT_EQ(names(second), c.second_left) << label;
            break;
        }
        case INTERSECTION:
        case DIFFERENCE: {
            cl_list2 *r = c.what == INTERSECTION ? cl_list2_intersection(first, second, same_name, nullptr)
                                                 : cl_list2_difference(first, second, same_name, nullptr);
            if (std::string(c.want) == "-") {
                EXPECT_EQ(r, nullptr) << label;
            } else {
                ASSERT_NE(r, nullptr) << label;
                EXPECT_EQ(names(r), c.want) << label;
            }
            cl_list2_delete(&r);
            break;
        }
        case IDENTICAL:
            EXPECT_EQ(cl_list2_are_lists_identical(first, second, same_name, nullptr), c.want[0] - '0') << label;
            break;
        }
        cl_list2_delete(&first);
        cl_list2_delete(&second);
        EXPECT_EQ(first, nullptr);
    }
    EXPECT_EQ(cl_list2_are_lists_identical(nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(ClList2, MergeIntoNullCreatesAndPointerEqualityIsDefault)
{
    fixture_items items;
    cl_list2 *second = items.make("ab");
    cl_list2 *r = cl_list2_merge(nullptr, second, nullptr, nullptr);
    EXPECT_EQ(names(r), "ab");
    EXPECT_EQ(names(second), "");
    // Without an equality function the intersection compares pointers.
    cl_list2 *other = items.make("ab");
    cl_list2 *none = cl_list2_intersection(r, other, nullptr, nullptr);
    EXPECT_EQ(names(none), "");
    cl_list2 *self = cl_list2_intersection(r, r, nullptr, nullptr);
    EXPECT_EQ(names(self), "ab");
    for (cl_list2 **l : {&r, &second, &other, &none, &self})
        cl_list2_delete(l);
}

// Timers with the same expiry stay in insertion order.
TEST(ClList2, SortedInsertionIsStableForTies)
{
    struct timer {
        int expiry;
        int id;
    };
    auto earlier = [](void *a, void *b, void *) -> int {
        return static_cast<timer *>(a)->expiry < static_cast<timer *>(b)->expiry ? 1 : -1;
    };
    timer t[] = {{5, 0}, {3, 1}, {5, 2}, {1, 3}, {5, 4}, {3, 5}};
    cl_list2 *l = cl_list2_create();
    for (timer &x : t)
        cl_list2_insert_sorted(l, earlier, cl_list2_element_create(nullptr, &x), nullptr);
    std::vector<int> ids;
    for (cl_list2_element *e = cl_list2_first(l); e != nullptr; e = e->next)
        ids.push_back(static_cast<timer *>(e->data)->id);
    EXPECT_EQ(ids, (std::vector<int>{3, 1, 5, 0, 2, 4}));
    cl_list2_delete(&l);
}

TEST(ClList2, SortOrdersByFunctionOrByPointer)
{
    int v[6] = {4, 1, 3, 1, 2, 0};
    auto ascending = [](void *a, void *b, void *) -> int {
        return *static_cast<int *>(a) < *static_cast<int *>(b) ? 1 : (*static_cast<int *>(a) == *static_cast<int *>(b) ? 0 : -1);
    };
    cl_list2 *l = cl_list2_create();
    for (int &x : v)
        cl_list2_element_create(l, &x);
    cl_list2_sort(l, ascending, nullptr);
    std::vector<int> got;
    std::vector<int *> ptrs;
    for (cl_list2_element *e = cl_list2_first(l); e != nullptr; e = e->next) {
        got.push_back(*static_cast<int *>(e->data));
        ptrs.push_back(static_cast<int *>(e->data));
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 1, 2, 3, 4}));
    // A function returning 0 for equal data moves the later one in front.
    EXPECT_EQ(ptrs[1], &v[3]);
    EXPECT_EQ(ptrs[2], &v[1]);

    // Without a function: ascending by pointer, from any order.
    cl_list2 *p = cl_list2_create();
    for (int i : {5, 2, 4, 0, 3, 1})
        cl_list2_element_create(p, &v[i]);
    cl_list2_sort(p, nullptr, nullptr);
    int i = 0;
    for (cl_list2_element *e = cl_list2_first(p); e != nullptr; e = e->next)
        EXPECT_EQ(e->data, &v[i++]);

    cl_list2 *empty = cl_list2_create();
    cl_list2_sort(empty, ascending, nullptr);
    EXPECT_EQ(cl_list2_size(empty), 0);
    for (cl_list2 **x : {&l, &p, &empty})
        cl_list2_delete(x);
}

TEST(ClList2, FindEachAndDeleteIfVisitEveryElementOnce)
{
    fixture_items items;
    cl_list2 *l = items.make("abcab");
    char b = 'b';
    cl_list2_element *first_b = cl_list2_find(l, name_is, &b, nullptr);
    ASSERT_NE(first_b, nullptr);
    cl_list2_element *second_b = cl_list2_find(l, name_is, &b, first_b);
    ASSERT_NE(second_b, nullptr);
    EXPECT_NE(first_b, second_b);
    EXPECT_EQ(cl_list2_find(l, name_is, &b, cl_list2_last(l)), nullptr);
    EXPECT_EQ(cl_list2_find_return_data(l, name_is, &b, nullptr), first_b->data);
    EXPECT_EQ(cl_list2_find_data(l, second_b->data), second_b);

    cl_list2 *all = cl_list2_find_all(l, name_is, &b);
    EXPECT_EQ(names(all), "bb");
    cl_list2_delete(&all);

    // each, with a function that deletes the element it is given.
    struct ctx {
        cl_list2 *list;
        std::string seen;
    } c{l, ""};
    cl_list2_each(
        l,
        [](void *d, void *arg) {
            ctx *x = static_cast<ctx *>(arg);
            x->seen += static_cast<item *>(d)->name;
            if (static_cast<item *>(d)->name == 'a') {
                cl_list2_element *e = cl_list2_find_data(x->list, d);
                cl_list2_element_delete(&e);
            }
        },
        &c);
    EXPECT_EQ(c.seen, "abcab");
    EXPECT_EQ(names(l), "bcb");

    char want = 'b';
    cl_list2_element_delete_if(l, name_is, &want);
    EXPECT_EQ(names(l), "c");
    cl_list2_delete(&l);
}

TEST(ClList2, MapSumCopyAndDeepDeletion)
{
    static int freed;
    freed = 0;
    cl_list2 *l = cl_list2_create();
    for (int i = 1; i <= 4; i++) {
        int *p = static_cast<int *>(hm_alloc(sizeof(int)));
        *p = i;
        cl_list2_element_create(l, p);
    }
    auto value = [](void *d, void *) -> uint32_t { return static_cast<uint32_t>(*static_cast<int *>(d)); };
    EXPECT_EQ(cl_list2_sum(l, value, nullptr), 10u);
    EXPECT_EQ(cl_list2_each_until(
                  l, [](void *d, void *) { return *static_cast<int *>(d) == 3 ? 30 : 0; }, nullptr),
              30);

    auto doubled = [](void *d, void *) -> void * {
        int *p = static_cast<int *>(hm_alloc(sizeof(int)));
        *p = 2 * *static_cast<int *>(d);
        return p;
    };
    auto counting_free = [](void *d) {
        freed++;
        hm_free(d);
    };
    cl_list2 *m = cl_list2_map(l, doubled, counting_free, nullptr);
    void *arr[4];
    cl_list2_to_array(m, arr);
    EXPECT_EQ(*static_cast<int *>(arr[3]), 8);

    // A map that fails on the third element deletes what it made, the
    // failed element's null datum included.
    auto fail_on_three = [](void *d, void *) -> void * {
        if (*static_cast<int *>(d) == 3)
            return nullptr;
        return hm_alloc(1);
    };
    EXPECT_EQ(cl_list2_map(l, fail_on_three, counting_free, nullptr), nullptr);
    EXPECT_EQ(freed, 3);

    cl_list2 *copy = cl_list2_copy(l);
    EXPECT_EQ(cl_list2_first(copy)->data, cl_list2_first(l)->data);
    cl_list2 *replaced = cl_list2_replace(&copy, m);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(cl_list2_first(replaced)->data, cl_list2_first(m)->data);
    cl_list2_delete(&replaced);

    freed = 0;
    cl_list2_delete_deep(&m, counting_free);
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(m, nullptr);
    cl_list2_delete_deep(&l, nullptr);
    cl_list2_delete(nullptr);
}

TEST(ClList2DeathTest, MisuseAborts)
{
    cl_list2 *a = cl_list2_create();
    cl_list2 *b = cl_list2_create();
    cl_list2_element *e = cl_list2_element_create(a, nullptr);
    EXPECT_DEATH((no_core_dumps(), cl_list2_enqueue(b, e)), "");
    EXPECT_DEATH((no_core_dumps(), cl_list2_insert(a, nullptr, e)), "");
    EXPECT_DEATH((no_core_dumps(), cl_list2_remove(b, e)), "");
    cl_list2_element *loose = cl_list2_element_create(nullptr, nullptr);
    EXPECT_DEATH((no_core_dumps(), cl_list2_remove(nullptr, loose)), "");
    EXPECT_DEATH((no_core_dumps(), cl_list2_insert_sorted(nullptr, nullptr, loose, nullptr)), "");
    EXPECT_DEATH((no_core_dumps(), cl_list2_copy_deep(a, [](void *, void *) -> void * { return nullptr; }, nullptr)),
                 "");
    // A null list accepts any owner.
    cl_list2_remove(nullptr, e);
    EXPECT_EQ(cl_list2_size(a), 0);
    cl_list2_element_delete(&e);
    cl_list2_element_delete(&loose);
    cl_list2_delete(&a);
    cl_list2_delete(&b);
}
