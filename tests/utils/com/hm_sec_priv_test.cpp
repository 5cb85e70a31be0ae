// Access privileges: trusted-host file entries, the role-based cache and the
// privilege test.
#include "utils/com/hm_sec_priv.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

class Priv : public ::testing::Test {
 protected:
  hmtest::ScratchRun scratch{"hm_sec_priv_"};
  const std::string dir = scratch.dir();
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(scratch.platform("HMCONF=" + dir + "\n"));
    hm_sec_priv_clear_cache();
  }
  void TearDown() override {
    hm_sec_set_rba_source(nullptr);
    hm_sec_priv_clear_cache();
  }
  void peerallow(const char* text) {
    FILE* f = fopen((dir + "/hxpeerallow").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
};

TEST_F(Priv, TrustedHostFile) {
  struct {
    const char* file;  // NULL: no file
    const char* user;
    const char* host;
    int level;
  } rows[] = {
      {"+\n", "root", "nodeB", HM_PRIVILEGE_ROOT},
      {"+\n", "alice", "anyhost", HM_PRIVILEGE_MONITOR},
      {"+ alice\n", "alice", "nodeC", HM_PRIVILEGE_MONITOR},
      {"+ alice\n", "bob", "nodeC", HM_PRIVILEGE_NONE},
      {"+ #comment\n", "bob", "nodeC", HM_PRIVILEGE_MONITOR},
      {"nodeB alice\n", "alice", "nodeB", HM_PRIVILEGE_MONITOR},
      {"nodeB alice\n", "alice", "nodeC", HM_PRIVILEGE_NONE},
      {"nodeB alice\n", "bob", "nodeB", HM_PRIVILEGE_NONE},
      {"nodeB\n", "alice", "nodeB", HM_PRIVILEGE_NONE},
      {"#nodeB alice\n", "alice", "nodeB", HM_PRIVILEGE_NONE},
      {"nodeB #alice\n", "#alice", "nodeB", HM_PRIVILEGE_NONE},
      {"\n\n# comment\n\tnodeB\troot\r\n", "root", "nodeB", HM_PRIVILEGE_ROOT},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa alice\n", "alice",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", HM_PRIVILEGE_NONE},
      {nullptr, "root", "nodeB", HM_PRIVILEGE_NONE},  // no host-equivalence fallback
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.file ? r.file : "(no file)");
    unlink((dir + "/hxpeerallow").c_str());
    if (r.file) peerallow(r.file);
    EXPECT_EQ(hm_sec_lookup_privilege(r.user, r.host), r.level) << r.user << "@" << r.host;
  }
  // An overlong line is skipped whole; the next line still counts.
  std::string longline(5000, 'x');
  peerallow((longline + " alice\nnodeB alice\n").c_str());
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "nodeB"), HM_PRIVILEGE_MONITOR);
  // File answers are never cached: an edit takes effect at once.
  peerallow("\n");
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "nodeB"), HM_PRIVILEGE_NONE);
}

