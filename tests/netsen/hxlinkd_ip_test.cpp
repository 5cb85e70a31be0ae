// The network monitor's IP layer against an in-memory system and a
// recording status database: the interface tree and its changes, the
// checks of an address request in their order, logical interface numbers,
// removal with its retries and failures, canonical IPv6 texts, removal of
// everything at a halt, and the detach file (written, or its failed
// write logged; taken back, swept under its lock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/model/cf_cluster.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/support/ip_world.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

using ipworld::Net;
using ipworld::Node;

using ipworld::local_name;

std::vector<Node> fixture(const std::vector<std::string> &extra6 = {})
{
    Net eth0{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64", "2001:db8:2::5/64"}};
    for (const std::string &a : extra6)
        eth0.addr6.push_back(a);
    return {Node{local_name(), {eth0, Net{2, "eth1", "", 24, false, {}}}},
            Node{"peer", {Net{1, "eth0", "10.1.0.6", 24, true, {"2001:db8:1::6/64"}}}}};
}

using ipworld::request;
int add(const char *a, const char *s, const char *p = "pkgA") { return request(hxlinkd_add_or_test_ip, "add", a, s, p); }
int test_op(const char *a, const char *s) { return request(hxlinkd_add_or_test_ip, "test", a, s); }
int remove_ip(const char *a, const char *s) { return request(hxlinkd_remove_ip, "remove", a, s); }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class HxlinkdIp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        w.cluster = ipworld::make_cluster(fixture());
        ipworld::install(&w);
        hxlinkd_ip_update_config();
    }
    void TearDown() override
    {
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        if (w.cluster != nullptr)
            cf_destroy_cluster(&w.cluster);
    }
    void reconfigure(const std::vector<Node> &nodes)
    {
        cf_destroy_cluster(&w.cluster);
        w.cluster = ipworld::make_cluster(nodes);
        hxlinkd_ip_update_config();
    }
    std::string detach_file() { return dir + "/.hxlinkd.detached_ips"; }
    ipworld::World w;
    hmtest::ScratchRun scratch{"hxlinkd_ip."};
    const std::string dir = scratch.dir();
};

TEST_F(HxlinkdIp, TreeHoldsPrimaryInterfacesOneSubnetPerIpv6AddressAndPublishesStandbys)
{
    ASSERT_EQ(1u, hxlinkd_ip_primary_intfs.size());
    hxlinkd_intf *eth0 = hxlinkd_ip_lookup_intf_by_name("eth0");
    ASSERT_NE(nullptr, eth0);
    EXPECT_EQ(eth0, hxlinkd_ip_lookup_intf_by_id(1));
    ASSERT_EQ(3u, eth0->subnets_on_intf.size());
    EXPECT_EQ("10.1.0.0", eth0->subnets_on_intf[0]->subnet);
    EXPECT_EQ("255.255.255.0", eth0->subnets_on_intf[0]->netmask);
    EXPECT_EQ("2001:db8:1::", eth0->subnets_on_intf[1]->subnet);
    EXPECT_EQ("ffff:ffff:ffff:ffff::", eth0->subnets_on_intf[1]->netmask);
    EXPECT_EQ(2, hxlinkd_ip_num_ipv6_configured);
    EXPECT_EQ(1, eth0->subnets_on_intf[0]->ips[0]->is_stationary);
    EXPECT_EQ("10.1.0.5", eth0->subnets_on_intf[0]->ips[0]->address);
    // The standby interface is published up, but has no record.
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_intf_by_name("eth1"));
    ASSERT_TRUE(w.sdb.count("hw/eth1"));
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), w.sdb["hw/eth1"].status);
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), w.sdb["2001:db8:2::"].status);
    // A second address in a subnet already present is a record of its own;
    // a lookup by subnet finds the first.
    // (A fresh tree: a known interface keeps the subnets it was built with.)
    cf_destroy_cluster(&w.cluster);
    w.cluster = ipworld::make_cluster(fixture({"2001:db8:1::7/64"}));
    ipworld::install(&w);
    hxlinkd_ip_update_config();
    eth0 = hxlinkd_ip_lookup_intf_by_name("eth0");
    ASSERT_NE(nullptr, eth0);
    EXPECT_EQ(4u, eth0->subnets_on_intf.size());
    EXPECT_EQ(3, hxlinkd_ip_num_ipv6_configured);
    EXPECT_EQ(eth0->subnets_on_intf[1].get(), hxlinkd_ip_lookup_subnet("2001:db8:1::"));
}

