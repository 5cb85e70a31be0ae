// Object tree primitives: create with parents, pattern and exact lookups,
// links, deletion, freeing the tree.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_tree.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::all_paths;
using cdbtest::CdbTest;
using cdbtest::find;

cdbo *make(const char *path, const char *value = nullptr)
{
    cl_list created{};
    cdbo *o = nullptr;
    int rc = cdb_db_create(path, value, value ? static_cast<int>(strlen(value)) : 0, 0, &created, &o,
                           nullptr);
    EXPECT_TRUE(rc == 0 || rc == EEXIST) << path;
    for (cdbo_x *x = cdb_first_x(&created); x; x = x->next)
        x->obj->state = CDB_IDLE;
    cdb_cleanup_cdb_object_x_list(&created);
    return o;
}

std::vector<std::string> lookup(const char *pattern, uint32_t flags, int *rc_out = nullptr)
{
    cl_list result{};
    int rc = cdb_db_path_lookup(pattern, flags, &result, nullptr);
    if (rc_out)
        *rc_out = rc;
    std::vector<std::string> v;
    for (cdbo_x *x = cdb_first_x(&result); x; x = x->next)
        v.push_back(x->obj->path);
    cdb_cleanup_cdb_object_x_list(&result);
    return v;
}

using V = std::vector<std::string>;

TEST_F(CdbTest, CreateMakesMissingParentsInOrder)
{
    cl_list created{};
    cdbo *o;
    ASSERT_EQ(cdb_db_create("/a/b/c", "val", 3, 0, &created, &o, nullptr), 0);
    V order;
    for (cdbo_x *x = cdb_first_x(&created); x; x = x->next)
        order.push_back(x->obj->path);
    EXPECT_EQ(order, (V{"/a", "/a/b", "/a/b/c"}));
    for (const char *p : {"/a", "/a/b"}) {
        EXPECT_EQ(find(p)->co->value, nullptr) << p;
        EXPECT_EQ(find(p)->co->handle.handle_word, 1u) << p;
    }
    EXPECT_EQ(o->co->value_size, 3);
    EXPECT_EQ(o->parent, find("/a/b"));
    cdb_cleanup_cdb_object_x_list(&created);

    cdbo *again;
    EXPECT_EQ(cdb_db_create("/a/b/c", nullptr, 0, 0, &created, &again, nullptr), EEXIST);
    EXPECT_EQ(again, o);
    EXPECT_EQ(created.count, 0);
}

TEST_F(CdbTest, MalformedPathsCreateNothing)
{
    struct Case {
        const char *path;
        int rc;
    } cases[] = {{"/", EEXIST}, {"/a/", EINVAL}, {"a", EINVAL},       {"/x//y", EINVAL},
                 {"/x*", EINVAL}, {"/x/y?", EINVAL}, {"/x[1]/y", EINVAL}, {"/x/y\\z", EINVAL}};
    for (const auto &c : cases) {
        cl_list created{};
        cdbo *o;
        EXPECT_EQ(cdb_db_create(c.path, nullptr, 0, 0, &created, &o, nullptr), c.rc) << c.path;
        EXPECT_EQ(created.count, 0) << c.path;
        EXPECT_EQ(all_paths(), V{"/"}) << c.path;
        EXPECT_EQ(o, c.rc == EEXIST ? &cdb : nullptr);
    }
}

TEST_F(CdbTest, PatternLookupLevelsAndFlags)
{
    int rc;
    EXPECT_EQ(lookup("/", 0), V{"/"}) << "root of an empty tree";
    make("/nodes/n1/if0");
    make("/nodes/n2");
    make("/nodes/n1/if1");
    make("/cluster");
    cdb_db_link(find("/cluster"), find("/nodes/n2"), nullptr);

    struct Case {
        const char *pattern;
        uint32_t flags;
        V expect;
        int rc;
    } cases[] = {
        {"/", 0, {"/"}, 0},
        {"/*", 0, {"/nodes", "/cluster"}, 0},
        {"/nodes/*", 0, {"/nodes/n1", "/nodes/n2"}, 0},
        {"/nodes/n?", 0, {"/nodes/n1", "/nodes/n2"}, 0},
        {"/nodes/n[2]", 0, {"/nodes/n2"}, 0},
        {"/nodes/*/if*", 0, {"/nodes/n1/if0", "/nodes/n1/if1"}, 0},
        {"/*/n1", 0, {"/nodes/n1"}, 0},
        {"/nodes/*", CDB_LOOKUP_SUBTREE,
         {"/nodes/n1", "/nodes/n1/if0", "/nodes/n1/if1", "/nodes/n2"}, 0},
        {"/nodes/*", CDB_LOOKUP_OUT_LINKS, {"/cluster"}, 0},
        {"/cluster", CDB_LOOKUP_IN_LINKS, {"/nodes/n2"}, 0},
        {"/cluster", CDB_LOOKUP_OUT_LINKS, {}, ENOENT},
        {"/nodes/*", CDB_LOOKUP_OUT_LINKS | CDB_LOOKUP_IN_LINKS, {}, EINVAL},
        {"/missing", 0, {}, ENOENT},
        {"nodes", 0, {}, EINVAL},
    };
    const V every = lookup("/", CDB_LOOKUP_SUBTREE);
    for (const auto &c : cases) {
        EXPECT_EQ(lookup(c.pattern, c.flags, &rc), c.expect) << c.pattern << " " << c.flags;
        EXPECT_EQ(rc, c.rc) << c.pattern << " " << c.flags;
        // The change-by-change test of the callbacks says the same of
        // every object, without the walk; lookups through links it leaves
        // to the walk.
        const bool links = (c.flags & (CDB_LOOKUP_OUT_LINKS | CDB_LOOKUP_IN_LINKS)) != 0;
        for (const std::string &path : every) {
            const bool listed = std::find(c.expect.begin(), c.expect.end(), path) != c.expect.end();
            EXPECT_EQ(!links && listed, cdb_db_path_lookup_has(c.pattern, c.flags, find(path)))
                << c.pattern << " " << c.flags << " " << path;
        }
    }
    EXPECT_EQ(every.size(), 7u) << "flags apply to a full tree's root";
}

