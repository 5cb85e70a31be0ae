// Keeping the metrics daemon on the cluster coordinator (see
// clanalytics.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clanalytics/clanalytics.h"
#include "cmdutils/hxp_notify.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

extern char** environ;

#define HXP CL_MOD_HXP

namespace {

std::string start_file() {
  char buf[PLATFORM_VAR_BUF_SIZE] = "";
  if (expand_platform_vars("$HMRUN", buf, sizeof buf) != 0) return "";
  return std::string(buf) + "/.hxmetricsd_start";
}

cf_node* node_by_id(cl* c, uint32_t id) { return c != nullptr && id != 0 ? cf_lookup_node(c, id) : nullptr; }

uint32_t nid(const cf_node* n) { return ntohl(n->node.node_id); }

}  // namespace

int chk_metrics_start_file_existence(const char* path) {
  struct stat st{};
  if (stat(path, &st) == 0) {
    cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Cluster Metrics start file [%s] exist\n", path);
    return 0;
  }
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP,
          "Cluster Metrics start file [%s] does not exist or does not have permission to open\n", path);
  return 1;
}

int check_cluster_analyticsd_running(const char* node_name) {
  const char* cmd = "/usr/bin/pgrep hxmetricsd 2>/dev/null";
  FILE* f = popen(cmd, "r");
  if (f == nullptr) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "ERROR: Unable to run command [%s] on node [%s]\n", cmd, node_name);
    return 0;
  }
  char line[256];
  bool any = fgets(line, sizeof line, f) != nullptr;
  pclose(f);
  return any ? 1 : 0;
}

int fork_daemon(const char* program, char* const argv[], char* const envp[], const char* log_path, int want_pid,
                int* result, pid_t* pid) {
  *result = 127;
  struct stat st{};
  if (stat(program, &st) != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Unable to run the command %s: %s\n", program, strerror(errno));
    return *result;
  }
  if (!S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Unable to run the command %s: cannot execute\n", program);
    return *result;
  }
  char run[PLATFORM_VAR_BUF_SIZE] = "";
  if (expand_platform_vars("$HMRUN", run, sizeof run) != 0 || run[0] == '\0' || run[0] == '$') {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
            "Unable to get the working directory from the platform environment map\n");
    return *result;
  }
  mkdir(run, 0755);
  // The child's end of this pipe closes once it is past the log check
  // (with every other descriptor, before execve), or when it exits: a
  // caller that removes the log file after the call never races the
  // child's open, which would make the file again.
  int checked[2];
  if (pipe2(checked, O_CLOEXEC) != 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Unable to make a pipe, %s\n", strerror(errno));
    return *result;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "Unable to fork, %s\n", strerror(errno));
    close(checked[0]);
    close(checked[1]);
    return *result;
  }
  if (child == 0) {
    close(checked[0]);
    // /dev/null on 0-2, every other descriptor closed.
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
      fprintf(stderr, "Could not open /dev/null: %s\n", strerror(errno));
      _exit(1);
    }
    if (log_path != nullptr) {
      int lf = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      if (lf < 0) {
        fprintf(stderr, "Could not open log_file %s: %s\n", log_path, strerror(errno));
        _exit(1);
      }
      close(lf);
    }
    for (int fd = 0; fd < 3; fd++)
      if (null != fd) dup2(null, fd);
    if (null > 2) close(null);
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); fd++) close(int(fd));
    signal(SIGCHLD, SIG_DFL);
    execve(program, argv, envp);
    if (log_path != nullptr) syslog(LOG_ERR, "Failed to start %s, %s\n", program, strerror(errno));
    _exit(2);
  }
  close(checked[1]);
  char c;
  while (read(checked[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(checked[0]);
  if (want_pid) *pid = child;
  *result = 0;
  return 0;
}

namespace {

int execute_command_on_local_node(const char* program, char* const argv[], pid_t* pid) {
  char tmpl[] = "/tmp/hxmetricsd_start_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  int result = 127;
  *pid = 0;
  fork_daemon(program, argv, environ, fd >= 0 ? tmpl : nullptr, 1, &result, pid);
  if (fd >= 0) unlink(tmpl);
  return result;
}

}  // namespace

int start_analyticsd_on_node(const char* node_name) {
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Cluster Metrics daemon must be started on %s\n", node_name);
  char program[PLATFORM_VAR_BUF_SIZE] = "";
  if (expand_platform_vars("$HMSBIN/hxmetricsd", program, sizeof program) != 0) return 1;
  char arg0[] = "hxmetricsd", arg1[] = "-p";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = execute_command_on_local_node(program, argv, &pid);
  if (pid < 1) return 1;
  cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "Cluster Metrics daemon has been started with process id [%d]\n", int(pid));
  return rc;
}

int create_dummy_cluster(const char* node_name, cl** out) {
  if (node_name == nullptr || out == nullptr || strlen(node_name) >= sizeof(bconfig_node::node_name)) return EINVAL;
  auto* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "cluster name");
  auto* n = cf_append<cf_node>(c->nodes);
  n->node.node_id = htonl(1);
  snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node_name);
  *out = c;
  return 0;
}

