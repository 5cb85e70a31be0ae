// Cluster-level objects of the line format: golden text of sites, weight
// defaults, virtual-machine volume groups, policies and the device view.
#include <string>

#include <gtest/gtest.h>

#include "config/support/clfile_fixture.h"
#include "config/cf_list_walk.h"
#include "config/cf_yo_view.h"
#include "utils/yo.h"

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
