// Package verification against three harness nodes running the real
// configuration daemon (hxcfgd -d): control scripts looked up on each node,
// the reserved system multi-node packages with the software inventory
// /usr/sbin/pkgenum and the volume manager's level program, the nodes'
// machine identities read through /usr/sbin/dmidecode, and the vCenter/ESX
// validation by each node's daemon with $HMSBIN/hxguestcheck.  The platform
// programs are scripts of the test, bound over their paths in each node's
// mount namespace; each reads what to answer from a file of the test
// directory named after the node.  The verification runs in a client
// process on node 0 on a record the test builds (ids 1-3 for nodes 0-2).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_cdb_builder.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/log_capture.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::TestCluster;

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Three nodes with the real daemon and a test directory on node 0's tree.
class PkgVerifyNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    c.set_named_search_seconds(); // a node that does not answer costs each search 4 s
    dir = c.node_dir(0) + "/pv";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  void start() {
    for (int i = 0; i < 3; i++) hmtest::start_member_cfgd(c, i, {0, 1, 2});
  }
  // The record of the three nodes, reachable.
  cl* record() {
    cl* r = fx::new_cluster(7, "c1");
    r->cluster.max_configured_packages = htonl(300);
    r->cluster_config = yo_map_create();
    yo_set_string(r->cluster_config, "hostname_address_family", "IPV4");
    yo_set_string(r->cluster_config, "member_timeout", "14");
    yo* members = yo_map_set(r->cluster_config, "members", yo_list_create());
    for (int i = 0; i < 3; i++) {
      cf_node* n = fx::add_node(r, uint32_t(i + 1), c.hostname(i).c_str());
      snprintf(n->os_release, sizeof n->os_release, "Linux");
      yo* m = yo_map_create();
      yo_set_string(m, "name", c.hostname(i).c_str());
      yo_set_string(m, "id", std::to_string(i + 1).c_str());
      yo_list_append(members, m);
    }
    return r;
  }
  // fn on node 0 with a record, the log and standard error captured: its
  // text, then "log:" and "stderr:" lines.
  std::string client(const std::function<std::string(cl*)>& fn) {
    return hmtest::run_command_client(c, 0, "pkg_verify_test", 0, [&] {
      cl* r = record();
      hmtest::LogCapture log;
      testing::internal::CaptureStderr();
      std::string out = fn(r);
      std::string err = testing::internal::GetCapturedStderr();
      for (const hmtest::LoggedLine& l : log.lines()) out += "log:" + l.text + "\n";
      out += "stderr:" + err + "\n";
      fx::free_cluster(r);
      return out;
    });
  }

  TestCluster c{3};
  std::string dir;
};

TEST_F(PkgVerifyNodes, ControlScriptsOnEveryNode) {
  start();
  const std::string script = "/etc/hxpkgtest/run.sh";
  auto place = [&](int node, const char* mode) {
    return c.run(node, {"sh", "-c", std::string("rm -f ") + script + "; mkdir -p /etc/hxpkgtest && printf '#!/bin/sh\\n' > " +
                                        script + " && chmod " + mode + " " + script})
        .status;
  };
  auto verify = [&] {
    return client([&](cl* r) {
      for (cf_node* n : cf_each<cf_node>(r->nodes)) n->flags &= ~CF_NODE_EXPIRED;
      pkg* p = fx::add_pkg(r, 1, "P", 0);
      for (uint32_t id = 1; id <= 3; id++) fx::add_pkg_node(p, id, id);
      snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "%s", script.c_str());
      snprintf(p->pkg.halt_script, sizeof p->pkg.halt_script, "%s", script.c_str());
      return "rc=" + std::to_string(verify_scripts(r, nullptr, p, nullptr, nullptr)) + "\n";
    });
  };
  for (int i = 0; i < 3; i++) ASSERT_EQ(place(i, "0755"), 0);
  std::string out = verify();
  EXPECT_NE(out.find("rc=0\n"), std::string::npos) << out;
  // Missing on node 2 (the second node).
  ASSERT_EQ(c.run(1, {"rm", "-f", script}).status, 0);
  out = verify();
  EXPECT_NE(out.find("rc=-1\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::count_of(out, "ERROR: Run script " + script + " for package P\ndoes not exist on node " +
                                      c.hostname(1) + ".\n"),
            1u)
      << out;
  EXPECT_EQ(hmtest::count_of(out, "for package P\ndoes not exist"), 1u) << out;
  // There without the execute bit.
  ASSERT_EQ(place(1, "0644"), 0);
  out = verify();
  EXPECT_NE(out.find("rc=-1\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::count_of(out, "ERROR: Run script " + script + " for package P\ndoes not have execute access on node " +
                                      c.hostname(1) + ".\n"),
            1u)
      << out;
}

