// Validation by the master control script: the output parser, the PR_mode
// line removal, the derived attributes, and the run, the environment file
// and its removal over recording node operations.
#include <arpa/inet.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_rexec.h"
#include "config/model/cf_yo_view.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

struct Rec {
  int type;
  int subtype;
  std::string text;
  bool operator==(const Rec& o) const { return type == o.type && subtype == o.subtype && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << r.type << "/" << r.subtype << " \"" << r.text << "\"";
}

std::vector<Rec> records(const pkg* p, int list) {
  std::vector<Rec> out;
  for (err_warn_entry* e : cf_each<err_warn_entry>(p->lists[list])) out.push_back({e->type, e->subtype, e->text});
  return out;
}

// A cluster of nodes node-1.. (ids given) and one package on some of them.
struct McsCluster {
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  pkg* p = nullptr;
  explicit McsCluster(std::vector<uint32_t> ids = {1, 2, 3}, std::vector<uint32_t> pkg_nodes = {1, 2, 3}) {
    for (uint32_t id : ids) {
      cf_node* n = cf_append<cf_node>(c->nodes);
      n->node.node_id = htonl(id);
      snprintf(n->node.node_name, sizeof n->node.node_name, "node-%u", id);
    }
    p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(1);
    snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg1");
    snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "/etc/hxcluster/scripts/mscripts/master_control_script.sh");
    p->pkg.flags = htonl(BCONFIG_PKG_MODULAR);
    uint32_t order = 1;
    for (uint32_t id : pkg_nodes) {
      cf_p_node* pn = cf_append<cf_p_node>(p->nodes);
      pn->node.node_id = htonl(id);
      pn->node.order = htonl(order++);
    }
    p->attributes = yo_map_create();
    yo_map_set(p->attributes, "package_name", yo_string_create("pkg1"));
  }
  ~McsCluster() { cf_destroy_cluster(&c); }
  cf_node* node(uint32_t id) {
    return cf_find<cf_node>(c->nodes, [&](cf_node* n) { return ntohl(n->node.node_id) == id; });
  }
  std::string attr(const char* name) {
    const char* s = yo_get_string(p->attributes, name);
    return s != nullptr ? s : "(none)";
  }
};

struct ZOption {
  explicit ZOption(int on) { zoption = on; }
  ~ZOption() { zoption = 0; }
};

