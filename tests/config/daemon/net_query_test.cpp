// The interface gathering and the network interface query's codec, on a
// kernel made of fixtures: the interface ioctls (bonding and VLAN driver
// queries included) answered through hm_net_sys, the IPv6 records, the
// route cache and the package addresses through cfgd_net_ops. The real
// kernel's side runs on harness nodes (e2e/cfgd_net_query_test.cpp).
#include <arpa/inet.h>
#include <errno.h>
// net/if.h before the kernel headers, which then leave its types alone.
#include <net/if.h>
#include <linux/if_bonding.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/hm_net_sys.h"
#include "utils/linux/hm_intf.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t ip4(const char *t)
{
    in_addr a;
    EXPECT_EQ(1, inet_pton(AF_INET, t, &a)) << t;
    return ntohl(a.s_addr);
}

std::array<uint8_t, 16> ip6(const char *t)
{
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(1, inet_pton(AF_INET6, t, a.data())) << t;
    return a;
}

struct FakeIf {
    int flags = IFF_UP;
    uint32_t addr = 0, mask = 0;
    uint8_t mac = 0; // last byte of 02:00:00:00:00:xx
    bool vlan = false;
    bool mii = true;
    int bond_mode = 0;
    std::vector<std::string> slaves;
};

FakeIf fake(int flags, uint32_t addr, uint32_t mask, uint8_t mac)
{
    FakeIf f;
    f.flags = flags;
    f.addr = addr;
    f.mask = mask;
    f.mac = mac;
    return f;
}

// The fixture kernel.
struct Kernel {
    std::vector<std::string> ifconf;            // SIOCGIFCONF entries in order
    std::map<std::string, FakeIf> ifs;
    std::map<std::pair<unsigned long, std::string>, int> fail; // request, name -> errno
    int ifconf_einval = 0;                      // SIOCGIFCONF answers EINVAL this often
    std::vector<ip6_system_info> records;
    bool ipv6 = true;
    std::map<std::string, uint32_t> gw4;
    std::map<std::string, std::array<uint8_t, 16>> gw6;
    std::vector<cfgd_addr6> packages;
    int ifconf_calls = 0;
};
Kernel k;

int fail_with(int e)
{
    errno = e;
    return -1;
}

void put_sin(sockaddr *sa, uint32_t host)
{
    auto *in = reinterpret_cast<sockaddr_in *>(sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(host);
}

int fake_ioctl(int, unsigned long req, void *arg)
{
    if (req == SIOCGIFCONF) {
        auto *ifc = static_cast<ifconf *>(arg);
        k.ifconf_calls++;
        // hm_get_interface_count's own reads come with room for 10 more.
        if (k.ifconf_einval > 0 && size_t(ifc->ifc_len) < sizeof(ifreq) * 10) {
            k.ifconf_einval--;
            return fail_with(EINVAL);
        }
        size_t room = size_t(ifc->ifc_len) / sizeof(ifreq), n = 0;
        for (const std::string &name : k.ifconf) {
            if (n == room)
                break;
            ifreq *r = reinterpret_cast<ifreq *>(ifc->ifc_buf) + n++;
            memset(r, 0, sizeof *r);
            strncpy(r->ifr_name, name.c_str(), IFNAMSIZ - 1);
            std::string base = name.substr(0, name.find(':'));
            put_sin(&r->ifr_addr, k.ifs[base].addr);
        }
        ifc->ifc_len = int(n * sizeof(ifreq));
        return 0;
    }
    if (req == SIOCGIFVLAN) {
        auto *v = static_cast<vlan_ioctl_args *>(arg);
        auto it = k.ifs.find(v->device1);
        if (it == k.ifs.end() || !it->second.vlan)
            return fail_with(ENOPKG);
        strcpy(v->u.device2, "bond0");
        return 0;
    }
    auto *r = static_cast<ifreq *>(arg);
    std::string name(r->ifr_name, strnlen(r->ifr_name, IFNAMSIZ));
    auto f = k.fail.find({req, name});
    if (f != k.fail.end())
        return fail_with(f->second);
    auto it = k.ifs.find(name.substr(0, name.find(':')));
    if (it == k.ifs.end())
        return fail_with(ENODEV);
    const FakeIf &i = it->second;
    switch (req) {
    case SIOCGIFFLAGS:
        r->ifr_flags = short(i.flags);
        return 0;
    case SIOCGIFADDR:
        put_sin(&r->ifr_addr, i.addr);
        return 0;
    case SIOCGIFNETMASK:
        put_sin(&r->ifr_netmask, i.mask);
        return 0;
    case SIOCGIFHWADDR: {
        r->ifr_hwaddr.sa_family = 1;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, i.mac};
        memcpy(r->ifr_hwaddr.sa_data, mac, 6);
        return 0;
    }
    case SIOCETHTOOL:
    case SIOCGMIIPHY:
        return i.mii ? 0 : fail_with(ENODEV);
    case SIOCBONDINFOQUERY: {
        auto *b = reinterpret_cast<ifbond *>(r->ifr_data);
        b->bond_mode = i.bond_mode;
        b->num_slaves = int(i.slaves.size());
        return 0;
    }
    case SIOCBONDSLAVEINFOQUERY: {
        auto *s = reinterpret_cast<ifslave *>(r->ifr_data);
        if (s->slave_id < 0 || size_t(s->slave_id) >= i.slaves.size())
            return fail_with(EINVAL);
        strncpy(s->slave_name, i.slaves[size_t(s->slave_id)].c_str(), IFNAMSIZ - 1);
        return 0;
    }
    }
    return fail_with(EOPNOTSUPP);
}

