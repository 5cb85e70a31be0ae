// Virtual-machine host checks that need no node: the identity line reader,
// the UUID transposition, the ESX host list, the credential store's local
// rules, the package predicates and the rehearsal questions answered from
// the record.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/support/cf_fixture.h"
#include "config/support/pkg_verify_world.h"
#include "config/verify/cf_verify.h"
#include "utils/core/yo.h"
#include "support/scratch_run.h"

namespace {

TEST(NodeIdentity, LinesThatReadAndLinesThatDoNot) {
  struct Row {
    std::string line;
    int rc, fields;
    const char *uuid, *type, *smbios;
  } rows[] = {
      {"#aabbccdd-eeff-abcd-ef01-abcdefabcdef#vmware#27#", 0, 3, "aabbccdd-eeff-abcd-ef01-abcdefabcdef", "vmware", "27"},
      {"#u#none#NOSMBIOS#\n", 0, 3, "u", "none", "NOSMBIOS"},
      {"#u#kvm#", 0, 2, "u", "kvm", ""},
      {"#u#kvm#25#extra#", 0, 3, "u", "kvm", "25"},
      {"u#kvm#25#", -1, 0, "", "", ""},
      {"#u#", -1, 0, "", "", ""},
      {"##kvm#25#", -1, 0, "", "", ""},
      {"", -1, 0, "", "", ""},
      {std::string("#u\0v#kvm#", 9), -1, 0, "", "", ""},  // a NUL inside a field
      {"#u v#kvm#", -1, 0, "", "", ""},
      {"#" + std::string(CF_NODE_IDENTITY_FIELD_MAX, 'x') + "#kvm#", -1, 0, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    cf_node_identity id;
    EXPECT_EQ(cf_parse_node_identity(row.line.data(), row.line.size(), &id), row.rc);
    if (row.rc != 0) continue;
    EXPECT_EQ(id.fields, row.fields);
    EXPECT_STREQ(id.uuid, row.uuid);
    EXPECT_STREQ(id.type, row.type);
    EXPECT_STREQ(id.smbios, row.smbios);
  }
  // The length given bounds the read: no NUL is needed.
  const char line[] = {'#', 'a', '#', 'b', '#', 'c', '#'};
  cf_node_identity id;
  EXPECT_EQ(cf_parse_node_identity(line, sizeof line, &id), 0);
  EXPECT_EQ(cf_parse_node_identity(line, 3, &id), -1);
}

TEST(NodeIdentity, UuidTransposition) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"aabbccdd-eeff-abcd-ef01-abcdefabcdef", "ddccbbaa-ffee-cdab-ef01-abcdefabcdef"},
      {"aabbccdd--eeff-abcd-ef01-abcdefabcdef-99", "ddccbbaa-ffee-cdab-ef01-abcdefabcdef"},
      {"abc-de", "cab-de"},  // never longer than it was
      {"u", "u"},
      {"", ""},
  };
  for (const Row& row : rows) {
    std::string buf = row.in;
    EXPECT_STREQ(cf_transpose_uuid(buf.data()), row.out) << row.in;
  }
  char g[] = "aabbccdd";
  EXPECT_STREQ(toggle_uuid(g), "ddccbbaa");
}

TEST(NodeIdentity, EsxHostList) {
  yo* m = yo_map_create();
  EXPECT_EQ(cf_lookup_esx_host(m, "esx1"), nullptr);
  yo* l = yo_map_set(m, "esx_ip_address", yo_list_create());
  yo_list_append(l, yo_string_create("esx1"));
  yo_list_append(l, yo_map_create());
  EXPECT_NE(cf_lookup_esx_host(m, "esx1"), nullptr);
  EXPECT_EQ(cf_lookup_esx_host(m, "esx2"), nullptr);
  EXPECT_EQ(cf_lookup_esx_host(nullptr, "esx1"), nullptr);
  yo_delete(&m);
}