TEST(McsOutput, ParserTurnsLinesIntoPackageRecords) {
  struct Case {
    const char* what;
    const char* output;
    std::vector<Rec> errors;
    std::vector<Rec> warnings;
  };
  const Case cases[] = {
      {"two errors closed by the service module script",
       "ERROR: first\nERROR: second\n   more of it\nERROR: Failed to validate /etc/hxcluster/scripts/hm/service.sh\n",
       {{2, 9, "node-2:ERROR: first+"}, {2, 9, "node-2:ERROR: second+more of it+"}},
       {}},
      {"an error no closing line names", "ERROR: lost\n", {}, {}},
      {"errors after the last closing line are dropped",
       "ERROR: a\nERROR: Failed to validate /x/hm/filesystem.sh\nERROR: b\n",
       {{2, 6, "node-2:ERROR: a+"}},
       {}},
      {"a file system warning", "WARNING: Filesystem - x\n", {}, {{2, 6, "node-2:WARNING: Filesystem - x+"}}},
      {"a percent sign is copied", "WARNING: Filesystem - 100%s %n %%\n", {},
       {{2, 6, "node-2:WARNING: Filesystem - 100%s %n %%+"}}},
      {"Function lines open an entry without their text",
       "ERROR: Function check_vg\n\tvg01 missing\nWARNING: Function x\nWARNING: Package_ip - y\n"
       "ERROR: Failed to validate /etc/hxcluster/scripts/hm/volume_group.sh\n",
       {{2, 5, "node-2:vg01 missing+"}},
       {{2, 7, "node-2:WARNING: Package_ip - y+"}}},
      {"an entry that got no text gives no record",
       "ERROR: Function only\nERROR: Failed to validate /a/hm/service.sh\nWARNING: Function only\n", {}, {}},
      {"lines before any entry, empty lines and PR_mode lines are passed over",
       "hello\n\nPR_mode:ENABLED\nWARNING: Package_ip - z\n\nPR_mode:DISABLED\nnext\n", {},
       {{2, 7, "node-2:WARNING: Package_ip - z+next+"}}},
      {"a script name outside the table", "ERROR: e\nERROR: Failed to validate /opt/tk/sap/sapinst.sh\n",
       {{3, 17, "node-2:ERROR: e+"}},
       {}},
      {"a closing line without a script", "ERROR: e\nERROR: Failed to validate\n", {{9, 26, "node-2:ERROR: e+"}}, {}},
      {"no newline at the end", "WARNING: Filesystem - tail", {}, {{2, 6, "node-2:WARNING: Filesystem - tail+"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    McsCluster mc;
    int added = parse_script_output(k.output, int(strlen(k.output)), mc.p, "node-2");
    EXPECT_EQ(records(mc.p, CF_PKG_ERRORS), k.errors);
    EXPECT_EQ(records(mc.p, CF_PKG_WARNINGS), k.warnings);
    EXPECT_EQ(added, int(k.errors.size() + k.warnings.size()));
  }
}

TEST(McsOutput, LongEntriesAreCutAtTheRecordSize) {
  McsCluster mc;
  std::string out = "WARNING: Filesystem - " + std::string(5000, 'x') + "\n";
  ASSERT_EQ(parse_script_output(out.data(), int(out.size()), mc.p, "n"), 1);
  std::vector<Rec> w = records(mc.p, CF_PKG_WARNINGS);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text.size(), size_t(CF_ERR_TEXT_SIZE - 1));
  // Only the given length is read: a NUL-less buffer cut short.
  const char cut[] = {'W', 'A', 'R', 'N', 'I', 'N', 'G', ':', ' ', 'F', 'i', 'l', 'e', 's'};
  EXPECT_EQ(parse_script_output(cut, int(sizeof cut), mc.p, "n"), 1);
}

TEST(McsOutput, PrModeLineIsCutFromTheShownText) {
  struct Case {
    const char* text;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"a\nPR_mode:DISABLED\nb\n", {"a\n", "b\n"}},
      {"a\nPR_mode:ENABLED\nb\n", {"a\n", "b\n"}},
      {"PR_mode:DISABLED\n", {}},
      {"x\nPR_mode:DIS", {"x\n"}},
      {"x\nPR_mode:", {"x\n"}},
      {"no marker\n", {"no marker\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    hmtest::LogCapture log;
    print_message_without_pr(k.text, int(strlen(k.text)), nullptr);
    std::vector<std::string> got;
    for (auto& l : log.lines()) got.push_back(l.text);
    EXPECT_EQ(got, k.logged);
  }
  const char t[] = "abcPR_mode:ENABLED";
  EXPECT_EQ(find_pr_substring(t, int(strlen(t)), "PR_mode:", 8), t + 11);
  EXPECT_EQ(find_pr_substring(t, 10, "PR_mode:", 8), nullptr);
  EXPECT_EQ(find_pr_substring(t, 0, "PR_mode:", 8), nullptr);
}

cmd_output node_out(int id, int status, const char* text) {
  cmd_output o{};
  o.node_id = id;
  o.status = status;
  o.output = text != nullptr ? hm_strdup(text) : nullptr;
  o.output_length = text != nullptr ? int(strlen(text)) : 0;
  return o;
}

TEST(McsOutput, DerivedAttributes) {
  struct Case {
    const char* cluster_mode;  // nullptr: none set
    std::vector<const char*> outputs;
    const char* pr_mode;
    const char* data_rep;
  };
  const Case cases[] = {
      {"pr_enabled", {"PR_mode:DISABLED\n", "PR_mode:ENABLED\n"}, "pr_enabled", "LVM"},
      {"pr_disabled", {"PR_mode:ENABLED\n"}, "pr_disabled", "LVM"},
      {nullptr, {"PR_mode:ENABLED\n"}, "pr_disabled", "LVM"},
      {"pr_enabled", {"PR_mode:DISABLED\n", ""}, "pr_disabled", "LVM"},
      {"pr_enabled", {"DATA_REP:MD\n"}, "pr_disabled", "MD"},
      {"pr_enabled", {"DATA_REP:XYZ\n", "x\nDATA_REP:VXVM\nPR_mode:ENABLED\n"}, "pr_enabled", "VXVM"},
      {"pr_enabled", {"DATA_REP:MDX\n", "DATA_REP:other"}, "pr_disabled", "LVM"},
      {"pr_enabled", {"DATA_REP:VXVM\n", "DATA_REP:MD\n"}, "pr_disabled", "VXVM"},
  };
  for (const Case& k : cases) {
    McsCluster mc;
    if (k.cluster_mode != nullptr) cf_set_pr_mode(mc.c, k.cluster_mode);
    std::vector<cmd_output> outs;
    for (size_t i = 0; i < k.outputs.size(); i++) outs.push_back(node_out(int(i + 1), 0, k.outputs[i]));
    set_pkg_pr_mode(mc.c, mc.p, outs.data(), int(outs.size()));
    set_pkg_data_replication_method(mc.p, outs.data(), int(outs.size()));
    EXPECT_EQ(mc.attr("pkg_pr_mode"), k.pr_mode);
    EXPECT_EQ(mc.attr("pkg_data_replication_method"), k.data_rep);
    for (auto& o : outs) hm_free(o.output);
  }
}

// ---- Runs over recording node operations ----------------------------------------

struct Recorder {
  struct Exec {
    std::vector<std::string> names;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int timeout_s;
  };
  std::vector<Exec> execs;
  std::vector<std::pair<std::string, std::string>> writes;  // node, path
  std::string written_text;
  // Per node name: what its write returns.
  std::map<std::string, int> write_rc;
  // Each write to all: the nodes named; and what it returns.
  std::vector<std::vector<std::string>> write_alls;
  int write_all_rc = 0;
  // What the next validation run answers (per node id: status, output).
  std::vector<std::tuple<int, int, const char*>> answers;
  int exec_rc = 0;
};
Recorder* rec = nullptr;

int rec_write(cl*, const char* node, const char* path, const char* text, size_t len, cl_clogh*) {
  rec->writes.emplace_back(node, path);
  rec->written_text.assign(text, len);
  auto it = rec->write_rc.find(node);
  return it != rec->write_rc.end() ? it->second : 0;
}

int rec_write_all(cl*, const char* const* names, int count, const char* path, const char* text, size_t len,
                  cl_clogh*) {
  std::vector<std::string> nodes(names, names + count);
  rec->write_alls.push_back(nodes);
  rec->written_text.assign(text, len);
  if (rec->write_all_rc == 0)
    for (const std::string& n : nodes) rec->writes.emplace_back(n, path);
  return rec->write_all_rc;
}

int rec_exec(cl*, const char* const* names, int count, char* const argv[], char* const envp[], int timeout_s,
             cmd_output** out, int* out_count, cl_clogh*) {
  Recorder::Exec e;
  for (int i = 0; i < count; i++) e.names.push_back(names[i]);
  for (int i = 0; argv[i] != nullptr; i++) e.argv.push_back(argv[i]);
  for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) e.envp.push_back(envp[i]);
  e.timeout_s = timeout_s;
  rec->execs.push_back(e);
  if (rec->exec_rc != 0) return -1;
  const bool rm = e.argv[0] == "/bin/rm";
  int n = rm ? count : int(rec->answers.size());
  *out = static_cast<cmd_output*>(hm_alloc(sizeof(cmd_output) * size_t(n > 0 ? n : 1)));
  for (int i = 0; i < n; i++) {
    if (rm) {
      (*out)[i] = node_out(i + 1, 0, nullptr);
    } else {
      auto [id, status, text] = rec->answers[size_t(i)];
      (*out)[i] = node_out(id, status, text);
    }
  }
  *out_count = n;
  return 0;
}

// The node operations without a write to all (node by node only), or with
// one (McsRunAtOnce).
struct McsRun : ::testing::Test {
  Recorder r;
  hmtest::LogCapture log;
  explicit McsRun(bool at_once = false) {
    rec = &r;
    static const cf_mcs_node_ops node_by_node = {rec_write, rec_exec, nullptr};
    static const cf_mcs_node_ops at_once_too = {rec_write, rec_exec, rec_write_all};
    cf_set_mcs_node_ops_for_test(at_once ? &at_once_too : &node_by_node);
  }
  ~McsRun() override {
    cf_set_mcs_node_ops_for_test(nullptr);
    rec = nullptr;
  }
  int lines_with(const char* needle) { return log.count(needle); }
};

TEST_F(McsRun, RunAddressesThePackageNodesAtOnce) {
  McsCluster mc({1, 2, 3}, {3, 1});
  r.answers = {{3, 0, nullptr}, {1, 0, nullptr}};
  char e1[] = "HM_COMMAND=hxverify";
  char e2[] = "HM_P_LEAST_NODE=node-1";
  char* envp[] = {e1, e2, nullptr};
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/var/tmp/f", envp, 0, 1, 0, nullptr), 0);
  ASSERT_EQ(r.execs.size(), 1u);
  EXPECT_EQ(r.execs[0].names, (std::vector<std::string>{"node-3", "node-1"}));
  EXPECT_EQ(r.execs[0].argv, (std::vector<std::string>{"/bin/sh", mc.p->pkg.run_script, "validate", "/var/tmp/f"}));
  EXPECT_EQ(r.execs[0].envp, (std::vector<std::string>{e1, e2}));
  EXPECT_EQ(r.execs[0].timeout_s, 1200);
  EXPECT_EQ(lines_with("Waiting for up to 1200 seconds for the validation.\n"), 1);
  EXPECT_EQ(lines_with("Validating package pkg1 via /etc/hxcluster/scripts/mscripts/master_control_script.sh ...\n"), 1);
  EXPECT_EQ(lines_with("Validation for package pkg1 succeeded via "), 1);

  // A package of all nodes names none; its own time-out is used.
  mc.p->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_ALL_NODES);
  mc.p->pkg.run_script_timeout = htonl(2);
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/var/tmp/f", envp, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(r.execs.size(), 2u);
  EXPECT_TRUE(r.execs[1].names.empty());
  EXPECT_EQ(r.execs[1].timeout_s, 2);
}

TEST_F(McsRun, BarePrModeLineShowsNothingUnlessVerbose) {
  McsCluster mc;
  cf_set_pr_mode(mc.c, "pr_enabled");
  r.answers = {{1, 0, "PR_mode:ENABLED\n"}};
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/f", nullptr, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(lines_with("On node"), 0);
  EXPECT_EQ(lines_with("PR_mode"), 0);
  EXPECT_EQ(mc.attr("pkg_pr_mode"), "pr_enabled");
  log.clear();
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/f", nullptr, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(lines_with("On node node-1, validation of package pkg1 succeeded with:\n"), 1);
  EXPECT_EQ(lines_with("PR_mode:ENABLED\n"), 1);
  // Other text beside it is shown without the PR_mode line.
  log.clear();
  r.answers = {{1, 0, "WARNING: Filesystem - x\nPR_mode:DISABLED\n"}};
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/f", nullptr, 1, 0, 0, nullptr), 0);
  EXPECT_EQ(lines_with("succeeded with:"), 1);
  EXPECT_EQ(lines_with("WARNING: Filesystem - x\n"), 1);
  EXPECT_EQ(lines_with("PR_mode"), 0);
  EXPECT_EQ(mc.attr("pkg_pr_mode"), "pr_disabled");
}

TEST_F(McsRun, FailingNodeReportsCountsAndRecords) {
  McsCluster mc;
  ZOption z(1);
  r.answers = {{1, 0, "fine\n"},
               {2, 1, "ERROR: vg01 not found\nERROR: vg02 not found\nWARNING: Filesystem - w\n"
                      "ERROR: Failed to validate /etc/hxcluster/scripts/hm/volume_group.sh\n"},
               {3, 1, nullptr}};
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/f", nullptr, 1, 1, 0, nullptr), -1);
  EXPECT_EQ(lines_with("On node node-2, validation of package pkg1 failed with:\n"), 1);
  EXPECT_EQ(lines_with("On node node-3, validation of package pkg1 failed with:\n"), 1);
  // Verification mode shows a successful node only with warnings in it.
  EXPECT_EQ(lines_with("On node node-1"), 0);
  EXPECT_EQ(mc.p->error_count, 2);
  EXPECT_EQ(mc.p->warning_count, 1);
  EXPECT_EQ(records(mc.p, CF_PKG_ERRORS),
            (std::vector<Rec>{{2, 5, "node-2:ERROR: vg01 not found+"}, {2, 5, "node-2:ERROR: vg02 not found+"}}));
  EXPECT_EQ(records(mc.p, CF_PKG_WARNINGS), (std::vector<Rec>{{2, 6, "node-2:WARNING: Filesystem - w+"}}));
  EXPECT_EQ(lines_with("Validation status of package pkg1"), 1);
  EXPECT_EQ(lines_with("[FAILED]"), 1);
}

TEST_F(McsRun, FailFastWarningAndFailedExecution) {
  McsCluster mc;
  ZOption z(1);
  mc.p->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_NODE_FAIL_FAST);
  r.exec_rc = -1;
  EXPECT_EQ(run_master_control_script(mc.c, mc.p, "/f", nullptr, 0, 1, 0, nullptr), -1);
  EXPECT_EQ(lines_with("\"node_fail_fast_enabled\" paramater is set to \"yes\""), 1);
  EXPECT_EQ(records(mc.p, CF_PKG_WARNINGS).size(), 1u);
  EXPECT_EQ(records(mc.p, CF_PKG_WARNINGS)[0].type, 1);
  EXPECT_EQ(lines_with("ERROR: Failed to validate /etc/hxcluster/scripts/mscripts/master_control_script.sh.\n"), 1);
}