// A missing trusted-host file refuses; host-equivalence trust is consulted
// only when the platform file asks for it.
TEST_F(Priv, HostEquivalenceOnlyWhenAskedFor) {
  hmtest::LogCapture cap;
  EXPECT_EQ(hm_sec_lookup_privilege("root", "localhost"), HM_PRIVILEGE_NONE);
  EXPECT_EQ(cap.count("access from other hosts is refused"), 1);
  EXPECT_EQ(cap.count("ruserok"), 0);

  ASSERT_TRUE(scratch.platform("HMCONF=" + dir + "\n" HM_SEC_HOST_EQUIVALENCE_VAR "=1\n"));
  cap.clear();
  int level = hm_sec_lookup_privilege("root", "localhost");
  EXPECT_EQ(cap.count("hxpeerallow file not found, attempting to use ruserok().\n"), 1);
  (void)level;
  // Without a trust file for root nothing is granted: asked in a child
  // whose /root is an empty folder of its own (a private mount), whatever
  // this machine's /root holds.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0)
      _exit(10);
    if (access("/root/.rhosts", F_OK) == 0)
      _exit(11);
    hmtest::LogCapture own;
    int got = hm_sec_lookup_privilege("root", "localhost");
    if (got != HM_PRIVILEGE_NONE)
      _exit(12);
    _exit(own.count("Permission denied for root@localhost in .rhosts\n") == 1 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no private /root, 12 granted, 13 no denial line";
  // The trusted-host file, once there, is used again.
  peerallow("+\n");
  EXPECT_EQ(hm_sec_lookup_privilege("root", "localhost"), HM_PRIVILEGE_ROOT);
}

TEST_F(Priv, NodelistEntries) {
  peerallow("+\n# x y\nnodeB alice\nnodeC\nnodeD #bob\n+ carol\n");
  FILE* f = fopen((dir + "/hxpeerallow").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char host[40], user[64];
  std::vector<std::string> got;
  while (hm_sec_nodelist_next_entry(f, host, sizeof host, user, sizeof user))
    got.push_back(std::string(host) + "/" + user);
  fclose(f);
  EXPECT_EQ(got, (std::vector<std::string>{"+/", "nodeB/alice", "+/carol"}));
}

// A role source answering from a table, counting its database lookups.
std::map<std::string, int> roles;
int lookups = 0;
bool reachable = true;
int rba_configured() { return 1; }
int rba_privilege(const char* user, const char* host) {
  ++lookups;
  if (!reachable) return -1;
  auto it = roles.find(std::string(user) + "@" + host);
  return it == roles.end() ? 0 : it->second;
}
const hm_sec_rba_source kSource = {rba_configured, rba_privilege};
int no_policies() { return 0; }
const hm_sec_rba_source kNoPolicies = {no_policies, rba_privilege};

TEST_F(Priv, RoleBasedAnswersAreCachedUntilCleared) {
  peerallow("+\n");  // ignored while policies are configured
  hm_sec_set_rba_source(&kSource);
  roles = {{"alice@nodeB", HM_PRIVILEGE_PKG_ADMIN}, {"weird@nodeB", 25}};
  lookups = 0;
  reachable = true;
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "nodeB"), HM_PRIVILEGE_PKG_ADMIN);
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "nodeB"), HM_PRIVILEGE_NONE);
  EXPECT_EQ(lookups, 2);
  roles["bob@nodeB"] = HM_PRIVILEGE_FULL_ADMIN;
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "nodeB"), HM_PRIVILEGE_NONE);  // cached refusal
  EXPECT_EQ(hm_sec_lookup_privilege("alice", "nodeB"), HM_PRIVILEGE_PKG_ADMIN);
  EXPECT_EQ(lookups, 2);
  hm_sec_priv_clear_cache();
  EXPECT_EQ(hm_sec_lookup_privilege("bob", "nodeB"), HM_PRIVILEGE_FULL_ADMIN);
  EXPECT_EQ(lookups, 3);
  // Unknown levels and unreachable databases refuse and are not cached.
  EXPECT_EQ(hm_sec_lookup_privilege("weird", "nodeB"), HM_PRIVILEGE_NONE);
  reachable = false;
  EXPECT_EQ(hm_sec_lookup_privilege("carol", "nodeB"), HM_PRIVILEGE_NONE);
  reachable = true;
  roles["carol@nodeB"] = HM_PRIVILEGE_MONITOR;
  EXPECT_EQ(hm_sec_lookup_privilege("carol", "nodeB"), HM_PRIVILEGE_MONITOR);
  // A level the source found only after failed lookups is answered, not kept.
  roles["dave@nodeB"] = HM_PRIVILEGE_PKG_ADMIN | HM_SEC_RBA_UNCACHED;
  int before = lookups;
  EXPECT_EQ(hm_sec_lookup_privilege("dave", "nodeB"), HM_PRIVILEGE_PKG_ADMIN);
  EXPECT_EQ(hm_sec_lookup_privilege("dave", "nodeB"), HM_PRIVILEGE_PKG_ADMIN);
  EXPECT_EQ(lookups, before + 2);
}