int dummy_cache;
const cfgd_net_sys fixture_ops = {
    [] { return k.ipv6 ? 1 : 0; },
    [](int) { return int(k.records.size()); },
    [](int, cl_list2 *list) {
        for (const ip6_system_info &r : k.records) {
            auto *copy = static_cast<ip6_system_info *>(hm_alloc(sizeof r));
            *copy = r;
            add_ip6_system_info(list, copy);
        }
        return 0;
    },
    [](int, const char *) { return reinterpret_cast<cfgd_route_cache *>(&dummy_cache); },
    [](cfgd_route_cache *, int family, const char *name, uint8_t *gw) {
        if (family == AF_INET) {
            auto it = k.gw4.find(name);
            if (it == k.gw4.end())
                return 0;
            hm_put_be32(gw, it->second);
            return 1;
        }
        auto it = k.gw6.find(name);
        if (it == k.gw6.end())
            return 0;
        memcpy(gw, it->second.data(), 16);
        return 1;
    },
    [](cfgd_route_cache *) {},
    [](std::vector<cfgd_addr6> *out) { *out = k.packages; },
};

ip6_system_info record(const char *dev, const char *addr, int prefix, uint16_t flags = IFF_UP)
{
    ip6_system_info r{};
    snprintf(r.if_name, sizeof r.if_name, "%s", dev);
    auto a = ip6(addr);
    memcpy(r.addr, a.data(), 16);
    hm_prefix_to_netmask6(prefix, r.netmask);
    r.if_flags = flags;
    return r;
}

neti listed(const char *name, uint32_t node_id = 3, uint32_t net_id = 5)
{
    neti n;
    n.node_id = node_id;
    n.net_id = net_id;
    snprintf(n.name, sizeof n.name, "%s", name);
    return n;
}

const neti *find(std::vector<neti> &v, const char *name) { return find_neti_by_name(name, &v); }

