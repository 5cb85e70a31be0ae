// yo trees: paths that build and read maps and lists, pattern searches,
// cached paths, ownership rules, readers refusing a wrong shape, misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/yo.h"
#include "utils/support/log_capture.h"

namespace {

struct Tree {
    yo *t;
    Tree() : t(yo_map_create()) {}
    explicit Tree(yo *y) : t(y) {}
    ~Tree() { yo_delete(&t); }
};

std::vector<std::string> names_of(yo *map)
{
    std::vector<std::string> out;
    yo_map_each(map, [](yo *, const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
    }, &out);
    return out;
}

TEST(Yo, SettingAPathBuildsMaps)
{
    Tree r;
    EXPECT_STREQ("x", yo_set_string(r.t, "a/b/c", "x"));
    yo *a = yo_map_get(r.t, "a");
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(yo_is_map(a));
    EXPECT_TRUE(yo_is_map(yo_get_yo(r.t, "a/b")));
    EXPECT_TRUE(yo_is_string(yo_get_yo(r.t, "a/b/c")));
    EXPECT_STREQ("x", yo_get_string(r.t, "a/b/c"));
    yo_set_string(r.t, "a/b/c", "y"); // existing string reused
    EXPECT_STREQ("y", yo_get_string(r.t, "a/b/c"));
    EXPECT_EQ(nullptr, yo_get_string(r.t, "a/b/d"));
    EXPECT_EQ(nullptr, yo_get_yo(r.t, "a/b/c/deeper"));
}

TEST(Yo, ListElements)
{
    Tree r;
    yo_set_string(r.t, "l/-", "x");
    yo_set_string(r.t, "l/-", "y");
    yo *l = yo_get_yo(r.t, "l");
    ASSERT_TRUE(yo_is_list(l));
    EXPECT_EQ(2, yo_list_size(l));
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"l/0", "x"}, {"l/1", "y"}, {"l/", "y"}, {"l/5", nullptr},
        {"l/-", nullptr}, {"l/1abc", "y"}, {"l/abc", nullptr},
    };
    for (auto &c : cases) {
        const char *got = yo_get_string(r.t, c.path);
        if (c.want)
            EXPECT_STREQ(c.want, got) << c.path;
        else
            EXPECT_EQ(nullptr, got) << c.path;
    }
    // "-" then more elements: a map appended to a list.
    yo_set_string(r.t, "pkgs/-/name", "p0");
    yo_set_string(r.t, "pkgs/-/name", "p1");
    yo_set_string(r.t, "pkgs/1/nodes/-", "n1");
    EXPECT_STREQ("p1", yo_get_string(r.t, "pkgs/1/name"));
    EXPECT_TRUE(yo_is_list(yo_get_yo(r.t, "pkgs/1/nodes")));
    EXPECT_EQ(1, yo_list_index(yo_get_yo(r.t, "pkgs/1")));
}

TEST(Yo, NumbersAndPaths)
{
    Tree r;
    EXPECT_STREQ("0.500000000", yo_set_double(r.t, "d", 0.5));
    EXPECT_DOUBLE_EQ(0.5, yo_get_double(r.t, "d"));
    yo_set_int(r.t, "i", -42);
    yo_set_ubit32(r.t, "u", 4000000000u);
    EXPECT_EQ(-42, yo_get_int(r.t, "i"));
    EXPECT_STREQ("4000000000", yo_get_string(r.t, "u"));
    EXPECT_EQ(4000000000u, yo_get_ubit32(r.t, "u"));
    EXPECT_EQ(0, yo_get_int(r.t, "missing"));

    yo_set_string(r.t, "l/-", "a");
    yo_set_string(r.t, "l/-", "b");
    yo_set_string(r.t, "m/k/-/z", "v");
    EXPECT_STREQ("", yo_path(r.t));
    EXPECT_STREQ("l/1", yo_path(yo_get_yo(r.t, "l/1")));
    EXPECT_STREQ("m/k/0/z", yo_path(yo_get_yo(r.t, "m/k/0/z")));
    // Kept from the first request: a later move does not change it.
    yo *first = yo_get_yo(r.t, "l/0");
    EXPECT_STREQ("l/0", yo_path(first));
    yo_list_remove(yo_get_yo(r.t, "l"), first);
    EXPECT_STREQ("l/0", yo_path(first));
    yo_delete(&first);
    EXPECT_STREQ("l/1", yo_path(yo_get_yo(r.t, "l/0"))); // cached before the move

    Tree list(yo_list_create());
    yo_set_string(list.t, "-", "x");
    EXPECT_STREQ("0", yo_path(yo_get_yo(list.t, "0")));
}

