// The network monitor's request handler with the socket server's answers
// about the client replaced: who may add, test and remove which package's
// addresses, who may enable and disable interfaces, and what unknown
// requests get.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "config/model/cf_cluster.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_netset.h"
#include "netsen/support/ip_world.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"

namespace {

// Client descriptors: 1 root, 2 a package administrator of pkgA, 3 a
// monitor-only user.
int priv(int fd, const char *package)
{
    if (fd == 1)
        return CL_RBA_PRIV_ROOT;
    if (fd == 2)
        return package != nullptr && std::string(package) == "pkgA" ? CL_RBA_PRIV_PACKAGE_ADMIN : 0;
    return CL_RBA_PRIV_MONITOR;
}
int is_root(int fd) { return fd == 1; }
const char *user(int fd) { return fd == 1 ? "root" : "user"; }

int ip_op(int fd, const char *op, const char *address, const char *package)
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", op);
    cl_map_set_value(m, "address", address);
    cl_map_set_value(m, "subnet", "10.1.0.0");
    cl_map_set_value(m, "package", package);
    int rc = handle_ip_command(m, fd);
    cl_map_delete(&m);
    return rc;
}
int intf_op(int fd, const char *op, const char *name)
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", op);
    cl_map_set_value(m, "interface", name);
    int rc = handle_interface_command(m, fd);
    cl_map_delete(&m);
    return rc;
}

class HxlinkdNetset : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char host[64] = {};
        hm_gethostname(host, sizeof host);
        w.cluster = ipworld::make_cluster({{host, {{1, "eth0", "10.1.0.5", 24, true, {}}}}});
        ipworld::install(&w);
        hxlinkd_ip_update_config();
        static const hxlinkd_netset_auth a = {priv, is_root, user};
        hxlinkd_netset_set_auth(&a);
    }
    void TearDown() override
    {
        hxlinkd_netset_set_auth(nullptr);
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        cf_destroy_cluster(&w.cluster);
    }
    ipworld::World w;
};

TEST_F(HxlinkdNetset, AddNeedsRootRemoveNeedsTheOwningPackagesAdministrator)
{
    EXPECT_EQ(EACCES, ip_op(2, "add", "10.1.0.50", "pkgA"));
    EXPECT_EQ(EACCES, ip_op(2, "test", "10.1.0.50", "pkgA"));
    EXPECT_TRUE(w.lifs.empty());
    ASSERT_EQ(0, ip_op(1, "add", "10.1.0.50", "pkgA"));
    ASSERT_EQ(0, ip_op(1, "add", "10.1.0.51", "pkgB"));
    // pkgA's administrator claiming pkgA for pkgB's address is refused.
    EXPECT_EQ(EACCES, ip_op(2, "remove", "10.1.0.51", "pkgA"));
    EXPECT_EQ("10.1.0.51", w.lifs["eth0:2"]);
    EXPECT_EQ(EACCES, ip_op(3, "remove", "10.1.0.50", "pkgA"));
    EXPECT_EQ(0, ip_op(2, "remove", "10.1.0.50", "pkgA"));
    EXPECT_EQ(0u, w.lifs.count("eth0:1"));
    EXPECT_EQ(0, ip_op(1, "remove", "10.1.0.51", "pkgB"));
    EXPECT_EQ(EINVAL, ip_op(1, "move", "10.1.0.51", "pkgB"));
}

TEST_F(HxlinkdNetset, InterfacesNeedRootAndAConfiguredPrimaryInterface)
{
    EXPECT_EQ(EACCES, intf_op(2, "disable interface", "eth0"));
    EXPECT_EQ(ENODEV, intf_op(1, "disable interface", "eth9"));
    EXPECT_EQ(0, intf_op(1, "disable interface", "eth0"));
    EXPECT_EQ(EALREADY, intf_op(1, "disable interface", "eth0"));
    EXPECT_EQ(EINVAL, intf_op(1, "reset interface", "eth0"));
    EXPECT_EQ(0, intf_op(1, "enable interface", "eth0"));
    EXPECT_EQ(EALREADY, intf_op(1, "enable interface", "eth0"));
}

} // namespace
