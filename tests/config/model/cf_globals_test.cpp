// Local-cluster globals: the local node is found by the host name cut at
// its first '.'; an unknown host or a node id of 0 fails with its message
// while the cluster id and name stay set.  Each case runs in a child with
// its own UTS namespace and host name, so the globals and the cached host
// name start unset.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cdb/cl_config.h"
#include "config/model/cf_globals.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

const cf_globals_node kNodes[] = {{3, "alpha"}, {5, "beta"}, {0, "zero"}};

struct outcome {
  int result;
  uint32_t cluster_id;
  std::string cluster_name;
  uint32_t node_id;
  std::string node_name;
  int messages;  // lines holding the expected message
};

int from_fixed_summary() { return cf_init_globals_from_summary(42, "clu", kNodes, 3); }

// Runs init (by default cf_init_globals_from_summary over kNodes) in a child
// whose host name is host and reports what it saw through a pipe.
outcome run_as(const char* host, const char* message,
               const std::function<int()>& init = from_fixed_summary) {
  int fd[2];
  EXPECT_EQ(pipe(fd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, strlen(host)) != 0) _exit(2);
    hmtest::LogCapture log;
    int r = init();
    std::string out = std::to_string(r) + "\n" + std::to_string(bc_local_cluster_id) + "\n" +
                      (bc_local_cluster_name ? bc_local_cluster_name : "(null)") + "\n" +
                      std::to_string(bc_local_node_id) + "\n" +
                      (bc_local_node_name ? bc_local_node_name : "(null)") + "\n" +
                      std::to_string(log.count(message)) + "\n";
    if (write(fd[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    _exit(0);
  }
  close(fd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  outcome o{};
  char name[128] = "", node[128] = "";
  sscanf(text.c_str(), "%d %u %127s %u %127s %d", &o.result, &o.cluster_id, name, &o.node_id, node,
         &o.messages);
  o.cluster_name = name;
  o.node_name = node;
  return o;
}

TEST(Globals, LocalNodeFromHostName) {
  struct {
    const char* host;
    int result;
    uint32_t node_id;
    const char* node_name;
    const char* message;
  } rows[] = {
      {"beta", 0, 5, "beta", ""},
      {"alpha.example.com", 0, 3, "alpha", ""},  // cut at the first '.'
      {"gamma", -1, 0, "(null)", "Local Node gamma not in Configuration Database!\n"},
      {"zero", -1, 0, "(null)",
       "The local host (zero) found in the configuration but has illegal node id 0.\n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.host);
    outcome o = run_as(r.host, r.message);
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(o.cluster_id, 42u) << "set before the local node is looked for";
    EXPECT_EQ(o.cluster_name, "clu");
    EXPECT_EQ(o.node_id, r.node_id);
    EXPECT_EQ(o.node_name, r.node_name);
    if (*r.message != 0) {
      EXPECT_EQ(o.messages, 1);
    }
  }
}

// A stored record: id in network order at 0, name text at name_off.
std::vector<char> record(size_t size, uint32_t id, size_t name_off, const char* name) {
  std::vector<char> v(size, 0);
  uint32_t be = htonl(id);
  memcpy(v.data(), &be, 4);
  strcpy(v.data() + name_off, name);
  return v;
}

// The globals read from this node's database file: the summary of
// $HMCONF/hxclconfig, or "Unable to get cluster info." without one.
TEST(Globals, FromTheLocalDatabaseFile) {
  hmtest::ScratchRun scratch("cf_globals.");
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.dir();
  ASSERT_TRUE(scratch.platform("HMCONF=" + dir + "\n"));
  std::string db = dir + "/hxclconfig";

  cl_config_handle* h = nullptr;
  ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.c_str(), nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  const std::pair<const char*, std::vector<char>> objects[] = {
      {"/cluster", record(256, 77, 12, "alpha")},
      {"/nodes/n1", record(208, 1, 8, "n1")},
      {"/nodes/n2", record(208, 2, 8, "n2")},
  };
  for (auto& [path, value] : objects) {
    cl_config_object* co = cl_config_allocate_object();
    cl_config_set_name(co, path);
    cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
    EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
    cl_config_destroy_object(co);
  }
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
  ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);

  outcome o = run_as("n2.example.com", "", cf_init_globals);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.cluster_id, 77u);
  EXPECT_EQ(o.cluster_name, "alpha");
  EXPECT_EQ(o.node_id, 2u);
  EXPECT_EQ(o.node_name, "n2");

  ASSERT_EQ(unlink(db.c_str()), 0);
  o = run_as("n2", "Unable to get cluster info.\n", cf_init_globals);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.messages, 1);
  EXPECT_EQ(o.cluster_name, "(null)") << "nothing is set without a summary";
  EXPECT_EQ(o.node_id, 0u);
}

}  // namespace
