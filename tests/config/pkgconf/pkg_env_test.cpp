// The control-script environment: the modular text (golden, and sourced by
// bash), the service-command reordering, and the legacy keyword lines.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

std::string take(char* s) {
  std::string out = s != nullptr ? s : "";
  hm_free(s);
  return out;
}

yo* str(const char* s) { return yo_string_create(s); }

yo* list(std::initializer_list<const char*> items) {
  yo* l = yo_list_create();
  for (const char* s : items) yo_list_append(l, str(s));
  return l;
}

// A map of string entries, in the order given.
yo* row(std::initializer_list<std::pair<const char*, const char*>> entries) {
  yo* m = yo_map_create();
  for (auto& e : entries) yo_map_set(m, e.first, str(e.second));
  return m;
}

struct Maps {
  yo* attrs = yo_map_create();
  yo* prefixes = yo_map_create();
  ~Maps() {
    yo_delete(&attrs);
    yo_delete(&prefixes);
  }
  void prefix(const char* name, const char* p) { yo_map_set(prefixes, name, str(p)); }
  std::string text(uint32_t pkg_id = 0, cl* c = nullptr) {
    return take(cf_package_config_to_shell_env(attrs, prefixes, pkg_id, c, nullptr));
  }
};

struct BashRun {
  int status = -1;
  std::string out;
};

// bash -c script in dir; standard output gathered.
BashRun run_bash(const std::string& dir, const std::string& script) {
  BashRun r;
  std::string out_file = dir + "/.out";
  std::string cmd = "cd '" + dir + "' && /bin/bash -c '" + script + "' > '" + out_file + "' 2>&1";
  int rc = system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = hmtest::slurp(out_file);
  return r;
}

