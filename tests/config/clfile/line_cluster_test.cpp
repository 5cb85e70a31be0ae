// Cluster-level objects of the line format: golden text of sites, weight
// defaults, virtual-machine volume groups, policies and the device view.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config/support/clfile_fixture.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/yo.h"

namespace {

int no_dup_roles(cl*) { return 0; }

struct Buf {
  cl_var_buf vb;
  Buf() { cl_init_var_buf(&vb, nullptr); }
  ~Buf() { cl_free_var_buf(&vb); }
  std::string text() const {
    const char* s = cl_get_var_buf_str(&vb);
    return s != nullptr ? s : "";
  }
};

TEST(LineCluster, ObjectsOfARecordReadFromAFile) {
  hmtest::clfile_reset();
  cf_clfile_set_dup_roles_for_test(no_dup_roles);
  hmtest::ClfileRead r;
  hmtest::clfile_read(r,
                      "CLUSTER_NAME c1\nSITE_NAME east\nSITE_NAME west\nQS_HOST qs1\nWEIGHT_NAME mem\nWEIGHT_DEFAULT 2\n"
                      "NODE_NAME node1\n  SITE east\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.1\n"
                      "NODE_NAME node2\n  SITE west\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.2\n"
                      "CAPACITY_NAME mem\nCAPACITY_VALUE 10\n"
                      "QVIRT_VOLUME_GROUP /dev/vgq\n"
                      "USER_NAME alice bob\nUSER_HOST node1\nUSER_ROLE package_admin\n");
  cf_clfile_set_dup_roles_for_test(nullptr);
  ASSERT_EQ(r.rc, 0) << r.log;
  Buf b;
  sites_to_lines(r.c, nullptr, "cluster:c1|", &b.vb);
  yo* only = yo_list_create();
  yo_list_append(only, yo_string_create("west"));
  sites_to_lines(r.c, only, nullptr, &b.vb);
  yo_delete(&only);
  for (cf_weight* w : cf_each<cf_weight>(r.c->weight_defaults)) weight_default_to_lines(w, nullptr, &b.vb);
  qvirt_vgs_to_lines(r.c, nullptr, &b.vb);
  for (cf_acp* a : cf_each<cf_acp>(r.c->acps)) acp_to_lines(a, "cluster:c1|", &b.vb);
  cf_acp_monitor_to_lines(&b.vb);
  EXPECT_EQ(b.text(),
            "cluster:c1|site:east|name=east\ncluster:c1|site:east|id=1\n"
            "cluster:c1|site:west|name=west\ncluster:c1|site:west|id=2\n"
            "site:west|name=west\nsite:west|id=2\n"
            "weight_default:mem|name=mem\nweight_default:mem|value=2\n"
            "qvirt_volume_group:/dev/vgq|name=/dev/vgq\n"
            "cluster:c1|authorized_host:node1|name=node1\n"
            "cluster:c1|authorized_host:node1|user:alice|name=alice\n"
            "cluster:c1|authorized_host:node1|user:alice|role=package_admin\n"
            "cluster:c1|authorized_host:node1|user:bob|name=bob\n"
            "cluster:c1|authorized_host:node1|user:bob|role=package_admin\n"
            "authorized_host:ANY_HEXMOOR_NODE|name=ANY_HEXMOOR_NODE\n"
            "authorized_host:ANY_HEXMOOR_NODE|user:ANY_USER|name=ANY_USER\n"
            "authorized_host:ANY_HEXMOOR_NODE|user:ANY_USER|role=Monitor\n");
  hmtest::clfile_reset();
}

TEST(LineCluster, DeviceViewAndALongPrefix) {
  yo* devices = yo_list_create();
  yo* d = yo_list_create_map(devices);
  yo_set_string(d, "ssn", "SSN01");
  yo_set_string(d, "content", "lvm");
  yo* n = yo_list_create_map(yo_map_create_list(d, "nodes"));
  yo_set_string(n, "node_name", "node1");
  yo* paths = yo_map_create_list(n, "paths");
  yo_list_append(paths, yo_string_create("/dev/sdb"));
  yo_list_append(paths, yo_string_create("/dev/sdc"));
  Buf b;
  cf_device_yo_to_lines(devices, &b.vb);
  yo_delete(&devices);
  EXPECT_EQ(b.text(),
            "device:SSN01|ssn=SSN01\ndevice:SSN01|content=lvm\ndevice:SSN01|node:node1|name=node1\n"
            "device:SSN01|node:node1|device_file=/dev/sdb\ndevice:SSN01|node:node1|device_file=/dev/sdc\n");
  // A prefix longer than any fixed buffer is kept whole.
  std::string prefix(600, 'p');
  prefix += "|";
  cf_weight w{};
  char name[] = "mem", value[] = "1";
  w.name = name;
  w.value = value;
  Buf l;
  weight_default_to_lines(&w, prefix.c_str(), &l.vb);
  EXPECT_EQ(l.text(), prefix + "weight_default:mem|name=mem\n" + prefix + "weight_default:mem|value=1\n");
}

}  // namespace

