// Node queries and the reading of their answers: the status mapping, the
// answers of each answer version, member lists, and the refusal of
// malformed answers (nothing outside the received bytes is read).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include "utils/com/support/query_answer.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_query.h"
#include "utils/com/cl_com_wire.h"
#include "utils/msg/hm_net.h"
#include "utils/support/cl_com_table.h"

using hmtest::QueryAnswer;
using hmtest::QueryMember;

namespace {

sockaddr_in from4(const char *addr)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &s.sin_addr);
    return s;
}

// Decodes bytes; returns the result and keeps the answer for inspection.
struct Decoded {
    int rc;
    int err;
    const char *reason;
    cl_com_query_answer a;
    Decoded(const std::vector<uint8_t> &bytes, const sockaddr *from = nullptr)
    {
        // An exact-size heap copy so that ASan would see over-reads.
        std::vector<uint8_t> copy(bytes);
        errno = 0;
        rc = cl_com_query_decode(copy.data(), (uint32_t)copy.size(), from, &a, &reason);
        err = errno;
    }
    ~Decoded() { cl_com_query_answer_free(&a); }
};

} // namespace

TEST(QueryFlags, ConvertFlagsTable)
{
    struct {
        uint32_t status, want;
    } rows[] = {
        {0x0, 0x4},           // nothing reported
        {0x1, 0x1},           // daemon down
        {0x2, 0x2},           // running
        {0x2 | 0x4, 0xA},     // running and busy
        {0x8, 0x10},          // starting
        {0x10, 0x20},         // reforming
        {0x20, 0x40},         // failed
        {0x40, 0x80},         // disabled alone: no 0x4 default
        {0x40 | 0x2, 0x82},
        {0x80, 0x4},          // the edition bit is not mapped here
        {0x3f, 0x7b},
    };
    for (auto &r : rows)
        EXPECT_EQ(convert_flags(r.status), r.want) << std::hex << r.status;
}

TEST(QueryAnswerRead, MinimalAnswerOfEveryLengthClass)
{
    // The oldest answer: 168 bytes, node id 0, no members, release from the float.
    QueryAnswer old;
    old.version = 9;
    old.with_member_list = false;
    old.release_float = 11.09f;
    old.status = 0x2;
    sockaddr_in f = from4("192.0.2.7");
    Decoded d(hmtest::build_query_answer(old), reinterpret_cast<sockaddr *>(&f));
    ASSERT_EQ(d.rc, 0) << d.reason;
    EXPECT_EQ(d.a.kind, CL_COM_ANSWER_QUERY_ACK);
    EXPECT_EQ(d.a.self.node_id, 0u);
    EXPECT_EQ(d.a.member_count, 0);
    EXPECT_EQ(d.a.member_list, 0);
    EXPECT_STREQ(d.a.self.release_version, "A.11.09");
    EXPECT_STREQ(d.a.self.machine, "unknown");
    EXPECT_STREQ(d.a.self.distro_desc, "unknown");
    EXPECT_EQ(d.a.self.checked_targets, 0x6u);
    EXPECT_EQ(d.a.self.valid_targets, 0x6u); // running, not busy, release >= A.10.09
    EXPECT_EQ(d.a.self.addr_af, (uint32_t)PROTO_IPV4);
    EXPECT_EQ(memcmp(d.a.self.addr, &f.sin_addr, 4), 0);
    EXPECT_EQ(d.a.self.cfg_msg_version, 9u);
    EXPECT_STREQ(d.a.self.reporter_name, "alpha");
}