int execute_command_on_remote_node(cl* c, const char* command, int warning) {
  const char* label = warning ? "WARNING" : "ERROR";
  // The shell is always /bin/sh: the caller's $SHELL must not decide what
  // runs on another node.
  const char* shell = "/bin/sh";
  cf_node* local = cf_lookup_local_node(c);
  std::vector<std::string> names;
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    if (n != local) names.emplace_back(n->node.node_name);
  if (names.empty())
    for (cf_node* n : cf_each<cf_node>(c->nodes)) names.emplace_back(n->node.node_name);
  std::vector<const char*> name_ptrs;
  for (const std::string& n : names) {
    cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Command [%s %s %s] execute on node [%s]\n", shell, "-c", command, n.c_str());
    name_ptrs.push_back(n.c_str());
  }
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Number of nodes on which command will be executed [%d]\n",
          int(names.size()));
  std::string a0 = shell, a1 = "-c", a2 = command;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  cmd_output* out = nullptr;
  int count = 0;
  int rc = cf_rexec_cmd(c, name_ptrs.data(), int(name_ptrs.size()), shell, argv, environ, CF_REXEC_WAIT, &out, &count,
                        0, nullptr, 30, nullptr);
  if (rc != 0 || count < 1) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "%s: Unable to run command %s.\n", label, command);
    cf_free_cmd_output(&out, count);
    return -1;
  }
  int status = out[0].status;
  if (status != 0)
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "%s: Executed command %s but it failed.\n", label, command);
  else
    cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Successfully executed [%s] command\n", command);
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "command:[%s] return value:[%d]\n", command, status);
  for (int i = 0; i < count; i++)
    cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "command:[%s] output line[%d]: [%s]\n", command, i,
            out[i].output != nullptr ? out[i].output : "");
  cf_free_cmd_output(&out, count);
  return status;
}

namespace {

int on_node(const char* node_name, const char* command) {
  cl* c = nullptr;
  if (create_dummy_cluster(node_name, &c) != 0) return -1;
  int rc = execute_command_on_remote_node(c, command, 1);
  cf_destroy_cluster(&c);
  return rc;
}

}  // namespace

int stop_analyticsd_on_node(const char* node_name) {
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Cluster Metrics daemon must be stopped on %s\n", node_name);
  return on_node(node_name, "/usr/bin/pkill -SIGTERM hxmetricsd");
}

int check_analyticsd_on_node(const char* node_name) {
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Checking Cluster Metrics daemon is running or stopped on %s\n", node_name);
  int rc = on_node(node_name, "sleep 1;/usr/bin/pgrep hxmetricsd 2>/dev/null");
  if (rc == 0) return 1;
  if (rc == 1) return 0;
  return rc;
}

