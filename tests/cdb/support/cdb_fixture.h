// Test helpers for the configuration database engine: a fixture that gives
// each test an empty database (root only, no transactions, no callbacks),
// object handles that free themselves, and a small driver for engine
// transactions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"

namespace cdbtest {

// Empties the process's database state: tree back to the root, both
// transaction lists, callbacks, version words.
void reset_database();

// A named configuration object that frees itself.
class Obj {
  public:
    explicit Obj(const std::string &path, uint32_t handle_word = 1);
    ~Obj();
    Obj(const Obj &) = delete;
    Obj &operator=(const Obj &) = delete;
    cl_config_object *get() const { return co_; }
    operator const cl_config_object *() const { return co_; }

  private:
    cl_config_object *co_;
};

// One engine transaction: operations are queued on a record of
// db_transactions (no conflict rules), then prepared, committed, rolled
// back and cleared through the engine.
class Txn {
  public:
    Txn(); // begins; check begin_rc
    void create(const std::string &path, const std::string &value = "");
    void create_no_value(const std::string &path);
    void remove(const std::string &path, uint32_t handle_word = 1);
    void remove_all(const std::string &path);
    void link(const std::string &target, const std::string &source);
    void unlink(const std::string &target, const std::string &source);
    void update(const std::string &path, const std::string &value, uint32_t handle_word = 1);
    int prepare();
    int commit();
    int rollback();
    int clear();
    // prepare, then commit (or rollback on failure), then clear; returns
    // the prepare result.
    int run();

    cdb_trans *record = nullptr;
    cdb_trans_id id{};
    int begin_rc = 0;
};

// Applies one create/link/... set as its own committed transaction.
void commit_creates(const std::vector<std::string> &paths);

// The tree object at path, or null.
cdbo *find(const std::string &path);

// Value of a tree object's committed configuration object as text.
std::string value_of(const cdbo *o);

// Every path of the tree in pre-order.
std::vector<std::string> all_paths();

class CdbTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_database(); }
    void TearDown() override { reset_database(); }
};

} // namespace cdbtest
