// The seven object operations on a real offline database (a temporary
// $HMCONF/hxclconfig), one transaction per case: what each queues, what it
// returns and what it logs; and the deletion of a path with its subtree.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_object_ops.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/support/log_capture.h"

namespace {

using storefx::queued_ops;

struct ObjectOps : ::testing::Test {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;

  void SetUp() override {
    db.write({{"/stored", fx::text_value("hello")}, {"/box", {}}, {"/box/a", fx::text_value("1")},
              {"/box/b", fx::text_value("2")}});
    ASSERT_EQ(cl_config_connect_local(&h, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    log.clear();
  }
  void TearDown() override {
    if (h != nullptr) {
      cl_config_abort_transaction(h, nullptr);
      cl_config_disconnect(&h, nullptr);
    }
  }
};

TEST_F(ObjectOps, SetObjectQueuesOnlyWhatChanges) {
  struct Case {
    const char* name;
    const char* path;
    const char* value;  // null: no value
    int size;
    std::vector<uint32_t> kinds;
  };
  const Case cases[] = {
      {"no value, missing path", "/missing", nullptr, 0, {}},
      {"equal value", "/stored", "hello", 6, {}},
      {"same bytes, other size", "/stored", "hello", 5, {CDB_OP_UPDATE}},
      {"other bytes", "/stored", "world", 6, {CDB_OP_UPDATE}},
      {"no value, stored path", "/stored", nullptr, 0, {CDB_OP_DELETE}},
      {"value, missing path", "/fresh", "v", 2, {CDB_OP_CREATE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cl_config_abort_transaction(h, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    EXPECT_EQ(cf_set_object(c.path, c.value, c.size, h, nullptr), 0);
    auto ops = queued_ops(h);
    ASSERT_EQ(ops.size(), c.kinds.size());
    for (size_t i = 0; i < ops.size(); i++) {
      EXPECT_EQ(ops[i].kind, c.kinds[i]);
      EXPECT_EQ(ops[i].first, c.path);
    }
  }
}

TEST_F(ObjectOps, CreateRefusesAnExistingPathEitherWay) {
  cl_config_object* o = nullptr;
  errno = 0;
  EXPECT_EQ(cf_create_object("/stored", "x", 2, &o, h, nullptr), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(log.count("Failed to create config object due to error:"), 1);

  ASSERT_EQ(cf_create_object("/new", nullptr, 0, &o, h, nullptr), 0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(cl_config_get_value_size(o), 0);  // a container
  cl_config_destroy_object(o);
  o = nullptr;
  log.clear();
  errno = 0;
  EXPECT_EQ(cf_create_object("/new", "x", 2, &o, h, nullptr), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(log.count("Object /new has been created in CDB already.\n"), 1);
  EXPECT_EQ(log.count("Failed to create config object"), 0);
  for (const auto& l : log.lines()) {
    if (l.text.find("has been created in CDB already") != std::string::npos) {
      EXPECT_EQ(l.category, CL_LOG_ACTION);
    }
  }
}

TEST_F(ObjectOps, LookupTellsMissingFromFailure) {
  cl_config_object* o = nullptr;
  ASSERT_EQ(cf_create_object("/only_in_trans", "x", 2, &o, h, nullptr), 0);
  cl_config_destroy_object(o);
  log.clear();
  for (const char* path : {"/missing", "/only_in_trans"}) {
    SCOPED_TRACE(path);
    cl_config_object* found = reinterpret_cast<cl_config_object*>(1);
    EXPECT_EQ(cf_config_lookup(path, h, &found, nullptr), ENOENT);
    EXPECT_EQ(found, nullptr);
  }
  for (const auto& l : log.lines()) EXPECT_NE(l.module, CL_MOD_CNF) << l.text;
  cl_config_object* found = nullptr;
  ASSERT_EQ(cf_config_lookup("/stored", h, &found, nullptr), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(static_cast<const char*>(cl_config_get_value(found)), "hello");
  cl_config_destroy_object(found);
}

TEST_F(ObjectOps, UnlinkAndDeletes) {
  cl_config_object* src = nullptr;
  ASSERT_EQ(cf_config_lookup("/box", h, &src, nullptr), 0);
  EXPECT_EQ(cf_config_unlink("/nowhere", src, h, nullptr), -1);
  EXPECT_EQ(log.count("Failed to lookup /nowhere in configuration database.\n"), 1);
  ASSERT_EQ(cf_delete_all_object(src, h, nullptr), 0);  // releases src
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, CDB_OP_DELETE_ALL);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  cl_config_object* gone = nullptr;
  EXPECT_EQ(cf_config_lookup("/box/a", h, &gone, nullptr), ENOENT);
  EXPECT_EQ(cf_config_lookup("/box", h, &gone, nullptr), ENOENT);
}

TEST_F(ObjectOps, DeleteAllByPathToleratesAMissingPath) {
  errno = 0;
  EXPECT_EQ(cf_config_delete_all(h, "/missing", nullptr), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log.count("Object /missing does not exist in CDB\n"), 1);
  EXPECT_EQ(cf_config_delete_all(h, "/box", nullptr), 0);
  EXPECT_NE(errno, ENOENT);
  EXPECT_EQ(queued_ops(h).size(), 1u);
}

}  // namespace