TEST_F(HxlinkdIp, ConfigurationChangesRebuildOrDropInterfacesAndTheirPackageAddresses)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    // A new subnet on the known interface: the record is rebuilt with it;
    // its package address goes first, logged.
    {
        hmtest::LogCapture log;
        reconfigure(fixture({"2001:db8:3::5/64"}));
        EXPECT_EQ(1, log.count("Interface eth0 changed in the configuration; its record is rebuilt."));
        EXPECT_EQ(1, log.count("Removing 10.1.0.50 from 10.1.0.0: interface eth0 leaves the configuration."));
    }
    hxlinkd_intf *eth0 = hxlinkd_ip_lookup_intf_by_name("eth0");
    ASSERT_NE(nullptr, eth0);
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_subnet("2001:db8:3::"));
    EXPECT_EQ(3, hxlinkd_ip_num_ipv6_configured);
    EXPECT_EQ(0u, w.lifs.count("eth0:1"));
    EXPECT_EQ(0u, w.sdb.count("10.1.0.50"));
    // The interface leaves: its package address is removed from the
    // system, its entries deleted.
    ASSERT_EQ(0, add("10.1.0.51", "10.1.0.0"));
    std::vector<Node> without = fixture();
    without[0].nets.erase(without[0].nets.begin());
    reconfigure(without);
    EXPECT_TRUE(hxlinkd_ip_primary_intfs.empty());
    EXPECT_EQ(0, hxlinkd_ip_num_ipv6_configured);
    EXPECT_TRUE(w.lifs.empty());
    for (const char *k : {"hw/eth0", "10.1.0.0", "2001:db8:1::", "10.1.0.51"})
        EXPECT_EQ(0u, w.sdb.count(k)) << k;
    // Back: a new record, published up.
    reconfigure(fixture());
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_intf_by_name("eth0"));
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), w.sdb["10.1.0.0"].status);
    // Its primary mark taken away: rebuilt as a standby, without a record;
    // its package address is removed first, logged.
    ASSERT_EQ(0, add("10.1.0.52", "10.1.0.0"));
    std::vector<Node> standby = fixture();
    standby[0].nets[0].primary = false;
    {
        hmtest::LogCapture log;
        reconfigure(standby);
        EXPECT_EQ(1, log.count("Interface eth0 changed in the configuration; its record is rebuilt."));
        EXPECT_EQ(1, log.count("Removing 10.1.0.52 from 10.1.0.0: interface eth0 leaves the configuration."));
    }
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_intf_by_name("eth0"));
    EXPECT_TRUE(w.lifs.empty());
    EXPECT_EQ(0u, w.sdb.count("10.1.0.52"));
}

TEST_F(HxlinkdIp, FailedDetachWriteIsLoggedAndTheAddressesStay)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    // A directory where the file goes: it cannot be written.
    ASSERT_EQ(0, mkdir(detach_file().c_str(), 0700));
    hmtest::LogCapture log;
    hxlinkd_ip_shutdown(1);
    EXPECT_EQ(1, log.count("Unable to write the detach file"));
    EXPECT_EQ("10.1.0.50", w.lifs["eth0:1"]);
    ASSERT_EQ(0, rmdir(detach_file().c_str()));
}

