// The network query's messages: the message version of a query over the
// nodes' versions, the request layouts each version gives, and the reply
// reader over every layout and over malformed replies.
#include "config/discovery/cf_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

struct Rec {
    cl *c = fx::new_cluster(1, "net");
    ~Rec() { fx::free_cluster(c); }
};

cf_node *node_at(cl *c, uint32_t id, uint32_t version, int nets)
{
    cf_node *n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
    n->config_message_version = version;
    snprintf(n->hm_version, sizeof n->hm_version, "A.%02u.00", version);
    for (int i = 1; i <= nets; i++)
        fx::add_net(n, i, ("eth" + std::to_string(i - 1)).c_str(), "");
    return n;
}

struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t word0() const { return hm_get_be32(bytes.data()); }
    uint32_t at(size_t o) const { return hm_get_be32(bytes.data() + o); }
};

Sent request(const cf_node *n, uint32_t v, int flags)
{
    uint32_t len = 0;
    uint8_t *m = cf_build_net_query_req(n, v, flags, &len, nullptr);
    Sent s{std::vector<uint8_t>(m, m + len)};
    hm_free(m);
    return s;
}

class NetQueryRequest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(cf_msg_init(nullptr), 0); }
    uint32_t names() const { return uint32_t(cf_local_hdr_length); }
};

TEST_F(NetQueryRequest, VersionsChooseEntrySizeAndWordZero)
{
    struct Row {
        std::vector<uint32_t> versions;
        uint32_t v;
        int reverts;
        uint32_t entry;
        std::vector<uint32_t> word0;
    } rows[] = {
        {{33, 7, 5}, 5, 2, 96, {5, 7, 5}},
        {{33, 20}, 20, 1, 116, {20, 20}},
        {{24, 33, 30}, 24, 1, 120, {33, 33, 33}},
        {{33, 33}, 33, 0, 120, {33, 33}},
        {{16, 6}, 6, 2, 96, {6, 6}},
    };
    for (auto &r : rows) {
        Rec rec;
        for (size_t i = 0; i < r.versions.size(); i++)
            node_at(rec.c, uint32_t(i + 1), r.versions[i], 2);
        hmtest::LogCapture cap;
        uint32_t v = cf_net_query_version(rec.c, nullptr);
        EXPECT_EQ(v, r.v);
        EXPECT_EQ(cap.count("that does not support newer network discovery. Will revert to older network "
                            "discovery.\n"),
                  r.reverts);
        EXPECT_EQ(cf_nq_entry_len(v), r.entry);
        size_t i = 0;
        for (cf_node *n : cf_each<cf_node>(rec.c->nodes)) {
            Sent s = request(n, v, 0);
            SCOPED_TRACE("node " + std::to_string(i + 1) + " of V " + std::to_string(v));
            EXPECT_EQ(s.word0(), r.word0[i]);
            EXPECT_EQ(s.at(4), uint32_t(NET_QUERY_REQ));
            EXPECT_EQ(s.bytes.size(), CF_NQ_FIXED + names() + 2 * r.entry);
            EXPECT_EQ(s.at(32), CF_NQ_FIXED + names());
            EXPECT_EQ(s.at(36), 2u);
            EXPECT_EQ(s.at(40), 0u);
            EXPECT_EQ(s.at(44), 0u);
            // The second entry: ids and name only, the rest zero.
            const uint8_t *e = s.bytes.data() + s.at(32) + r.entry;
            EXPECT_EQ(hm_get_be32(e), i + 1);
            EXPECT_EQ(hm_get_be32(e + 4), 2u);
            size_t name_at = r.entry == 96 ? 68 : 88;
            EXPECT_STREQ(reinterpret_cast<const char *>(e + name_at), "eth1");
            for (size_t b = 8; b < r.entry; b++) {
                if (b < name_at || b >= name_at + 16) {
                    ASSERT_EQ(e[b], 0) << "byte " << b;
                }
            }
            i++;
        }
    }
}

TEST_F(NetQueryRequest, NoInterfacesNamedYetTheLengthCountsThem)
{
    Rec rec;
    cf_node *a = node_at(rec.c, 1, 33, 3);
    cf_node *none = node_at(rec.c, 2, 33, 0);
    Sent s = request(a, 33, CF_NQ_REDISCOVER);
    EXPECT_EQ(s.at(32), 0u);
    EXPECT_EQ(s.at(36), 0u);
    EXPECT_EQ(s.bytes.size(), CF_NQ_FIXED + names() + 3 * 120);
    for (size_t b = CF_NQ_FIXED + names(); b < s.bytes.size(); b++) {
        ASSERT_EQ(s.bytes[b], 0);
    }
    Sent t = request(none, 33, 0);
    EXPECT_EQ(t.at(32), 0u);
    EXPECT_EQ(t.at(36), 0u);
    EXPECT_EQ(t.bytes.size(), CF_NQ_FIXED + names());
}

