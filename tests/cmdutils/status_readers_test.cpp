// Status entry readers on byte fixtures (types, versions, minimum-version
// words, short items and indexes out of range), the quorum-server texts,
// and the configuration readers on a database file written for the test:
// single, dual and LUN locks, interface roles, node names, the gms and
// quorum-server copies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdutils/status_readers.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_cdb_builder.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

// A passthru entry that frees itself.
struct Entry {
    void *pt;
    Entry(uint32_t global, uint32_t items, uint32_t item_size)
        : pt(alloc_passthru(global, items, item_size)) {}
    ~Entry() { hm_free(pt); }
    uint8_t *g() { return static_cast<uint8_t *>(pt_get_global(pt)); }
    uint8_t *it(uint32_t i) { return static_cast<uint8_t *>(pt_get_item(pt, i)); }
    void gw(uint32_t off, uint32_t v) { hm_put_be32(g() + off, v); }
    void iw(uint32_t i, uint32_t off, uint32_t v) { hm_put_be32(it(i) + off, v); }
};

// A cluster status entry: global version and minimum version, nodes with
// item version 2.
Entry cluster(uint32_t version, uint32_t min_version, uint32_t item_version = 2)
{
    Entry e(104, 2, 68);
    e.gw(0, 100);
    e.gw(4, version);
    e.gw(8, min_version);
    e.gw(12, 41);
    e.gw(16, 7);
    e.gw(20, 2);
    strcpy((char *)e.g() + 64, "clusterA");
    for (uint32_t i = 0; i < 2; i++) {
        e.iw(i, 0, 101);
        e.iw(i, 4, item_version);
        e.iw(i, 16, i + 1);
        e.iw(i, 20, 10 + i);
        e.it(i)[24] = i == 1 ? 0x01 : 0x02;
        sprintf((char *)e.it(i) + 25, "node%u", i + 1);
    }
    return e;
}