TEST(QueryAnswerRead, CurrentAnswerCarriesEveryField)
{
    QueryAnswer q;
    q.cluster_id = 77;
    q.config_version = 5;
    q.status = 0x2 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000;
    q.cluster_name = "c1";
    q.node_name = "alpha";
    q.node_id = 1;
    q.incarnation = 9;
    q.boot_time = 1234;
    q.patch = "P1";
    q.release = "A.12.20.00";
    q.members = {{"alpha", 1, 0x2}, {"beta", 2, 0x1}, {"gamma", 3, 0x6}};
    Decoded d(hmtest::build_query_answer(q)); // over TCP: no sender address
    ASSERT_EQ(d.rc, 0) << d.reason;
    const cqi &r = d.a.self;
    EXPECT_EQ(r.cluster_id, 77u);
    EXPECT_EQ(r.config_version, 5u);
    EXPECT_EQ(r.node_id, 1u);
    EXPECT_EQ(r.incarnation, 9u);
    EXPECT_EQ(r.boot_time, 1234u);
    EXPECT_STREQ(r.patch, "P1");
    EXPECT_STREQ(r.os_distro, "Debian");
    EXPECT_EQ(r.flags, (uint32_t)(0x2 | CQI_HM_OPS | CQI_SWIFTEL | CQI_DUP_ROLES |
                                  CQI_VM | CQI_VM_KVM));
    EXPECT_EQ(r.addr_af, (uint32_t)PROTO_IPV6);
    EXPECT_EQ(memcmp(r.addr, zero_ip6_addr, 16), 0); // unset for TCP answers
    ASSERT_EQ(d.a.member_count, 2);
    EXPECT_STREQ(d.a.members[0].node_name, "beta");
    EXPECT_STREQ(d.a.members[0].reporter_name, "alpha");
    EXPECT_EQ(d.a.members[0].node_id, 2u);
    EXPECT_EQ(d.a.members[0].flags, 0x1u);
    EXPECT_EQ(d.a.members[0].checked_targets, 0u);
    EXPECT_STREQ(d.a.members[1].cluster_name, "c1");
    EXPECT_EQ(d.a.members[1].flags, 0xAu);
    EXPECT_EQ(d.a.not_member, 0);
}

TEST(QueryAnswerRead, OwnNameMissingFromMemberList)
{
    QueryAnswer q;
    q.cluster_name = "c1";
    q.cluster_id = 4;
    q.node_name = "alpha";
    q.members = {{"beta", 2, 0x2}, {"gamma", 3, 0x2}};
    Decoded d(hmtest::build_query_answer(q));
    ASSERT_EQ(d.rc, 0) << d.reason;
    EXPECT_EQ(d.a.not_member, 1);
    EXPECT_STREQ(d.a.member_text, "beta gamma ");
    EXPECT_TRUE(d.a.self.flags & CQI_NOT_A_MEMBER);
    ASSERT_EQ(d.a.member_count, 2);
    EXPECT_TRUE(d.a.members[0].flags & CQI_NOT_A_MEMBER);
    EXPECT_TRUE(d.a.members[1].flags & CQI_NOT_A_MEMBER);

    // An unconfigured node never gets the flag, whatever its list holds.
    q.cluster_name = "UNUSED";
    Decoded u(hmtest::build_query_answer(q));
    ASSERT_EQ(u.rc, 0) << u.reason;
    EXPECT_EQ(u.a.not_member, 0);
    EXPECT_FALSE(u.a.self.flags & CQI_NOT_A_MEMBER);
}

TEST(QueryAnswerRead, OldReleaseCases)
{
    struct {
        const char *what;
        uint32_t version;
        float release_float;
        const char *release; // used from version 10
        uint32_t status;
        bool hm_ops, online, incarnation, swiftel;
    } rows[] = {
        // Before A.11.12: no edition flag, incarnation 0.
        {"A.11.10 ops bit", 33, 11.10f, "A.11.10", 0x2 | 0x80, false, true, false, false},
        {"A.11.12 ops bit", 33, 11.12f, "A.11.12", 0x2 | 0x80, true, true, true, false},
        // Faster failover only from A.11.16.00.
        {"A.11.15 swiftel", 33, 11.15f, "A.11.15", 0x2 | 0x100, false, true, true, false},
        {"A.11.16 swiftel", 33, 11.16f, "A.11.16.00", 0x2 | 0x100, false, true, true, true},
        // Online target only from A.10.09, by text from version 33, by float before.
        {"A.10.08 running", 33, 10.08f, "A.10.08", 0x2, false, false, false, false},
        {"A.10.09 running", 33, 10.09f, "A.10.09", 0x2, false, true, false, false},
        {"v9 float 10.08", 9, 10.08f, "", 0x2, false, false, false, false},
        {"v20 float 10.09", 20, 10.09f, "A.10.09", 0x2, false, true, false, false},
        {"busy is not online", 33, 12.2f, "A.12.20.00", 0x2 | 0x4, false, false, true, false},
    };
    for (auto &r : rows) {
        QueryAnswer q;
        q.version = r.version;
        q.release_float = r.release_float;
        q.release = r.release;
        q.status = r.status;
        q.incarnation = 5;
        q.cluster_name = "c1";
        q.members = {{"alpha", 1, r.status}};
        Decoded d(hmtest::build_query_answer(q));
        ASSERT_EQ(d.rc, 0) << r.what << ": " << d.reason;
        EXPECT_EQ((d.a.self.flags & CQI_HM_OPS) != 0, r.hm_ops) << r.what;
        EXPECT_EQ((d.a.self.valid_targets & CQI_TARGET_ONLINE) != 0, r.online) << r.what;
        EXPECT_EQ(d.a.self.incarnation, r.incarnation ? 5u : 0u) << r.what;
        EXPECT_EQ((d.a.self.flags & CQI_SWIFTEL) != 0, r.swiftel) << r.what;
    }
}