class Gathering : public ::testing::Test {
  protected:
    hmtest::LogCapture logs;
    void SetUp() override
    {
        k = Kernel();
        // A node with eth0, an alias eth0:1 and lo; default route via
        // 10.1.0.254 on eth0.
        k.ifconf = {"lo", "eth0", "eth0:1"};
        k.ifs["lo"] = fake(IFF_UP | IFF_LOOPBACK, ip4("127.0.0.1"), ip4("255.0.0.0"), 0);
        k.ifs["eth0"] = fake(IFF_UP, ip4("10.1.0.5"), ip4("255.255.255.0"), 0x10);
        k.gw4["eth0"] = ip4("10.1.0.254");
        hm_net_sys.ioctl = fake_ioctl;
        cfgd_net_ops = fixture_ops;
    }
    void TearDown() override
    {
        hm_net_sys = hm_net_sys_default;
        cfgd_net_ops = cfgd_net_ops_default;
    }
    void add_bond()
    {
        k.ifconf = {"lo", "bond0", "eth1", "eth2", "bond0.100"};
        k.ifs["bond0"] = fake(IFF_UP | IFF_MASTER, ip4("10.2.0.5"), ip4("255.255.0.0"), 0x20);
        k.ifs["bond0"].bond_mode = 4;
        k.ifs["bond0"].slaves = {"eth1", "eth2"};
        k.ifs["eth1"] = fake(IFF_UP | IFF_SLAVE, ip4("10.3.0.5"), ip4("255.255.255.0"), 0x21);
        k.ifs["eth2"] = fake(IFF_UP | IFF_SLAVE, ip4("10.4.0.5"), ip4("255.255.255.0"), 0x22);
        // A VLAN on the bond carries the master flag as well.
        k.ifs["bond0.100"] = fake(IFF_UP | IFF_MASTER, ip4("10.5.0.5"), ip4("255.255.255.0"), 0x23);
        k.ifs["bond0.100"].vlan = true;
    }
};

TEST_F(Gathering, PrimaryInterfacesOnlyEachKernelEntryReservingARecord)
{
    k.ipv6 = false;
    std::vector<neti> v;
    std::vector<ip6_neti> six;
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    ASSERT_EQ(3u, v.size());
    const neti &e = v[0];
    EXPECT_STREQ("eth0", e.name);
    EXPECT_STREQ("eth0", e.hw_path);
    EXPECT_EQ(6u, e.mac_addr_length);
    EXPECT_EQ(0x10, e.mac_addr[5]);
    EXPECT_EQ(1u, e.type);
    EXPECT_EQ(ip4("10.1.0.5"), e.ip_address);
    EXPECT_EQ(ip4("10.1.0.0"), e.subnet);
    EXPECT_EQ(ip4("255.255.255.0"), e.netmask);
    EXPECT_EQ(ip4("10.1.0.254"), e.gateway);
    for (int i : {1, 2}) {
        EXPECT_EQ('\0', v[size_t(i)].name[0]);
        EXPECT_EQ(0u, v[size_t(i)].mac_addr_length);
    }
    EXPECT_TRUE(six.empty());
    EXPECT_EQ(1, logs.count("Skip interface eth0:1.  It's not for a primary IP address."));
    EXPECT_EQ(1, logs.count("Skip loopback interface."));
    EXPECT_EQ(1, logs.count("Failed to probe VLAN eth0: Package not installed"));

    // A requester's list: only the named interfaces, an unknown one left
    // with its ids and mac_addr_length 0; a driver without link state is
    // skipped.
    k.ifs["eth0"].mii = false;
    v = {listed("eth0"), listed("eth9", 4, 6)};
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    EXPECT_EQ(0u, v[0].mac_addr_length);
    EXPECT_EQ(1, logs.count("Its driver doesn't support mii status monitoring"));
    EXPECT_EQ(4u, v[1].node_id);
    EXPECT_EQ(6u, v[1].net_id);
    EXPECT_STREQ("eth9", v[1].name);
    EXPECT_EQ(0u, v[1].mac_addr_length);
}