void control_analyticsd(const char* old_node, const char* new_node) {
  cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Cluster Metrics daemon should stop on %s then start on %s\n", old_node,
          new_node);
  int rc = stop_analyticsd_on_node(old_node);
  if (rc == -1) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
            "WARNING: Unable to stop Cluster Metrics daemon on node [%s], node might be unreachable\n", old_node);
  } else if (rc == 0) {
    int check = 1;
    for (int i = 0; i < 2; i++) {
      check = check_analyticsd_on_node(old_node);
      if (check != 1) break;
      if (i == 0)
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
                "WARNING: Still Cluster Metrics daemon is running on node [%s], retry and check the Cluster Metrics "
                "daemon after 1 second\n",
                old_node);
    }
    if (check == 0) {
      cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Successfully stopped Cluster Metrics daemon on node [%s]\n", old_node);
    } else if (check == -1) {
      cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
              "WARNING: Unable to check Cluster Metrics daemon status on node [%s], node might be unreachable\n",
              old_node);
    } else {
      rc = 1;
    }
  }
  if (rc != 0 && rc != -1) {
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
            "ERROR: Fail to stop Cluster Metrics daemon on node [%s] to preserve Analytics data integrity, Cluster "
            "Metrics will not start on node [%s]\n",
            old_node, new_node);
    return;
  }
  if (start_analyticsd_on_node(new_node) != 0)
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP,
            "ERROR: Unable to start Cluster Metrics daemon on node [%s], try to start using command \"hxmetricsadm "
            "start\"\n",
            new_node);
  else
    cl_clog(nullptr, CL_LOG_ACTION, 2, HXP, "Successfully started Cluster Metrics daemon on node [%s]\n", new_node);
}

void start_analytics_daemon_handler(hxp_cluster_event* ev) {
  cf_node* local = ev->current != nullptr ? cf_lookup_local_node(ev->current) : nullptr;
  if (local == nullptr) return;
  if (chk_metrics_start_file_existence(start_file().c_str()) != 0) return;
  if (nid(local) != ev->current->coordinator_id) return;
  if (check_cluster_analyticsd_running(local->node.node_name)) return;
  if (start_analyticsd_on_node(local->node.node_name) != 0)
    cl_clog(nullptr, CL_LOG_ACTION, 0, HXP,
            "WARNING: Unable to start Cluster Metrics daemon on node [%s], try to start using command \"hxmetricsadm "
            "start\"\n",
            local->node.node_name);
}

void stop_analytics_daemon_handler(hxp_cluster_event* ev) {
  cf_node* local = ev->previous != nullptr ? cf_lookup_local_node(ev->previous) : nullptr;
  if (local == nullptr) return;
  if (chk_metrics_start_file_existence(start_file().c_str()) != 0) return;
  if (nid(local) != ev->previous->coordinator_id) return;
  if (!check_cluster_analyticsd_running(local->node.node_name)) return;
  hxp_notify_stop_analyticsd();
  cl_clog(nullptr, CL_LOG_ACTION, 0, HXP,
          "NOTE: Cluster Metrics daemon will be halted with cluster.\n1. Cluster Metrics will start automatically with "
          "next cluster start.\n2. Use \"hxmetricsadm start\" to start Cluster Metrics.\n3. Use \"hxmetricsadm stop\" "
          "to disable automatic restart of Cluster Metrics with next cluster start.\n");
}

void restart_analytics_daemon_handler(hxp_cluster_event* ev) {
  cf_node* old_node = node_by_id(ev->previous, ev->previous != nullptr ? ev->previous->coordinator_id : 0);
  cf_node* new_node = node_by_id(ev->current, ev->current != nullptr ? ev->current->coordinator_id : 0);
  if (old_node == nullptr || new_node == nullptr) return;
  if (chk_metrics_start_file_existence(start_file().c_str()) != 0) return;
  control_analyticsd(old_node->node.node_name, new_node->node.node_name);
}

void cluster_event_handler(int kind, cl* previous, cl* current) {
  hxp_cluster_event ev{previous, current, kind};
  switch (kind) {
    case HXP_CLUSTER_STARTING:
      cl_clog(nullptr, CL_LOG_ACTION, 0, HXP, "ignoring cluster starting event\n");
      return;
    case HXP_CLUSTER_UP:
      if (hxp_callbacks_cntl_dmn.start_analytics != nullptr) hxp_callbacks_cntl_dmn.start_analytics(&ev);
      return;
    case HXP_CLUSTER_DOWN:
      if (hxp_callbacks_cntl_dmn.stop_analytics != nullptr) hxp_callbacks_cntl_dmn.stop_analytics(&ev);
      return;
    case HXP_CLUSTER_NEW_COORDINATOR:
      if (hxp_callbacks_cntl_dmn.restart_analytics != nullptr) hxp_callbacks_cntl_dmn.restart_analytics(&ev);
      return;
    default:
      cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, HXP, "unexpected cluster event type %d\n", kind);
      abort();
  }
}