namespace {

void node_state(qsip* q, const char* node, const char* status, const char* state) {
  if (q->nodes == nullptr) q->nodes = yo_list_create();
  yo* m = yo_list_create_map(q->nodes);
  yo_set_string(m, "name", node);
  yo_set_string(m, "status", status);
  yo_set_string(m, "state", state);
}

TEST(LineCluster, QuorumServerAndLocks) {
  hmtest::clfile_reset();
  hmtest::ClfileRead r;
  hmtest::clfile_read(r, "CLUSTER_NAME c1\nQS_HOST qs1\nQS_ADDR qs2\nQS_TIMEOUT_EXTENSION 2010000\n" +
                             hmtest::clfile_node("node1", 1) + hmtest::clfile_node("node2", 2));
  ASSERT_EQ(r.rc, 0) << r.log;
  cf_qs* qs = *cf_each<cf_qs>(r.c->qs).begin();
  auto* a1 = reinterpret_cast<qsip*>(qs->addrs.first);
  auto* a2 = reinterpret_cast<qsip*>(qs->addrs.first->next);
  node_state(a1, "node1", "down", "down");
  node_state(a1, "node2", "down", "down");
  node_state(a2, "node1", "up", "running");
  node_state(a2, "node2", "down", "down");
  Buf b;
  quorum_server_to_lines(r.c, qs, CF_LINES_STATUS, nullptr, &b.vb);
  const std::string q = "quorum_server:qs1|";
  EXPECT_EQ(b.text(), q + "name=qs1\n" + q + "polling_interval=300000000\n" + q + "timeout_extension=2010000\n" + q +
                          "node:node1|status=up\n" + q + "node:node1|state=running\n" + q + "node:node2|status=down\n" +
                          q + "node:node2|state=down\n" + q + "ip_address:192.0.2.50|name=192.0.2.50\n" + q +
                          "ip_address:192.0.2.50|node:node1|name=node1\n" + q +
                          "ip_address:192.0.2.50|node:node1|status=down\n" + q +
                          "ip_address:192.0.2.50|node:node1|state=down\n" + q +
                          "ip_address:192.0.2.50|node:node2|name=node2\n" + q +
                          "ip_address:192.0.2.50|node:node2|status=down\n" + q +
                          "ip_address:192.0.2.50|node:node2|state=down\n" + q +
                          "ip_address:192.0.2.51|name=192.0.2.51\n" + q +
                          "ip_address:192.0.2.51|node:node1|name=node1\n" + q +
                          "ip_address:192.0.2.51|node:node1|status=up\n" + q +
                          "ip_address:192.0.2.51|node:node1|state=running\n" + q +
                          "ip_address:192.0.2.51|node:node2|name=node2\n" + q +
                          "ip_address:192.0.2.51|node:node2|status=down\n" + q +
                          "ip_address:192.0.2.51|node:node2|state=down\n");
  // Without status lines: only the server's values and its addresses.
  Buf plain;
  quorum_server_to_lines(r.c, qs, 0, nullptr, &plain.vb);
  EXPECT_EQ(plain.text().find("status="), std::string::npos);

  // The second lock bit alone writes both volume-group blocks.
  snprintf(r.c->cluster.first_cluster_lock_vg, 40, "/dev/vg1");
  snprintf(r.c->cluster.second_cluster_lock_vg, 40, "/dev/vg2");
  r.c->cluster.flags = htonl(BCONFIG_CL_SECOND_LOCK_VG);
  cf_node* n1 = *cf_each<cf_node>(r.c->nodes).begin();
  snprintf(n1->node.first_lock_pv, 40, "/dev/sdb");
  n1->first_lock_status = CF_LOCK_STATUS_UP;
  Buf locks;
  cluster_lock_to_lines(r.c, CF_LINES_STATUS, nullptr, &locks.vb);
  std::string t = locks.text();
  EXPECT_NE(t.find("first_cluster_lock|volume_group=/dev/vg1\nfirst_cluster_lock|node:node1|physical_volume=/dev/sdb\n"
                   "first_cluster_lock|node:node1|status=up\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("second_cluster_lock|volume_group=/dev/vg2\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("\ncluster_lock|"), std::string::npos) << "no lock LUN block";
  r.c->cluster.flags = htonl(BCONFIG_CL_LOCK_LUN);
  Buf lun;
  cluster_lock_to_lines(r.c, 0, nullptr, &lun.vb);
  EXPECT_EQ(lun.text(), "cluster_lock|node:node1|lun=/dev/sdb\ncluster_lock|node:node1|interface_type=\n"
                        "cluster_lock|node:node2|lun=\ncluster_lock|node:node2|interface_type=\n");
  hmtest::clfile_reset();
}

}  // namespace
