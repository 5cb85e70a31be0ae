// A temporary $HMCONF for tests of code that reads this node's database
// file: while a LocalDb lives, the platform variables point at its folder,
// and write() replaces $HMCONF/hxclconfig by a database holding the given
// objects and links.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/scratch_run.h"

namespace fx {

struct DbObject {
  std::string path;
  std::vector<unsigned char> value;  // empty: an object without a value
};

// A link from source to target.
struct DbLink {
  std::string source;
  std::string target;
};

class LocalDb {
 public:
  LocalDb();
  ~LocalDb();
  LocalDb(const LocalDb&) = delete;
  LocalDb& operator=(const LocalDb&) = delete;
  // Writes the database file (fails the test on an error).
  void write(const std::vector<DbObject>& objects, const std::vector<DbLink>& links = {});
  // Removes the database file.
  void remove();
  // The folder and its platform file. The database code leaves files of
  // its own beside the database (the commit's temporary copy): the whole
  // folder goes. A death test's child makes one too and never destroys it.
  hmtest::ScratchRun scratch{"hm_localdb_", hmtest::ScratchRun::swept};
  std::string dir = scratch.dir(), file = scratch.path("hxclconfig");
};

// The bytes of a text value with its terminating zero.
std::vector<unsigned char> text_value(const std::string& s);

// The database file loaded into this process's engine, with the in-daemon
// mode of the configuration calls installed, for the object's life: the
// calls then read memory as inside the cluster daemon, not the file. ok is
// false when the file cannot be read or loaded.
class InDaemonDb {
 public:
  explicit InDaemonDb(const std::string& file);
  ~InDaemonDb();
  InDaemonDb(const InDaemonDb&) = delete;
  InDaemonDb& operator=(const InDaemonDb&) = delete;
  bool ok = false;
};

}  // namespace fx
