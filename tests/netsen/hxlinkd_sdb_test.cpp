// Network status entries against a recording database: the golden bytes of
// the four value layouts, what each publication sends (an interface set up
// twice sends one set, a subnet twice two), canonical address keys and the
// package id, stand-alone mode, and a database failure taken as the loss
// of hxcored. (The same counts against a real cluster daemon's database:
// tests/e2e/hxlinkd_daemon_test.cpp.)
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "netsen/hxlinkd_sdb.h"
#include "utils/core/cl_map.h"

namespace {

struct Call {
    std::string op;
    uint32_t type;
    std::string key;
    std::string value;
};
std::vector<Call> calls;
int fail_calls = 0; // fail every call from this count on (0: never)
int deaths = 0;

bool failing() { return fail_calls > 0 && int(calls.size()) + 1 >= fail_calls; }
int rec_create(uint32_t t, const char *k)
{
    calls.push_back({"create", t, k, ""});
    return failing() ? -1 : 0;
}
int rec_set(uint32_t t, const char *k, uint32_t n, const void *v)
{
    calls.push_back({"set", t, k, std::string(static_cast<const char *>(v), n)});
    return failing() ? -1 : 0;
}
int rec_create_and_set(uint32_t t, const char *k, uint32_t n, const void *v)
{
    calls.push_back({"create_and_set", t, k, std::string(static_cast<const char *>(v), n)});
    return failing() ? -1 : 0;
}
int rec_remove(uint32_t t, const char *k)
{
    calls.push_back({"remove", t, k, ""});
    return failing() ? -1 : 0;
}
uint32_t rec_package_id(const char *p) { return std::string(p) == "pkgA" ? 0x01020304u : 0; }
void rec_dead() { deaths++; }
const hxlinkd_sdb_ops ops = {rec_create, rec_set, rec_create_and_set, rec_remove, rec_package_id, rec_dead};

// Hex of the global part (after the 48-byte container header), checking
// the header's global size on the way.
std::string global_hex(const std::string &v, size_t size)
{
    EXPECT_EQ(48 + size, v.size());
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t i = 48; i < v.size(); i++) {
        out += d[uint8_t(v[i]) >> 4];
        out += d[uint8_t(v[i]) & 15];
    }
    return out;
}

std::string zeros(size_t n) { return std::string(2 * n, '0'); }

cl_map *request(const char *address, const char *package)
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "address", address);
    if (package != nullptr)
        cl_map_set_value(m, "package", package);
    return m;
}

class HxlinkdSdb : public ::testing::Test {
  protected:
    void SetUp() override
    {
        calls.clear();
        fail_calls = 0;
        deaths = 0;
        hxlinkd_sdb_set_ops(&ops);
        hxlinkd_sdb_init("hxlinkd");
    }
    void TearDown() override { hxlinkd_sdb_set_ops(nullptr); }
    int add(const char *a, const char *p)
    {
        cl_map *m = request(a, p);
        int rc = hxlinkd_sdb_create_and_set_ip_entry(m);
        cl_map_delete(&m);
        return rc;
    }
    int remove(const char *a, const char *p)
    {
        cl_map *m = request(a, p);
        int rc = hxlinkd_sdb_set_and_delete_ip_entry(m);
        cl_map_delete(&m);
        return rc;
    }
};

TEST_F(HxlinkdSdb, GoldenBytesOfTheFourLayouts)
{
    const std::string head4 = "00000000" "00000004" "00000001" "00000000";
    const std::string head1 = "00000000" "00000001" "00000001" "00000000";
    // eth0, down (1), disabled, both failure bits.
    EXPECT_EQ(head4 + "65746830" + zeros(12) + "00000001" + zeros(32) + "00000000" + "00000001" + "00000003",
              global_hex(hxlinkd_sdb_intf_value("eth0", 1, 1, 3), 80));
    EXPECT_EQ(head4 + "00000007" "00000002" "00000000", global_hex(hxlinkd_sdb_subnet_value(7, 2), 28));
    // 10.1.2.50: text, address, package id, status.
    EXPECT_EQ(head1 + "31302e312e322e3530" + zeros(7) + "0a010232" "01020304" "00000002",
              global_hex(hxlinkd_sdb_ip_value("10.1.2.50", 0x01020304, 2), 44));
    // 2001:db8::10 written with a prefix and upper case: keyed canonically.
    EXPECT_EQ(head1 + "323030313a6462383a3a3130" + zeros(34) + "20010db8" + zeros(10) + "0010" + zeros(2) +
                  "00000000" "00000001",
              global_hex(hxlinkd_sdb_ip_value("2001:DB8:0::10/64", 0, 1), 88));
    EXPECT_EQ("", hxlinkd_sdb_ip_value("10.1.2", 0, 2));
}