std::string upper(const char* s) {
  std::string out;
  for (; *s != '\0'; s++) out += char(toupper(static_cast<unsigned char>(*s)));
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The package and service maps of a typical modular package.
void fill_package(Maps& m) {
  yo_map_set(m.attrs, "package_name", str("pkg1"));
  m.prefix("package_name", "HM_");
  yo_map_set(m.attrs, "run_script_timeout", str("no_timeout"));
  yo_map_set(m.attrs, "\"mymod/sub/opt\"", str("'single quoted'"));
  m.prefix("\"mymod/sub/opt\"", "MY_");
  yo_map_set(m.attrs, "descr", str("say \"hi\""));
  yo_map_set(m.attrs, "node_name", list({"node-1", "node-2"}));
  m.prefix("node_name", "HM_");
  yo_map_set(m.attrs, "vg", list({"vg01"}));
  yo* svcs = yo_map_set(m.attrs, "service_name", yo_list_create());
  yo_list_append(svcs, row({{"service_name", "svc0"}, {"service_cmd", "$APP_HOME/bin/start"}}));
  yo_list_append(svcs, row({{"service_name", "svc1"}, {"service_cmd", "${APP_HOME}/bin/run"}}));
  yo_list_append(svcs, row({{"service_name", "svc2"}, {"module_scripts", "hm/service.sh"}}));
  yo* with_sub = row({{"service_name", "A"}});
  yo_map_set(with_sub, "x", list({"p", "q"}));
  yo_list_append(svcs, with_sub);
  yo_list_append(svcs, row({{"service_name", "B"}}));
  m.prefix("service_name", "HM_");
  m.prefix("service_cmd", "HM_");
  yo_map_set(m.attrs, "app_home", str("/opt/app"));
}

// Nodes node-1 (id 1) and node-2 (id 2); package 7 whose service svc0 runs
// as process 4321 on node-1 and has no process on node-2; a service entry
// for a node the cluster does not have is passed over.
struct PidCluster {
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  PidCluster() {
    const char* names[] = {"node-1", "node-2"};
    for (uint32_t i = 0; i < 2; i++) {
      cf_node* n = cf_append<cf_node>(c->nodes);
      n->node.node_id = htonl(i + 1);
      snprintf(n->node.node_name, sizeof n->node.node_name, "%s", names[i]);
    }
    pkg* p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(7);
    snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg1");
    cf_p_service* s = cf_append<cf_p_service>(p->services);
    snprintf(s->service.service_name, sizeof s->service.service_name, "svc0");
    uint32_t ids[] = {1, 2, 9};
    uint32_t pids[] = {4321, 0, 55};
    for (int i = 0; i < 3; i++) {
      cf_noded* d = cf_append<cf_noded>(s->nodeds);
      d->node_id = ids[i];
      d->word3 = pids[i];
    }
  }
  ~PidCluster() { cf_destroy_cluster(&c); }
};

TEST(PkgEnv, ModularTextGolden) {
  Maps m;
  fill_package(m);
  PidCluster pc;
  const char* expected =
      "HM_PACKAGE_NAME=\"pkg1\"\n"
      "RUN_SCRIPT_TIMEOUT=\"no_timeout\"\n"
      "MY_OPT='single quoted'\n"
      "DESCR=\"say \\\"hi\\\"\"\n"
      "HM_NODE_NAME[0]=\"node-1\"\n"
      "HM_NODE_NAME[1]=\"node-2\"\n"
      "VG[0]=\"vg01\"\n"
      "HM_SERVICE_NAME[0]=\"svc0\"\n"
      "APP_HOME=\"/opt/app\"\n"
      "HM_SERVICE_CMD[0]=\"$APP_HOME/bin/start\"\n"
      "HM_NODE_1_PID[0]=\"4321\"\n"
      "HM_NODE_2_PID[0]=\"\"\n"
      "HM_SERVICE_NAME[1]=\"svc1\"\n"
      "HM_SERVICE_CMD[1]=\"${APP_HOME}/bin/run\"\n"
      "HM_SERVICE_NAME[2]=\"svc2\"\n"
      "HM_SERVICE_NAME[3]=\"A\"\n"
      "X[3]=\"p\"\n"
      "HM_SERVICE_NAME[4]=\"A\"\n"
      "X[4]=\"q\"\n"
      "HM_SERVICE_NAME[5]=\"B\"\n";
  EXPECT_EQ(m.text(7, pc.c), expected);
  // Without a cluster (or with package id 0) no process-id lines.
  std::string plain = m.text();
  EXPECT_EQ(plain.find("_PID"), std::string::npos);
  EXPECT_EQ(m.text(0, pc.c), plain);
}

TEST(PkgEnv, EmptyOrMissingMapGivesEmptyText) {
  Maps m;
  EXPECT_EQ(m.text(), "");
  EXPECT_EQ(take(cf_package_config_to_shell_env(nullptr, nullptr, 0, nullptr, nullptr)), "");
}

TEST(PkgEnv, RowsOfMapsWithSubLists) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<const char*, std::vector<const char*>>>> maps;
    const char* expected;
  };
  // Each map entry: a key with one value (a text) or several (a sub-list).
  const Case cases[] = {
      {"only the first map has a sub-list",
       {{{"fs", {"a"}}, {"opt", {"o1", "o2"}}}, {{"fs", {"b"}}}, {{"fs", {"c"}}}},
       "FS[0]=\"a\"\nOPT[0]=\"o1\"\nFS[1]=\"a\"\nOPT[1]=\"o2\"\nFS[2]=\"b\"\nFS[3]=\"c\"\n"},
      {"a text behind a sub-list stays on the last row",
       {{{"fs", {"a"}}, {"opt", {"o1", "o2"}}, {"type", {"ext4"}}}, {{"fs", {"b"}}}},
       "FS[0]=\"a\"\nOPT[0]=\"o1\"\nFS[1]=\"a\"\nOPT[1]=\"o2\"\nTYPE[1]=\"ext4\"\nFS[2]=\"b\"\n"},
      {"sub-lists in two maps",
       {{{"fs", {"a"}}, {"opt", {"o1", "o2", "o3"}}}, {{"fs", {"b"}}, {"opt", {"p1", "p2"}}}},
       "FS[0]=\"a\"\nOPT[0]=\"o1\"\nFS[1]=\"a\"\nOPT[1]=\"o2\"\nFS[2]=\"a\"\nOPT[2]=\"o3\"\n"
       "FS[3]=\"b\"\nOPT[3]=\"p1\"\nFS[4]=\"b\"\nOPT[4]=\"p2\"\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Maps m;
    yo* l = yo_map_set(m.attrs, "fs", yo_list_create());
    for (auto& entries : k.maps) {
      yo* map = yo_map_create();
      for (auto& [key, values] : entries) {
        if (values.size() == 1 && strcmp(key, "opt") != 0) {
          yo_map_set(map, key, str(values[0]));
        } else {
          yo* sub = yo_map_set(map, key, yo_list_create());
          for (const char* v : values) yo_list_append(sub, str(v));
        }
      }
      yo_list_append(l, map);
    }
    EXPECT_EQ(m.text(), k.expected);
  }
}