TEST_F(Gathering, BondsAndSlavesWithAndWithoutAList)
{
    add_bond();
    k.ipv6 = false;
    std::vector<neti> v;
    std::vector<ip6_neti> six;
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    const neti *bond = find(v, "bond0");
    ASSERT_NE(nullptr, bond);
    EXPECT_EQ(2u << 24 | 4u << 16, bond->if_index);
    EXPECT_EQ(0u, bond->ppa);
    for (const char *s : {"eth1", "eth2"}) {
        const neti *n = find(v, s);
        ASSERT_NE(nullptr, n) << s;
        EXPECT_EQ(0u, n->ip_address) << s;
        EXPECT_EQ(0u, n->subnet) << s;
        EXPECT_EQ(900u, n->netmask) << s;
    }
    const neti *vlan = find(v, "bond0.100");
    ASSERT_NE(nullptr, vlan);
    EXPECT_EQ(0u, vlan->if_index) << "a VLAN is neither bond nor slave";
    EXPECT_EQ(ip4("10.5.0.5"), vlan->ip_address);

    // With a list the slaves get 820, and the bond loses the requester's
    // PPA; a slave not in the list is neither reported nor counted.
    v = {listed("bond0"), listed("eth1")};
    v[0].ppa = 7;
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    EXPECT_EQ(2u << 24 | 4u << 16, v[0].if_index);
    EXPECT_EQ(0u, v[0].ppa);
    EXPECT_EQ(820u, v[1].netmask);
    EXPECT_EQ(0u, v[1].ip_address);
    EXPECT_EQ(1, logs.count("After ip_address_info, num_slaves = 1, num_bonds = 1"));

    // A slave whose bond is not named bond<N> cannot get its PPA.
    EXPECT_EQ(903, get_ppa_from_bond_name("bond3"));
    EXPECT_EQ(-1, get_ppa_from_bond_name("team0"));
    EXPECT_EQ(-1, get_ppa_from_bond_name("bond"));
    EXPECT_EQ(-1, get_ppa_from_bond_name("bond1x"));
}

TEST_F(Gathering, AFailedPassKeepsWhatWasFilled)
{
    add_bond();
    k.ipv6 = false;
    k.fail[{SIOCBONDINFOQUERY, "bond0"}] = EOPNOTSUPP;
    k.ifconf = {"eth1", "bond0", "eth2"};
    std::vector<neti> v;
    std::vector<ip6_neti> six;
    EXPECT_EQ(-1, net_info_query(&v, &six, 24));
    EXPECT_EQ(1, logs.count("Failed to get bonding information of interface bond0"));
    EXPECT_EQ(1, logs.count("Error in ip_address_info"));
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ(6u, v[0].mac_addr_length) << "eth1 was filled before the failure";
    EXPECT_EQ(ip4("10.3.0.5"), v[0].ip_address) << "the finishing did not run";
    EXPECT_EQ(0u, v[2].mac_addr_length);

    // SIOCGIFCONF answering EINVAL is counted again and retried three times.
    k = Kernel();
    k.ipv6 = false;
    k.ifconf = {"eth0"};
    k.ifs["eth0"] = fake(IFF_UP, ip4("10.1.0.5"), ip4("255.255.255.0"), 0x10);
    struct Row {
        int einval, rc;
    } rows[] = {{3, 0}, {4, -1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.einval);
        k.ifconf_einval = r.einval;
        v.clear();
        EXPECT_EQ(r.rc, net_info_query(&v, &six, 24));
    }
    EXPECT_EQ(1, logs.count("Failed to gather information on IP addresses: Invalid argument"));
}