TEST_F(HxlinkdSdb, InterfaceSetOnChangeSubnetEveryTime)
{
    hxlinkd_sdb_set_intf_status_up("eth0", "/pci/eth0");
    hxlinkd_sdb_set_intf_status_up("eth0", "/pci/eth0");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("create", calls[0].op);
    EXPECT_EQ(1u, calls[0].type);
    EXPECT_EQ("/pci/eth0", calls[0].key);
    EXPECT_EQ("set", calls[1].op);
    EXPECT_EQ(hxlinkd_sdb_intf_value("eth0", 2, 0, 0), calls[1].value);
    // Failure bits and the disabled mark publish only when they change.
    hxlinkd_sdb_set_intf_failure_type("eth0", HXLINKD_FAIL_LINK);
    hxlinkd_sdb_set_intf_failure_type("eth0", HXLINKD_FAIL_LINK);
    hxlinkd_sdb_set_intf_status_down("eth0", "/pci/eth0");
    hxlinkd_sdb_set_intf_disabled("eth0");
    hxlinkd_sdb_set_intf_disabled("eth0");
    hxlinkd_sdb_clear_intf_failure_type("eth0", HXLINKD_FAIL_IP);
    hxlinkd_sdb_clear_intf_failure_type("eth0", HXLINKD_FAIL_LINK);
    ASSERT_EQ(6u, calls.size());
    EXPECT_EQ(hxlinkd_sdb_intf_value("eth0", 2, 0, 2), calls[2].value);
    EXPECT_EQ(hxlinkd_sdb_intf_value("eth0", 1, 0, 2), calls[3].value);
    EXPECT_EQ(hxlinkd_sdb_intf_value("eth0", 1, 1, 2), calls[4].value);
    EXPECT_EQ(hxlinkd_sdb_intf_value("eth0", 1, 1, 0), calls[5].value);

    calls.clear();
    hxlinkd_sdb_set_subnet_status_up(1, "10.1.2.0");
    hxlinkd_sdb_set_subnet_status_up(1, "10.1.2.0");
    hxlinkd_sdb_set_subnet_status_up(1, "fd00:1::");
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("create_and_set", calls[0].op);
    EXPECT_EQ(4u, calls[0].type);
    EXPECT_EQ("set", calls[1].op);
    EXPECT_EQ(hxlinkd_sdb_subnet_value(1, 2), calls[1].value);
    EXPECT_EQ(13u, calls[2].type);

    calls.clear();
    hxlinkd_sdb_delete_subnet_entry("10.1.2.0");
    hxlinkd_sdb_delete_intf_entry("eth0");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("remove", calls[0].op);
    EXPECT_EQ("/pci/eth0", calls[1].key);
    EXPECT_FALSE(hxlinkd_sdb_has_intf("eth0"));
    EXPECT_FALSE(hxlinkd_sdb_has_subnet("10.1.2.0"));
    EXPECT_EQ(0, deaths);
}

TEST_F(HxlinkdSdb, AddressEntriesKeyedCanonicallyWithThePackageId)
{
    EXPECT_EQ(0, add("2001:db8:0:0::10/64", "pkgA"));
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("create", calls[0].op);
    EXPECT_EQ(14u, calls[0].type);
    EXPECT_EQ("2001:db8::10", calls[0].key);
    EXPECT_EQ(hxlinkd_sdb_ip_value("2001:db8::10", 0x01020304, 2), calls[1].value);
    EXPECT_EQ(EEXIST, add("2001:db8::10", "pkgA"));
    // Removed by another spelling, as the shutdown: down with id 0, deleted.
    calls.clear();
    EXPECT_EQ(0, remove("2001:DB8::0:10", HXLINKD_SHUTDOWN_PACKAGE));
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(hxlinkd_sdb_ip_value("2001:db8::10", 0, 1), calls[0].value);
    EXPECT_EQ("remove", calls[1].op);
    EXPECT_EQ("2001:db8::10", calls[1].key);
    EXPECT_EQ(ENOENT, remove("2001:db8::10", "pkgA"));

    calls.clear();
    EXPECT_EQ(0, add("10.1.2.50", nullptr));
    EXPECT_EQ(7u, calls.at(0).type);
    EXPECT_EQ(hxlinkd_sdb_ip_value("10.1.2.50", 0, 2), calls.at(1).value);
    for (const char *bad : {"10.1.2", "10.1.2.300", "10.1.2.5/24", "fe80::zz", ""})
        EXPECT_EQ(EINVAL, add(bad, "pkgA")) << bad;
    EXPECT_EQ(2u, calls.size());
}

TEST_F(HxlinkdSdb, StandAloneSendsNothingAndSucceeds)
{
    hxlinkd_sdb_set_standalone(1);
    hxlinkd_sdb_set_intf_status_up("eth0", "/pci/eth0");
    hxlinkd_sdb_set_subnet_status_up(1, "10.1.2.0");
    EXPECT_EQ(0, add("10.1.2.50", "pkgA"));
    EXPECT_EQ(0, remove("10.1.2.50", "pkgA"));
    hxlinkd_sdb_set_standalone(0);
    hxlinkd_sdb_set_intf_status_up("eth0", "/pci/eth0");
    hxlinkd_sdb_hxcored_is_down();
    hxlinkd_sdb_set_intf_status_down("eth0", "/pci/eth0");
    hxlinkd_sdb_delete_intf_entry("eth0");
    EXPECT_EQ(2u, calls.size()); // the one create and set before the loss
}

TEST_F(HxlinkdSdb, DatabaseFailureIsTheLossOfHxcored)
{
    struct Case {
        const char *what;
        int fail_at;
        std::function<void()> run;
    };
    std::vector<Case> cases = {
        {"intf create", 1, [] { hxlinkd_sdb_set_intf_status_up("eth0", "k"); }},
        {"intf set", 2, [] { hxlinkd_sdb_set_intf_status_up("eth0", "k"); }},
        {"subnet", 1, [] { hxlinkd_sdb_set_subnet_status_up(1, "10.0.0.0"); }},
        {"ip create", 1, [this] { EXPECT_EQ(EIO, add("10.1.2.50", "pkgA")); }},
        {"ip set", 2, [this] { EXPECT_EQ(EIO, add("10.1.2.51", "pkgA")); }},
    };
    for (const Case &c : cases) {
        SetUp();
        fail_calls = c.fail_at;
        c.run();
        EXPECT_EQ(1, deaths) << c.what;
    }
    EXPECT_FALSE(hxlinkd_sdb_has_ip("10.1.2.50"));
}

} // namespace