TEST(PkgEnv, ServiceCommandFindsItsVariableDefinedFirst) {
  struct Case {
    const char* what;
    const char* cmd;
    bool define_before;  // app_home in front of the service command
    bool define_after;   // app_home at the end
    const char* expected;
  };
  const Case cases[] = {
      {"$NAME defined behind", "$APP_HOME/bin/start", false, true,
       "APP_HOME=\"/opt\"\nHM_SERVICE_CMD[0]=\"$APP_HOME/bin/start\"\nHM_SERVICE_NAME[0]=\"s\"\n"
       "OTHER=\"o\"\n"},
      {"${NAME} defined behind", "${APP_HOME}/bin/start", false, true,
       "APP_HOME=\"/opt\"\nHM_SERVICE_CMD[0]=\"${APP_HOME}/bin/start\"\nHM_SERVICE_NAME[0]=\"s\"\n"
       "OTHER=\"o\"\n"},
      {"defined in front already", "$APP_HOME/bin/start", true, false,
       "APP_HOME=\"/opt\"\nHM_SERVICE_CMD[0]=\"$APP_HOME/bin/start\"\nHM_SERVICE_NAME[0]=\"s\"\n"
       "OTHER=\"o\"\n"},
      {"never defined", "$NOWHERE/bin/start", false, false,
       "HM_SERVICE_CMD[0]=\"$NOWHERE/bin/start\"\nHM_SERVICE_NAME[0]=\"s\"\nOTHER=\"o\"\n"},
      {"a name that only ends another name is no definition", "$HOME/x", false, true,
       "HM_SERVICE_CMD[0]=\"$HOME/x\"\nHM_SERVICE_NAME[0]=\"s\"\nOTHER=\"o\"\nAPP_HOME=\"/opt\"\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Maps m;
    if (k.define_before) yo_map_set(m.attrs, "app_home", str("/opt"));
    yo_map_set(m.attrs, "service_cmd", list({k.cmd}));
    m.prefix("service_cmd", "HM_");
    yo_map_set(m.attrs, "service_name", list({"s"}));
    m.prefix("service_name", "HM_");
    yo_map_set(m.attrs, "other", str("o"));
    if (k.define_after) yo_map_set(m.attrs, "app_home", str("/opt"));
    EXPECT_EQ(m.text(), k.expected);
  }
}

// Values that must come back from sourcing exactly as written, and the
// references that must still expand.
TEST(PkgEnv, SourcedByBashValuesComeBackAsWrittenAndRunNothing) {
  hmtest::ScratchRun dir("hm_pkgenv_");
  ASSERT_TRUE(dir.ok());
  const std::vector<std::pair<const char*, const char*>> literal = {
      {"v_dquote", "say \"hi\""},
      {"v_backquote", "`touch m`"},
      {"v_subst", "$(touch m)"},
      {"v_backslash", "a\\b\\"},
      {"v_default", "${x:-$(touch m)}"},
      {"v_arith", "$((1+2))"},
      {"v_arith_name", "${APP_HOME:n}"},
      {"v_dquoted_word", "\"$(touch m)\""},
      {"v_open_quote", "'unclosed"},
      {"v_two_words", "'a' 'b'"},
      {"v_dquote_tail", "\"a\"b"},
      {"v_dollar_end", "cost $"},
      {"v_newline", "line1\nline2"},
      {"v_percent", "100%s"},
  };
  Maps m;
  yo_map_set(m.attrs, "n", str("a[$(touch m)]"));
  yo_map_set(m.attrs, "app_home", str("/opt/app"));
  for (auto& [name, value] : literal) yo_map_set(m.attrs, name, str(value));
  yo_map_set(m.attrs, "v_ref", str("$APP_HOME/bin and ${APP_HOME}"));
  yo_map_set(m.attrs, "v_squoted", str("'$APP_HOME `x`'"));
  yo_map_set(m.attrs, "v_dq_plain", str("\"plain $APP_HOME\""));
  yo_map_set(m.attrs, "vg", list({"vg01", "vg 02"}));
  yo* svcs = yo_map_set(m.attrs, "service_name", yo_list_create());
  yo* a = row({{"service_name", "A"}});
  yo_map_set(a, "x", list({"p", "q"}));
  yo_list_append(svcs, a);
  std::string env = m.text();
  write_file(dir.path("pkg.env"), env);

  BashRun syntax = run_bash(dir.dir(), "bash -n ./pkg.env");
  EXPECT_EQ(syntax.status, 0) << syntax.out;

  std::string script = "set -u; . ./pkg.env || exit 9; ";
  for (auto& [name, value] : literal) script += "printf \"%s\\0\" \"$" + upper(name) + "\"; ";
  script +=
      "printf \"%s\\0\" \"$V_REF\" \"$V_SQUOTED\" \"$V_DQ_PLAIN\" \"${VG[0]}\" \"${VG[1]}\" \"${#VG[@]}\" "
      "\"${SERVICE_NAME[0]}\" \"${X[0]}\" \"${SERVICE_NAME[1]}\" \"${X[1]}\"";
  BashRun r = run_bash(dir.dir(), script);
  ASSERT_EQ(r.status, 0) << r.out << "\n" << env;
  std::vector<std::string> got;
  for (size_t at = 0; at < r.out.size();) {
    size_t z = r.out.find('\0', at);
    if (z == std::string::npos) break;
    got.push_back(r.out.substr(at, z - at));
    at = z + 1;
  }
  std::vector<std::string> want;
  for (auto& [name, value] : literal) want.push_back(value);
  for (const char* s : {"/opt/app/bin and /opt/app", "$APP_HOME `x`", "plain /opt/app", "vg01", "vg 02", "2",
                        "A", "p", "A", "q"})
    want.push_back(s);
  EXPECT_EQ(got, want) << env;
  struct stat st;
  EXPECT_NE(stat(dir.path("m").c_str(), &st), 0) << "sourcing ran a command";
}

TEST(PkgEnv, NamesThatAreNoShellIdentifierAreLeftOut) {
  Maps m;
  yo_map_set(m.attrs, "bad$(touch m)", str("x"));
  yo_map_set(m.attrs, "good", str("y"));
  m.prefix("good", "A B");
  yo_map_set(m.attrs, "fine", str("z"));
  hmtest::LogCapture log;
  EXPECT_EQ(take(cf_package_config_to_shell_env(m.attrs, m.prefixes, 0, nullptr, nullptr)), "FINE=\"z\"\n");
  EXPECT_EQ(log.count("gives no shell variable name"), 2);
}

// ---- Legacy package environment -------------------------------------------------

TEST(PkgEnvLegacy, ConversionIndexesChains) {
  const char* legacy =
      "CFS_MOUNT_POINT /m1\nCFS_VOLUME v1\nCFS_MOUNT_OPTIONS rw\nCFS_PRIMARY_POLICY p\n"
      "CFS_MOUNT_POINT /m2\nCFS_VOLUME v2\nCFS_MOUNT_OPTIONS \"ro\"\nCFS_PRIMARY_POLICY q\n"
      "cvm_disk_group dg1\nCVM_ACTIVATION_MODE sw\n";
  EXPECT_EQ(take(cf_package_env_to_shell_env(legacy, "node-1")),
            "CFS_MOUNT_POINT[0]=\"/m1\"\nCFS_VOLUME[0]=\"v1\"\nCFS_MOUNT_OPTIONS[0]=\"rw\"\n"
            "CFS_PRIMARY_POLICY[0]=\"p\"\nCFS_MOUNT_POINT[1]=\"/m2\"\nCFS_VOLUME[1]=\"v2\"\n"
            "CFS_MOUNT_OPTIONS[1]=\"ro\"\nCFS_PRIMARY_POLICY[1]=\"q\"\ncvm_disk_group[0]=\"dg1\"\n"
            "CVM_ACTIVATION_MODE[0]=\"sw\"\n");
  // Counters start again with every conversion; an empty keyword or value
  // ends it.
  EXPECT_EQ(take(cf_package_env_to_shell_env("CVM_DISK_GROUP d\n\nCVM_DISK_GROUP e\n", nullptr)),
            "CVM_DISK_GROUP[0]=\"d\"\n");
  EXPECT_EQ(take(cf_package_env_to_shell_env("CVM_DISK_GROUP $(touch m)\n", nullptr)),
            "CVM_DISK_GROUP[0]=\"\\$(touch m)\"\n");
}

struct LegacyCheck : ::testing::Test {
  cl_var_buf buf{};
  pkg* p = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  hmtest::LogCapture log;
  LegacyCheck() { cf_reset_package_env_check(); }
  ~LegacyCheck() override {
    cl_free_var_buf(&buf);
    cl_free_var_buf(&p->env);
    hm_free(p);
  }
  int add(const char* keyword, const char* value, int line) {
    return cf_private_add_package_env(nullptr, p, &buf, keyword, value, line, nullptr);
  }
  std::string text() const {
    const char* s = cl_get_var_buf_str(&buf);
    return s != nullptr ? s : "";
  }
};

TEST_F(LegacyCheck, LinesAreRefusedWithTheirReason) {
  struct Line {
    const char* keyword;
    const char* value;
    int rc;
    const char* message;  // nullptr: accepted
  };
  const std::string long_key(41, 'K');
  const std::string long_value(4097, 'v');
  struct Case {
    const char* what;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"a complete chain",
       {{"CFS_MOUNT_POINT", "/m", 0, nullptr},
        {"cfs_volume", "v", 0, nullptr},
        {"CFS_MOUNT_OPTIONS", "rw", 0, nullptr},
        {"CFS_PRIMARY_POLICY", "x", 0, nullptr}}},
      {"a required keyword skipped",
       {{"CFS_MOUNT_POINT", "/m", 0, nullptr},
        {"CFS_MOUNT_OPTIONS", "rw", -1,
         "Out of the order keyword (CFS_MOUNT_OPTIONS) on line 2!\nMissing required keyword (CFS_VOLUME) for "
         "previously defined keyword (CFS_MOUNT_POINT)!\n"}}},
      {"a child without its parent",
       {{"CFS_VOLUME", "v", -1,
         "Out of the order keyword (CFS_VOLUME) on line 1!\nNo prior definition of its parent keyword "
         "(CFS_MOUNT_POINT) found!\n"}}},
      {"a keyword too long", {{long_key.c_str(), "v", -1, "is too long on line 1\n"}}},
      {"a value too long", {{"CVM_DISK_GROUP", long_value.c_str(), -1, "is too long on line 1\n"}}},
      {"an unknown keyword", {{"VG", "vg01", -1, "Unknown keyword (VG) on line 1\n"}}},
      {"a node-specific form",
       {{"CVM_DISK_GROUP@node-1", "dg", -1,
         "CVM_DISK_GROUP cannot have node specific values (like CVM_DISK_GROUP@node-1) on line 1.\n"}}},
      {"a refused line changes nothing remembered",
       {{"CVM_DISK_GROUP", "dg", 0, nullptr},
        {"CVM_DISK_GROUP", "dg2", -1, "Missing required keyword (CVM_ACTIVATION_MODE)"},
        {"CVM_ACTIVATION_MODE", "sw", 0, nullptr}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cl_free_var_buf(&buf);
    std::string accepted;
    int n = 0;
    for (const Line& l : k.lines) {
      n++;
      log.clear();
      EXPECT_EQ(add(l.keyword, l.value, n), l.rc) << l.keyword;
      if (l.message == nullptr) {
        accepted += std::string(l.keyword) + " " + l.value + "\n";
        EXPECT_EQ(log.lines().size(), 0u);
      } else {
        EXPECT_EQ(log.count(l.message), 1) << l.keyword;
      }
      EXPECT_EQ(text(), accepted);
    }
  }
}

TEST_F(LegacyCheck, NextPackageStartsAfresh) {
  // Within a package the owed keyword is remembered ...
  ASSERT_EQ(add("CFS_MOUNT_POINT", "/m", 1), 0);
  EXPECT_EQ(add("CVM_DISK_GROUP", "dg", 2), -1);
  // ... but the next package's first line is judged on its own.
  pkg* next = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  cl_var_buf other{};
  EXPECT_EQ(cf_private_add_package_env(nullptr, next, &other, "CVM_DISK_GROUP", "dg", 1, nullptr), 0);
  EXPECT_EQ(cf_private_add_package_env(nullptr, next, &other, "CVM_ACTIVATION_MODE", "sw", 2, nullptr), 0);
  cl_free_var_buf(&other);
  hm_free(next);
  // The same record read again into an emptied buffer starts afresh too.
  cl_free_var_buf(&buf);
  ASSERT_EQ(add("CFS_MOUNT_POINT", "/m", 1), 0);
  cl_free_var_buf(&buf);
  EXPECT_EQ(add("CVM_DISK_GROUP", "dg", 1), 0);
  EXPECT_EQ(text(), "CVM_DISK_GROUP dg\n");
}

TEST_F(LegacyCheck, FinalCheckWantsTheRequiredFollower) {
  struct Case {
    const char* env;
    int rc;
  };
  const Case cases[] = {
      {"", 0},
      {"CVM_DISK_GROUP dg\n", -1},
      {"CVM_DISK_GROUP dg\nCVM_ACTIVATION_MODE sw\n", 0},
      {"CFS_MOUNT_POINT /m\nCFS_VOLUME v\nCFS_MOUNT_OPTIONS rw\nCFS_PRIMARY_POLICY x\n", 0},
      {"SNAPSHOT_MOUNT_POINT /s\nSNAPSHOT_NAME n\nSNAPSHOT_CFS_MOUNT_POINT /c\nSNAPSHOT_MOUNT_OPTIONS o\n", 0},
      {"CKPT_MOUNT_POINT /s\nCKPT_NAME n\n", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.env);
    cl_free_var_buf(&p->env);
    if (*k.env != '\0') {
      ASSERT_EQ(cl_init_var_buf(&p->env, k.env), 0);
    }
    log.clear();
    EXPECT_EQ(cf_private_validate_package_env(nullptr, p, nullptr, nullptr), k.rc);
    EXPECT_EQ(log.lines().size(), k.rc == 0 ? 0u : 1u);
  }
  cl_free_var_buf(&p->env);
  ASSERT_EQ(cl_init_var_buf(&p->env, "CVM_DISK_GROUP dg\n"), 0);
  log.clear();
  cf_private_validate_package_env(nullptr, p, nullptr, nullptr);
  EXPECT_EQ(log.count("Missing required keyword (CVM_ACTIVATION_MODE) for previously defined keyword (CVM_DISK_GROUP)!\n"),
            1);
}

}  // namespace