TEST_F(Gathering, UsableIPv6AddressesOnly)
{
    k.ifconf = {"lo", "eth0"};
    k.records = {
        record("lo", "::1", 128, IFF_UP | IFF_LOOPBACK),
        record("eth0", "fe80::1", 64),
        record("eth0", "2001:db8::1", 64),
        record("eth0", "fec0::1", 64),
        record("eth0", "ff02::1", 64),
        record("eth0", "2001:db8::5", 64), // a package's address
        record("eth0", "::", 64),
        record("eth0:1", "2001:db8::9", 64),
        record("eth3", "2001:db8:3::1", 64), // an interface with IPv6 only
    };
    k.ifs["eth3"] = fake(IFF_UP, 0, 0, 0x33);
    k.packages = {ip6("2001:db8::5")};
    k.gw6["eth0"] = ip6("2001:db8::fe");
    std::vector<neti> v;
    std::vector<ip6_neti> six;
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    ASSERT_EQ(3u, six.size());
    EXPECT_EQ(ip6("2001:db8::1"), std::to_array(six[0].address));
    EXPECT_EQ(IP6_FLAG_OTHER, six[0].flags);
    EXPECT_EQ(ip6("2001:db8::"), std::to_array(six[0].prefix));
    EXPECT_EQ(ip6("ffff:ffff:ffff:ffff::"), std::to_array(six[0].netmask));
    EXPECT_EQ(ip6("2001:db8::fe"), std::to_array(six[0].gateway));
    EXPECT_EQ(ip6("fec0::1"), std::to_array(six[1].address));
    EXPECT_EQ(IP6_FLAG_SITE_LOCAL, six[1].flags);
    EXPECT_STREQ("eth3", six[2].name);
    EXPECT_EQ(ip6("::"), std::to_array(six[2].gateway));
    for (const char *line :
         {"Skip IPv6 loopback address ::1.", "Skip Link Local IPv6 address fe80::1.",
          "Skip Multicast IPv6 address ff02::1.", "Skip IPv6 Package IPv6 address 2001:db8::5.",
          "Skip Zero IPv6 address ::.", "Skip IP alias interface eth0:1."})
        EXPECT_EQ(1, logs.count(line)) << line;
    // The IPv6-only interface got a record of its own.
    const neti *e3 = find(v, "eth3");
    ASSERT_NE(nullptr, e3);
    EXPECT_EQ(6u, e3->mac_addr_length);
    EXPECT_EQ(0u, e3->ip_address);
    EXPECT_EQ(0u, e3->ppa);

    // A list naming eth0 only: no record and no entry for eth3.
    v = {listed("eth0")};
    ASSERT_EQ(0, net_info_query(&v, &six, 16));
    EXPECT_EQ(1u, v.size());
    EXPECT_EQ(2u, six.size());

    // Without the package addresses (cluster daemon down) nothing is
    // excluded on their account.
    k.packages.clear();
    v.clear();
    ASSERT_EQ(0, net_info_query(&v, &six, 24));
    EXPECT_EQ(4u, six.size());
}