TEST(QueryAnswerRead, KindsOfReplies)
{
    // A newer answer that we can still read, and one that we cannot.
    QueryAnswer newer;
    newer.version = 34;
    newer.min_version = 5;
    Decoded ok(hmtest::build_query_answer(newer));
    ASSERT_EQ(ok.rc, 0) << ok.reason;
    EXPECT_EQ(ok.a.kind, CL_COM_ANSWER_QUERY_ACK);

    newer.min_version = 34;
    Decoded refused(hmtest::build_query_answer(newer));
    ASSERT_EQ(refused.rc, 0);
    EXPECT_EQ(refused.a.kind, CL_COM_ANSWER_VERSION);
    EXPECT_EQ(refused.a.version, 34u);

    Decoded va(hmtest::build_version_ack(33, 2, 6, 6));
    ASSERT_EQ(va.rc, 0);
    EXPECT_EQ(va.a.kind, CL_COM_ANSWER_VERSION);
    EXPECT_EQ(va.a.version, 6u);
    EXPECT_EQ(va.a.reported_version, 33u);

    Decoded ga(hmtest::build_generic_ack(2, 13));
    ASSERT_EQ(ga.rc, 0);
    EXPECT_EQ(ga.a.kind, CL_COM_ANSWER_GENERIC);
    EXPECT_EQ(ga.a.error, 13u);

    QueryAnswer other;
    other.op = 9;
    Decoded ot(hmtest::build_query_answer(other));
    ASSERT_EQ(ot.rc, 0);
    EXPECT_EQ(ot.a.kind, CL_COM_ANSWER_OTHER);
}

TEST(QueryAnswerRead, MalformedAnswersAreRefused)
{
    QueryAnswer base;
    base.cluster_name = "c1";
    base.members = {{"alpha", 1, 2}, {"beta", 2, 2}};
    const std::vector<uint8_t> good = hmtest::build_query_answer(base);
    uint32_t first = clw::get32(good.data(), 172);
    uint32_t second = clw::get32(good.data(), first);

    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Row> rows;
    auto mutate = [&](const char *what, auto fn) {
        std::vector<uint8_t> b = good;
        fn(b);
        rows.push_back({what, b});
    };
    mutate("shorter than the header", [](auto &b) { b.resize(20); });
    mutate("cut before the release float", [](auto &b) { b.resize(160); });
    mutate("cut inside the member offset", [](auto &b) { b.resize(170); });
    mutate("version 33 without its texts", [](auto &b) { b.resize(200); });
    mutate("node name not terminated", [](auto &b) { memset(b.data() + 84, 'x', 40); });
    mutate("cluster name not terminated", [](auto &b) { memset(b.data() + 44, 'x', 40); });
    mutate("empty node name", [](auto &b) { b[84] = 0; });
    mutate("release text outside", [](auto &b) { clw::put32(b.data(), 188, 0xfffffff0); });
    mutate("release text too long", [](auto &b) { clw::put32(b.data(), 192, 0xffffffff); });
    mutate("release text not terminated", [&](auto &b) {
        uint32_t off = clw::get32(b.data(), 188), n = clw::get32(b.data(), 192);
        memset(b.data() + off, '1', n);
    });
    mutate("release text not a release", [&](auto &b) {
        uint32_t off = clw::get32(b.data(), 188);
        memcpy(b.data() + off, "A.-2147483648", 8);
        b[off + 8] = 0;
    });
    mutate("member entry outside", [&](auto &b) { clw::put32(b.data(), first, 0x7ffffff0); });
    mutate("member chain loops", [&](auto &b) { clw::put32(b.data(), second, first); });
    mutate("member name outside", [&](auto &b) { clw::put32(b.data(), second + 8, 4096); });
    mutate("member name not terminated", [&](auto &b) {
        uint32_t off = clw::get32(b.data(), second + 4);
        memset(b.data() + off, 'z', 4);
        clw::put32(b.data(), second + 8, 4);
    });
    mutate("generic ack cut", [](auto &b) {
        b = hmtest::build_generic_ack(2, 13);
        b.resize(40);
    });
    for (auto &r : rows) {
        Decoded d(r.bytes);
        EXPECT_EQ(d.rc, -1) << r.what;
        EXPECT_EQ(d.err, EBADMSG) << r.what;
        EXPECT_NE(d.reason, nullptr) << r.what;
        EXPECT_EQ(d.a.members, nullptr) << r.what;
    }
    // A long member name is refused: it cannot be a node name.
    QueryAnswer longname = base;
    longname.members.push_back({std::string(45, 'n'), 3, 2});
    Decoded ln(hmtest::build_query_answer(longname));
    EXPECT_EQ(ln.rc, -1);
    // The good answer still reads after all the bad ones.
    Decoded ok(good);
    EXPECT_EQ(ok.rc, 0) << ok.reason;
    EXPECT_EQ(ok.a.member_count, 1);
}