TEST(CredentialStore, CopiedOnlyFromARootFileOfMode0600) {
  hmtest::ScratchRun scratch("hmcred");
  ASSERT_TRUE(scratch.ok());
  std::string path = scratch.path(".credentials.xml");
  std::ofstream(path) << "secret";
  pvtest::World w;  // n1..n3, none the local host: all would receive it
  for (mode_t mode : {0644, 0640, 0700}) {
    SCOPED_TRACE(mode);
    chmod(path.c_str(), mode);
    w.log.clear();
    errno = 0;
    EXPECT_EQ(transfer_file_in_cluster(w.c, nullptr, path.c_str(), "here", nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(w.log.count("must be a regular file owned by root with mode 0600"), 1);
  }
  // A link is not followed.
  chmod(path.c_str(), 0600);
  std::string link = scratch.path("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(transfer_file_in_cluster(w.c, nullptr, link.c_str(), "here", nullptr), -1);
  // Nodes the applied record holds get nothing: nothing to copy, nothing read.
  w.make_old();
  EXPECT_EQ(transfer_file_in_cluster(w.c, w.old, "/nonexistent", "here", nullptr), 0);
}

TEST(PkgPredicates, ModulesWeightsAndTypes) {
  pvtest::World w;
  pkg* p = w.add(1, "P");
  EXPECT_EQ(cf_check_if_pkg_has_dts_module(p, nullptr), 0);
  p->attributes = yo_map_create();
  yo* mods = yo_map_set(p->attributes, "module_name", yo_list_create());
  for (const char* m : {"dts/svX", "hm/vmfs2", "pellit/mssqlaoai"}) {
    yo* e = yo_map_create();
    yo_set_string(e, "module_name", m);
    yo_list_append(mods, e);
  }
  EXPECT_EQ(cf_check_if_pkg_has_dts_module(p, nullptr), 1);
  EXPECT_EQ(cf_check_if_pkg_has_vmfs_module_n_attr(p, nullptr), 0) << "hm/vmfs2 is not hm/vmfs";
  EXPECT_EQ(cf_check_if_pkg_has_mssql_aoai_module(p, nullptr), 1);
  EXPECT_EQ(cf_check_if_pkg_has_mssql_server_module(p, nullptr), 0);
  EXPECT_EQ(cf_check_if_pkg_has_lonreach_module(p, nullptr), 0);

  w.weight(p, "a", "1.5");
  w.weight(p, "b", "2.5");
  EXPECT_EQ(cf_get_pkg_total_weight(p), 4.0f);
  pkg* q = w.add(2, "Q");
  w.weight(q, "a", "4.5");
  EXPECT_EQ(cf_required_to_swap(p, q), 1);
  EXPECT_EQ(cf_required_to_swap(q, p), 0);
  EXPECT_EQ(cf_required_to_swap(p, p), 0);

  struct Row {
    uint32_t cfg;
    const char* text;
  } rows[] = {{0, "failover"}, {0x80, "multi_node"}, {0x100, "system_multi_node"}, {0x180, "failover"}};
  for (const Row& row : rows) {
    p->pkg.flags = htonl(row.cfg | BCONFIG_PKG_MODULAR);
    EXPECT_STREQ(cf_package_type_to_str(p), row.text);
  }
}

TEST(PkgPredicates, RehearsalFromTheRecord) {
  pvtest::World w;
  pkg* rehearsal = w.add(9, "DRxR_7");
  pkg* primary = w.add(7, "P7");
  pkg* other = w.add(8, "P8");
  EXPECT_EQ(cf_pkg_is_under_rehearsal(w.c, rehearsal, nullptr, 0), 1);
  EXPECT_EQ(cf_pkg_is_under_rehearsal(w.c, primary, nullptr, 0), 2);
  EXPECT_EQ(cf_pkg_is_under_rehearsal(w.c, other, nullptr, 0), 0);
  EXPECT_EQ(w.log.count("P7 is primary package of a rehearsal package.\n"), 1);
}

}  // namespace
