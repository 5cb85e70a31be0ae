// Cluster files for the reader's tests; see clfile_fixture.h.
#include "config/support/clfile_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "utils/msg/hm_net.h"

namespace hmtest {

const cf_clfile_host kClfileHosts[] = {
    {"esx1", "192.0.2.10"}, {"esx1", "2001:db8::10"}, {"vc1", "192.0.2.20"},
    {"vc1", "2001:db8::20"}, {"v4only", "192.0.2.30"}, {"v6only", "2001:db8::40"},
    {"127.0.0.1", "127.0.0.1"}, {"qs1", "192.0.2.50"}, {"qs1-alias", "192.0.2.50"},
    {"qs2", "192.0.2.51"}, {"qs3", "192.0.2.52"},
    // Numeric addresses resolve to themselves, as written back by the writer.
    {"192.0.2.51", "192.0.2.51"}, {"192.0.2.52", "192.0.2.52"},
};
const size_t kClfileHostCount = sizeof kClfileHosts / sizeof kClfileHosts[0];

ClfileRead::~ClfileRead() {
  if (c != nullptr) cf_destroy_cluster(&c);
}

void clfile_reset() {
  cf_reset_structured_output_for_test();
  hm_ipmode = IPMODE_BOTH;
  cf_clfile_set_hosts_for_test(kClfileHosts, kClfileHostCount);
}

void clfile_read(ClfileRead& r, const std::string& text, int mode, bool zopt) {
  char path[] = "/tmp/clfile_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  LogCapture capture;
  zoption = zopt ? 1 : 0;
  testing::internal::CaptureStdout();
  errno = 0;
  r.rc = cf_read_cluster_file(path, &r.c, mode, nullptr);
  r.err = errno;
  r.out = testing::internal::GetCapturedStdout();
  zoption = 0;
  unlink(path);
  for (const LoggedLine& l : capture.lines()) r.log += l.text;
}

std::string clfile_plus(std::string text) {
  for (char& ch : text)
    if (ch == '\n') ch = '+';
  return text;
}

std::vector<std::string> clfile_cmd_errors() {
  std::vector<std::string> v;
  if (misc_cmd_err_list == nullptr) return v;
  for (cl_list2_element* e = cl_list2_first(misc_cmd_err_list); e != nullptr; e = cl_list2_next(e))
    v.emplace_back(static_cast<const char*>(e->data));
  return v;
}

std::string clfile_node(const std::string& name, int n) {
  return "NODE_NAME " + name + "\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0." + std::to_string(n) + "\n";
}

}  // namespace hmtest