TEST(Yo, QuotedElementsHoldSlashes)
{
    Tree r;
    yo_set_string(r.t, "fs/\"/dev/vg01\"/size", "10");
    EXPECT_EQ((std::vector<std::string>{"\"/dev/vg01\""}), names_of(yo_get_yo(r.t, "fs")));
    EXPECT_STREQ("10", yo_get_string(r.t, "fs/\"/dev/vg01\"/size"));
}

TEST(Yo, MapSetReplacesAndMovesToTheEnd)
{
    Tree r;
    yo_map_set(r.t, "a", yo_string_create("1"));
    yo_map_set(r.t, "b", yo_string_create("2"));
    yo *again = yo_map_set(r.t, "a", yo_string_create("3"));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names_of(r.t));
    EXPECT_EQ(again, yo_map_get(r.t, "a"));
    EXPECT_STREQ("3", yo_string_get(again));
    // The name may be the old entry's own text.
    yo_map_set(r.t, yo_map_get(r.t, "b")->name, yo_string_create("4"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names_of(r.t));
}

TEST(Yo, SetYoKeepsAnExistingNode)
{
    Tree r;
    yo_set_string(r.t, "a/b", "x");
    yo *mine = yo_string_create("new");
    EXPECT_EQ(mine, yo_set_yo(r.t, "a/b", mine));
    EXPECT_EQ(nullptr, mine->parent); // not attached: still the caller's
    EXPECT_STREQ("x", yo_get_string(r.t, "a/b"));
    yo_delete(&mine);

    yo *sub = yo_map_create();
    yo_set_string(sub, "k", "v");
    EXPECT_EQ(sub, yo_set_yo(r.t, "a/c/-", sub));
    EXPECT_STREQ("v", yo_get_string(r.t, "a/c/0/k"));
}

TEST(Yo, FindVisitsInOrder)
{
    Tree r;
    for (int p = 0; p < 3; p++) {
        std::string base = "pkgs/-";
        yo *pkg = yo_map_create();
        yo_set_string(pkg, "name", ("p" + std::to_string(p)).c_str());
        for (int s = 0; s < p + 1; s++)
            yo_set_string(pkg, "services/-", ("s" + std::to_string(p) + std::to_string(s)).c_str());
        yo_set_yo(r.t, "pkgs/-", pkg);
    }
    yo_set_string(r.t, "alpha", "1");
    yo_set_string(r.t, "beta", "2");
    yo_set_string(r.t, "also", "3");
    struct {
        const char *pattern;
        std::vector<std::string> want;
    } cases[] = {
        {"pkgs/*/services/*", {"s00", "s10", "s11", "s20", "s21", "s22"}},
        {"pkgs/*/name", {"p0", "p1", "p2"}},
        {"pkgs/1/services/", {"s11"}},
        {"pkgs/*/services/1", {"s11", "s21"}},
        {"a*", {"1", "3"}},
        {"[ab]*", {"1", "2", "3"}},
        {"pkgs/-", {}},
        {"nothing/*", {}},
    };
    for (auto &c : cases) {
        std::vector<std::string> seen;
        yo_find(r.t, c.pattern, [](yo *n, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(yo_string_get(n));
        }, &seen);
        EXPECT_EQ(c.want, seen) << c.pattern;
    }
    int calls = 0;
    yo_find(r.t, nullptr, [](yo *, void *arg) { ++*static_cast<int *>(arg); }, &calls);
    EXPECT_EQ(0, calls);
}

TEST(Yo, ListOperations)
{
    Tree l(yo_list_create());
    for (const char *v : {"a", "b", "c", "b"})
        yo_list_append(l.t, yo_string_create(v));
    auto is_b = [](yo *n, void *) { return yo_string_get(n)[0] == 'b' ? 1 : 0; };
    yo *b1 = yo_list_find(l.t, is_b, nullptr, nullptr);
    ASSERT_NE(nullptr, b1);
    EXPECT_EQ(1, yo_list_index(b1));
    yo *b2 = yo_list_find(l.t, is_b, nullptr, b1);
    EXPECT_EQ(3, yo_list_index(b2));
    EXPECT_EQ(nullptr, yo_list_find(l.t, is_b, nullptr, b2));
    EXPECT_EQ(4, cl_list2_size(yo_get_list(l.t)));

    // A callback may delete the child it is given.
    yo_list_each(l.t, [](yo *n, void *) {
        if (yo_string_get(n)[0] == 'b')
            yo_delete(&n);
    }, nullptr);
    EXPECT_EQ(2, yo_list_size(l.t));
    EXPECT_EQ(7, yo_list_each_until(l.t, [](yo *n, void *) {
        return yo_string_get(n)[0] == 'c' ? 7 : 0;
    }, nullptr));

    Tree recs(yo_list_create());
    for (unsigned id : {5u, 9u}) {
        yo *m = yo_map_create();
        yo_set_ubit32(m, "id", id);
        yo_set_string(m, "info/state", id == 9 ? "up" : "down");
        yo_list_append(recs.t, m);
    }
    yo_list_append(recs.t, yo_string_create("stray"));
    EXPECT_EQ(1, yo_list_index(yo_list_find_by_unsigned_value(recs.t, "id", 9)));
    EXPECT_EQ(0, yo_list_index(yo_list_find_by_value(recs.t, "info/state", "down")));
    EXPECT_EQ(nullptr, yo_list_find_by_value(recs.t, "id", "7"));
}

