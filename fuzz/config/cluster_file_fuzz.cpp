// Reads the input as an ASCII cluster configuration file, once reading
// everything (with structured output on) and once skipping the access
// policies, and, when the first read gave a record, once more over that
// record as the existing configuration: whatever the text, the read must
// give a record or refuse with a message, never crash, leak or stop the
// process, and a refused read over a record must leave it usable.  Every
// record read is written back as a file, which must read again.
//
// Host names resolve from a fixed table and the nodes' answers (duplicate
// roles allowed, the existing cluster running) come from the test
// switches (both answers, by the input's length), so no input waits on a
// name server or a node.  The process-wide state a read may change (IP mode, structured
// output and its lists, the once-per-process note) is reset per input; the
// notes go to /dev/null.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/msg/hm_net.h"

namespace {

const cf_clfile_host kHosts[] = {
    {"esx1", "192.0.2.10"}, {"esx1", "2001:db8::10"}, {"vc1", "192.0.2.20"},
    {"v4only", "192.0.2.30"}, {"v6only", "2001:db8::40"}, {"qs1", "192.0.2.50"},
    {"qs1-alias", "192.0.2.50"}, {"qs2", "192.0.2.51"},
    // Addresses as the writer gives them back.
    {"192.0.2.10", "192.0.2.10"}, {"2001:db8::10", "2001:db8::10"}, {"192.0.2.20", "192.0.2.20"},
    {"192.0.2.30", "192.0.2.30"}, {"2001:db8::40", "2001:db8::40"}, {"192.0.2.50", "192.0.2.50"},
    {"192.0.2.51", "192.0.2.51"},
};

int dup_roles_answer = 0;
int dup_roles(cl*) { return dup_roles_answer; }
int running(cl*) { return dup_roles_answer; }

// One read; *c is the existing configuration or null, and the new record
// on success.
int read_once(const uint8_t* data, size_t size, int mode, int z, cl** c) {
  hm_ipmode = IPMODE_BOTH;
  cf_reset_structured_output_for_test();
  cf_clfile_reset_notes_for_test();
  zoption = z;
  // fmemopen refuses an empty buffer; an empty file is one empty line short.
  static const uint8_t nothing[1] = {'\n'};
  FILE* in = fmemopen(const_cast<uint8_t*>(size > 0 ? data : nothing), size > 0 ? size : 1, "r");
  if (in == nullptr) abort();
  int rc = clf_read_stream(in, c, mode, nullptr);
  cf_reset_structured_output_for_test();
  return rc;
}

// Writes c as a file and reads that text back, which must succeed.
void write_back(cl* c) {
  snprintf(c->hm_version, sizeof c->hm_version, "%s", "A.11.18.00");  // policies, no default one
  int family = hm_ipmode;
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  if (out == nullptr) abort();
  int rc = clf_write_stream(out, c, 0, nullptr);
  if (fclose(out) != 0 || rc != 0) abort();
  hm_ipmode = family;
  cf_reset_structured_output_for_test();
  FILE* in = fmemopen(text, len, "r");
  if (in == nullptr) abort();
  cl* again = nullptr;
  if (clf_read_stream(in, &again, CF_READ_ALL, nullptr) != 0) {
    fputs(text, stderr);
    abort();
  }
  cf_destroy_cluster(&again);
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  cf_clfile_set_hosts_for_test(kHosts, sizeof kHosts / sizeof kHosts[0]);
  cf_clfile_set_dup_roles_for_test(dup_roles);
  cf_clfile_set_running_for_test(running);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dup_roles_answer = static_cast<int>(size % 2);
  cl* c = nullptr;
  if (read_once(data, size, CF_READ_ALL, 1, &c) == 0) {
    write_back(c);
    // Over the record just read: the same names keep what they have.
    cl* old = c;
    if (read_once(data, size, CF_READ_ALL, 0, &c) != 0 && c != old) abort();
    cf_destroy_cluster(&c);
  }
  cl* skipped = nullptr;
  if (read_once(data, size, CF_READ_SKIP_ACPS, 0, &skipped) == 0) cf_destroy_cluster(&skipped);
  hm_ipmode = IPMODE_BOTH;
  return 0;
}
