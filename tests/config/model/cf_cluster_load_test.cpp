// Loaders of the cluster-level objects: quorum servers from the database
// and from the yo configuration, weight defaults, policies, module versions,
// the data version and the yo objects; children without their parent.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/support/cf_load_fixture.h"
#include "utils/core/yo.h"

namespace {

using fx::bytes;
using fx::object;
using fx::text_object;

struct Loader : fx::LoaderBase {
  // Runs the loader chosen by the path's top-level name, as the walk does.
  int load(cl_config_object* o) {
    cdb_name* n = create_cdb_name(cl_config_get_name(o));
    int count = get_cdb_name_element_count(n);
    std::string top = count > 0 ? get_cdb_name_element(n, 0) : "";
    int r;
    if (top == "quorum_servers") r = add_quorum_servers_object(c, n, o, nullptr);
    else if (top == "resources") r = add_resources_object(c, n, o, nullptr);
    else if (top == "acps") r = add_acps_object(c, n, o, nullptr);
    else if (top == "module_versions" || (count >= 2 && strcmp(get_cdb_name_element(n, 1), "security") == 0))
      r = add_module_versions_object(c, n, o, nullptr);
    else if (top == "cluster") r = add_weight_default_object(c, n, o, nullptr);
    else if (top == "configuration_data_version") r = add_cdb_data_version_object(c, n, o, nullptr);
    else if (top == "applied_configuration_version") r = add_cdb_applied_version_object(c, n, o, nullptr);
    else if (top == "cluster_config") r = add_cdb_yaml_config_object(c, n, o, nullptr);
    else if (top == "generic_resources") r = add_cdb_yaml_genres_object(c, n, o, nullptr);
    else {
      ADD_FAILURE() << "no loader for " << top;
      cl_config_destroy_object(o);
      r = -1;
    }
    destroy_cdb_name(n);
    return r;
  }
};

TEST_F(Loader, QuorumServersFromObjectsAndYo) {
  ASSERT_EQ(load(text_object("/cluster_config",
                             "--- v1\nquorum_server: qs1\nquorum_ip_addresses:\n  - 10.0.0.5\n  - 10.0.0.6\n")),
            0);
  ASSERT_EQ(c->qs.count, 1);
  bconfig_qs v{};
  strcpy(v.server, "qs2");
  v.lock_time = htonl(3000000);
  inet_pton(AF_INET, "10.9.9.9", &v.addr);
  auto b = bytes(v, encode_bconfig_qs);
  ASSERT_EQ(load(object("/quorum_servers", nullptr, 0)), 0);
  ASSERT_EQ(load(object("/quorum_servers/qs2", b.data(), b.size())), 0);
  EXPECT_EQ(c->qs.count, 2) << "yo server and stored server";
  cf_qs* first = reinterpret_cast<cf_qs*>(c->qs.first);
  ASSERT_EQ(first->addrs.count, 1) << "the stored address replaces the first server's";
  EXPECT_STREQ(reinterpret_cast<qsip*>(first->addrs.first)->addr_text, "10.9.9.9");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_server"), "qs2");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_lock_time"), "3000000");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_method"), "server");

  // An addresses container replaces the address from the value by those below it.
  ASSERT_EQ(load(object("/quorum_servers/qs2/addresses", nullptr, 0)), 0);
  EXPECT_EQ(first->addrs.count, 0);
  ASSERT_EQ(load(object("/quorum_servers/qs2/addresses/10.1.1.1", nullptr, 0)), 0);
  ASSERT_EQ(load(object("/quorum_servers/qs2/addresses/10.1.1.2", nullptr, 0)), 0);
  ASSERT_EQ(first->addrs.count, 2);
  EXPECT_EQ(yo_list_size(yo_get_yo(c->cluster_config, "quorum_ip_addresses")), 2);
}