TEST_F(CdbTest, ExactLookupReadsNoPatterns)
{
    make("/ab");
    cdbo *o;
    EXPECT_EQ(cdb_db_object_lookup("/a?", &o, nullptr), ENOENT);
    EXPECT_EQ(cdb_db_handle_lookup("/a*", &o, nullptr), ENOENT);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(cdb_db_handle_lookup("/ab", &o, nullptr), 0);
    EXPECT_EQ(o, find("/ab"));
}

TEST_F(CdbTest, LinksArePairsAndUnlinkingTwiceFails)
{
    cdbo *t = make("/t"), *s = make("/s");
    hmtest::LogCapture logs;
    bool added;
    ASSERT_EQ(cdb_db_link(t, s, nullptr, &added), 0);
    EXPECT_TRUE(added);
    ASSERT_EQ(cdb_db_link(t, s, nullptr, &added), 0);
    EXPECT_FALSE(added);
    EXPECT_EQ(logs.count("cdb_db_link - object /s is already linked to /t"), 1);
    EXPECT_EQ(t->in_links.count, 1);
    EXPECT_EQ(s->out_links.count, 1);
    EXPECT_EQ(cdb_db_unlink(t, s, nullptr), 0);
    EXPECT_EQ(cdb_db_unlink(t, s, nullptr), EINVAL);
    EXPECT_EQ(t->in_links.count + s->out_links.count, 0);
}

TEST_F(CdbTest, DeleteRefusesWhileLinksOrChildrenRemain)
{
    cdbo *p = make("/p/c");
    cdbo *parent = find("/p");
    cdbo *other = make("/o");
    cdb_db_link(parent, other, nullptr);
    hmtest::LogCapture logs;
    EXPECT_EQ(cdb_db_delete(parent, nullptr), EBUSY);
    EXPECT_EQ(logs.count("cdb_db_delete - in_links exist for path /p"), 1);
    cdb_db_unlink(parent, other, nullptr);
    EXPECT_EQ(cdb_db_delete(parent, nullptr), EBUSY);
    EXPECT_EQ(logs.count("cdb_db_delete - children exist"), 1);
    EXPECT_EQ(cdb_db_delete(p, nullptr), 0);
    EXPECT_EQ(cdb_db_delete(parent, nullptr), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/o"}));
}

TEST_F(CdbTest, FreeingTheWholeTreeLeavesAFreshRoot)
{
    make("/a/b", "x");
    make("/c");
    cdb_db_link(find("/c"), find("/a/b"), nullptr);
    EXPECT_EQ(cdb_db_delete_db(find("/a"), 1, nullptr), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/c"}));
    EXPECT_EQ(find("/c")->in_links.count, 0) << "links of freed objects are removed";
    EXPECT_EQ(cdb_db_delete_db(&cdb, 1, nullptr), 0);
    EXPECT_EQ(all_paths(), V{"/"});
    EXPECT_EQ(cdb.co->handle.handle_word, 1u);
    EXPECT_STREQ(cdb.co->handle.path_name, "/");
    EXPECT_EQ(cdb.co->handle.path_length, 2);
    EXPECT_EQ(cdb_create_root(nullptr), 0);
    EXPECT_EQ(all_paths(), V{"/"});
    EXPECT_EQ(cdb_db_delete_db(nullptr, 1, nullptr), EINVAL);
}

TEST_F(CdbTest, StagedValueReplacesTheCommittedOneOnlyAtCommit)
{
    cdbo *o = make("/a", "old");
    hmtest::LogCapture logs;
    cdb_db_update_prepare(o, "old", 3, nullptr);
    EXPECT_EQ(logs.count("identical value information"), 1);
    cdb_db_update_prepare(o, "new", 3, nullptr);
    EXPECT_EQ(cdbtest::value_of(o), "old");
    EXPECT_EQ(o->staged->handle.path_name, o->co->handle.path_name) << "the name is shared";
    cl_list old{};
    cdb_db_update_commit(o, &old);
    EXPECT_EQ(cdbtest::value_of(o), "new");
    EXPECT_EQ(old.count, 1);
    cdb_cleanup_config_object_list(&old, 1);
    EXPECT_STREQ(o->co->handle.path_name, "/a");
}

} // namespace