TEST_F(PkgVerifyNodes, ReservedSystemMultiNodePackages) {
  // The inventory answers from <dir>/pkgenum.<host> (exit status, 0 when
  // absent) and logs each run; the level program from <dir>/cvm.<host>.
  write_script(dir + "/pkgenum", "h=$(hostname)\necho \"$h $*\" >> " + dir + "/pkgenum.log\nexit $(cat " + dir +
                                     "/pkgenum.$h 2>/dev/null || echo 0)\n");
  write_script(dir + "/hxcvmlevel", "exit $(cat " + dir + "/cvm.$(hostname) 2>/dev/null || echo 0)\n");
  for (int i = 0; i < 3; i++) {
    c.bind_file(i, CF_SMNP_INVENTORY, dir + "/pkgenum");
    c.bind_file(i, "/etc/hxcluster/cfs/hxcvmlevel", dir + "/hxcvmlevel");
  }
  start();
  struct Out {
    std::string text;
    bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
  };
  // verify_system_multinode of a package (cfg) with the record edited.
  auto smnp = [&](const char* name, uint32_t cfg, const std::function<void(cl*)>& edit = nullptr) {
    return Out{client([&](cl* r) {
      if (edit) edit(r);
      pkg* p = fx::add_pkg(r, 1, name, cfg);
      errno = 0;
      int rc = verify_system_multinode(r, p, 0, nullptr);
      int e = errno;
      return "rc=" + std::to_string(rc) + " errno=" + std::to_string(e) + "\n";
    })};
  };
  const uint32_t SMNP = BCONFIG_PKG_SYSTEM_MULTI_NODE;

  Out o = smnp("VxVM-CVM-pkg", 0);
  EXPECT_TRUE(o.has("rc=-1 errno=22\n")) << o.text;
  EXPECT_TRUE(o.has("Package name VxVM-CVM-pkg is reserved for system multi-node packages.\n")) << o.text;
  o = smnp("other-smnp", SMNP);
  EXPECT_TRUE(o.has("rc=0 errno=0\n")) << o.text;
  EXPECT_TRUE(o.has("WARNING: Invalid system multi-node package name: other-smnp\n")) << o.text;

  // The inventory exits 1 on node 2, a Linux node: not supported there.
  put(dir + "/pkgenum.log", "");
  put(dir + "/pkgenum." + c.hostname(1), "1\n");
  o = smnp("VxVM-CVM-pkg", SMNP);
  EXPECT_TRUE(o.has("rc=-1 errno=" + std::to_string(EOPNOTSUPP) + "\n")) << o.text;
  EXPECT_TRUE(o.has(" not supported on OS Linux on node, " + c.hostname(1) + ".\n")) << o.text;
  EXPECT_EQ(hmtest::count_of(o.text, "not supported on OS"), 1u) << o.text;
  std::string runs = hmtest::slurp(dir + "/pkgenum.log");
  for (int i = 0; i < 3; i++) EXPECT_EQ(hmtest::count_of(runs, c.hostname(i) + " "), 1u) << runs;
  unlink((dir + "/pkgenum." + c.hostname(1)).c_str());

  // Member timeout of the file-system package: 8 s passes that rule, 7.9 s
  // does not (the package still fails: one heartbeat subnet, no standby).
  for (const char* mt : {"8", "7.9", "-3", "x"}) {
    SCOPED_TRACE(mt);
    o = smnp("HM-CFS-pkg", SMNP, [&](cl* r) { yo_set_string(r->cluster_config, "member_timeout", mt); });
    EXPECT_TRUE(o.has("rc=-1 errno=22\n")) << o.text;
    EXPECT_TRUE(o.has("is not supported without\nat least one of the following")) << o.text;
    const bool low = strcmp(mt, "7.9") == 0, bad = *mt == '-' || *mt == 'x';
    EXPECT_EQ(o.has("MEMBER_TIMEOUT (7900000) is too low."), low) << o.text;
    EXPECT_EQ(o.has(std::string("MEMBER_TIMEOUT (") + mt + ") is not a positive number of seconds."), bad) << o.text;
  }

  // More than 16 nodes.
  o = smnp("HM-CFS-pkg", SMNP, [&](cl* r) {
    for (uint32_t id = 4; id <= 17; id++) {
      cf_node* n = fx::add_node(r, id, ("absent" + std::to_string(id)).c_str());
      snprintf(n->os_release, sizeof n->os_release, "Linux");
    }
  });
  EXPECT_TRUE(o.has("Cluster with more than 16 nodes is not supported with ")) << o.text;
  EXPECT_TRUE(o.has("rc=-1")) << o.text;

  // An IPv6 address family while node 2's volume manager is older: refused
  // at once from the local node (which runs 5.1), before the inventory.
  put(dir + "/cvm." + c.hostname(1), "1\n");
  put(dir + "/pkgenum.log", "");
  o = smnp("HM-CFS-pkg", SMNP, [&](cl* r) { yo_set_string(r->cluster_config, "hostname_address_family", "IPV6"); });
  EXPECT_TRUE(o.has("rc=-1 errno=22\n")) << o.text;
  EXPECT_TRUE(o.has("NOTE: Cannot configure HM-CFS-pkg, since\nall nodes do not support HM-CFS-pkg in IPv6/MIXED "
                    "mode.\n"))
      << o.text;
  EXPECT_EQ(hmtest::slurp(dir + "/pkgenum.log"), "");
}