TEST(QueryBuild, ByteExactQueryAndDownRevForm)
{
    cl_com_query_spec spec{};
    spec.host = "alpha";   // 6 bytes -> 8
    spec.user = "root";    // 5 bytes -> 8
    spec.config_file = "/etc/hxcluster/hxclconfig"; // 26 -> 28
    spec.probe_id = "alpha:42:1";                   // 11 -> 12
    spec.probe_flags = 0x31;
    spec.timeout_s = 30;
    spec.send_time = 1000;
    const char *nodes[] = {"beta", "gamma1"};
    const char *clusters[] = {"c1"};
    probe_msgs m{};
    cl_com_query_build(&spec, nodes, 2, clusters, 1, &m);
    const uint8_t *q = static_cast<const uint8_t *>(m.msg);
    // 64 + 16 names + 28 path + 12 id + (8+8) + (8+8) + (8+4)
    ASSERT_EQ(m.msg_len, 164u);
    EXPECT_EQ(clw::get32(q, 0), 33u);
    EXPECT_EQ(clw::get32(q, 4), 2u);
    EXPECT_EQ(clw::get32(q, 8), 64u);
    EXPECT_EQ(clw::get32(q, 12), 6u);
    EXPECT_EQ(clw::get32(q, 16), 72u);
    EXPECT_EQ(clw::get32(q, 20), 5u);
    EXPECT_EQ(clw::get32(q, 24), 5u);
    EXPECT_EQ(clw::get32(q, 28), 33u);
    EXPECT_EQ(clw::get32(q, 32), 80u);
    EXPECT_EQ(clw::get32(q, 36), 26u);
    EXPECT_STREQ(reinterpret_cast<const char *>(q + 80), "/etc/hxcluster/hxclconfig");
    uint32_t native;
    memcpy(&native, q + 44, 4);
    EXPECT_EQ(native, 0x31u);
    EXPECT_EQ(clw::get16(q, 48), 108u);
    EXPECT_EQ(clw::get16(q, 50), 11u);
    EXPECT_STREQ(reinterpret_cast<const char *>(q + 108), "alpha:42:1");
    EXPECT_EQ(clw::get32(q, 56), 30u);
    EXPECT_EQ(clw::get32(q, 60), 1000u);
    // Name entries: beta, gamma1 (nodes), c1 (cluster), chained forward.
    struct {
        uint16_t kind;
        const char *text;
    } want[] = {{1, "beta"}, {1, "gamma1"}, {2, "c1"}};
    uint16_t off = clw::get16(q, 52);
    EXPECT_EQ(off, 120u);
    for (auto &w : want) {
        ASSERT_NE(off, 0);
        EXPECT_EQ(clw::get16(q, off + 2), w.kind);
        EXPECT_EQ(clw::get16(q, off + 6), strlen(w.text) + 1);
        EXPECT_STREQ(reinterpret_cast<const char *>(q + clw::get16(q, off + 4)), w.text);
        off = clw::get16(q, off);
    }
    EXPECT_EQ(off, 0);

    const uint8_t *d = static_cast<const uint8_t *>(m.downrev_msg);
    ASSERT_EQ(m.downrev_len, 44u + 16 + 28);
    EXPECT_EQ(clw::get32(d, 8), 44u);
    EXPECT_EQ(clw::get32(d, 32), 60u);
    EXPECT_EQ(clw::get32(d, 36), 26u);
    EXPECT_EQ(clw::get32(d, 40), 0u);
    free_msgs(&m);
    EXPECT_EQ(m.msg, nullptr);
    EXPECT_EQ(m.downrev_msg, nullptr);
}