TEST_F(Loader, ClusterLevelObjects) {
  ASSERT_EQ(load(object("/cluster_config", nullptr, 0)), 0);
  EXPECT_EQ(c->cluster_config, nullptr) << "an empty value leaves no yo";
  EXPECT_EQ(c->cluster_config_object, nullptr);

  bconfig_weight w{};
  strcpy(w.value, "100");
  auto wb = bytes(w, encode_bconfig_weight);
  ASSERT_EQ(load(object("/cluster/weight_defaults", nullptr, 0)), 0);
  ASSERT_EQ(load(object("/cluster/weight_defaults/cpu", wb.data(), wb.size())), 0);
  cf_weight* dw = reinterpret_cast<cf_weight*>(c->weight_defaults.first);
  ASSERT_NE(dw, nullptr);
  EXPECT_STREQ(dw->name, "cpu");
  EXPECT_STREQ(dw->value, "100");

  ASSERT_EQ(load(text_object("/cluster/security", "A.01.00")), 0);
  ASSERT_EQ(load(text_object("/module_versions/pkgmgr", "A.02.00")), 0);
  std::vector<std::string> mods;
  for (cf_module_version* m : cf_each<cf_module_version>(c->module_versions))
    mods.push_back(std::string(m->name) + "=" + m->version);
  EXPECT_EQ(mods, (std::vector<std::string>{"security=A.01.00", "pkgmgr=A.02.00"}));

  uint32_t version = 1234;  // stored in the writer's own byte order
  ASSERT_EQ(load(object("/configuration_data_version", &version, sizeof version)), 0);
  EXPECT_EQ(c->config_data_version, 1234u);
  uint32_t applied = 5;
  ASSERT_EQ(load(object("/applied_configuration_version", &applied, sizeof applied)), 0);
  EXPECT_EQ(c->applied_config_version, 5u);
  EXPECT_EQ(c->config_data_version, 1234u);

  bconfig_acp host{};
  strcpy(host.host, "node1");
  bconfig_acp_user user{};
  strcpy(user.user_name, "ops");
  user.role = htonl(CF_ROLE_FULL_ADMIN);
  auto hb = bytes(host, encode_bconfig_acp);
  auto ub = bytes(user, encode_bconfig_acp_user);
  ASSERT_EQ(load(object("/acps/node1", hb.data(), hb.size())), 0);
  ASSERT_EQ(load(object("/acps/node1/ops", ub.data(), ub.size())), 0);
  cf_acp* a = cf_lookup_cl_acp_by_name(c, "node1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(cf_lookup_acp_user_by_name(a, "ops"), nullptr);
  EXPECT_EQ(ntohl(cf_lookup_acp_user_by_name(a, "ops")->user.role), CF_ROLE_FULL_ADMIN);
}

TEST_F(Loader, ChildrenWithoutParentsAndBadYoAreRefused) {
  unsigned char v[68] = {};  // the size of a stored quorum server
  EXPECT_EQ(load(object("/acps/h/u", v, 52)), -1);
  EXPECT_EQ(load(object("/quorum_servers/qs/addresses/10.0.0.9", nullptr, 0)), -1);
  EXPECT_EQ(load(text_object("/cluster_config", "\x01not yo: [")), -1);
  EXPECT_EQ(c->cluster_config, nullptr);
  // A stored yo value need not end in a NUL; it parses as far as its size.
  // (Found by the loader fuzz target: the parser read past the value.)
  const char unterminated[] = "--- v1\nk: v\n";
  ASSERT_EQ(load(object("/generic_resources", unterminated, sizeof unterminated - 1)), 0);
  EXPECT_STREQ(yo_get_string(c->genres, "k"), "v");
  // A server named in the yo without its address list is refused.
  EXPECT_EQ(load(text_object("/cluster_config", "--- v1\nquorum_server: q\n")), -1);
  EXPECT_EQ(c->qs.count, 0);
  // An address longer than any address text is refused before it is used.
  std::string long_addr(60, 'a');
  EXPECT_EQ(load(text_object("/generic_resources", "--- v1\nx: y\n")), 0);
  EXPECT_NE(c->genres, nullptr);
  ASSERT_EQ(load(object("/quorum_servers/q", v, sizeof v)), 0);
  EXPECT_EQ(load(object("/quorum_servers/q/addresses/" + long_addr, nullptr, 0)), -1);
}

// Quorum keys of another kind in the stored yo are refused, not written
// through.  (Found by the loader fuzz target.)
TEST_F(Loader, StoredYoWithQuorumKeysOfAnotherKind) {
  unsigned char v[68] = {};
  for (const char* text : {"--- v1\nquorum_ip_addresses: text\n", "--- v1\nquorum_method:\n  a: b\n",
                           "--- v1\nquorum_server:\n  - x\n"}) {
    SCOPED_TRACE(text);
    cf_destroy_cluster(&c);
    c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
    ASSERT_EQ(load(text_object("/cluster_config", text)), 0) << "no server named: loads";
    EXPECT_EQ(load(object("/quorum_servers/q", v, sizeof v)), -1);
  }
}

}  // namespace
