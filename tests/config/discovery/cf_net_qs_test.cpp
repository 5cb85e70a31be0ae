// The quorum-server probe's request forms, its failure texts and the check
// that the quorum server is not a node of the cluster.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_qsip.h"
#include "config/discovery/cf_net_probe.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/hm_intf.h"
#include "utils/support/log_capture.h"

namespace {

struct Rec {
    cl *c = fx::new_cluster(1, "qs");
    cf_qs *qs = nullptr;
    ~Rec()
    {
        fx::free_cluster(c);
        cf_allow_qs_config = 0;
    }
    void server(std::initializer_list<const char *> addrs)
    {
        qs = cf_append<cf_qs>(c->qs);
        for (const char *a : addrs)
            cf_add_qsip(qs, a);
    }
};

TEST(QsRequest, TextFormFromVersion20AndTheOldFormBelow)
{
    Rec r;
    r.server({"10.0.0.7", "10.0.1.7"});
    const uint32_t at = CF_QS_FIXED + uint32_t(cf_local_hdr_length);
    uint32_t len = 0;
    uint8_t *m = cf_build_qs_probe_req(r.qs, 20, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(hm_get_be32(m + 4), uint32_t(QS_PROBE_REQ));
    EXPECT_EQ(hm_get_be32(m + 32), 60u);
    EXPECT_EQ(hm_get_be32(m + 36), at);
    ASSERT_EQ(len, at + sizeof "10.0.0.7|10.0.1.7");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m + at), len - at), std::string("10.0.0.7|10.0.1.7", 18));
    hm_free(m);
    EXPECT_EQ(cf_build_qs_probe_req(r.qs, 19, &len), nullptr) << "two addresses need version 20";

    Rec one;
    one.server({"10.0.0.7"});
    m = cf_build_qs_probe_req(one.qs, 19, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(len, at);
    EXPECT_EQ(hm_get_be32(m + 36), 0x0A000007u);
    hm_free(m);
}

TEST(QsProbe, FailureTextsByErrno)
{
    struct Row {
        int err;
        const char *text;
    } rows[] = {
        {EOPNOTSUPP, "ERROR: The quorum server IP addresses do not belong to same quorum server, from node n1.\n"},
        {ENOTTY, "ERROR: Version mismatch between node n1 and the quorum server qs1.\n"},
        {EBADMSG, "ERROR: Node n1 could not able to parse version reply from quorum server qs1.\n"},
        {ETIMEDOUT, "ERROR: Unable to probe quorum server, qs1 due to timeout from node n1.\n"},
        {ECONNREFUSED, "ERROR: Unable to connect to quorum server qs1 from node n1.\n"},
        {ECONNRESET, "ERROR: Unable to verify connectivity of node n1 to quorum server qs1. "},
        {EIO, "ERROR: Unable to connect to quorum server qs1 from node n1: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.err);
        const std::string t = cf_qs_failure_text(row.err, "n1", "qs1");
        EXPECT_EQ(t.compare(0, strlen(row.text), row.text), 0) << t;
    }
}

TEST(QsProbe, QuorumServerOnANodeAndNoServer)
{
    hm_load_nameservice();
    Rec r;
    cf_node *n = fx::add_node(r.c, 1, "127.0.0.1");
    r.server({"127.0.0.1"});
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_qs_member_check(r.c, n, r.qs, nullptr), -1);
    EXPECT_EQ(cap.count("You cannot use the quorum server\non 127.0.0.1. Because 127.0.0.1 is a member of the "
                        "cluster.\n"),
              1);
    cf_allow_qs_config = 1;
    EXPECT_EQ(cf_qs_member_check(r.c, n, r.qs, nullptr), 0);
    cf_allow_qs_config = 0;

    Rec other;
    cf_node *m = fx::add_node(other.c, 1, "127.0.0.1");
    other.server({"192.0.2.9"});
    EXPECT_EQ(cf_qs_member_check(other.c, m, other.qs, nullptr), 0);

    Rec none;
    fx::add_node(none.c, 1, "n1");
    EXPECT_EQ(cf_private_probe_qs(none.c, nullptr), 0);
    EXPECT_EQ(cap.count("cf_private_probe_qs: No Quorum Server configured\n"), 1);
}

} // namespace