TEST_F(HxlinkdIp, RequestsThatAreRefusedChangeNothing)
{
    struct Case {
        const char *address, *subnet;
        int rc;
    } cases[] = {
        {"fe80::10", "2001:db8:1::", 22},
        {"::", "2001:db8:1::", 22},
        {"::1", "2001:db8:1::", 22},
        {"::2", "2001:db8:1::", 22},
        {"ff02::1", "2001:db8:1::", 22},
        {"::ffff:10.0.0.1", "2001:db8:1::", 22},
        {"2001:db8:1::zz", "2001:db8:1::", 22},
        {"2001:db8:1::10", "10.1.0.0", 22},      // an IPv4 subnet for an IPv6 address
        {"2001:db8:1::6", "2001:db8:1::", 22},   // the peer's stationary address
        {"2001:db8:9::10", "2001:db8:1::", 22},  // outside the subnet
        {"2001:db8:9::10", "2001:db8:9::", 22},  // subnet on no interface
        {"10.1.0.6", "10.1.0.0", 22},            // the peer's heartbeat address
        {"10.1.0.5", "10.1.0.0", 22},            // this node's own
        {"10.2.0.7", "10.1.0.0", 22},            // outside the subnet
        {"10.9.0.7", "10.9.0.0", 22},            // subnet on no interface
        {"10.1.0.300", "10.1.0.0", 22},
        {"10.1.0.50", "10.1.0", 22},
        {"10.1.0.50", "10.1.0.0/24", 22},
        {nullptr, "10.1.0.0", 22},
        {"10.1.0.50", nullptr, 22},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, add(c.address, c.subnet)) << (c.address ? c.address : "(none)") << " on "
                                                  << (c.subnet ? c.subnet : "(none)");
    }
    EXPECT_EQ(0, w.adds);
    EXPECT_TRUE(w.lifs.empty());
    EXPECT_TRUE(w.v6.empty());
    // "test" passes the checks and touches nothing either.
    int calls = w.sdb_calls;
    EXPECT_EQ(0, test_op("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(0, test_op("2001:db8:1::10", "2001:db8:1::"));
    EXPECT_EQ(0, w.adds);
    EXPECT_EQ(calls, w.sdb_calls);
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.50", "10.1.0.0"));
}

TEST_F(HxlinkdIp, AddressesGetTheLowestFreeAliasAndLeaveWithTheirEntries)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ("10.1.0.50", w.lifs["eth0:1"]);
    ASSERT_TRUE(w.sdb.count("10.1.0.50"));
    EXPECT_EQ(11u, w.sdb["10.1.0.50"].package_id);
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), w.sdb["10.1.0.50"].status);
    EXPECT_EQ(17, add("10.1.0.50", "10.1.0.0"));
    ASSERT_EQ(0, add("10.1.0.51", "10.1.0.0", "pkgB"));
    EXPECT_EQ("10.1.0.51", w.lifs["eth0:2"]);
    EXPECT_EQ(12u, w.sdb["10.1.0.51"].package_id);
    ASSERT_EQ(0, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(0u, w.lifs.count("eth0:1"));
    EXPECT_EQ(0u, w.sdb.count("10.1.0.50"));
    EXPECT_EQ(99, remove_ip("10.1.0.50", "10.1.0.0"));
    // eth0:1 is free again in the tree and on the system.
    ASSERT_EQ(0, add("10.1.0.52", "10.1.0.0"));
    EXPECT_EQ("10.1.0.52", w.lifs["eth0:1"]);
    // An alias the system holds without a record is skipped.
    w.lifs["eth0:3"] = "10.1.0.99";
    ASSERT_EQ(0, add("10.1.0.53", "10.1.0.0"));
    EXPECT_EQ("10.1.0.53", w.lifs["eth0:4"]);
    EXPECT_EQ("10.1.0.99", w.lifs["eth0:3"]);
    // An add the system refuses leaves no record and no entry.
    w.add_results = {EPERM};
    EXPECT_EQ(EPERM, add("10.1.0.54", "10.1.0.0"));
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.54", "10.1.0.0"));
    EXPECT_EQ(0u, w.sdb.count("10.1.0.54"));
}