TEST(NetQueryVersion, NodesBelowFiveAndUnreachableOnesAreLeftOut)
{
    Rec rec;
    node_at(rec.c, 1, 33, 1);
    cf_node *old = node_at(rec.c, 2, 4, 1);
    cf_node *gone = node_at(rec.c, 3, 7, 1);
    gone->flags |= CF_NODE_EXPIRED;
    EXPECT_EQ(cf_net_query_version(rec.c, nullptr), 33u);
    EXPECT_TRUE(old->flags & CF_NODE_EXPIRED);
}

// ---- replies --------------------------------------------------------------

struct If {
    uint32_t ppa = 1;
    std::string name = "eth0";
    uint32_t mac_len = 6;
    uint32_t subnet = 0x0a000000, netmask = 0xffffff00, addr = 0x0a000005, gw = 0x0a000001;
    uint32_t nmid = 0x02010007;
};
struct Ip6 {
    std::string name = "eth0";
    uint32_t word = 0xC0000001;
};

// A reply of version w, its entries packed from 48, its IPv6 entries
// chained after them.
std::vector<uint8_t> reply(uint32_t w, const std::vector<If> &ifs, const std::vector<Ip6> &ip6s)
{
    const size_t esize = cf_nq_entry_len(w);
    const size_t size6 = w >= 24 ? 88 : 72;
    std::vector<uint8_t> b(CF_NQ_FIXED + esize * ifs.size() + size6 * ip6s.size());
    uint8_t *p = b.data();
    hm_put_be32(p, w);
    hm_put_be32(p + 4, NET_QUERY_ACK);
    hm_put_be32(p + 32, CF_NQ_FIXED);
    hm_put_be32(p + 36, uint32_t(ifs.size()));
    bool old = w < 17;
    for (size_t i = 0; i < ifs.size(); i++) {
        uint8_t *e = p + CF_NQ_FIXED + i * esize;
        const If &f = ifs[i];
        hm_put_be32(e, 0);
        hm_put_be32(e + 4, uint32_t(i + 1));
        hm_put_be32(e + 8, f.ppa);
        hm_put_be32(e + 12, 6);
        for (int k = 0; k < 6; k++)
            e[16 + k] = uint8_t(0x10 + k);
        hm_put_be32(e + (old ? 28 : 48), f.mac_len);
        memset(e + (old ? 32 : 52), 'p', 32); // a path filling its field
        hm_put_be32(e + (old ? 64 : 84), f.nmid);
        memcpy(e + (old ? 68 : 88), f.name.data(), f.name.size() < 16 ? f.name.size() : 16);
        size_t words = old ? 84 : 104;
        hm_put_be32(e + words, f.subnet);
        hm_put_be32(e + words + 4, f.netmask);
        hm_put_be32(e + words + 8, f.addr);
        if (w >= 24)
            hm_put_be32(e + words + 12, f.gw);
    }
    size_t first = CF_NQ_FIXED + esize * ifs.size();
    hm_put_be32(p + 40, ip6s.empty() ? 0 : uint32_t(first));
    hm_put_be32(p + 44, uint32_t(ip6s.size()));
    for (size_t j = 0; j < ip6s.size(); j++) {
        uint8_t *e = p + first + j * size6;
        hm_put_be32(e, j + 1 < ip6s.size() ? uint32_t(first + (j + 1) * size6) : 0);
        memcpy(e + 4, ip6s[j].name.data(), ip6s[j].name.size());
        hm_put_be32(e + 20, ip6s[j].word);
        e[24] = 0xfd;
        e[56] = 0xfd;
        e[71] = 5;
        if (size6 == 88)
            e[72] = 0xfe;
    }
    return b;
}

TEST(NetQueryReply, EveryLayoutReadsIntoTheFullForm)
{
    for (uint32_t w : {33u, 20u, 16u, 10u}) {
        SCOPED_TRACE("version " + std::to_string(w));
        If bond;
        bond.name = "bond0";
        bond.ppa = 900;
        auto b = reply(w, {If{}, bond}, {Ip6{}, Ip6{"bond0", 0x80000002}});
        cf_nq_reply r;
        ASSERT_EQ(cf_net_query_reply_decode(b.data(), b.size(), &r), 0);
        EXPECT_EQ(r.version, w);
        ASSERT_EQ(r.count, 2);
        const cf_nq_entry &e = r.entries[1];
        EXPECT_EQ(e.if_id, 2u);
        EXPECT_EQ(e.ppa, 900u);
        EXPECT_STREQ(e.name, "bond0");
        EXPECT_EQ(e.mac_len, 6u);
        EXPECT_EQ(e.mac[5], 0x15);
        EXPECT_EQ(strlen(e.hw_path), 30u);
        EXPECT_EQ(e.nmid, 0x02010007u);
        EXPECT_EQ(e.subnet, 0x0a000000u);
        EXPECT_EQ(e.netmask, 0xffffff00u);
        EXPECT_EQ(e.addr, 0x0a000005u);
        EXPECT_EQ(e.gateway, w >= 24 ? 0x0a000001u : 0u);
        if (w <= 10) {
            EXPECT_EQ(r.ip6_count, 0) << "no IPv6 entries are read at 10 and below";
        } else {
            ASSERT_EQ(r.ip6_count, 2);
            EXPECT_STREQ(r.ip6s[1].name, "bond0");
            EXPECT_EQ(r.ip6s[1].addr_word, 0x80000002u);
            EXPECT_EQ(r.ip6s[1].addr[15], 5);
            EXPECT_EQ(r.ip6s[1].gateway[0], w >= 24 ? 0xfe : 0);
        }
        cf_nq_reply_free(&r);
    }
}