namespace {
class QueryProcess : public hmtest::ComTable {};
} // namespace

TEST_F(QueryProcess, GenericAckFromANodeVersusFromAnAddress)
{
    std::vector<uint8_t> ga = hmtest::build_generic_ack(2, 13);
    uint32_t version = 99;
    errno = 0;
    EXPECT_EQ(process_query_response_message(ga.data(), (uint32_t)ga.size(), nullptr, "192.0.2.7",
                                             &version, 0, nullptr),
              -1);
    EXPECT_EQ(errno, 13);
    EXPECT_EQ(version, 33u);
    EXPECT_EQ(private_nodes.count, 0); // an address names no node

    errno = 0;
    EXPECT_EQ(process_query_response_message(ga.data(), (uint32_t)ga.size(), nullptr, "alpha",
                                             &version, 0, nullptr),
              -1);
    EXPECT_EQ(errno, 13);
    pnode *p = cl_com_p_lookup_pnode("alpha");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->probe_errno, 13);
    EXPECT_EQ(p->flags & (AGING | EXPIRED), 0u);
}

TEST_F(QueryProcess, AnswerFeedsTheTableAndVersionMismatchReportsTheVersion)
{
    QueryAnswer q;
    q.cluster_name = "c1";
    q.cluster_id = 7;
    q.node_name = "alpha";
    q.status = 0x2;
    q.members = {{"alpha", 1, 0x2}, {"beta", 2, 0x2}};
    std::vector<uint8_t> bytes = hmtest::build_query_answer(q);
    sockaddr_in f = from4("192.0.2.7");
    uint32_t version = 99;
    ASSERT_EQ(process_query_response_message(bytes.data(), (uint32_t)bytes.size(),
                                             reinterpret_cast<sockaddr *>(&f), "192.0.2.7",
                                             &version, 3, nullptr),
              0);
    EXPECT_EQ(version, 0u);
    pnode *a = cl_com_p_lookup_pnode("alpha");
    pnode *b = cl_com_p_lookup_pnode("beta");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->cluster_name, "c1");
    EXPECT_EQ(a->best_af, PROTO_IPV4);
    EXPECT_TRUE(b->flags & EXPIRED); // mentioned only
    EXPECT_NE(cl_com_p_lookup_pnode_x(a, "beta"), nullptr);

    std::vector<uint8_t> va = hmtest::build_version_ack(33, 2, 6, 6);
    errno = 0;
    EXPECT_EQ(process_query_response_message(va.data(), (uint32_t)va.size(), nullptr, "alpha",
                                             &version, 0, nullptr),
              -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(version, 6u);

    bytes.resize(100);
    errno = 0;
    EXPECT_EQ(process_query_response_message(bytes.data(), (uint32_t)bytes.size(), nullptr,
                                             "alpha", &version, 0, nullptr),
              -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(QueryProcess, PassQueriesCarryThisProcessAndARisingProbeId)
{
    const char *nodes[] = {"beta"};
    std::string want1 = local() + ":" + std::to_string(getpid()) + ":" +
                        std::to_string(next_id_sequence);
    std::string want2 = local() + ":" + std::to_string(getpid()) + ":" +
                        std::to_string(next_id_sequence + 1);
    for (const std::string &want : {want1, want2}) {
        probe_msgs m{};
        ASSERT_EQ(create_msgs(0x31, nodes, 1, nullptr, 0, 30, &m, nullptr), 0);
        const uint8_t *q = static_cast<const uint8_t *>(m.msg);
        EXPECT_STREQ(reinterpret_cast<const char *>(q + clw::get16(q, 48)), want.c_str());
        EXPECT_STREQ(reinterpret_cast<const char *>(q + clw::get32(q, 32)), cl_com_p_config_file);
        EXPECT_EQ(clw::get32(q, 12), (uint32_t)(cf_full_hostname_avail ? cf_full_hostname_length
                                                                        : cf_local_hostname_length));
        free_msgs(&m);
    }
}