TEST_F(HxlinkdIp, RemovalRetriesTemporaryFailuresAndKeepsWhatTheSystemRefuses)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    // Gone from the system already: counts as removed.
    w.lifs.erase("eth0:1");
    EXPECT_EQ(0, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(0u, w.sdb.count("10.1.0.50"));
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.50", "10.1.0.0"));
    // Temporary failures are tried again at once; a hard one keeps the
    // record and the entry.
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    w.deletes = 0;
    w.delete_results = {ENOBUFS, EINTR};
    EXPECT_EQ(0, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(3, w.deletes);
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    w.deletes = 0;
    w.delete_results = std::deque<int>(12, ENOMEM);
    EXPECT_EQ(ENOMEM, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(10, w.deletes);
    w.delete_results = {EPERM};
    EXPECT_EQ(EPERM, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.50", "10.1.0.0"));
    EXPECT_TRUE(w.sdb.count("10.1.0.50"));
    w.delete_results.clear();
    EXPECT_EQ(0, remove_ip("10.1.0.50", "10.1.0.0"));
}

TEST_F(HxlinkdIp, Ipv6AddressesAreKeptAndKeyedByTheirCanonicalText)
{
    ASSERT_EQ(0, add("2001:DB8:1:0::10/64", "2001:db8:1:0::/64"));
    EXPECT_EQ(1u, w.v6.count("eth0 2001:db8:1::10"));
    ASSERT_TRUE(w.sdb.count("2001:db8:1::10"));
    EXPECT_EQ(uint32_t(HXLINKD_SDB_IP6), w.sdb["2001:db8:1::10"].type);
    EXPECT_EQ(11u, w.sdb["2001:db8:1::10"].package_id);
    hxlinkd_ip *ip = hxlinkd_ip_lookup_ip_by_addr_str("2001:db8:1::10", "2001:db8:1::");
    ASSERT_NE(nullptr, ip);
    EXPECT_EQ(0, ip->lif_index);
    EXPECT_EQ(17, add("2001:db8:1::10", "2001:db8:1::"));
    EXPECT_EQ(0, remove_ip("2001:DB8:1:0::10/64", "2001:DB8:1::/64"));
    EXPECT_TRUE(w.v6.empty());
    EXPECT_EQ(0u, w.sdb.count("2001:db8:1::10"));
}

TEST_F(HxlinkdIp, AnAliasNameThatWouldNotFitIsRefusedNotSearchedForever)
{
    // Names of 13 and 14 characters: ":1" to ":9" fit the 15 characters of
    // an interface name for the first only, ":10" for neither.
    hxlinkd_intf intf;
    snprintf(intf.name, sizeof intf.name, "%s", "abcdefghijklm");
    EXPECT_EQ(1, hxlinkd_ip_get_next_available_lif_index(&intf, 1, 0));
    EXPECT_EQ(0, hxlinkd_ip_get_next_available_lif_index(&intf, 1, 1));
    for (int i = 1; i <= 9; i++)
        w.lifs["abcdefghijklm:" + std::to_string(i)] = "10.1.0." + std::to_string(i);
    EXPECT_EQ(-ENOSPC, hxlinkd_ip_get_next_available_lif_index(&intf, 1, 0));
    snprintf(intf.name, sizeof intf.name, "%s", "abcdefghijklmn");
    EXPECT_EQ(-ENOSPC, hxlinkd_ip_get_next_available_lif_index(&intf, 1, 0));
}

TEST_F(HxlinkdIp, HaltRemovesEveryPackageAddressWithoutPackageIds)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    ASSERT_EQ(0, add("2001:db8:2::10", "2001:db8:2::", "pkgB"));
    hxlinkd_ip_shutdown(0);
    EXPECT_TRUE(w.lifs.empty());
    EXPECT_TRUE(w.v6.empty());
    EXPECT_EQ(0u, w.sdb.count("10.1.0.50"));
    EXPECT_EQ(0u, w.sdb.count("2001:db8:2::10"));
    EXPECT_EQ(1u, hxlinkd_ip_lookup_subnet("10.1.0.0")->ips.size());
    EXPECT_FALSE(exists(detach_file()));
}

// The safety timer's reset takes off what the record holds: every package
// address is in it before it reaches the system, and leaves it when it is
// off again (a refused add, a removal, the halt).
TEST_F(HxlinkdIp, TheResetRecordHoldsEveryPackageAddressBeforeItGoesOn)
{
    using Record = std::set<std::string>;
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    ASSERT_EQ(0, add("2001:db8:2::10", "2001:db8:2::", "pkgB"));
    EXPECT_EQ(0, w.unrecorded_adds);
    ASSERT_FALSE(w.records.empty());
    EXPECT_EQ((Record{"eth0 10.1.0.50/24", "eth0 2001:db8:2::10/64"}), w.records.back());
    // Refused by the system: recorded for the attempt, then dropped.
    w.add_results = {EPERM};
    size_t before = w.records.size();
    EXPECT_EQ(EPERM, add("10.1.0.51", "10.1.0.0"));
    ASSERT_EQ(before + 2, w.records.size());
    EXPECT_EQ(1u, w.records[before].count("eth0 10.1.0.51/24"));
    EXPECT_EQ((Record{"eth0 10.1.0.50/24", "eth0 2001:db8:2::10/64"}), w.records.back());
    // Refused before the system (already added): the record is left alone.
    before = w.records.size();
    EXPECT_EQ(17, add("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(before, w.records.size());
    ASSERT_EQ(0, remove_ip("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ((Record{"eth0 2001:db8:2::10/64"}), w.records.back());
    // A removal the system refuses keeps the address, and so the record.
    w.delete_results = {EPERM};
    EXPECT_NE(0, remove_ip("2001:db8:2::10", "2001:db8:2::"));
    EXPECT_EQ((Record{"eth0 2001:db8:2::10/64"}), w.records.back());
    hxlinkd_ip_shutdown(0);
    EXPECT_EQ(Record{}, w.records.back());
    EXPECT_EQ(0, w.unrecorded_adds);
}

TEST_F(HxlinkdIp, DetachFileIsWrittenTakenBackAndSwept)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    ASSERT_EQ(0, add("10.1.0.51", "10.1.0.0", "pkgB"));
    ASSERT_EQ(0, add("2001:db8:1::10", "2001:db8:1::"));
    hxlinkd_ip_shutdown(1);
    // The addresses stay; the file lists them by package, 0600.
    EXPECT_EQ(2u, w.lifs.size());
    struct stat st;
    ASSERT_EQ(0, stat(detach_file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string text = hmtest::slurp(detach_file());
    for (const char *s : {"packages", "package_name", "pkgA", "pkgB", "ip_addr", "10.1.0.50", "2001:db8:1::10",
                          "lif_index", "netmask", "primary_interfaces", "primary_interface_failure"})
        EXPECT_NE(std::string::npos, text.find(s)) << s;
    EXPECT_LT(text.find("pkgA"), text.find("pkgB"));
    EXPECT_LT(text.find("packages"), text.find("primary_interfaces"));

    // The next start: pkgB's address was removed by hand meanwhile.
    w.lifs.erase("eth0:2");
    hxlinkd_ip_set_sys(nullptr);
    ipworld::install(&w);
    hxlinkd_ip_update_config();
    {
        hmtest::LogCapture log;
        EXPECT_EQ(1, validate_and_reattach_ips());
        EXPECT_EQ(1, log.count("IP address 10.1.0.51 configured in the package pkgB does not exist on intf eth0."));
        EXPECT_EQ(0, log.count("IP address 10.1.0.50 configured"));
    }
    EXPECT_FALSE(exists(detach_file()));
    hxlinkd_ip *a = hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.50", "10.1.0.0");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, a->lif_index);
    EXPECT_STREQ("pkgA", a->package);
    EXPECT_EQ(11u, w.sdb["10.1.0.50"].package_id);
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("2001:db8:1::10", "2001:db8:1::"));
    EXPECT_EQ(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.51", "10.1.0.0"));
    EXPECT_EQ(0, validate_and_reattach_ips());

    // Detached again; the sweep of pkgA removes its addresses only.
    ASSERT_EQ(0, add("10.1.0.51", "10.1.0.0", "pkgB"));
    hxlinkd_ip_shutdown(1);
    EXPECT_EQ(0, hxlinkd_sweep_package("pkgA", nullptr));
    EXPECT_EQ(0u, w.lifs.count("eth0:1"));
    EXPECT_EQ(0u, w.v6.count("eth0 2001:db8:1::10"));
    EXPECT_EQ("10.1.0.51", w.lifs["eth0:2"]);
    text = hmtest::slurp(detach_file());
    EXPECT_EQ(std::string::npos, text.find("pkgA"));
    EXPECT_NE(std::string::npos, text.find("pkgB"));
    // A package that is not there, again: nothing happens.
    EXPECT_EQ(0, hxlinkd_sweep_package("pkgA", nullptr));
    EXPECT_EQ(text, hmtest::slurp(detach_file()));
    // An address the system refuses to remove keeps the package, exit 1;
    // with the interface back the next sweep finishes.
    w.interfaces.erase("eth0");
    EXPECT_EQ(1, hxlinkd_sweep_package("pkgB", nullptr));
    EXPECT_NE(std::string::npos, hmtest::slurp(detach_file()).find("10.1.0.51"));
    w.interfaces.insert("eth0");
    EXPECT_EQ(0, hxlinkd_sweep_package("pkgB", nullptr));
    EXPECT_TRUE(w.lifs.empty());
    text = hmtest::slurp(detach_file());
    EXPECT_EQ(std::string::npos, text.find("packages"));
    EXPECT_NE(std::string::npos, text.find("primary_interfaces"));
}

TEST_F(HxlinkdIp, SweepWaitsForTheDetachFilesLock)
{
    ASSERT_EQ(0, add("10.1.0.50", "10.1.0.0"));
    hxlinkd_ip_shutdown(1);
    const std::string before = hmtest::slurp(detach_file());
    ASSERT_NE(std::string::npos, before.find("10.1.0.50"));
    // Another holder of the lock (its own open file, as another process).
    int held = open((detach_file() + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    std::atomic<int> result{-1};
    std::thread sweep([&] { result = hxlinkd_sweep_package("pkgA", nullptr); });
    // While the lock is held the sweep neither ends nor touches the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(before, hmtest::slurp(detach_file()));
    EXPECT_EQ("10.1.0.50", w.lifs["eth0:1"]);
    close(held);
    sweep.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(0u, w.lifs.count("eth0:1"));
    EXPECT_EQ(std::string::npos, hmtest::slurp(detach_file()).find("10.1.0.50"));
}

TEST_F(HxlinkdIp, DetachFileEntriesThatDoNotFitAreSkippedAndABrokenFileIsSetAside)
{
    // Entries: a subnet on no interface, an IPv4 address on lif 0, a lif
    // that is no number, an address twice, and a good one.
    w.lifs["eth0:1"] = "10.1.0.50";
    w.lifs["eth0:2"] = "10.1.0.51";
    std::string e = "  - ip_addr: \"%A\"\n    subnet: \"%S\"\n    netmask: \"255.255.255.0\"\n"
                    "    interface: \"eth0\"\n    lif_index: \"%L\"\n";
    auto entry = [&](const std::string &a, const std::string &s, const std::string &l) {
        std::string t = e;
        t.replace(t.find("%A"), 2, a);
        t.replace(t.find("%S"), 2, s);
        t.replace(t.find("%L"), 2, l);
        return t;
    };
    std::string text = "--- v1\npackages:\n- package_name: \"pkgA\"\n  ips:\n" + entry("10.9.0.50", "10.9.0.0", "1") +
                       entry("10.1.0.50", "10.1.0.0", "0") + entry("10.1.0.50", "10.1.0.0", "x1") +
                       entry("10.1.0.50", "10.1.0.0", "1") + entry("10.1.0.50", "10.1.0.0", "1");
    std::ofstream(detach_file()) << text;
    {
        // Each skipped entry says so; the one whose subnet is gone too.
        hmtest::LogCapture log;
        EXPECT_EQ(1, validate_and_reattach_ips());
        EXPECT_EQ(1, log.count("IP address 10.9.0.50 configured in the package pkgA does not exist on intf eth0."));
        EXPECT_EQ(4, log.count("configured in the package pkgA does not exist"));
    }
    ASSERT_NE(nullptr, hxlinkd_ip_lookup_ip_by_addr_str("10.1.0.50", "10.1.0.0"));
    EXPECT_EQ(2u, hxlinkd_ip_lookup_subnet("10.1.0.0")->ips.size());
    // A file that does not parse: set aside, nothing taken back, and the
    // sweep says it failed.
    std::ofstream(detach_file()) << "--- v1\npackages:\n  - \"unterminated\n   : : :\n";
    EXPECT_EQ(1, hxlinkd_sweep_package("pkgA", nullptr));
    EXPECT_FALSE(exists(detach_file()));
    EXPECT_TRUE(exists(detach_file() + ".bad"));
    EXPECT_EQ("10.1.0.51", w.lifs["eth0:2"]);
    // No file at all: 0.
    EXPECT_EQ(0, hxlinkd_sweep_package("pkgA", nullptr));
}

} // namespace