TEST_F(McsRun, EnvironmentFileGoesToEveryNodeWithAFreshName) {
  McsCluster mc({1, 2, 3}, {2, 3});
  char* a = create_upcc_env_file(mc.c, mc.p, "X=\"1\"\n", nullptr);
  char* b = create_upcc_env_file(mc.c, mc.p, "X=\"1\"\n", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_EQ(std::string(a).rfind("/var/tmp/master_control_script_env.pkg1.", 0), 0u) << a;
  ASSERT_EQ(r.writes.size(), 4u);
  EXPECT_EQ(r.writes[0], (std::pair<std::string, std::string>{"node-2", a}));
  EXPECT_EQ(r.writes[1], (std::pair<std::string, std::string>{"node-3", a}));
  EXPECT_EQ(r.written_text, "X=\"1\"\n");
  EXPECT_TRUE(r.execs.empty()) << "nothing removed after a good write";
  hm_free(a);
  hm_free(b);
  // A package of all nodes: every cluster node.
  r.writes.clear();
  mc.p->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_ALL_NODES);
  char* c = create_upcc_env_file(mc.c, mc.p, "", nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(r.writes.size(), 3u);
  hm_free(c);
}

TEST_F(McsRun, FailedWriteRemovesTheFileFromEveryNodeReached) {
  struct Case {
    const char* what;
    std::map<std::string, int> write_rc;
    uint32_t expired;  // node id marked expired, 0 none
    std::vector<std::string> removed_on;
    const char* message;
  };
  const Case cases[] = {
      {"the third node refuses the write", {{"node-3", -1}}, 0, {"node-1", "node-2", "node-3"},
       "ERROR: Failed to copy file /var/tmp/master_control_script_env.pkg1."},
      {"the second node cannot be opened", {{"node-2", CF_MCS_NO_HANDLE}}, 0, {"node-1"},
       "ERROR: Failed to open handle to node node-2\n"},
      {"the third node is unreachable", {}, 3, {"node-1", "node-2"}, "ERROR: Unable to communicate with node node-3\n"},
      {"the first node is unreachable", {}, 1, {}, "ERROR: Unable to communicate with node node-1\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    McsCluster mc;
    ZOption z(1);
    r = Recorder();
    r.write_rc = k.write_rc;
    if (k.expired != 0) mc.node(k.expired)->flags |= CF_NODE_EXPIRED;
    log.clear();
    EXPECT_EQ(create_upcc_env_file(mc.c, mc.p, "X=1\n", nullptr), nullptr);
    EXPECT_EQ(lines_with(k.message), 1);
    if (k.removed_on.empty()) {
      EXPECT_TRUE(r.execs.empty());
      continue;
    }
    ASSERT_EQ(r.execs.size(), 1u);
    EXPECT_EQ(r.execs[0].names, k.removed_on);
    ASSERT_EQ(r.execs[0].argv.size(), 2u);
    EXPECT_EQ(r.execs[0].argv[0], "/bin/rm");
    EXPECT_EQ(r.execs[0].argv[1], r.writes[0].second);
  }
}

struct McsRunAtOnce : McsRun {
  McsRunAtOnce() : McsRun(true) {}
};

// The file goes to every package node in one write; only when that fails,
// or a node is known to be unreachable, node by node, which names the
// node that fails. After a failed write to all, the file is removed with
// -f from every node it may have reached.
TEST_F(McsRunAtOnce, EnvironmentFileToAllNodesAtOnce) {
  struct Case {
    const char* what;
    int write_all_rc;
    std::map<std::string, int> write_rc;  // the writes node by node
    uint32_t expired;
    size_t write_alls;
    std::vector<std::string> written_one_by_one;
    bool created;
    std::vector<std::string> removal;  // argv without the path
    std::vector<std::string> removed_on;
    const char* message;
  };
  const Case cases[] = {
      {"every node written at once", 0, {}, 0, 1, {}, true, {}, {}, nullptr},
      {"the write to all fails, one by one succeeds", -1, {}, 0, 1, {"node-3", "node-1", "node-2"}, true, {}, {},
       nullptr},
      {"the first node refuses the write", -1, {{"node-3", -1}}, 0, 1, {"node-3"}, false, {"/bin/rm", "-f"},
       {"node-3", "node-1", "node-2"}, "ERROR: Failed to copy file /var/tmp/master_control_script_env.pkg1."},
      {"the second node cannot be opened", CF_MCS_NO_HANDLE, {{"node-1", CF_MCS_NO_HANDLE}}, 0, 1, {"node-3", "node-1"},
       false, {"/bin/rm", "-f"}, {"node-3", "node-2"}, "ERROR: Failed to open handle to node node-1\n"},
      {"a node is known to be unreachable", 0, {}, 1, 0, {"node-3"}, false, {"/bin/rm"}, {"node-3"},
       "ERROR: Unable to communicate with node node-1\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    McsCluster mc({1, 2, 3}, {3, 1, 2});
    r = Recorder();
    r.write_all_rc = k.write_all_rc;
    r.write_rc = k.write_rc;
    if (k.expired != 0) mc.node(k.expired)->flags |= CF_NODE_EXPIRED;
    log.clear();
    char* file = create_upcc_env_file(mc.c, mc.p, "X=1\n", nullptr);
    EXPECT_EQ(file != nullptr, k.created);
    EXPECT_EQ(r.written_text, "X=1\n");
    ASSERT_EQ(r.write_alls.size(), k.write_alls);
    if (k.write_alls != 0) {
      EXPECT_EQ(r.write_alls[0], (std::vector<std::string>{"node-3", "node-1", "node-2"}));
    }
    std::vector<std::string> one_by_one;
    for (const auto& w : r.writes)
      if (k.write_all_rc != 0 || k.write_alls == 0) one_by_one.push_back(w.first);
    EXPECT_EQ(one_by_one, k.written_one_by_one);
    if (k.message != nullptr) {
      EXPECT_EQ(lines_with(k.message), 1);
    }
    if (k.removed_on.empty()) {
      EXPECT_TRUE(r.execs.empty());
    } else {
      ASSERT_EQ(r.execs.size(), 1u);
      EXPECT_EQ(r.execs[0].names, k.removed_on);
      std::vector<std::string> argv = r.execs[0].argv;
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(argv.back().rfind("/var/tmp/master_control_script_env.pkg1.", 0), 0u) << argv.back();
      argv.pop_back();
      EXPECT_EQ(argv, k.removal);
    }
    hm_free(file);
  }
}

// Many files at once: one removal per set of package nodes, at most
// CF_ENV_FILES_RM_MAX files in one; a package of all nodes names none.
TEST_F(McsRun, ManyFilesRemovedTogether) {
  McsCluster mc({1, 2, 3}, {2, 3});
  pkg* all = cf_append<pkg>(mc.c->pkgs);
  all->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_ALL_NODES);
  std::vector<std::string> paths;
  std::vector<pkg*> pkgs;
  for (int i = 0; i < CF_ENV_FILES_RM_MAX + 2; i++) {
    paths.push_back("/var/tmp/f" + std::to_string(i));
    pkgs.push_back(i == 1 ? all : mc.p);
  }
  std::vector<const char*> files;
  for (const std::string& f : paths) files.push_back(f.c_str());
  EXPECT_EQ(delete_upcc_env_files(mc.c, pkgs.data(), files.data(), int(files.size()), nullptr), 0);
  ASSERT_EQ(r.execs.size(), 3u);
  std::vector<std::string> first = {"/bin/rm", "/var/tmp/f0"};
  for (int i = 2; i < CF_ENV_FILES_RM_MAX + 1; i++) first.push_back(paths[size_t(i)]);
  EXPECT_EQ(r.execs[0].argv, first);
  EXPECT_EQ(r.execs[0].names, (std::vector<std::string>{"node-2", "node-3"}));
  EXPECT_EQ(r.execs[1].argv, (std::vector<std::string>{"/bin/rm", "/var/tmp/f1"}));
  EXPECT_TRUE(r.execs[1].names.empty());
  EXPECT_EQ(r.execs[2].argv, (std::vector<std::string>{"/bin/rm", paths.back()}));
  EXPECT_EQ(r.execs[2].names, (std::vector<std::string>{"node-2", "node-3"}));
  EXPECT_EQ(lines_with("Successfully removed /var/tmp/f"), CF_ENV_FILES_RM_MAX + 2);
  EXPECT_EQ(lines_with("removing /var/tmp/f0 from node-2.\n"), 1);
}

TEST_F(McsRun, RemovalSelectsNodesByMask) {
  McsCluster mc({1, 2, 3}, {1, 2, 3});
  int i = 0;
  for (cf_p_node* pn : cf_each<cf_p_node>(mc.p->nodes)) pn->flags = (i++ == 1) ? uint32_t(CF_P_NODE_AVAILABLE) : 0u;
  EXPECT_EQ(delete_upcc_env_file(mc.c, mc.p, "/var/tmp/f", CF_P_NODE_AVAILABLE, nullptr), 0);
  EXPECT_EQ(delete_upcc_env_file(mc.c, mc.p, "/var/tmp/f", 0, nullptr), 0);
  mc.p->pkg.flags = htonl(BCONFIG_PKG_ALL_NODES);
  EXPECT_EQ(delete_upcc_env_file(mc.c, mc.p, "/var/tmp/f", CF_P_NODE_AVAILABLE, nullptr), 0);
  ASSERT_EQ(r.execs.size(), 3u);
  EXPECT_EQ(r.execs[0].names, (std::vector<std::string>{"node-2"}));
  EXPECT_EQ(r.execs[1].names, (std::vector<std::string>{"node-1", "node-2", "node-3"}));
  EXPECT_TRUE(r.execs[2].names.empty());
  EXPECT_EQ(lines_with("Successfully removed /var/tmp/f.\n"), 3);
}

TEST(McsLeastNode, LowestIdAmongThePackageNodes) {
  McsCluster mc({4, 2, 7, 3}, {7, 3, 4});
  char* out = nullptr;
  char* name = cf_pkg_get_nodename_of_least_nodeid(mc.c, mc.p, &out, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(out, name);
  EXPECT_STREQ(name, "node-3");
  hm_free(name);
  mc.p->pkg.flags = htonl(BCONFIG_PKG_ALL_NODES);
  name = cf_pkg_get_nodename_of_least_nodeid(mc.c, mc.p, nullptr, nullptr);
  EXPECT_STREQ(name, "node-2");
  hm_free(name);
}

}  // namespace