TEST(Yo, DuplicateAndDelete)
{
    Tree r;
    yo_set_string(r.t, "a/l/-", "x");
    yo_set_string(r.t, "a/l/-", "y");
    yo_map_set(r.t, "none", yo_string_create(nullptr));
    Tree copy(yo_duplicate(r.t));
    EXPECT_STREQ("y", yo_get_string(copy.t, "a/l/1"));
    EXPECT_EQ(nullptr, yo_string_get(yo_map_get(copy.t, "none")));
    yo_set_string(copy.t, "a/l/0", "changed");
    EXPECT_STREQ("x", yo_get_string(r.t, "a/l/0"));

    yo *l = yo_get_yo(r.t, "a/l");
    yo_delete(&l); // taken out of its map first
    EXPECT_EQ(nullptr, l);
    EXPECT_EQ(nullptr, yo_get_yo(r.t, "a/l"));
    EXPECT_TRUE(names_of(yo_get_yo(r.t, "a")).empty());

    yo *s = yo_string_create("v");
    yo_string_set(s, yo_string_get(s)); // its own text: nothing happens
    EXPECT_STREQ("v", yo_string_get(s));
    yo_string_delete(&s);
    EXPECT_EQ(nullptr, s);
    yo_delete(&s);
}

// Trees come from other processes: a wrong shape is refused, not fatal.
TEST(Yo, ReadersRefuseAWrongShape)
{
    Tree r;
    yo_set_string(r.t, "m/k", "v");
    yo_set_string(r.t, "s", "text");
    hmtest::LogCapture log;
    EXPECT_EQ(nullptr, yo_get_string(r.t, "m"));
    EXPECT_EQ(0, yo_get_int(r.t, "m"));
    EXPECT_EQ(0, yo_list_size(yo_get_yo(r.t, "m")));
    EXPECT_EQ(0, yo_list_size(nullptr));
    EXPECT_EQ(nullptr, yo_map_get(yo_get_yo(r.t, "s"), "k"));
    EXPECT_EQ(nullptr, yo_string_get(yo_get_yo(r.t, "m")));
    EXPECT_EQ(nullptr, yo_list_find_by_value(yo_get_yo(r.t, "m"), "k", "v"));
    EXPECT_EQ(7u, log.lines().size());
    EXPECT_EQ(2, log.count("yo_get_string: m holds a map, not a string"));
    EXPECT_STREQ("v", yo_get_string(r.t, "m/k")); // good path still works
}

TEST(YoDeathTest, MisuseStops)
{
    struct Case {
        void (*run)();
        const char *message;
    } cases[] = {
        {[] { yo *m = yo_map_create(); yo_get_string(m, "a b"); },
         "Invalid character \\( \\) in a b"},
        {[] { yo *m = yo_map_create(); yo_set_string(m, "_a", "v"); },
         "Invalid character \\(_\\) in _a"},
        {[] { yo *s = yo_string_create("x"); yo_list_append(s, yo_string_create("y")); },
         "Assertion failed: YO_LIST == list->type"},
        {[] {
             yo *l = yo_list_create(), *m = yo_map_create(), *s = yo_string_create("x");
             yo_list_append(l, s);
             yo_map_set(m, "k", s);
         },
         "Assertion failed: NULL == yo->element_in_container"},
        {[] { yo *m = yo_map_create(); yo_set_string(m, "a", "x"); yo_set_string(m, "a/b", "y"); },
         "Assertion failed: YO_STRING == get_set_key.yo->type"},
        {[] { yo *m = yo_map_create(); yo_set_double(m, "d", 1e30); },
         "Assertion failed: value <= ULONG_MAX"},
        {[] { yo *m = yo_map_create(); yo_get_yo(m, "\"open"); },
         "Assertion failed: NULL != second_quote"},
        {[] { yo *m = yo_map_create(); yo_set_string(m, "l/-", "x"); yo_get_yo(m, "l/*"); },
         "Assertion failed: TRAVERSE_ALL == traverse_key->flag"},
        {[] { yo_create(7); }, "Assertion failed: 0"},
    };
    for (const Case &c : cases)
        EXPECT_DEATH((hmtest::death_log_to_stderr(), c.run()), c.message);
}

} // namespace
