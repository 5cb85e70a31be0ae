// The stored cluster map read from a database file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/scratch_run.h"

namespace {

class StoredMap : public ::testing::Test {
 protected:
  // The commit leaves its emptied probe file beside the database: the
  // whole directory goes.
  hmtest::ScratchRun scratch{"cfyocdb"};
  const std::string dir = scratch.dir(), file = scratch.path("hxclconfig");
  cl_config_handle* h = nullptr;
  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
  void TearDown() override {
    if (h) cl_config_disconnect(&h, nullptr);
  }
  // A database holding /cluster and, when value is given, /cluster_config.
  void make(const char* value) {
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/cluster", "x");
    if (value) create("/cluster_config", value);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
  }
  void create(const char* path, const std::string& value) {
    cl_config_object* co = cl_config_allocate_object();
    cl_config_set_name(co, path);
    cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
    EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
    cl_config_destroy_object(co);
  }
};

TEST_F(StoredMap, MissingObjectGivesNone) {
  make(nullptr);
  EXPECT_EQ(cf_get_cluster_yo(h, nullptr), nullptr);
}

TEST_F(StoredMap, StoredTextIsParsed) {
  yo* m = yo_map_create();
  yo_set_string(m, "member_timeout", "14");
  yo_set_string(m, "quorum_method", "server");
  size_t len = 0;
  char* text = yo_serialize(m, &len);
  ASSERT_NE(text, nullptr);
  yo_delete(&m);
  make(text);
  hm_free(text);
  yo* got = cf_get_cluster_yo(h, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(yo_get_string(got, "quorum_method"), "server");
  yo_delete(&got);
}

TEST_F(StoredMap, TextThatIsNotAMapGivesNone) {
  make("- a\n- b\n");
  EXPECT_EQ(cf_get_cluster_yo(h, nullptr), nullptr);
}

}  // namespace
