// The yo-text objects on a real offline database: the generic-resource
// limit and kind check, what "/generic_resources" holds and when it is
// written, and the rehearsal list ("/rehearsal") with its file of details.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using storefx::queued_ops;

// A list of n simple generic resources used by one package each; with
// per-node status as the status readers leave it.
yo* genres_list(int n) {
  yo* list = yo_list_create();
  for (int i = 0; i < n; i++) {
    yo* g = storefx::append_map(list);
    yo_set_string(g, "genres_name", ("gr" + std::to_string(i)).c_str());
    yo* p = storefx::append_map(storefx::list_of(g, "pkgs"));
    yo_set_string(p, "pkg_name", "pkgA");
    yo_set_string(g, "per_node_status/node1", "up");
  }
  return list;
}

struct YoStore : ::testing::Test {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = storefx::new_cluster("east", 1);
  const std::string run_dir = db.dir + "/run";

  void SetUp() override {
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
    ASSERT_TRUE(db.scratch.platform("HMCONF=" + db.dir + "\nHMRUN=" + run_dir + "\n"));
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  void TearDown() override {
    cl_config_abort_transaction(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&c);
  }
  void next_transaction() {
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  std::string stored(const char* path) {
    cl_config_object* o = nullptr;
    if (cf_config_lookup(path, h, &o, nullptr) != 0 || o == nullptr) return "";
    std::string t(static_cast<const char*>(cl_config_get_value(o)));
    cl_config_destroy_object(o);
    return t;
  }
  void details(const std::string& id, const std::string& what) {
    std::string dir = run_dir + "/DRxR";
    mkdir(dir.c_str(), 0700);
    dir += "/" + id;
    mkdir(dir.c_str(), 0700);
    yo* d = yo_map_create();
    yo_set_string(d, "rehearsal_id", id.c_str());
    yo_set_string(d, "what", what.c_str());
    ASSERT_EQ(yo_write_to_file((dir + "/rehearsal.conf").c_str(), d), 0);
    yo_delete(&d);
  }
};

TEST_F(YoStore, GenericResourceLimit) {
  c->genres = genres_list(101);
  EXPECT_EQ(cf_handle_yaml_genres(c, h, nullptr), 1);
  EXPECT_EQ(log.count("Trying to configure 101 generic resources. A maximum of 100 generic resources can be "
                      "configured in a cluster.\n"),
            1);
  EXPECT_TRUE(queued_ops(h).empty());
  yo_delete(&c->genres);
  c->genres = genres_list(100);
  EXPECT_EQ(cf_handle_yaml_genres(c, h, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first, "/generic_resources");
}

TEST_F(YoStore, MixedKindsGiveOneLinePerDifferingEntry) {
  c->genres = yo_list_create();
  yo* g = storefx::append_map(c->genres);
  yo_set_string(g, "genres_name", "temp");
  yo* pkgs = storefx::list_of(g, "pkgs");
  yo* first = storefx::append_map(pkgs);
  yo_set_string(first, "pkg_name", "p1");
  yo_set_string(first, "up_criteria", "<50");
  for (const char* p : {"p2", "p3"}) yo_set_string(storefx::append_map(pkgs), "pkg_name", p);
  EXPECT_EQ(cf_handle_yaml_genres(c, h, nullptr), -1);
  EXPECT_EQ(log.count("Generic resource 'temp' is configured as 'simple' resource, in package 'p2' and as 'extended' "
                      "resource in a different package.\n"),
            1);
  EXPECT_EQ(log.count("Generic resource 'temp' is configured as"), 2);
  EXPECT_TRUE(queued_ops(h).empty());
}

TEST_F(YoStore, StoredListCarriesKindsWithoutStatusAndIsWrittenOnlyOnChange) {
  c->genres = genres_list(2);
  ASSERT_EQ(cf_handle_yaml_genres(c, h, nullptr), 0);
  next_transaction();
  std::string text = stored("/generic_resources");
  EXPECT_NE(text.find("genres_type"), std::string::npos);
  EXPECT_NE(text.find("simple"), std::string::npos);
  EXPECT_EQ(text.find("per_node_status"), std::string::npos);
  // The record's own list keeps its status.
  EXPECT_NE(yo_get_yo(yo_get_yo(c->genres, "0"), "per_node_status"), nullptr);

  // The same list again: nothing is queued.
  cl* again = storefx::new_cluster("east", 1);
  again->genres = genres_list(2);
  log.clear();
  EXPECT_EQ(cf_handle_yaml_genres(again, h, nullptr), 0);
  EXPECT_TRUE(queued_ops(h).empty());
  EXPECT_EQ(log.count("Updating generic_resources in cluster\n"), 0);
  // No list: the object goes.
  yo_delete(&again->genres);
  EXPECT_EQ(cf_handle_yaml_genres(again, h, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, CDB_OP_DELETE);
  EXPECT_EQ(again->genres_object, nullptr);
  cf_destroy_cluster(&again);
}

TEST_F(YoStore, RehearsalStoredTwiceThenRemoved) {
  details("r1", "drill");
  EXPECT_EQ(cf_handle_rehearsal_object(h, "r1", CF_REHEARSAL_CHECK, nullptr), 0);
  EXPECT_EQ(cf_handle_rehearsal_object(h, nullptr, CF_REHEARSAL_STORE, nullptr), 0);
  EXPECT_TRUE(queued_ops(h).empty());
  // A removal without "/rehearsal" changes nothing.
  EXPECT_EQ(cf_handle_rehearsal_object(h, "r1", CF_REHEARSAL_REMOVE, nullptr), 0);
  EXPECT_TRUE(queued_ops(h).empty());

  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(cf_handle_rehearsal_object(h, "r1", CF_REHEARSAL_STORE, nullptr), 0);
    next_transaction();
  }
  yo* r = yo_unserialize(stored("/rehearsal").c_str(), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(yo_list_size(yo_get_yo(r, "rehearsal_ids")), 2);
  yo_delete(&r);
  EXPECT_EQ(cf_handle_rehearsal_object(h, "r1", CF_REHEARSAL_CHECK, nullptr), 0);
  EXPECT_TRUE(queued_ops(h).empty());
  ASSERT_EQ(cf_handle_rehearsal_object(h, "r1", CF_REHEARSAL_REMOVE, nullptr), 0);
  auto ops = queued_ops(h);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, CDB_OP_DELETE);
  EXPECT_EQ(ops[0].first, "/rehearsal");
}

TEST_F(YoStore, RehearsalIdsThatLeaveTheFolderAreRefused) {
  for (const char* id : {"../x", "a/b", ".."}) {
    SCOPED_TRACE(id);
    log.clear();
    EXPECT_EQ(cf_handle_rehearsal_object(h, id, CF_REHEARSAL_STORE, nullptr), 1);
    EXPECT_EQ(log.count("Invalid rehearsal id"), 1);
    EXPECT_EQ(log.count("no rehearsal details to read.\n"), 0);
  }
  // A missing details file.
  EXPECT_EQ(cf_handle_rehearsal_object(h, "nothere", CF_REHEARSAL_STORE, nullptr), 1);
  EXPECT_EQ(log.count("no rehearsal details to read.\n"), 1);
  EXPECT_TRUE(queued_ops(h).empty());
}

}  // namespace