TEST_F(PkgVerifyNodes, MachineIdentities) {
  // dmidecode prints <dir>/smbios.<host> and <dir>/uuid.<host>.
  write_script(dir + "/dmidecode", "h=$(hostname)\necho '# dmidecode 3.4'\necho \"SMBIOS $(cat " + dir +
                                       "/smbios.$h) present.\"\necho 'System Information'\necho \"\tUUID: $(cat " +
                                       dir + "/uuid.$h 2>/dev/null)\"\n");
  const char* uuid = "aabbccdd-eeff-abcd-ef01-abcdefabcdef";
  const char* smbios[] = {"2.7", "2.5", "2.7"};
  const char* types[] = {"vmware", "vmware", "kvm"};
  for (int i = 0; i < 3; i++) {
    c.bind_file(i, "/usr/sbin/dmidecode", dir + "/dmidecode");
    c.set_platform_var(i, "HM_VIRTUAL_NODE_TYPE", types[i]);
    put(dir + "/smbios." + c.hostname(i), std::string(smbios[i]) + "\n");
    put(dir + "/uuid." + c.hostname(i), std::string(uuid) + "\n");
  }
  start();
  auto identities = [&] {
    return client([&](cl* r) {
      // Node 3's member entry names its UUID already.
      yo* m3 = yo_list_find_by_value(yo_map_get(r->cluster_config, "members"), "name", c.hostname(2).c_str());
      yo_set_string(m3, "node_uuid", "given-by-the-file");
      std::string out = "rc=" + std::to_string(cf_get_uuid_vmtype_on_cluster_nodes(r, nullptr)) + "\n";
      for (int i = 0; i < 3; i++) {
        yo* m = yo_list_find_by_value(yo_map_get(r->cluster_config, "members"), "name", c.hostname(i).c_str());
        const char* u = yo_get_string(m, "node_uuid");
        const char* t = yo_get_string(m, "node_vmtype");
        out += "node" + std::to_string(i) + " " + (u ? u : "-") + " " + (t ? t : "-") + "\n";
      }
      return out;
    });
  };
  std::string out = identities();
  EXPECT_NE(out.find("rc=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("node0 ddccbbaa-ffee-cdab-ef01-abcdefabcdef vmware\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("node1 ") + uuid + " vmware\n"), std::string::npos) << out;
  EXPECT_NE(out.find("node2 given-by-the-file kvm\n"), std::string::npos) << out;
  EXPECT_NE(out.find("UUID specified in cluster ascii file is used.\n"), std::string::npos) << out;

  // Node 2 reports no UUID: the walk stops there with its message.
  put(dir + "/uuid." + c.hostname(1), "");
  out = identities();
  EXPECT_NE(out.find("rc=-1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: Retrieval of node UUID failed. Unable to retrive UUID on node " + c.hostname(1) + ".\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("node0 ddccbbaa-ffee-cdab-ef01-abcdefabcdef vmware\n")), std::string::npos) << out;
  EXPECT_NE(out.find("node1 - -\n"), std::string::npos) << out;
}

TEST_F(PkgVerifyNodes, HostValidationOnEveryNode) {
  // hxguestcheck logs "<host> <args>" and exits with <dir>/guest.<host>
  // (0 when absent); listeners on port 443 of nodes 0 and 2 play the ESX
  // hosts and log each connection.
  for (int i = 0; i < 3; i++) {
    std::string sbin = c.node_dir(i) + "/sbin";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    write_script(sbin + "/hxguestcheck", "h=$(hostname)\necho \"$h $*\" >> " + dir + "/guest.log\nexit $(cat " + dir +
                                             "/guest.$h 2>/dev/null || echo 0)\n");
    c.set_platform_var(i, "HMSBIN", sbin);
    c.set_platform_var(i, "HXCFGD_TEST_ESX_CONNECT_MS", "5000");
  }
  start();
  for (int i : {0, 2}) c.spawn(i, {hmtest::test_bin("inetd_stub"), "--tcp", "443", "--", "/bin/true"}, "esx443");
  const std::string store = c.hmconf(0) + "/" CF_VMFS_CREDENTIALS;
  put(store, "credentials");
  chmod(store.c_str(), 0600);
  put(dir + "/guest." + c.hostname(1), "6\n");
  // Nodes 0 and 1 run on the ESX host at node 2's address, node 2 on the
  // one at node 0's.
  const std::string esx_a = c.addr4(2), esx_b = c.addr4(0);
  std::string out = client([&](cl* r) {
    yo* members = yo_map_get(r->cluster_config, "members");
    int i = 0;
    for (cf_node* n : cf_each<cf_node>(r->nodes)) {
      snprintf(n->virtualization, sizeof n->virtualization, "VMWare");
      yo* m = yo_list_find_by_value(members, "name", n->node.node_name);
      yo_set_string(m, "node_vmtype", "vmware");
      yo_set_string(m, "node_uuid", ("uuid-" + std::to_string(i)).c_str());
      yo_set_string(m, "esx_name", (i < 2 ? esx_a : esx_b).c_str());
      i++;
    }
    cl* old = nullptr;
    cf_duplicate_cluster(r, &old, nullptr);
    errno = 0;
    int rc = cf_verify_esx_details_on_cluster_nodes(r, old, nullptr);
    int e = errno;
    std::string text = "rc=" + std::to_string(rc) + " errno=" + std::to_string(e) + "\n";
    for (err_warn_entry* w : cf_each<err_warn_entry>(r->errors))
      text += "record:" + std::to_string(w->type) + "/" + std::to_string(w->subtype) + "\n";
    cf_destroy_cluster(&old);
    return text;
  });
  EXPECT_NE(out.find("rc=-1 errno=" + std::to_string(EIO) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: Invalid VMware vCenter/ESX Host user credential on node " + c.hostname(1) +
                     ". Unable to login\nto vCenter/ESX Host using the credential configured in the Hexmoor "
                     "Credential Store(HCS).\nUpdate HCS with valid user credentials using hxvmcreds utility.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(hmtest::count_of(out, "ERROR:"), 1u) << out;
  // Every node was asked, each about its own host.
  std::string asked = hmtest::slurp(dir + "/guest.log");
  EXPECT_EQ(hmtest::count_of(asked, c.hostname(0) + " -H " + esx_a + " -n uuid-0\n"), 1u) << asked;
  EXPECT_EQ(hmtest::count_of(asked, c.hostname(1) + " -H " + esx_a + " -n uuid-1\n"), 1u) << asked;
  EXPECT_EQ(hmtest::count_of(asked, c.hostname(2) + " -H " + esx_b + " -n uuid-2\n"), 1u) << asked;
  // The hosts list names the shared host once: node 2 alone connected to
  // it; nodes 0 and 1 each connected to the other host once. (A listener
  // logs a connection when it has taken it, which may be after the check
  // that made it has ended.)
  const std::pair<int, size_t> connections[] = {{2, 1}, {0, 2}};
  for (const auto& [node, count] : connections) {
    auto taken = [&, node = node] { return hmtest::count_of(c.output_of(node, "esx443"), "start "); };
    hmtest::wait_until(std::chrono::seconds(10), [&, count = count] { return taken() >= count; });
    EXPECT_EQ(taken(), count) << c.output_of(node, "esx443");
  }

  // Without the credential store nothing is asked.
  unlink(store.c_str());
  put(dir + "/guest.log", "");
  out = client([&](cl* r) {
    yo_set_string(r->cluster_config, "vcenter_name", "vc.example");
    return "rc=" + std::to_string(cf_verify_esx_details_on_cluster_nodes(r, nullptr, nullptr)) + "\n";
  });
  EXPECT_NE(out.find("rc=-1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: Hexmoor Credential Store(HCS) not found.\n"), std::string::npos) << out;
  EXPECT_EQ(hmtest::slurp(dir + "/guest.log"), "");
}


TEST_F(PkgVerifyNodes, FailedPrimaryOfARehearsal) {
  // Every node's database names cluster c1 and, from the second case on,
  // a rehearsal record whose rehearsal failed P7.
  auto write_dbs = [&](bool with_record) {
    for (int n = 0; n < 3; n++) {
      std::string file = c.hmconf(n) + "/hxclconfig";
      unlink(file.c_str());
      ASSERT_EQ(c.run_in_node(n, [&] {
        cdbfx::Builder b(file);
        b.cluster(7, "c1");
        for (int m = 0; m < 3; m++) {
          b.node(c.hostname(m), uint32_t(m + 1));
          b.lan(c.hostname(m), "eth0", 1, 1);
          b.ip(c.hostname(m), 1, c.addr4(m), "255.255.255.0", BCONFIG_HB_NET);
        }
        if (with_record) {
          yo* rec = yo_map_create();
          yo* ids = yo_map_set(rec, "rehearsal_ids", yo_list_create());
          for (const char* failed : {"P5", "P7"}) {
            yo* r = yo_map_create();
            yo_list_append(yo_map_set(r, "failed_packages", yo_list_create()), yo_string_create(failed));
            yo_list_append(ids, r);
          }
          size_t len = 0;
          char* text = yo_serialize(rec, &len);
          b.text("/rehearsal", text);
          hm_free(text);
          yo_delete(&rec);
        }
        return b.commit() == 0 ? 0 : 1;
      }), 0);
    }
  };
  auto ask = [&] {
    return client([&](cl* r) {
      std::string out;
      for (const char* name : {"P7", "P8"}) {
        pkg* p = fx::add_pkg(r, name[1] == '7' ? 7 : 8, name, 0);
        out += std::string(name) + " failed=" + std::to_string(pkg_is_failed_primary(name, nullptr)) +
               " rehearsal=" + std::to_string(cf_pkg_is_under_rehearsal(r, p, nullptr, 1)) + "\n";
      }
      return out;
    });
  };
  // A database that cannot be read: a failure, not "no failed rehearsal".
  for (int n = 0; n < 3; n++) put(c.hmconf(n) + "/hxclconfig", "not a configuration database\n");
  for (int i = 0; i < 3; i++) hmtest::start_node_cfgd(c, i);
  std::string out = ask();
  EXPECT_NE(out.find("P7 failed=-1 rehearsal=-1\n"), std::string::npos) << out;
  write_dbs(false);
  out = ask();
  EXPECT_NE(out.find("P7 failed=1 rehearsal=0\n"), std::string::npos) << out;
  write_dbs(true);
  out = ask();
  EXPECT_NE(out.find("P7 failed=0 rehearsal=3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("P8 failed=1 rehearsal=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Package P7 is associated with a failed rehearsal.\n"), std::string::npos) << out;
}

}  // namespace
