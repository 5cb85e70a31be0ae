// Local-cluster globals: the local node is found by the host name cut at
// its first '.'; an unknown host or a node id of 0 fails with its message
// while the cluster id and name stay set.  Each case runs in a child with
// its own UTS namespace and host name, so the globals and the cached host
// name start unset.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/cf_globals.h"
#include "utils/support/log_capture.h"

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

// Runs cf_init_globals_from_summary in a child whose host name is host and
// reports what it saw through a pipe.
outcome run_as(const char* host, const char* message) {
  int fd[2];
  EXPECT_EQ(pipe(fd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, strlen(host)) != 0) _exit(2);
    hmtest::LogCapture log;
    int r = cf_init_globals_from_summary(42, "clu", kNodes, 3);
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

}  // namespace
