// Shared pieces of the direct lookups (cdb_direct.h) and the light view
// (bc_cluster.h): the connection each call opens and closes, object sets
// that free themselves, and the checks of names that go into a path.
#pragma once

#include <cstdint>
#include <string>

#include "cdb/cdb_object.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;
struct cl_config_handle;

namespace cdbd {

// An object set owned by the holder.
struct objset {
  cl_config_object_set* s = nullptr;
  objset() = default;
  objset(const objset&) = delete;
  objset& operator=(const objset&) = delete;
  ~objset() { cl_config_destroy_object_set(s); }
  cl_config_object* first() const { return s ? cl_config_first_object(s) : nullptr; }
  int count() const { return s ? cl_config_object_count(s) : 0; }
};

// Walks the members of a set.
struct obj_range {
  cl_config_object* first;
  struct iter {
    cl_config_object* o;
    cl_config_object* operator*() const { return o; }
    iter& operator++() {
      o = cl_config_next_object(o);
      return *this;
    }
    bool operator!=(const iter& x) const { return o != x.o; }
  };
  iter begin() const { return {first}; }
  iter end() const { return {nullptr}; }
};
inline obj_range each(const objset& s) { return {s.first()}; }

// The process's one database connection for the length of a call: open()
// on the handle (null: this node's file), close() at the end reports a
// failing close; the destructor closes quietly on early exits.
class conn {
 public:
  conn() = default;
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn();
  // 0, or the error number.  Logs nothing.
  int open(cl_com_handle* com, cl_clogh* log);
  // open() that logs "Failed to connect to configuration database.\n"
  // (Action, level 3) on failure.
  int open_logged(cl_com_handle* com, cl_clogh* log);
  // Closes; rc when rc is not 0, else the close's error ("Failed to
  // disconnect from configuration database.\n", Internal error, level 0).
  int close(int rc);
  cl_config_handle* h = nullptr;

 private:
  cl_clogh* log_ = nullptr;
};

// Lookup on the open connection: 0 with the set, or the error.
int lookup(cl_config_handle* h, const std::string& path, uint32_t flags, objset& out,
           cl_clogh* log);

// Logs "Failed to lookup %s information in configuration database.
// ReturnCode = 0x%x\n" (Action, level 3).
void log_lookup_failure(const std::string& path, int rc, cl_clogh* log);

// True when name may stand as one element of a path: not empty, no '/' and
// no pattern character.
bool plain_name(const char* name);

// The last path element of an object's name ("" without a name).
std::string last_element(const cl_config_object* o);
// The object's name, or "".
std::string name_of(const cl_config_object* o);

}  // namespace cdbd
