// The configuration daemon's cached status reply: a database change that
// lands while the reply is being built must not leave the older version
// cached (node searches compare that version with the database's, and a
// configuration command refuses to start while they differ).
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/daemon/cfgd.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cdb_sample_db.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/hm_be.h"

namespace {

fx::LocalDb *the_db = nullptr;
int changes = 0;

// One committed change of the database file: its version goes up by one.
void commit_a_change()
{
    cl_config_handle *h = nullptr;
    ASSERT_EQ(cl_config_connect_local(&h, the_db->file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cl_config_object *o = cl_config_allocate_object();
    const std::string name = "/resources/added" + std::to_string(++changes);
    cl_config_set_name(o, name.c_str());
    EXPECT_EQ(cl_config_create(h, o, nullptr), 0);
    cl_config_destroy_object(o);
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    cl_config_disconnect(&h, nullptr);
}

uint32_t file_version()
{
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, the_db->file.c_str(), nullptr) != 0)
        return 0;
    uint32_t v = cl_config_version(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    return v;
}

// The database version a reply carries.
uint32_t reply_version()
{
    int err = 0;
    const std::vector<uint8_t> *r = cfgd_query_current_reply(&err);
    EXPECT_NE(r, nullptr) << "error " << err;
    if (r == nullptr || r->size() < 40)
        return 0;
    return hm_get_be32(r->data() + 36);
}

class QueryCache : public ::testing::Test {
protected:
    fx::LocalDb db;
    static void SetUpTestSuite() { ASSERT_EQ(cl_com_am_offline_target(nullptr), 0); }
    void SetUp() override
    {
        the_db = &db;
        db.write(fx::sample_objects(), fx::sample_links());
        cfgd_query_reset();
    }
    void TearDown() override
    {
        cfgd_query_read_hook = nullptr;
        cfgd_query_reset();
        the_db = nullptr;
    }
};

TEST_F(QueryCache, AChangeCommittedWhileTheReplyIsBuiltIsSeenByTheNextQuery)
{
    const uint32_t before = file_version();
    ASSERT_NE(before, 0u);
    // The reply is kept for a minute: only a changed file renews it here.
    ASSERT_EQ(reply_version(), before);
    commit_a_change();
    EXPECT_EQ(reply_version(), before + 1) << "a change made between queries";

    // The next change lands after the database was read for the reply.
    cfgd_query_reset();
    cfgd_query_read_hook = [] {
        cfgd_query_read_hook = nullptr;
        commit_a_change();
    };
    EXPECT_EQ(reply_version(), before + 1) << "the reply built before the change";
    EXPECT_EQ(file_version(), before + 2);
    EXPECT_EQ(reply_version(), before + 2) << "the query after the change";
    EXPECT_EQ(reply_version(), before + 2) << "and the one after it, from the cache";
}

}  // namespace
