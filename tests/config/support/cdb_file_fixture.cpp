// Temporary $HMCONF with a database file; see cdb_file_fixture.h.
#include "config/support/cdb_file_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cdb/cdb_image.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_tree.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "utils/core/platform_vars.h"

namespace fx {

LocalDb::LocalDb() {
  if (scratch.ok()) scratch.platform("HMCONF=" + dir + "\n");
}

LocalDb::~LocalDb() = default;

void LocalDb::remove() { unlink(file.c_str()); }

void LocalDb::write(const std::vector<DbObject>& objects, const std::vector<DbLink>& links) {
  remove();
  cl_config_handle* h = nullptr;
  ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  for (const DbObject& o : objects) {
    cl_config_object* co = cl_config_allocate_object();
    cl_config_set_name(co, o.path.c_str());
    if (!o.value.empty()) cl_config_set_value(co, o.value.data(), static_cast<int>(o.value.size()));
    EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << o.path;
    cl_config_destroy_object(co);
  }
  for (const DbLink& l : links) {
    cl_config_object* t = cl_config_allocate_object();
    cl_config_object* s = cl_config_allocate_object();
    cl_config_set_name(t, l.target.c_str());
    cl_config_set_name(s, l.source.c_str());
    EXPECT_EQ(cl_config_link(h, t, s, nullptr), 0) << l.source << " -> " << l.target;
    cl_config_destroy_object(t);
    cl_config_destroy_object(s);
  }
  EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
  EXPECT_EQ(cl_config_disconnect(&h, nullptr), 0);
}

std::vector<unsigned char> text_value(const std::string& s) {
  return std::vector<unsigned char>(s.c_str(), s.c_str() + s.size() + 1);
}

InDaemonDb::InDaemonDb(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.empty()) return;
  if (cdb.co)
    cdb_db_delete_db(&cdb, 1, nullptr);
  else
    cdb_create_root(nullptr);
  if (cdb_db_flat_to_mem(image.data(), image.size(), file.c_str(), nullptr, nullptr) != 0) return;
  cld_config_daemon_setup();
  ok = true;
}

InDaemonDb::~InDaemonDb() {
  if (ok) cld_config_daemon_teardown();
  if (cdb.co) cdb_db_delete_db(&cdb, 1, nullptr);
}

}  // namespace fx