TEST(StatusReaders, ClusterEntry)
{
    char name[40];
    struct Row {
        uint32_t version, min_version;
        int result;
    } rows[] = {{3, 3, 0}, {2, 3, 3}, {4, 4, 22}, {3, 0, 0}};
    for (const Row &r : rows) {
        Entry e = cluster(r.version, r.min_version);
        EXPECT_EQ(get_cl_name2(e.pt, name, sizeof name), r.result) << r.version << "/" << r.min_version;
    }
    Entry e = cluster(3, 3);
    ASSERT_EQ(get_cl_name2(e.pt, name, 5), 0);
    EXPECT_STREQ(name, "clus");
    uint32_t v = 0;
    EXPECT_EQ(get_cl_id(e.pt, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(get_cl_coordinator(e.pt, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(get_cl_incarnation(e.pt), 41u);
    EXPECT_EQ(get_cl_num_nodes(e.pt), 2u);
    EXPECT_EQ(get_cl_node_new(e.pt, 1, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(get_cl_node_new(e.pt, 0, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(get_cl_node_name(e.pt, 1, name, sizeof name), 0);
    EXPECT_STREQ(name, "node2");
    EXPECT_EQ(get_node_status(e.pt, 1, &v), 0);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(get_cl_node_id(e.pt, 2, &v), 22) << "index out of range";
    EXPECT_EQ(get_node_status(e.pt, 7, &v), 22);
    Entry old_items = cluster(3, 3, 1);
    EXPECT_EQ(get_cl_node_name(old_items.pt, 0, name, sizeof name), 3);
    // Wrong part types.
    e.gw(0, 99);
    EXPECT_EQ(get_cl_id(e.pt, &v), 2);
    EXPECT_EQ(get_cl_name(nullptr, e.pt, name), 2);
    e.iw(0, 0, 102);
    EXPECT_EQ(get_cl_node_id(e.pt, 0, &v), 2);
    EXPECT_EQ(get_cm_state(e.pt, 1, &v), 2);
    e.iw(0, 20, 5);
    EXPECT_EQ(get_cm_state(e.pt, 0, &v), 0);
    EXPECT_EQ(v, 5u);
}

TEST(StatusReaders, FieldsOutsideTheirPartAreRefused)
{
    // A version-3 global too short for its name, items too short for theirs.
    Entry e(64, 1, 24);
    e.gw(0, 100);
    e.gw(4, 3);
    e.iw(0, 0, 101);
    e.iw(0, 4, 2);
    char name[40];
    uint32_t v;
    EXPECT_EQ(get_cl_name2(e.pt, name, sizeof name), 22);
    EXPECT_EQ(get_cl_node_name(e.pt, 0, name, sizeof name), 22);
    EXPECT_EQ(get_cl_node_new(e.pt, 0, &v), 22);
    Entry tiny(8, 1, 8);
    EXPECT_EQ(get_cl_id(tiny.pt, &v), 2);
    EXPECT_EQ(get_cl_node_id(tiny.pt, 0, &v), 22);
    EXPECT_EQ(get_pkg_state(tiny.pt), 0u);
    EXPECT_EQ(get_p_node_id(nullptr, tiny.pt, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(validate_pkg_version(tiny.pt), 22);
    char ifname[16];
    get_if_status(tiny.pt, ifname, &v);
    EXPECT_STREQ(ifname, "");
    EXPECT_EQ(v, 0u);
}

TEST(StatusReaders, PackageEntryOldAndNewItems)
{
    for (uint32_t item_size : {24u, 28u}) {
        Entry e(32, 2, item_size);
        e.gw(8, 5);
        e.gw(20, 2);
        e.gw(24, 3);
        e.gw(28, 0x10);
        for (uint32_t i = 0; i < 2; i++) {
            e.iw(i, 8, 5);
            e.iw(i, 16, 1 + i);
            e.iw(i, 20, 0x4);
            if (item_size > 24)
                e.iw(i, 24, 9);
        }
        uint32_t v = 77;
        EXPECT_EQ(validate_pkg_version(e.pt), 0);
        EXPECT_EQ(get_pkg_owner_id(e.pt), 2u);
        EXPECT_STREQ(convert_state(get_pkg_state(e.pt)), "running");
        EXPECT_EQ(get_pkg_global_flags(e.pt), 0x10u);
        EXPECT_EQ(get_pkg_num_nodes(e.pt), 2u);
        EXPECT_EQ(get_p_node_id(nullptr, e.pt, 1), 2);
        EXPECT_EQ(get_p_node_local_flags(e.pt, 0, &v), 0);
        EXPECT_EQ(v, 4u);
        EXPECT_EQ(get_p_node_p_state(e.pt, 0, &v), 0);
        EXPECT_EQ(v, item_size == 24 ? 0u : 9u);
        EXPECT_EQ(get_p_node_local_state(e.pt, 0, &v), item_size == 24 ? 22 : 0);
        EXPECT_EQ(get_p_node_local_flags(e.pt, 2, &v), 22);
        e.iw(1, 8, 6);
        EXPECT_EQ(get_p_node_p_state(e.pt, 1, &v), 22);
        e.gw(8, 6);
        EXPECT_EQ(validate_pkg_version(e.pt), 22);
    }
    EXPECT_STREQ(convert_state(1), "not owned");
    EXPECT_STREQ(convert_state(4), "halting");
    EXPECT_STREQ(convert_state(5), "unknown");
}

TEST(StatusReaders, InterfaceSubnetServiceAndGms)
{
    Entry i(36, 0, 4);
    strcpy((char *)i.g() + 16, "eth0");
    i.gw(32, 1);
    char name[16];
    uint32_t st;
    get_if_status(i.pt, name, &st);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(st, 1u);

    Entry s(40, 0, 4);
    s.gw(4, 2);
    s.gw(20, 6);
    s.gw(28, 3);
    s.gw(32, 5);
    s.gw(36, 4);
    EXPECT_EQ(get_subnet_status(s.pt), 6u);
    EXPECT_EQ(get_serv_status(s.pt), 3u);
    EXPECT_EQ(get_serv_restart_limit(s.pt), 0u);
    EXPECT_EQ(hm_get_be32(s.g() + 32), 0u) << "cleared in the caller's entry";
    s.gw(4, 3);
    s.gw(32, 5);
    EXPECT_EQ(get_serv_restart_limit(s.pt), 5u);
    EXPECT_EQ(get_serv_restart_count(s.pt), 4u);

    Entry g(12, 0, 4);
    g.gw(8, 1);
    EXPECT_EQ(validate_gms_status_version(g.pt), 0);
    g.gw(8, 2);
    EXPECT_EQ(validate_gms_status_version(g.pt), 22);
}

TEST(StatusReaders, QuorumServerTexts)
{
    struct Row {
        uint32_t version;
        uint16_t status, state;
        const char *status_text, *state_text;
    } rows[] = {
        {2, 2, 4, "up", "running"},  {1, 0, 9, "unknown", "running"}, {1, 1, 2, "up", "down"},
        {2, 1, 3, "down", "access_denied"}, {2, 3, 0, "error", ""}, {2, 9, 9, "unknown", "unknown"},
        {0, 2, 11, "down", "unknown"},
    };
    for (const Row &r : rows) {
        uint8_t g[20] = {};
        hm_put_be32(g + 4, r.version);
        hm_put_be16(g + 16, r.status);
        hm_put_be16(g + 18, r.state);
        EXPECT_STREQ(cf_qs_status(g, sizeof g), r.status_text) << r.version << " " << r.status;
        EXPECT_STREQ(cf_qs_state(g, sizeof g), r.state_text) << r.version << " " << r.state;
    }
    uint8_t g[20] = {};
    EXPECT_STREQ(cf_qs_state(g, 19), "unknown");
}

// ---- configuration readers on a database file

class ConfigReaders : public ::testing::Test {
  protected:
    fx::LocalDb db;
    void write(uint32_t flags)
    {
        cdbfx::Builder b(db.file);
        bconfig_cluster c{};
        c.cluster_id = htonl(7);
        cdbfx::put_text(c.cluster_name, "clu");
        c.flags = htonl(flags);
        cdbfx::put_text(c.first_cluster_lock_vg, "/dev/vglock1");
        cdbfx::put_text(c.second_cluster_lock_vg, "/dev/vglock2");
        b.put("/cluster", c, encode_bconfig_cluster);
        for (uint32_t id : {1u, 2u}) {
            bconfig_node n{};
            n.node_id = htonl(id);
            std::string name = "n" + std::to_string(id);
            cdbfx::put_text(n.node_name, name);
            cdbfx::put_text(n.first_lock_pv, "/dev/sd" + name);
            cdbfx::put_text(n.second_lock_pv, "/dev/sd2" + name);
            b.put("/nodes/" + name, n, encode_bconfig_node);
        }
        b.lan("n1", "eth0", 1, 5);
        b.lan("n1", "eth1", 2, 5);
        b.lan("n1", "eth2", 3, 5);
        b.ip("n1", 1, "10.0.0.1", "255.255.255.0", 1);
        b.ip6("n1", 2, "fd00::2", "ffff:ffff:ffff:ffff::", 0);
        std::vector<uint8_t> gms(1040, 0x5A);
        b.put("/cluster/gms", gms.data(), gms.size());
        std::vector<uint8_t> qs(68, 0);
        strcpy((char *)qs.data() + 28, "qs.example");
        b.put("/quorum_servers", nullptr, 0);
        b.put("/quorum_servers/qs1", qs.data(), qs.size());
        ASSERT_EQ(b.commit(), 0);
    }
};

TEST_F(ConfigReaders, LocksOfEveryKind)
{
    struct Row {
        uint32_t flags;
        const char *first, *second, *node_first, *node_second;
    } rows[] = {
        {BCONFIG_CL_FIRST_LOCK_VG, "/dev/vglock1", "", "/dev/sdn2", ""},
        {BCONFIG_CL_SECOND_LOCK_VG, "/dev/vglock1", "/dev/vglock2", "/dev/sdn2", "/dev/sd2n2"},
        {BCONFIG_CL_LOCK_LUN, "", "", "/dev/sdn2", ""},
        {0, "", "", "", ""},
    };
    for (const Row &r : rows) {
        write(r.flags);
        uint32_t flags = 0;
        char first[40] = "x", second[40] = "x";
        ASSERT_EQ(get_cdb_cluster_lock(nullptr, &flags, first, sizeof first, second, sizeof second), 0);
        EXPECT_EQ(flags, htonl(r.flags)) << "as stored";
        EXPECT_STREQ(first, r.first);
        EXPECT_STREQ(second, r.second);
        ASSERT_EQ(get_cdb_node_lock(nullptr, "n2", flags, first, sizeof first, second, sizeof second), 0);
        EXPECT_STREQ(first, r.node_first);
        EXPECT_STREQ(second, r.node_second);
    }
    // Without lock flags the node is not read at all.
    char first[40], second[40];
    EXPECT_EQ(get_cdb_node_lock(nullptr, "nobody", 0, first, 40, second, 40), 0);
    EXPECT_EQ(get_cdb_node_lock(nullptr, "nobody", htonl(BCONFIG_CL_LOCK_LUN), first, 40, second, 40), 2);
}

TEST_F(ConfigReaders, InterfacesRolesNamesAndCopies)
{
    write(0);
    EXPECT_EQ(get_cdb_node_number_nif(nullptr, "n1"), 3);
    EXPECT_EQ(get_node_num_nifs(nullptr, "n2"), 0);
    char names[3][16], paths[3][32];
    const char *roles[3];
    ASSERT_EQ(get_cdb_node_nifs_list(nullptr, "n1", 3, names, paths, roles), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++)
        got.push_back(std::string(names[i]) + ":" + roles[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"eth0:PRIMARY", "eth1:PRIMARY", "eth2:STANDBY"}));
    EXPECT_EQ(get_cdb_node_nifs_list(nullptr, "n1", 4, names, paths, roles), 22);

    char node[40];
    EXPECT_EQ(get_cdb_node_name(nullptr, 2, node), 0);
    EXPECT_STREQ(node, "n2");
    EXPECT_EQ(get_cdb_node_name(nullptr, 9, node), 2);

    void *gms = nullptr, *qs = nullptr;
    ASSERT_EQ(get_cdb_gms_config(nullptr, &gms), 0);
    EXPECT_EQ(((uint8_t *)gms)[1039], 0x5A);
    hmtest::LogCapture cap;
    ASSERT_EQ(get_cdb_qs_config(nullptr, &qs), 0);
    EXPECT_STREQ((char *)qs + 28, "qs.example");
    EXPECT_EQ(cap.count("get_cdb_qs_config -  Quorum Server qs.example\n"), 1);
    hm_free(gms);
    hm_free(qs);
    db.remove();
    EXPECT_EQ(get_cdb_gms_config(nullptr, &gms), -1);
    EXPECT_EQ(cap.count("Failed to connect to CDB.\n"), 1);
}

} // namespace