// The line of a refusal names who, from where, by which check, and what
// would allow it; repeated, the same refusal is counted, not logged again.
TEST_F(Priv, RefusalLinesSayWhatWouldAllowTheRequest) {
  const std::string file = dir + "/hxpeerallow";
  struct Row {
    bool policies, file_there;
    const char *user;
    int had, needed;
    std::string wanted;
  };
  const Row rows[] = {
      {false, false, "root", 0, HM_PRIVILEGE_ROOT,
       "Refused root@nodeA (10.0.0.1:999) by the trusted-host file check: there is no trusted-host file " +
           file + "; add 'nodeA root' to " + file + " to allow it.\n"},
      {false, true, "root", 0, HM_PRIVILEGE_MONITOR,
       "by the trusted-host file check: it is not listed in the trusted-host file " + file + "; add 'nodeA root' to " +
           file + " to allow it.\n"},
      {false, true, "alice", HM_PRIVILEGE_MONITOR, HM_PRIVILEGE_ROOT,
       "gives alice on nodeA the role monitor and the request needs root; the file gives users other than root the "
       "monitor role only: access policies, the cluster file's lines \"USER_NAME alice\", \"USER_HOST nodeA\", "
       "\"USER_ROLE full_admin\" (applied with hxdeploy -C), would allow it.\n"},
      {true, true, "alice", HM_PRIVILEGE_MONITOR, HM_PRIVILEGE_FULL_ADMIN,
       "by the access policy check: the applied configuration's access policies give alice on nodeA the role monitor "
       "and the request needs full_admin (the trusted-host file is not read once policies are applied); the cluster "
       "file's lines \"USER_NAME alice\", \"USER_HOST nodeA\", \"USER_ROLE full_admin\" (applied with hxdeploy -C) "
       "would allow it.\n"},
      {true, true, "alice", 0, HM_PRIVILEGE_ROOT, "root on a node named by the cluster file's NODE_NAME lines may make it.\n"},
  };
  for (const Row &r : rows) {
    hm_sec_refusals_reset();
    unlink(file.c_str());
    if (r.file_there) peerallow("nodeB root\n");
    hm_sec_set_rba_source(r.policies ? &kSource : &kNoPolicies);
    hmtest::LogCapture log;
    hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, r.user, "nodeA", "10.0.0.1:999", r.had, r.needed, nullptr);
    EXPECT_EQ(log.count(r.wanted), 1) << r.wanted;
  }
  // Again and again: one line; another host or another check: its own.
  hm_sec_refusals_reset();
  hm_sec_set_rba_source(&kNoPolicies);
  hmtest::LogCapture log;
  for (int i = 0; i < 5; i++)
    hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, "root", "nodeA", "10.0.0.1:999", 0, HM_PRIVILEGE_ROOT, nullptr);
  hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, "root", "nodeC", "10.0.0.3:999", 0, HM_PRIVILEGE_ROOT, nullptr);
  hm_sec_log_refusal(HM_SEC_CHECK_IDENT_LATE, "root", "nodeA", "10.0.0.1:999", 0, 0, "none within 10 seconds");
  EXPECT_EQ(log.count("Refused root@nodeA (10.0.0.1:999) by the trusted-host file check"), 1);
  EXPECT_EQ(log.count("Refused root@nodeC (10.0.0.3:999) by the trusted-host file check"), 1);
  EXPECT_EQ(log.count("Refused root@nodeA (10.0.0.1:999) by the ident check: the ident answer from 10.0.0.1 port 113 "
                      "was late (none within 10 seconds); run an ident service on nodeA"),
            1);
  hm_sec_refusals_reset();
}

TEST(PrivCheck, UserHasPrivilege) {
  struct {
    const char* user;
    int needed, want;
  } rows[] = {
      {"root", HM_PRIVILEGE_ROOT, 1},        {"alice", HM_PRIVILEGE_ROOT, 0},
      {"alice", HM_PRIVILEGE_MONITOR, 1},    {"root", HM_PRIVILEGE_MONITOR, 1},
      {"root", HM_PRIVILEGE_PKG_ADMIN, 0},   {"root", HM_PRIVILEGE_FULL_ADMIN, 0},
      {"alice", 7, 0},
  };
  for (auto& r : rows)
    EXPECT_EQ(hm_sec_user_has_privilege(r.user, "h", r.needed), r.want) << r.user << " " << r.needed;
}

}  // namespace
