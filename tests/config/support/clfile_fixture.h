// Cluster files for the reader's tests: each case writes its text to a
// file of its own, reads it with cf_read_cluster_file and keeps the result,
// the errno, the log lines and what went to standard output.  Host names
// resolve from a small table (no name server is asked).
//
// Every read starts from the process state at load: structured output off
// and the command lists empty, IP mode "both"; the once-per-process
// MEMBER_TIMEOUT note is left as it is (a test that needs it resets it).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "config/clfile/cf_clfile.h"
#include "utils/support/log_capture.h"

namespace hmtest {

// Names the table resolves: esx1 and vc1 in both families, v4only and
// v6only in one; quorum servers 127.0.0.1 (to itself), qs1 and qs1-alias
// (one address), qs2 and qs3.
extern const cf_clfile_host kClfileHosts[];
extern const size_t kClfileHostCount;

struct ClfileRead {
  int rc = 0;
  int err = 0;
  cl* c = nullptr;  // the record on success, destroyed with the object
  std::string log;  // every logged text, in order
  std::string out;  // standard output
  ~ClfileRead();
  ClfileRead() = default;
  ClfileRead(const ClfileRead&) = delete;
  ClfileRead& operator=(const ClfileRead&) = delete;
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Resets the process state described above.
void clfile_reset();
// Writes text to a temporary file and reads it; zopt sets zoption for the
// read.  The caller's structured-output lists are kept for inspection
// until the next clfile_reset.
void clfile_read(ClfileRead& r, const std::string& text, int mode = CF_READ_ALL, bool zopt = false);
// text with its newlines as '+', as structured records hold it.
std::string clfile_plus(std::string text);
// The command errors recorded so far, in order.
std::vector<std::string> clfile_cmd_errors();
// A node block with one interface and a heartbeat address 10.0.0.<n>.
std::string clfile_node(const std::string& name, int n);

}  // namespace hmtest