TEST(NetQueryCodec, RepliesInTheItemFormOfTheVersion)
{
    neti eth0 = listed("eth0", 3, 5);
    eth0.mac_addr_length = 6;
    memcpy(eth0.mac_addr, "\x02\x00\x00\x00\x00\x10", 6);
    eth0.ip_address = ip4("10.1.0.5");
    eth0.netmask = ip4("255.255.255.0");
    eth0.subnet = ip4("10.1.0.0");
    eth0.gateway = ip4("10.1.0.254");
    eth0.type = 1;
    ip6_neti e;
    snprintf(e.name, sizeof e.name, "eth0");
    e.flags = IP6_FLAG_OTHER;
    auto a = ip6("2001:db8::1");
    memcpy(e.address, a.data(), 16);
    memset(e.gateway, 0xab, 16);

    // Version 16, a list of one, one IPv6 entry: 48 + 120 + 88 bytes, the
    // 96-byte item at 48, the 72 bytes of the entry at 168.
    std::vector<uint8_t> req(40 + 96, 0);
    hm_put_be32(&req[0], 16);
    hm_put_be32(&req[4], NET_QUERY_REQ);
    hm_put_be32(&req[32], 40);
    hm_put_be32(&req[36], 1);
    neti_encode(&eth0, 16, &req[40]);
    cfgd_net_query_req r;
    ASSERT_EQ(0, cfgd_net_query_req_read(req.data(), uint32_t(req.size()), &r));
    ASSERT_EQ(1u, r.items.size());
    EXPECT_EQ(0u, r.items[0].ip_address) << "only ids and name are read below 24";
    auto reply = cfgd_net_query_reply(req.data(), uint32_t(req.size()), r, {eth0}, {e});
    ASSERT_EQ(256u, reply.size());
    EXPECT_EQ(16u, hm_get_be32(&reply[0]));
    EXPECT_EQ(uint32_t(NET_QUERY_ACK), hm_get_be32(&reply[4]));
    EXPECT_EQ(48u, hm_get_be32(&reply[32]));
    EXPECT_EQ(1u, hm_get_be32(&reply[36]));
    EXPECT_EQ(168u, hm_get_be32(&reply[40]));
    EXPECT_EQ(1u, hm_get_be32(&reply[44]));
    EXPECT_EQ(6u, hm_get_be32(&reply[48 + 28]));
    EXPECT_STREQ("eth0", reinterpret_cast<char *>(&reply[48 + 68]));
    EXPECT_EQ(ip4("10.1.0.5"), hm_get_be32(&reply[48 + 92]));
    EXPECT_EQ(0u, hm_get_be32(&reply[168])) << "the last entry's next word";
    EXPECT_STREQ("eth0", reinterpret_cast<char *>(&reply[172]));
    EXPECT_EQ(0, memcmp(&reply[168 + 56], a.data(), 16));
    for (size_t i = 168 + 72; i < 256; i++)
        ASSERT_EQ(0, reply[i]) << "no gateway below 24, at " << i;

    // Version 24 with a list and no IPv6 entry: the request comes back,
    // its items filled, its user name gone.
    std::vector<uint8_t> req24(48 + 120, 0);
    hm_put_be32(&req24[0], 24);
    hm_put_be32(&req24[4], NET_QUERY_REQ);
    hm_put_be32(&req24[8], 1000);
    hm_put_be32(&req24[12], 9);
    hm_put_be32(&req24[16], 1010);
    hm_put_be32(&req24[20], 5);
    hm_put_be32(&req24[32], 48);
    hm_put_be32(&req24[36], 1);
    hm_put_be32(&req24[40], 77);
    neti_encode(&eth0, 24, &req24[48]);
    ASSERT_EQ(0, cfgd_net_query_req_read(req24.data(), uint32_t(req24.size()), &r));
    reply = cfgd_net_query_reply(req24.data(), uint32_t(req24.size()), r, {eth0}, {});
    ASSERT_EQ(req24.size(), reply.size());
    EXPECT_EQ(uint32_t(NET_QUERY_ACK), hm_get_be32(&reply[4]));
    EXPECT_EQ(1000u, hm_get_be32(&reply[8]));
    EXPECT_EQ(9u, hm_get_be32(&reply[12]));
    EXPECT_EQ(0u, hm_get_be32(&reply[16]));
    EXPECT_EQ(0u, hm_get_be32(&reply[20]));
    EXPECT_EQ(77u, hm_get_be32(&reply[40])) << "words 32 to 44 as received";
    EXPECT_EQ(ip4("10.1.0.254"), hm_get_be32(&reply[48 + 116]));

    // Version 20 without a list: 116-byte items, the reply still counts
    // 120 bytes an item.
    std::vector<uint8_t> req20(40, 0);
    hm_put_be32(&req20[0], 20);
    ASSERT_EQ(0, cfgd_net_query_req_read(req20.data(), 40, &r));
    reply = cfgd_net_query_reply(req20.data(), 40, r, {eth0, neti{}}, {});
    ASSERT_EQ(48u + 240u, reply.size());
    EXPECT_STREQ("eth0", reinterpret_cast<char *>(&reply[48 + 88]));
    EXPECT_EQ(ip4("10.1.0.5"), hm_get_be32(&reply[48 + 112]));
    EXPECT_EQ(0u, hm_get_be32(&reply[48 + 116])) << "the second item starts here, empty";
    EXPECT_EQ(0u, hm_get_be32(&reply[40]));
}

TEST(NetQueryCodec, RequestTablesMustLieInsideTheMessage)
{
    struct Row {
        const char *what;
        uint32_t len, off, count;
        int rc;
    } rows[] = {
        {"no list", 40, 0, 0, 0},
        {"one item", 160, 40, 1, 0},
        {"fixed part cut", 36, 0, 0, EINVAL},
        {"item past the end", 159, 40, 1, EINVAL},
        {"inside the fixed part", 160, 36, 1, EINVAL},
        {"offset wraps", 160, 0xffffff00u, 2, EINVAL},
        {"count wraps", 160, 40, 0x2222223u, EINVAL},
        {"1025 items", 40 + 1025 * 120, 40, 1025, EINVAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> m(row.len, 0);
        hm_put_be32(&m[0], 24);
        if (row.len >= 40) {
            hm_put_be32(&m[32], row.off);
            hm_put_be32(&m[36], row.count);
        }
        cfgd_net_query_req r;
        EXPECT_EQ(row.rc, cfgd_net_query_req_read(m.data(), row.len, &r));
        EXPECT_EQ(row.rc != 0, r.why != nullptr);
    }
}

} // namespace
