// Engine lookups: copies, visibility of uncommitted work, children and
// links of the first matching object.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_lookup.h"
#include "cdb/support/cdb_fixture.h"

namespace {

using cdbtest::CdbTest;
using cdbtest::commit_creates;
using cdbtest::Txn;
using V = std::vector<std::string>;

struct Found {
    int rc;
    V paths;
    V values;
};

Found collect(int rc, cl_config_object_set *set)
{
    Found f{rc, {}, {}};
    for (cl_config_object *co = cl_config_first_object(set); co; co = cl_config_next_object(co)) {
        f.paths.push_back(co->handle.path_name);
        f.values.push_back(co->value ? std::string(static_cast<char *>(co->value), co->value_size)
                                     : "");
    }
    cl_config_destroy_object_set(set);
    return f;
}

Found lookup(const char *pattern, uint32_t flags = 0)
{
    cl_config_object_set *set = cl_config_allocate_object_set();
    return collect(cdb_db_lookup(pattern, flags, set, nullptr), set);
}

Found kids(const char *pattern)
{
    cl_config_object_set *set = cl_config_allocate_object_set();
    return collect(cdb_db_lookup_kids(pattern, set, nullptr), set);
}

Found links(const char *pattern, int type)
{
    cl_config_object_set *set = cl_config_allocate_object_set();
    return collect(cdb_db_lookup_links(pattern, set, type, nullptr), set);
}

TEST_F(CdbTest, UncommittedWorkIsHiddenUntilCommit)
{
    commit_creates({"/nodes/n1", "/old"});
    Txn t;
    t.create("/nodes/n2", "fresh");
    t.update("/nodes/n1", "staged");
    t.remove("/old");
    ASSERT_EQ(t.prepare(), 0);

    EXPECT_EQ(lookup("/nodes/n2").rc, ENOENT) << "created by a prepared transaction";
    EXPECT_EQ(lookup("/nodes/n2", CDB_LOOKUP_NEW).paths, V{"/nodes/n2"});
    EXPECT_EQ(lookup("/nodes/*").paths, V{"/nodes/n1"});
    EXPECT_EQ(lookup("/nodes/n1").values, V{"v:/nodes/n1"}) << "staged value not shown";
    EXPECT_EQ(lookup("/old").paths, V{"/old"}) << "marked for deletion stays visible";
    EXPECT_EQ(kids("/nodes").paths, V{"/nodes/n1"});
    cl_config_object *co;
    ASSERT_EQ(cdb_db_get("/nodes/n2", &co, nullptr), 0) << "get hides nothing";
    cdb_db_delete_co(co, nullptr);

    ASSERT_EQ(t.commit(), 0);
    EXPECT_EQ(lookup("/nodes/*").paths, (V{"/nodes/n1", "/nodes/n2"}));
    EXPECT_EQ(lookup("/nodes/n1").values, V{"staged"});
    EXPECT_EQ(lookup("/old").rc, ENOENT);
    ASSERT_EQ(t.clear(), 0);
}

TEST_F(CdbTest, ObjectsBeingRemovedAreHidden)
{
    commit_creates({"/a"});
    cdbo *a = cdbtest::find("/a");
    a->flags = CDBO_DELETING;
    a->state = CDB_DELETED;
    EXPECT_EQ(lookup("/a").rc, ENOENT);
    a->flags = CDBO_NEW;
    a->state = CDB_ROLLING_BACK;
    EXPECT_EQ(lookup("/a", CDB_LOOKUP_NEW).rc, ENOENT);
    a->flags = 0;
    a->state = CDB_IDLE;
    EXPECT_EQ(lookup("/a").paths, V{"/a"});
}

TEST_F(CdbTest, ChildrenAndLinksOfTheFirstMatchingObject)
{
    commit_creates({"/nodes/n1/if0", "/nodes/n2", "/nodesx/k", "/cluster", "/leaf"});
    {
        Txn t;
        t.link("/cluster", "/nodes/n1");
        ASSERT_EQ(t.run(), 0);
    }
    struct Case {
        Found got;
        int rc;
        V paths;
    } cases[] = {
        {kids("/nodes"), 0, {"/nodes/n1", "/nodes/n2"}},
        {kids("/nodes*"), 0, {"/nodes/n1", "/nodes/n2"}}, // first in pre-order is /nodes
        {kids("/leaf"), CDB_E_NO_KIDS, {}},
        {kids("/none"), ENOENT, {}},
        {kids("nodes"), EINVAL, {}},
        {links("/nodes/n1", CDB_LINKS_OUT), 0, {"/cluster"}},
        {links("/cluster", CDB_LINKS_IN), 0, {"/nodes/n1"}},
        {links("/leaf", CDB_LINKS_OUT), CDB_E_NO_LINK, {}},
        {links("/leaf", 3), EINVAL, {}},
        {links("/none", 3), ENOENT, {}},
        // A name without pattern characters is found by path; it must
        // answer as the pattern match would.
        {links("/nodes/n?", CDB_LINKS_OUT), 0, {"/cluster"}},
        {links("/nodes/n1/", CDB_LINKS_OUT), ENOENT, {}},
        {links("/nodes//n1", CDB_LINKS_OUT), ENOENT, {}},
        {kids("/"), 0, {"/nodes", "/nodesx", "/cluster", "/leaf"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.rc, c.rc) << i;
        EXPECT_EQ(c.got.paths, c.paths) << i;
        i++;
    }
}

TEST_F(CdbTest, LinkedObjectThatIsNewIsNotReturned)
{
    commit_creates({"/s"});
    Txn t;
    t.create("/t");
    t.link("/t", "/s");
    ASSERT_EQ(t.prepare(), 0);
    ASSERT_EQ(t.commit(), 0);
    ASSERT_EQ(t.clear(), 0);
    EXPECT_EQ(links("/s", CDB_LINKS_OUT).paths, V{"/t"});
    cdbtest::find("/t")->flags |= CDBO_NEW;
    EXPECT_EQ(links("/s", CDB_LINKS_OUT).rc, CDB_E_NO_LINK);
    cdbtest::find("/t")->flags = 0;
}

} // namespace