TEST(NetQueryReply, MalformedRepliesAreRefused)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Row> rows;
    auto good = reply(33, {If{}, If{}}, {Ip6{}, Ip6{}, Ip6{}});
    const size_t first6 = CF_NQ_FIXED + 240;
    auto with = [&](size_t at, uint32_t v) {
        auto b = good;
        hm_put_be32(b.data() + at, v);
        return b;
    };
    rows.push_back({"short fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 47)});
    rows.push_back({"entry offset past the end", with(32, uint32_t(good.size()) + 4)});
    rows.push_back({"entry offset inside the fixed part", with(32, 8)});
    rows.push_back({"count overflowing the message", with(36, 0x40000000)});
    rows.push_back({"count one too many", with(36, 9)});
    rows.push_back({"IPv6 offset past the end", with(40, 0xfffffff0)});
    rows.push_back({"IPv6 count beyond the chain", with(44, 4)});
    rows.push_back({"IPv6 chain looping back", with(first6 + 88, uint32_t(first6))});
    rows.push_back({"IPv6 chain pointing at itself", with(first6, uint32_t(first6))});
    rows.push_back({"IPv6 chain overlapping", with(first6, uint32_t(first6 + 40))});
    rows.push_back({"IPv6 chain leaving the message", with(first6, uint32_t(good.size()) - 10)});
    rows.push_back({"MAC length 40", with(CF_NQ_FIXED + 48, 40)});
    {
        auto old = reply(16, {If{}}, {});
        hm_put_be32(old.data() + CF_NQ_FIXED + 28, 13);
        rows.push_back({"MAC length 13 in a 12-byte field", old});
    }
    {
        If f;
        f.name = std::string(16, 'x');
        rows.push_back({"unterminated interface name", reply(33, {f}, {})});
    }
    {
        Ip6 a;
        a.name = std::string(16, 'y');
        rows.push_back({"unterminated IPv6 name", reply(20, {If{}}, {a})});
    }
    for (auto &r : rows) {
        cf_nq_reply out;
        errno = 0;
        EXPECT_EQ(cf_net_query_reply_decode(r.bytes.data(), r.bytes.size(), &out), -1) << r.what;
        EXPECT_EQ(errno, EPROTO) << r.what;
        EXPECT_EQ(out.entries, nullptr) << r.what;
        EXPECT_EQ(out.count, 0) << r.what;
        cf_nq_reply_free(&out);
    }
    // The same faults in IPv6 entries of a version-10 reply are not read.
    auto ten = reply(10, {If{}}, {});
    hm_put_be32(ten.data() + 40, 0xfffffff0);
    hm_put_be32(ten.data() + 44, 3);
    cf_nq_reply out;
    EXPECT_EQ(cf_net_query_reply_decode(ten.data(), ten.size(), &out), 0);
    cf_nq_reply_free(&out);
    // A name of 15 characters fills its field with the NUL.
    If f15;
    f15.name = std::string(15, 'z');
    auto ok = reply(33, {f15}, {});
    ASSERT_EQ(cf_net_query_reply_decode(ok.data(), ok.size(), &out), 0);
    EXPECT_EQ(strlen(out.entries[0].name), 15u);
    cf_nq_reply_free(&out);
}

TEST(BondName, PpaFromTheNumber)
{
    EXPECT_EQ(get_ppa_from_bond_name("bond0"), 900);
    EXPECT_EQ(get_ppa_from_bond_name("bond12"), 912);
    EXPECT_EQ(get_ppa_from_bond_name("eth0"), -1);
    EXPECT_EQ(get_ppa_from_bond_name("bond"), -1);
    EXPECT_EQ(get_ppa_from_bond_name("bond0.100"), -1);
    EXPECT_EQ(get_ppa_from_bond_name("bond99999999999"), -1);
    EXPECT_EQ(get_ppa_from_bond_name(nullptr), -1);
}

} // namespace
